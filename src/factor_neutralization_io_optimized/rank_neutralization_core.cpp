// Per-date rank neutralization (see rank_neutralization.hpp).
#include "factor_neutralization_io_optimized/rank_neutralization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "common/checked.hpp"

namespace zb::factorio {

using styleio::DateStyleBlock;
using styleio::kDesignColumns;
using styleio::kMinRowsPerDate;
using styleio::StyleData;

// Matches on the union of codes over all dates, so a stock may be listed here and still be absent
// on a given date; neutralize_panel checks that per date. For names {B, A, B}, all known to the
// style data, the codes are {A, B} and the columns {1, 2}.
CommonStocks build_common_stocks(const std::vector<std::string>& stock_names, const StyleData& style) {
    // The views point into the style data and stock_names; the result copies the names, so it does
    // not depend on either.
    std::unordered_set<std::string_view> universe;
    for (const auto& [date, block] : style)
        for (const auto& code : block.codes) universe.insert(code);

    // name -> last panel column with that name
    std::unordered_map<std::string_view, std::size_t> last_column;
    for (std::size_t j = 0; j < stock_names.size(); ++j)
        if (universe.count(stock_names[j])) last_column[stock_names[j]] = j;

    // Hash map order is unspecified. Sorting makes the output order repeatable, and the order
    // matters because it decides ranks among equal values.
    std::vector<std::pair<std::string_view, std::size_t>> kept(last_column.begin(), last_column.end());
    // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like
    // with a shorter prefix first).
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        // Compares the shared prefix, then length, so "60" comes before "600". The test for n == 0
        // keeps memcmp away from an empty view's pointer, which may be null.
        const std::size_t n = std::min(a.first.size(), b.first.size());
        const int c = n == 0 ? 0 : std::memcmp(a.first.data(), b.first.data(), n);
        if (c != 0) return c < 0;
        return a.first.size() < b.first.size();
    });
    CommonStocks out;
    out.codes.reserve(kept.size());
    out.panel_column.reserve(kept.size());
    for (const auto& [name, col] : kept) {
        out.codes.emplace_back(name);
        out.panel_column.push_back(col);
    }
    return out;
}

// Computes beta as the projection times the ranks, then each residual as rank minus the design row
// times beta. No system is solved here. values and rows must have equal length.
void neutralize_date(const DateStyleBlock& block, const std::vector<double>& values,
                     const std::vector<std::size_t>& rows, std::vector<double>& residuals) {
    const std::size_t m = values.size();
    // Ordinal ranks: ascending values, equal values in entry order.
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability gives ties their entry order: {0.3, 0.1, 0.3} gets ranks {2, 1, 3}. A NaN would
    // break the ordering the sort requires, so callers must drop it first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(m);
    for (std::size_t pos = 0; pos < m; ++pos) rank[order[pos]] = static_cast<double>(pos + 1);

    std::array<double, kDesignColumns> beta{};
    for (std::size_t i = 0; i < m; ++i) {
        // rows[i] addresses the block's own row, which differs from i whenever the block's order
        // differs or stocks were skipped.
        const double* w = block.projection_column(rows[i]);
        for (std::size_t k = 0; k < kDesignColumns; ++k) beta[k] += rank[i] * w[k];
    }
    residuals.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        double fitted = 0.0;
        for (std::size_t k = 0; k < kDesignColumns; ++k) fitted += block.design_at(rows[i], k) * beta[k];
        residuals[i] = rank[i] - fitted;
    }
}

// Handles each panel date on its own; dates that repeat in the panel are each computed in their
// own row.
Result<std::vector<double>> neutralize_panel(const FactorPanel& panel, const CommonStocks& common,
                                             const StyleData& style) {
    const std::size_t t_count = panel.rows();
    const std::size_t k_count = common.codes.size();
    auto cells = common::mul_size(t_count, k_count);
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return memory_error("中性化结果矩阵过大");
    // Starting from NaN lets the loop skip a date or a stock without writing anything.
    std::vector<double> r(*cells, std::numeric_limits<double>::quiet_NaN());

    std::vector<double> values;
    // Entry i of values, rows and which is one stock: its factor value, its row in the block and
    // its index in common. The three must be filled together.
    std::vector<std::size_t> rows, which;
    std::vector<double> residuals;
    values.reserve(k_count);
    rows.reserve(k_count);
    which.reserve(k_count);
    for (std::size_t t = 0; t < t_count; ++t) {
        auto it = style.find(panel.dates[t]);
        if (it == style.end()) continue;
        const DateStyleBlock& block = it->second;
        values.clear();
        rows.clear();
        which.clear();
        for (std::size_t k = 0; k < k_count; ++k) {
            auto row = block.code_index.find(common.codes[k]);
            if (row == block.code_index.end()) continue;
            const double v = panel.at(t, common.panel_column[k]);
            // Only NaN counts as missing; an infinity is kept and takes a rank at one end.
            if (std::isnan(v)) continue;
            values.push_back(v);
            rows.push_back(row->second);
            which.push_back(k);
        }
        // Counts the stocks valid in both sources, not the block's size; too few leaves the whole
        // date NaN.
        if (values.size() < kMinRowsPerDate) continue;
        neutralize_date(block, values, rows, residuals);
        // which[i] leads back to the common stock: with t_count = 4, stock 2 on date 1 is written
        // at 2 * 4 + 1 = 9.
        for (std::size_t i = 0; i < which.size(); ++i) r[which[i] * t_count + t] = residuals[i];
    }
    return r;
}

}  // namespace zb::factorio
