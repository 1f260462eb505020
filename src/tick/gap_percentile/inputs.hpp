// Input conversions shared by the time-gap and price-percentile functions. Python-free.
#pragma once

#include <cstddef>
#include <vector>

#include "core/views.hpp"

namespace zb::gap {

// Seconds of the first n exchange times: each float64 nanosecond value divided by 1e9.
inline std::vector<double> seconds_div_1e9(const ArrayView1<double>& exchtime, std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = exchtime[static_cast<std::ptrdiff_t>(i)] / 1e9;
    return t;
}

}  // namespace zb::gap
