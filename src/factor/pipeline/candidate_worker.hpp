// Per-source candidate computation of the candidate stage and the worker loop that runs it.
// Python-free: the driver builds one CandidateSharedInputs per run, queues StringPairMessage jobs,
// starts n_jobs threads on candidate_worker_loop and collects CandidateOutcome values.
//
// Driver side, in outline:
//     auto inputs = std::make_shared<const CandidateSharedInputs>(...);
//     auto [job_tx, job_rx] = channel::unbounded<StringPairMessage>();
//     auto [out_tx, out_rx] = channel::unbounded<CandidateOutcome>();
//     for (auto& p : pending) job_tx.send({name, path});
//     job_tx.close();                                     // every job is queued before a worker starts
//     for (n_jobs) threads.emplace_back(candidate_worker_loop, job_rx, out_tx, inputs);
//     job_rx.close(); out_tx.close();                     // the workers hold the only ends now
//     while (auto o = out_rx.recv()) { TailTaskResult* r = std::get_if<TailTaskResult>(&*o); ... }
// A run that ends early sets the stop token the workers run under: a source in hand is left at
// its next check of it, and no further one is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "factor/style/style_data.hpp"
#include "factor/pipeline/candidate_channel.hpp"
#include "factor/pipeline/legacy_backtest.hpp"
#include "factor/pipeline/task_result.hpp"

namespace zb::redo_r4 {

// Selection thresholds of one run (read-only, shared). The two ic_more_important values are
// carried for the record only: no step of the candidate computation reads them.
struct CandidateThresholds {
    std::optional<double> ic_more_important_gap5 = 0.01;
    std::optional<double> ic_more_important_gap1 = 0.006;
    double cover_rate = 0.97;
    double ret_point_neu_gap5 = 0.055;
    double ret_point_neu_gap1 = 0.08;
    double ic_point_neu_gap5 = 0.01;
    double ic_point_neu_gap1 = 0.006;
    double ret_point_gap5 = 0.1;
    double ret_point_gap1 = 0.13;
    double ic_point_gap5 = 0.03;
    double ic_point_gap1 = 0.02;
};

// Owned row-major float32 matrix; a vector is a matrix of one row or read through `data` alone.
struct MatrixF32 {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols
};

// The paths the six arrays were read from, for the messages that name one of them.
struct CandidateInputPaths {
    std::string ret_gap1, ret_sum_gap1, ret_gap5, ret_sum_gap5, restrict_, index_ret;
};

// Run-wide inputs, built once by the driver and shared read-only by every worker. The return,
// restriction and index arrays are used as given: a shape that does not match dates x stocks
// fails each source with "legacy backtest 输入形状不匹配", followed by the arrays that differ,
// their shapes, the shape they should have and their files.
struct CandidateSharedInputs {
    std::vector<std::int32_t> dates;      // rows of every panel, yyyymmdd
    std::vector<std::string> stocks;      // columns of every panel
    std::vector<std::uint64_t> windows;   // rank-roll windows
    styleio::StyleDataHandle style_data;  // from the style file; never null in a run
    MatrixF32 ret_gap1, ret_sum_gap1, ret_gap5, ret_sum_gap5, restrict_;  // dates x stocks
    std::vector<float> index_ret;         // one per date
    CandidateThresholds thresholds;
    std::uint64_t min_valid = 0;          // least usable stocks per (date, factor) of the neutralization
    std::int32_t backtest_start = 0;      // yyyymmdd; positions after it are evaluated
    bool fold = false;                    // add the folded panel "<source>_fold"
    CandidateInputPaths paths;
};
using CandidateSharedInputsHandle = std::shared_ptr<const CandidateSharedInputs>;

// One job: a source name (an entry of factor_names) and its Parquet factor file.
struct StringPairMessage {
    std::string source_name;
    std::string factor_path;
};

// A failed source: its name and the error text (passed up unchanged).
struct CandidateFailure {
    std::string source_name;
    std::string error;
};

// The worker's reply for one job.
using CandidateOutcome = std::variant<TailTaskResult, CandidateFailure>;

using CandidateJobReceiver = channel::Receiver<StringPairMessage>;
using CandidateOutcomeSender = channel::Sender<CandidateOutcome>;

// The source's TailTaskResult, or the failure text of its first failing step (panel reader,
// rank roll, backtest, neutralization). Keeps nothing between calls; never throws.
struct SourceComputation {
    std::optional<TailTaskResult> result;
    std::string error;  // set when result is empty
};
SourceComputation compute_source_candidates(const StringPairMessage& job, const CandidateSharedInputs& inputs) noexcept;

// The body of one candidate worker thread: takes jobs until the job channel is closed and empty,
// sends one outcome per job, and leaves early when the outcome channel has no receiver or when
// the thread's stop token (core/stop_token.hpp) is set; a source that the stop cut short sends
// nothing. Releases its channel ends and its share of the inputs on leaving. Never throws.
void candidate_worker_loop(CandidateJobReceiver jobs, CandidateOutcomeSender outcomes,
                           CandidateSharedInputsHandle inputs) noexcept;

// ---- building blocks (also reached by tests) ----

// Folded panel: per row, every finite x becomes |x - m| (float32), m the row's mean of finite
// values (summed in float64, narrowed to float32); other cells are NaN.
std::vector<float> fold_panel(const std::vector<float>& panel, std::size_t rows, std::size_t cols);

// The 1 + 4 * windows.size() derived factor names of a panel, in layer order:
// "<panel>_smooth_1", then per window "<panel>_mean_smooth_<w>", "_max_smooth_", "_min_smooth_",
// "_std_smooth_".
std::vector<std::string> derived_factor_names(const std::string& panel_name, const std::vector<std::uint64_t>& windows);

// One selection decision: rejected when ratio_mean < cover_rate (a NaN ratio is not below);
// otherwise selected when hedge_annualized_return >= ret_threshold or |IC_mean| >= ic_threshold.
// A NaN never meets a threshold.
bool candidate_selected(const LegacyBacktestRow& row, double cover_rate, double ret_threshold, double ic_threshold);

// The summary row of a derived factor at one stage and gap (date_size truncated toward zero,
// saturating at the int32 limits, NaN to 0), and its IC series.
SummaryRowRecord summary_row(const std::string& factor_name, const char* stage, std::int32_t gap,
                             const std::string& source, const LegacyBacktestRow& row);
IcRecord ic_record(const std::string& factor_name, const LegacyBacktestRow& row);

}  // namespace zb::redo_r4
