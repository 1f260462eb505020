// Monotonic-stack range loops: for every position, the length of the longest run ending there in
// which that value is the maximum (or the minimum).
// Python-free.
#pragma once
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"

namespace zb::stats {

// Positions scanned between two looks at the call's stop token.
inline constexpr std::size_t kRangeLoopBlock = std::size_t{1} << 16;

template <bool Max>
Result<std::vector<int32_t>> range_loop(const std::vector<double>& s, bool allow_equal) {
    const common::StopToken token = common::current_stop_token();
    const std::size_t n = s.size();
    std::vector<int32_t> out(n);
    std::vector<std::size_t> stack;
    stack.reserve(n);
    for (std::size_t lo = 0; lo < n; lo += kRangeLoopBlock) {
        if (token.stop_requested()) return common::stopped();
        const std::size_t hi = n - lo > kRangeLoopBlock ? lo + kRangeLoopBlock : n;
        for (std::size_t j = lo; j < hi; ++j) {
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
    }
    return out;
}

}  // namespace zb::stats
