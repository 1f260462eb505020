// Work units of the feature expansion: one day's whole-day, closing and opening records.
#pragma once

#include <algorithm>
#include <cstddef>

#include "factor/themes/day_features.hpp"

namespace zb::themex {

// Shared, read-only context of the three passes: a row-major (day, minute, stock, field) block.
struct DayExpansionContext {
    const double* data = nullptr;
    std::size_t n_minutes = 0, n_stocks = 0, n_fields = 0, summary_dim = 17;
    std::size_t late_start = 0;  // max(n_minutes - 30, 0), computed by the caller
    const double* day(std::size_t d) const { return data + d * (n_minutes * n_stocks * n_fields); }
};

inline StockDayFeatures day_expansion_full_unit(const DayExpansionContext& c, std::size_t d) {
    return extract_stock_day_features(c.day(d), c.n_minutes, c.n_stocks, c.n_fields, 0, c.n_minutes, 8,
                                      c.summary_dim);
}

inline StockDayFeatures day_expansion_late_unit(const DayExpansionContext& c, std::size_t d) {
    return extract_stock_day_features(c.day(d), c.n_minutes, c.n_stocks, c.n_fields, c.late_start, c.n_minutes, 6,
                                      c.summary_dim);
}

inline StockDayFeatures day_expansion_open_unit(const DayExpansionContext& c, std::size_t d) {
    return extract_stock_day_features(c.day(d), c.n_minutes, c.n_stocks, c.n_fields, 0,
                                      std::min<std::size_t>(c.n_minutes, 30), 6, c.summary_dim);
}

}  // namespace zb::themex
