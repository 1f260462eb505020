// Building blocks of the per-source candidate computation: the folded panel, the derived
// factor names, the selection decision and the records of a selected factor.
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "factor/pipeline/candidate_worker.hpp"

namespace zb::redo_r4 {

// Supplies the steps around the backtest of one source, with no state between calls. fold_panel
// builds the optional second panel, derived_factor_names labels the layers of a rolled panel, and
// candidate_selected judges one layer's backtest row, after which summary_row and ic_record copy
// that row into records. The caller matches names and rows by index alone, so the order of the
// names carries meaning.
std::vector<float> fold_panel(const std::vector<float>& panel, std::size_t rows, std::size_t cols) {
    std::vector<float> out(panel.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t t = 0; t < rows; ++t) {
        const float* row = panel.data() + t * cols;
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t j = 0; j < cols; ++j)
            if (std::isfinite(row[j])) {
                sum += static_cast<double>(row[j]);
                ++count;
            }
        if (count == 0) continue;
        // Narrowed before the subtraction, so the differences are taken in float32: a row 1, 4,
        // NaN, 7 has m = 4 and becomes 3, 0, NaN, 3.
        const float m = static_cast<float>(sum / static_cast<double>(count));
        float* dst = out.data() + t * cols;
        for (std::size_t j = 0; j < cols; ++j)
            if (std::isfinite(row[j])) dst[j] = std::fabs(row[j] - m);
    }
    return out;
}

std::vector<std::string> derived_factor_names(const std::string& panel_name, const std::vector<std::uint64_t>& windows) {
    std::vector<std::string> names;
    names.reserve(1 + 4 * windows.size());
    // The names must stay in the layer order of the rank-rolled block: evaluate_panel compares
    // only the counts, so a swap would pin results to the wrong name. Windows 5 and 10 give 1 + 4
    // * 2 = 9 names.
    names.push_back(panel_name + "_smooth_1");
    for (std::uint64_t w : windows) {
        const std::string ws = std::to_string(w);
        names.push_back(panel_name + "_mean_smooth_" + ws);
        names.push_back(panel_name + "_max_smooth_" + ws);
        names.push_back(panel_name + "_min_smooth_" + ws);
        names.push_back(panel_name + "_std_smooth_" + ws);
    }
    return names;
}

bool candidate_selected(const LegacyBacktestRow& row, double cover_rate, double ret_threshold, double ic_threshold) {
    if (row.ratio_mean < cover_rate) return false;  // false for a NaN on either side
    if (row.hedge_annualized_return >= ret_threshold) return true;
    // The sign is dropped, so with a limit of 0.03 an IC_mean of -0.04 qualifies even when the
    // return fell short.
    return std::fabs(row.IC_mean) >= ic_threshold;
}

SummaryRowRecord summary_row(const std::string& factor_name, const char* stage, std::int32_t gap,
                             const std::string& source, const LegacyBacktestRow& row) {
    SummaryRowRecord s;
    s.factor_name = factor_name;
    s.stage = stage;
    s.gap = gap;
    s.source_factor = source;
    s.IC_mean = row.IC_mean;
    s.IR = row.IR;
    s.annualized_return = row.annualized_return;
    s.sharpe_ratio = row.sharpe_ratio;
    s.max_drawdown = row.max_drawdown;
    s.date_size = common::saturate_cast<std::int32_t>(row.date_size);
    s.ratio_mean = row.ratio_mean;
    s.hedge_annualized_return = row.hedge_annualized_return;
    s.hedge_annualized_sharpe_ratio = row.hedge_annualized_sharpe_ratio;
    s.hedge_max_drawdown = row.hedge_max_drawdown;
    return s;
}

IcRecord ic_record(const std::string& factor_name, const LegacyBacktestRow& row) {
    IcRecord r;
    r.factor_name = factor_name;
    r.dates = row.ic_dates;
    r.values = row.ic_values;
    return r;
}

}  // namespace zb::redo_r4
