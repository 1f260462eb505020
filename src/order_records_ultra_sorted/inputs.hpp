// Input checks shared by the time-gap and price-percentile functions. Python-free.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"

namespace zb::gap {

// Refuses an empty `volume`, then the first of the named arrays that is shorter than `volume`.
inline Result<void> check_lengths(std::size_t n, std::initializer_list<std::pair<const char*, std::size_t>> arrays) {
    if (n == 0) return value_error("输入数组不能为空");
    for (const auto& [name, len] : arrays)
        if (len < n) return value_error(std::string("数组长度不足: ") + name + " 的长度小于 volume 的长度");
    return {};
}

// Seconds of the first n exchange times: each float64 nanosecond value divided by 1e9.
inline std::vector<double> seconds_div_1e9(const ArrayView1<double>& exchtime, std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = exchtime[static_cast<std::ptrdiff_t>(i)] / 1e9;
    return t;
}

}  // namespace zb::gap
