// Trade-sequence pattern features, second generation: 43 columns over the trade-rhythm and
// order-id series, with the shared extreme-position summaries. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "tick/pattern_features/extreme_summaries.hpp"
#include "tick/pattern_features/pattern_v2_kernels.hpp"
#include "tick/pattern_features/pattern_v2_windows.hpp"

namespace zb::pattern::v2 {

inline constexpr std::size_t kColumnsV2 = 43;

struct InputsV2 {
    std::span<const int64_t> times;
    std::span<const double> volumes;
    std::span<const int32_t> flags;
    std::span<const int64_t> bid, ask;
    uint64_t window = 100, marginal = 50;
    // The one-window-at-a-time methods and directly summed summaries: the reference the tests
    // hold the default road to, bit for bit.
    bool reference_road = false;
};

struct ResultV2 {
    Matrix<double> matrix;
    std::vector<std::string> names;
    std::vector<double> summary_values;
    std::vector<std::string> summary_labels;
};

// Hands the 43 columns, each with its own length, to sink(name, column) in result order.
template <class Sink>
void feature_columns_v2(const InputsV2& in, Sink&& sink) {
    const uint64_t W = in.window, M = in.marginal;
    auto add = [&](std::string name, std::vector<double> col) { sink(std::move(name), std::move(col)); };
    auto absolute_of = [](std::vector<double> x) {
        for (double& v : x) v = std::fabs(v);
        return x;
    };
    // The absolute mode is the absolute value of the signed difference, so each signed column is
    // computed once and its twin derived from it.
    const bool ref = in.reference_road;
    // A stopped call builds no more columns (each one is a pass over the whole day); the columns
    // it still hands on are empty, and the caller drops the result.
    const common::StopToken stop = common::current_stop_token();
    auto cvi_of = [&](const std::vector<double>& x) {
        if (stop.stop_requested()) return std::vector<double>();
        return ref ? cumulative_vs_immediate(x, M, false) : lanes::cumulative_vs_immediate(x, M, false);
    };
    auto sym_of = [&](const std::vector<double>& x) {
        if (stop.stop_requested()) return std::vector<double>();
        return ref ? symmetric_expansion(x, W, false) : lanes::symmetric_expansion(x, W, false);
    };
    auto comparisons = [&](const std::string& s, const std::vector<double>& x, bool with_ew) {
        std::vector<double> cvi = cvi_of(x);
        std::vector<double> sym = sym_of(x);
        std::vector<double> ew = !with_ew || stop.stop_requested() ? std::vector<double>()
                                 : ref    ? exponential_weighted(x, false)
                                          : lanes::exponential_weighted(x, false);
        std::vector<double> cvi_a = absolute_of(cvi), sym_a = absolute_of(sym);
        std::vector<double> ew_a = with_ew ? absolute_of(ew) : std::vector<double>();
        add(s + "_mean_diff_cumulative_vs_immediate", std::move(cvi));
        add(s + "_mean_diff_symmetric_expansion", std::move(sym));
        if (with_ew) add(s + "_mean_diff_exponential_weighted", std::move(ew));
        add(s + "_variance_ratio_cumulative_vs_immediate", std::move(cvi_a));
        add(s + "_variance_ratio_symmetric_expansion", std::move(sym_a));
        if (with_ew) add(s + "_variance_ratio_exponential_weighted", std::move(ew_a));
    };
    const std::vector<double> density = trade_density(in.times);
    comparisons("trade_density", density, true);
    if (!stop.stop_requested()) comparisons("trade_rhythm", trade_rhythm(in.times), true);
    if (!stop.stop_requested()) comparisons("order_id_parity", order_id_parity(in.bid, in.ask), true);
    if (!stop.stop_requested()) comparisons("order_id_tail", order_id_tail(in.bid, in.ask), true);
    if (!stop.stop_requested()) comparisons("ten_buy_ratio", ten_buy_ratio(in.flags), true);
    if (!stop.stop_requested()) comparisons("order_fragmentation", order_fragmentation(in.bid, in.ask), false);
    if (!stop.stop_requested()) comparisons("order_concentration", order_concentration(in.bid, W), false);
    if (stop.stop_requested()) return;
    if (ref) {
        add("trade_density_mean_diff_curvature_peak", curvature_peak(density, W));
        add("trade_density_mean_diff_ar_residual", ar_residual(density, W));
        add("trade_density_mean_diff_diff_of_diff", diff_of_diff(density, W));
    } else {
        // One split-mean difference for the three methods built on it.
        const std::size_t len = density.size();
        const bool need = curvature_defined(len, W) || ar_residual_defined(len, W) || (W > 0 && W <= len / 2 && 2 * W < len);
        const std::vector<double> D = need ? lanes::split_mean_difference(density, W) : std::vector<double>();
        add("trade_density_mean_diff_curvature_peak", curvature_of_split(len, W, D));
        add("trade_density_mean_diff_ar_residual", ar_residual_of_split(len, W, D));
        add("trade_density_mean_diff_diff_of_diff", lanes::diff_of_diff(len, W, D));
    }
    if (stop.stop_requested()) return;
    const std::vector<double> flow = order_id_flow(in.bid);
    add("order_id_flow_mean_cumulative_vs_immediate", cvi_of(flow));
    add("order_id_flow_mean_symmetric_expansion", sym_of(flow));
}

inline Result<ResultV2> pattern_features_v2(const InputsV2& in) {
    const std::size_t T = in.times.size();
    ZB_CHECK(common::checked_elements(T, kColumnsV2, sizeof(double)));
    ResultV2 res;
    res.matrix = T == 0 ? Matrix<double>(0, 0) : Matrix<double>(T, kColumnsV2, kNaN);
    res.names.reserve(kColumnsV2);
    res.summary_values.reserve(6 * kColumnsV2);
    res.summary_labels.reserve(6 * kColumnsV2);
    const DirectVolumeSums direct{in.volumes, in.flags};
    const double total = direct.total();
    const RunningVolumeSums running(in.reference_road ? std::span<const double>() : in.volumes, in.flags);
    const RememberedVolumeSums<RunningVolumeSums> remembered{running};

    // Columns are summarised as soon as they are built and placed a few at a time, row by row, so
    // only a handful are alive at once. One row per trade: a column shorter than the times leaves
    // NaN below its end, a longer one is cut at the last trade. The summaries read the column as
    // far as the matrix holds it (the NaN cells below a short column are skipped by the scan
    // either way).
    constexpr std::size_t kGroup = 8;
    std::vector<std::vector<double>> pending;
    pending.reserve(kGroup);
    std::size_t first = 0;  // matrix column of pending[0]
    auto flush = [&] {
        std::size_t lim[kGroup];
        for (std::size_t g = 0; g < pending.size(); ++g) lim[g] = std::min(T, pending[g].size());
        for (std::size_t r = 0; r < T; ++r) {
            double* row = res.matrix.row_ptr(r) + first;
            for (std::size_t g = 0; g < pending.size(); ++g)
                if (r < lim[g]) row[g] = pending[g][r];
        }
        first += pending.size();
        pending.clear();
    };
    const common::StopToken stop = common::current_stop_token();
    feature_columns_v2(in, [&](std::string name, std::vector<double> col) {
        if (stop.stop_requested()) return;
        const std::size_t lim = std::min(T, col.size());
        const ArrayView1<double> view{lim == 0 ? nullptr : col.data(), static_cast<std::ptrdiff_t>(lim), 1};
        if (in.reference_road) summarize_column(view, in.times, direct, total, res.summary_values);
        else summarize_column(view, in.times, remembered, total, res.summary_values);
        for (const char* suffix : kSummarySuffixes) res.summary_labels.push_back(name + suffix);
        res.names.push_back(std::move(name));
        pending.push_back(std::move(col));
        if (pending.size() == kGroup) flush();
    });
    if (stop.stop_requested()) return common::stopped();
    flush();
    return res;
}

}  // namespace zb::pattern::v2
