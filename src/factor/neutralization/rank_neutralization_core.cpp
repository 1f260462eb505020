// Per-date rank neutralization (see rank_neutralization.hpp).
#include "factor/neutralization/rank_neutralization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/checked.hpp"
#include "core/stop_token.hpp"

namespace zb::factorio {

using styleio::DateStyleBlock;
using styleio::kDesignColumns;
using styleio::kMinRowsPerDate;
using styleio::StyleData;

// Replaces each date's factor values with ordinal ranks and keeps the part of each rank that a
// linear fit on the date's design matrix does not explain. Codes are first numbered across all
// dates, then the panel's known stocks are picked and sorted, and neutralize_panel joins the two
// by those numbers and hands each date's valid entries to neutralize_date. The same index must
// serve both later steps, since a code id is a position in an array sized from it. The index
// points into the style data and copies no block.
StyleIndex build_style_index(const StyleData& style) {
    StyleIndex index;
    for (const auto& [date, block] : style) {
        StyleIndex::DateEntry& entry = index.dates[date];
        entry.block = &block;
        entry.row_ids.reserve(block.codes.size());
        for (const auto& code : block.codes) {
            // The size is read before the insertion and a known code keeps its id, so ids run from
            // 0 without gaps. Dates holding {A, B} and then {B, C} get row_ids {0, 1} and {1, 2}.
            auto [it, fresh] = index.id_of.emplace(code, static_cast<std::uint32_t>(index.id_of.size()));
            entry.row_ids.push_back(it->second);
        }
    }
    return index;
}

CommonStocks build_common_stocks(const std::vector<std::string>& stock_names, const StyleIndex& index) {
    // name -> last panel column with that name, for the names of the style universe
    std::unordered_map<std::string_view, std::pair<std::size_t, std::uint32_t>> last_column;
    for (std::size_t j = 0; j < stock_names.size(); ++j) {
        auto id = index.id_of.find(stock_names[j]);
        // Assignment overwrites an earlier entry, so names {X, Y, X} leave X at column 2.
        if (id != index.id_of.end()) last_column[stock_names[j]] = {j, id->second};
    }
    std::vector<std::pair<std::string_view, std::pair<std::size_t, std::uint32_t>>> kept(last_column.begin(),
                                                                                         last_column.end());
    // Byte order, a shorter text first when it is a prefix of the other.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        const std::size_t n = std::min(a.first.size(), b.first.size());
        // An empty view may carry a null pointer, which memcmp must not be given even for zero
        // bytes. Map keys are unique, so no two entries tie and the hash map's order cannot show
        // in the result.
        const int c = n == 0 ? 0 : std::memcmp(a.first.data(), b.first.data(), n);
        if (c != 0) return c < 0;
        return a.first.size() < b.first.size();
    });
    CommonStocks out;
    out.codes.reserve(kept.size());
    out.panel_column.reserve(kept.size());
    out.code_id.reserve(kept.size());
    for (const auto& [name, where] : kept) {
        out.codes.emplace_back(name);
        out.panel_column.push_back(where.first);
        out.code_id.push_back(where.second);
    }
    return out;
}

void neutralize_date(const DateStyleBlock& block, const std::vector<double>& values,
                     const std::vector<std::size_t>& rows, std::vector<double>& residuals) {
    const std::size_t m = values.size();
    // Ordinal ranks: ascending values, equal values in entry order.
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The comparison is a valid ordering only without NaN, which the caller has filtered out.
    // Values {3, 1, 3} give order {1, 0, 2} and so ranks {2, 1, 3}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(m);
    for (std::size_t pos = 0; pos < m; ++pos) rank[order[pos]] = static_cast<double>(pos + 1);

    std::array<double, kDesignColumns> beta{};
    for (std::size_t i = 0; i < m; ++i) {
        const double* w = block.projection_column(rows[i]);
        // Builds the coefficients as the projection times the ranks, one stock at a time. A block
        // row not listed in `rows` adds nothing, just as if its rank were 0.
        for (std::size_t k = 0; k < kDesignColumns; ++k) beta[k] += rank[i] * w[k];
    }
    residuals.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        double fitted = 0.0;
        for (std::size_t k = 0; k < kDesignColumns; ++k) fitted += block.design_at(rows[i], k) * beta[k];
        residuals[i] = rank[i] - fitted;
    }
}

Result<std::vector<double>> neutralize_panel(const FactorPanel& panel, const CommonStocks& common,
                                             const StyleIndex& index) {
    const std::size_t t_count = panel.rows();
    const std::size_t n = panel.stocks();
    const std::size_t k_count = common.codes.size();
    auto cells = common::mul_size(t_count, k_count);
    // The second test keeps the size in bytes, not just the cell count, within size_t.
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return memory_error("中性化结果矩阵过大");
    std::vector<double> r(*cells, std::numeric_limits<double>::quiet_NaN());

    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Indexed by code id; -1 marks a style code that is not among the common stocks.
    std::vector<std::int64_t> k_of_id(index.id_of.size(), -1);
    for (std::size_t k = 0; k < k_count; ++k) k_of_id[common.code_id[k]] = static_cast<std::int64_t>(k);

    std::vector<std::size_t> row_of_k(k_count, kNone);
    std::vector<double> values;
    std::vector<std::size_t> rows, which;
    std::vector<double> residuals;
    values.reserve(k_count);
    rows.reserve(k_count);
    which.reserve(k_count);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = 0; t < t_count; ++t) {
        if (stop.stop_requested()) return common::stopped();  // per date
        auto it = index.dates.find(panel.dates[t]);
        if (it == index.dates.end()) continue;
        const StyleIndex::DateEntry& entry = it->second;
        // Row of each common stock on this date; a repeated code keeps its last row, as the
        // block's code_index does.
        std::fill(row_of_k.begin(), row_of_k.end(), kNone);
        for (std::size_t i = 0; i < entry.row_ids.size(); ++i) {
            const std::int64_t k = k_of_id[entry.row_ids[i]];
            if (k >= 0) row_of_k[static_cast<std::size_t>(k)] = i;
        }
        const double* f = panel.values.data() + t * n;
        values.clear();
        rows.clear();
        which.clear();
        // Walking k upwards puts the entries in code order, so tied values are ranked by code.
        for (std::size_t k = 0; k < k_count; ++k) {
            if (row_of_k[k] == kNone) continue;
            const double v = f[common.panel_column[k]];
            // Only NaN is dropped; an infinite value still takes a rank, at one end.
            if (std::isnan(v)) continue;
            values.push_back(v);
            rows.push_back(row_of_k[k]);
            which.push_back(k);
        }
        if (values.size() < kMinRowsPerDate) continue;
        neutralize_date(*entry.block, values, rows, residuals);
        double* out = r.data() + t * k_count;
        // Scatters the compact results back to their stock columns. With k_count 20, t 2 and
        // which[5] = 7, residual 5 lands in r[47]; skipped stocks keep their NaN.
        for (std::size_t i = 0; i < which.size(); ++i) out[which[i]] = residuals[i];
    }
    return r;
}

}  // namespace zb::factorio
