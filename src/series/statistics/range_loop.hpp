// Monotonic-stack range loops: for every position, the length of the longest run ending there in
// which that value is the maximum (or the minimum).
#pragma once
#include <cstdint>
#include <vector>

namespace zb::stats {

template <bool Max>
std::vector<int32_t> range_loop(const std::vector<double>& s, bool allow_equal) {
    const std::size_t n = s.size();
    std::vector<int32_t> out(n);
    std::vector<std::size_t> stack;
    stack.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        while (!stack.empty()) {
            const double top = s[stack.back()];
            bool stop;
            if constexpr (Max) stop = allow_equal ? (top > s[j]) : (top >= s[j]);
            else stop = allow_equal ? (top < s[j]) : (top <= s[j]);
            if (stop) break;
            stack.pop_back();
        }
        out[j] = static_cast<int32_t>(stack.empty() ? j + 1 : j - stack.back());
        stack.push_back(j);
    }
    return out;
}

}  // namespace zb::stats
