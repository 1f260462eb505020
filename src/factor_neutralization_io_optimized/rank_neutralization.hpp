// Per-date rank neutralization of a factor panel against the style data: the common stocks, the
// ordinal ranks of each date's valid values and their residuals on the 11 styles plus an
// intercept, through the date's precomputed projection. Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "factor_neutralization_io_optimized/factor_panel.hpp"
#include "factor_neutralization_io_optimized/style_data.hpp"

namespace zb::factorio {

// The panel's stocks that the style data knows on some date, in ascending byte order of their
// codes, each with the panel column it reads (the last one when a name repeats).
struct CommonStocks {
    std::vector<std::string> codes;
    std::vector<std::size_t> panel_column;
};

CommonStocks build_common_stocks(const std::vector<std::string>& stock_names, const styleio::StyleData& style);

// Residual matrix R, T x K column-major, NaN where a date has no style data, fewer than 12 valid
// stocks, or the stock is not valid on that date.
Result<std::vector<double>> neutralize_panel(const FactorPanel& panel, const CommonStocks& common,
                                             const styleio::StyleData& style);

// One date: `values[i]` is the factor value of valid entry i and `rows[i]` its row in `block`
// (entries in common-stock order, no NaN). Writes the m residuals to `residuals`. Equal values
// take consecutive ranks in entry order.
void neutralize_date(const styleio::DateStyleBlock& block, const std::vector<double>& values,
                     const std::vector<std::size_t>& rows, std::vector<double>& residuals);

}  // namespace zb::factorio
