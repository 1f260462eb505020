// Per-source candidate computation and the candidate worker loop.
#include "factor/pipeline/candidate_worker.hpp"

#include <exception>
#include <new>
#include <utility>

#include "factor/pipeline/source_panel.hpp"
#include "factor/pipeline/legacy_neutralize.hpp"
#include "core/rank_roll.hpp"
#include "core/stop_token.hpp"
#include "core/forced_unwind.hpp"

namespace zb::redo_r4 {

namespace {

constexpr const char* kNoMemory = "候选因子计算内存不足";

// The four evaluations of one derived block, one row per layer each.
struct BlockEvaluation {
    std::vector<LegacyBacktestRow> raw1, raw5, neu1, neu5;
};

std::string file_note(const std::string& path) { return path.empty() ? "" : " (文件: " + path + ")"; }

std::string shape_text(std::size_t rows, std::size_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The shape mismatch of the backtest, followed by each input array whose shape is not the
// panel's dates x stocks (or dates, for the index returns), the shape it should have and its file.
std::string shape_mismatch_text(const CandidateSharedInputs& in, std::uint64_t gap, std::size_t dates,
                                std::size_t stocks) {
    struct Array {
        const char* name;
        const MatrixF32* m;
        const std::string* path;
    };
    const Array arrays[3] = {
        gap == 1 ? Array{"ret_gap1.npy", &in.ret_gap1, &in.paths.ret_gap1}
                 : Array{"ret_gap5.npy", &in.ret_gap5, &in.paths.ret_gap5},
        gap == 1 ? Array{"ret_sum_gap1.npy", &in.ret_sum_gap1, &in.paths.ret_sum_gap1}
                 : Array{"ret_sum_gap5.npy", &in.ret_sum_gap5, &in.paths.ret_sum_gap5},
        Array{"restrict.npy", &in.restrict_, &in.paths.restrict_},
    };
    std::string text = kBacktestShapeMismatch;
    const char* sep = ": ";
    for (const Array& a : arrays) {
        if (a.m->rows == dates && a.m->cols == stocks) continue;
        text += sep;
        text += std::string(a.name) + " 的形状为 " + shape_text(a.m->rows, a.m->cols) +
                "，应为 (len(dates), len(stocks)) = " + shape_text(dates, stocks) + file_note(*a.path);
        sep = "；";
    }
    if (in.index_ret.size() != dates) {
        text += sep;
        text += "index_ret.npy 的形状为 (" + std::to_string(in.index_ret.size()) + ",)，应为 (len(dates),) = (" +
                std::to_string(dates) + ",)" + file_note(in.paths.index_ret);
    }
    return text;
}

std::optional<std::string> run_backtest(const CandidateSharedInputs& in, const rankroll::OwnedBlockF32& block,
                                        std::uint64_t gap, std::vector<LegacyBacktestRow>& rows) {
    const MatrixF32& ret = gap == 1 ? in.ret_gap1 : in.ret_gap5;
    const MatrixF32& ret_sum = gap == 1 ? in.ret_sum_gap1 : in.ret_sum_gap5;
    auto view = [](const MatrixF32& m) {
        return ArrayView2<float>{m.data.data(), static_cast<std::ptrdiff_t>(m.rows), static_cast<std::ptrdiff_t>(m.cols),
                                 static_cast<std::ptrdiff_t>(m.cols), 1};
    };
    LegacyBacktestInputs bi;
    bi.factors = BlockViewF32::row_major(block.data.data(), block.d0, block.d1, block.d2);
    bi.ret = view(ret);
    bi.ret_sum = view(ret_sum);
    bi.restriction = view(in.restrict_);
    bi.index_ret = ArrayView1<float>{in.index_ret.data(), static_cast<std::ptrdiff_t>(in.index_ret.size()), 1};
    bi.dates = in.dates.data();
    bi.date_count = in.dates.size();
    bi.backtest_start = in.backtest_start;
    bi.gap = gap;
    LegacyBacktestOutcome out = legacy_backtest_block(bi);
    if (out.error && *out.error == kBacktestShapeMismatch) return shape_mismatch_text(in, gap, block.d0, block.d1);
    if (out.error) return out.error;
    rows = std::move(out.rows);
    return std::nullopt;
}

// The exact legacy neutralization of a derived block (ranks on), a block of the same shape.
std::optional<std::string> neutralize(const CandidateSharedInputs& in, const rankroll::OwnedBlockF32& block,
                                      rankroll::OwnedBlockF32& out) {
    if (!in.style_data) return std::string("候选因子计算缺少风格数据");
    redo::BlockViewF32 view;
    view.data = block.data.data();
    view.dates = block.d0;
    view.stocks = block.d1;
    view.factors = block.d2;
    view.date_stride = static_cast<std::ptrdiff_t>(block.d1 * block.d2);
    view.stock_stride = static_cast<std::ptrdiff_t>(block.d2);
    view.factor_stride = 1;
    Result<std::vector<float>> r =
        redo::legacy_neutralize_exact(*in.style_data, view, in.dates, in.stocks, true, in.min_valid);
    if (!r.ok()) return r.error().message;
    out.d0 = block.d0;
    out.d1 = block.d1;
    out.d2 = block.d2;
    out.data = std::move(r.value());
    return std::nullopt;
}

// Appends the records of every selected derived factor of one panel, in layer order.
void select_candidates(const CandidateSharedInputs& in, const std::string& source,
                       const std::vector<std::string>& names, const BlockEvaluation& ev, TailTaskResult& out) {
    const CandidateThresholds& th = in.thresholds;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool raw1 = candidate_selected(ev.raw1[i], th.cover_rate, th.ret_point_gap1, th.ic_point_gap1);
        const bool raw5 = candidate_selected(ev.raw5[i], th.cover_rate, th.ret_point_gap5, th.ic_point_gap5);
        const bool neu1 = candidate_selected(ev.neu1[i], th.cover_rate, th.ret_point_neu_gap1, th.ic_point_neu_gap1);
        const bool neu5 = candidate_selected(ev.neu5[i], th.cover_rate, th.ret_point_neu_gap5, th.ic_point_neu_gap5);
        if (raw1) {
            out.raw_summary_gap1.push_back(summary_row(name, "rolled", 1, source, ev.raw1[i]));
            out.raw_ic_gap1.push_back(ic_record(name, ev.raw1[i]));
        }
        if (raw5) {
            out.raw_summary_gap5.push_back(summary_row(name, "rolled", 5, source, ev.raw5[i]));
            out.raw_ic_gap5.push_back(ic_record(name, ev.raw5[i]));
        }
        if (neu1) out.neu_summary_gap1.push_back(summary_row(name, "neu", 1, source, ev.neu1[i]));
        if (neu5) out.neu_summary_gap5.push_back(summary_row(name, "neu", 5, source, ev.neu5[i]));
        if (raw1 || neu1) out.neu_ic_gap1.push_back(ic_record(name, ev.neu1[i]));
        if (raw5 || neu5) out.neu_ic_gap5.push_back(ic_record(name, ev.neu5[i]));
    }
}

// Rank roll, the four evaluations and the selection of one panel. The raw block is released
// once it is neutralized, the neutralized one after its two evaluations.
std::optional<std::string> evaluate_panel(const CandidateSharedInputs& in, const std::string& source,
                                          const std::string& panel_name, std::vector<float> panel,
                                          TailTaskResult& out) {
    BlockEvaluation ev;
    std::vector<std::string> names = derived_factor_names(panel_name, in.windows);
    rankroll::OwnedBlockF32 neu;
    // The run's stop flag between the steps; the reader, the backtest and the neutralization
    // also look at it as they go (per batch, factor and date).
    const common::StopToken stop = common::current_stop_token();
    if (stop.stop_requested()) return common::stopped().message;
    {
        rankroll::OwnedMatrixF32 m;
        m.rows = in.dates.size();
        m.cols = in.stocks.size();
        m.data = std::move(panel);
        rankroll::RankRollOutcome rolled = rankroll::rank_roll_block(m, in.windows, false);
        m.data = {};
        if (!rolled.block) return rolled.error;
        if (stop.stop_requested()) return common::stopped().message;
        const rankroll::OwnedBlockF32& block = *rolled.block;
        out.derived_factor_count += block.d2;
        if (auto e = run_backtest(in, block, 1, ev.raw1)) return e;
        if (auto e = run_backtest(in, block, 5, ev.raw5)) return e;
        if (auto e = neutralize(in, block, neu)) return e;
    }
    if (auto e = run_backtest(in, neu, 1, ev.neu1)) return e;
    if (auto e = run_backtest(in, neu, 5, ev.neu5)) return e;
    neu = {};
    if (ev.raw1.size() != names.size() || ev.raw5.size() != names.size() || ev.neu1.size() != names.size() ||
        ev.neu5.size() != names.size())
        return std::string("候选因子计算层数不一致");
    select_candidates(in, source, names, ev, out);
    return std::nullopt;
}

SourceComputation compute(const StringPairMessage& job, const CandidateSharedInputs& in) {
    SourceComputation sc;
    std::vector<float> panel;
    if (auto e = read_factor_panel(job.factor_path, in.dates, in.stocks, panel)) {
        sc.error = std::move(*e);
        return sc;
    }
    TailTaskResult result;
    result.source_factor = job.source_name;
    const std::size_t rows = in.dates.size(), cols = in.stocks.size();
    std::vector<float> folded;
    if (in.fold) folded = fold_panel(panel, rows, cols);
    if (auto e = evaluate_panel(in, job.source_name, job.source_name, std::move(panel), result)) {
        sc.error = std::move(*e);
        return sc;
    }
    if (in.fold) {
        if (auto e = evaluate_panel(in, job.source_name, job.source_name + "_fold", std::move(folded), result)) {
            sc.error = std::move(*e);
            return sc;
        }
    }
    sc.result = std::move(result);
    return sc;
}

}  // namespace

SourceComputation compute_source_candidates(const StringPairMessage& job, const CandidateSharedInputs& inputs) noexcept {
    try {
        try {
            return compute(job, inputs);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        SourceComputation sc;
        sc.error = kNoMemory;
        return sc;
    } ZB_CATCH_ALL {
    }
    return SourceComputation{};  // an empty result with an empty text still reads as a failure
}

void candidate_worker_loop(CandidateJobReceiver jobs, CandidateOutcomeSender outcomes,
                           CandidateSharedInputsHandle inputs) noexcept {
    std::string name;  // the source in hand, for a failure that strikes outside the computation
    // Set by the driver when the run ends early: no further job is taken, and a source cut
    // short by it sends nothing (a source that still finished is delivered and stored).
    const common::StopToken stop = common::current_stop_token();
    try {
        for (;;) {
            if (stop.stop_requested()) break;
            std::optional<StringPairMessage> job = jobs.recv();
            if (!job) break;
            name = job->source_name;
            SourceComputation sc = inputs ? compute_source_candidates(*job, *inputs)
                                          : SourceComputation{std::nullopt, "候选因子共享输入缺失"};
            if (!sc.result && stop.stop_requested()) break;
            CandidateOutcome outcome = sc.result ? CandidateOutcome(std::move(*sc.result))
                                                 : CandidateOutcome(CandidateFailure{name, std::move(sc.error)});
            if (!outcomes.send(std::move(outcome))) break;
        }
    } ZB_CATCH_ALL {
        // Out of memory while moving an outcome: report the failure if that is still possible.
        try {
            outcomes.send(CandidateFailure{std::move(name), kNoMemory});
        } ZB_CATCH_ALL {
        }
    }
    jobs.close();
    inputs.reset();
    outcomes.close();
}

}  // namespace zb::redo_r4
