// Per-date rank neutralization of a factor panel against the style data: the common stocks, the
// ordinal ranks of each date's valid values and their residuals on the 11 styles plus an
// intercept, through the date's precomputed projection. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "factor/neutralization/factor_panel.hpp"
#include "factor/style/style_data.hpp"

namespace zb::factorio {

// The style data with every code of the style universe numbered once, so that matching a file's
// stocks against a date's rows costs array lookups instead of one hash lookup per stock and date.
// Built once per batch; read-only afterwards and shared by the tasks. Views into `style`, which
// must outlive it.
struct StyleIndex {
    struct DateEntry {
        const styleio::DateStyleBlock* block = nullptr;
        std::vector<std::uint32_t> row_ids;  // id of the code of each row, in row order
    };
    std::unordered_map<std::string_view, std::uint32_t> id_of;  // the style universe
    std::map<int64_t, DateEntry> dates;
};

StyleIndex build_style_index(const styleio::StyleData& style);

// The panel's stocks that the style data knows on some date, in ascending byte order of their
// codes, each with the panel column it reads (the last one when a name repeats) and its code id.
struct CommonStocks {
    std::vector<std::string> codes;
    std::vector<std::size_t> panel_column;
    std::vector<std::uint32_t> code_id;
};

CommonStocks build_common_stocks(const std::vector<std::string>& stock_names, const StyleIndex& index);

// Residual matrix R, T x K row-major (R[t * K + k]), NaN where a date has no style data, fewer
// than 12 valid stocks, or the stock is not valid on that date.
Result<std::vector<double>> neutralize_panel(const FactorPanel& panel, const CommonStocks& common,
                                             const StyleIndex& index);

// One date: `values[i]` is the factor value of valid entry i and `rows[i]` its row in `block`
// (entries in common-stock order, no NaN). Writes the m residuals to `residuals`. Equal values
// take consecutive ranks in entry order.
void neutralize_date(const styleio::DateStyleBlock& block, const std::vector<double>& values,
                     const std::vector<std::size_t>& rows, std::vector<double>& residuals);

}  // namespace zb::factorio
