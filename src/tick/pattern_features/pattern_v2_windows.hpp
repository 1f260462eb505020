// The second-generation window methods on window sums computed many at a time
// (core/window_sums.hpp): each window is still summed left to right from 0.0 and divided by its
// count, so every value has the bits of the one-window-at-a-time methods in pattern_v2_kernels.hpp,
// which stay as their reference. The split-mean difference is computed once and shared by the
// methods built on it. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/stop_token.hpp"
#include "core/window_sums.hpp"
#include "tick/pattern_features/pattern_v2_kernels.hpp"

namespace zb::pattern::v2::lanes {

// Sums of the windows v[s .. min(s + len, n)) for s in [a, b), in blocks of windows of some 2^20
// values in all between two looks at the call's stop token (a window may be half the day). Each
// window is summed on its own, so the blocks give the bits of one call; a stopped call's sums are
// left unfinished and dropped with its result.
inline std::vector<double> window_sums(std::span<const double> v, std::size_t a, std::size_t b, std::size_t len) {
    std::vector<double> out(b > a ? b - a : 0);
    if (b <= a) return out;
    const common::StopToken stop = common::current_stop_token();
    const std::size_t per_block = std::max<std::size_t>(64, (std::size_t{1} << 20) / std::max<std::size_t>(len, 1));
    for (std::size_t s = a; s < b; s += per_block) {
        if (stop.stop_requested()) return out;
        const std::size_t count = std::min(per_block, b - s);
        common::window_sums(v.data(), v.size(), s, count, len, out.data() + (s - a));
    }
    return out;
}

inline std::vector<double> cumulative_vs_immediate(std::span<const double> v, uint64_t m, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (m == 0 || m >= len) return out;
    const std::size_t M = static_cast<std::size_t>(m);
    const std::vector<double> S = window_sums(v, 0, len - M, M);  // S[s]: v[s .. s+M)
    double run = 0.0;
    for (std::size_t i = M; i < len; ++i) {
        run += v[i - 1];
        const double d = run / static_cast<double>(i - M + 1) - S[i - M] / static_cast<double>(M);
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

inline std::vector<double> symmetric_expansion(std::span<const double> v, uint64_t w, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (w < 10) return out;
    const uint64_t h64 = w / 2;
    if (h64 >= len || 2 * h64 >= len) return out;
    const std::size_t h = static_cast<std::size_t>(h64);
    const std::vector<double> S = window_sums(v, 0, len - h, h);  // S[s]: v[s .. s+h)
    const double dh = static_cast<double>(h);
    for (std::size_t i = h; i < len - h; ++i) {
        const double d = S[i - h] / dh - S[i] / dh;
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

inline std::vector<double> exponential_weighted(std::span<const double> v, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (len < 11) return out;
    const std::size_t P = std::min<std::size_t>(len, 1000);
    const double drop = std::pow(0.95, static_cast<int>(P));
    const std::vector<double> F = window_sums(v, 10, len, P);  // F[i-10]: v[i .. min(len, i+P))
    double S = 0.0, T = 0.0;
    for (std::size_t i = 10; i < len; ++i) {
        S = 0.95 * S + v[i - 1];
        T = 0.95 * T + 1.0;
        if (i > P) {
            S -= v[i - P - 1] * drop;
            T -= drop;
        }
        const double e = T > 0.0 ? S / T : 0.0;
        const double f = F[i - 10] / static_cast<double>(std::min(len, i + P) - i);
        const double d = e - f;
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

// D[i] = mean(v[i-w .. i-1]) - mean(v[i .. min(i+w, len)-1]), as v2::split_mean_difference.
inline std::vector<double> split_mean_difference(std::span<const double> v, uint64_t w) {
    const std::size_t len = v.size();
    if (w == 0) return std::vector<double>(len, kNaN);
    std::vector<double> D(len, 0.0);
    if (w >= len) return D;
    const std::size_t W = static_cast<std::size_t>(w);
    const std::vector<double> C = window_sums(v, 0, len, W);  // C[s]: v[s .. min(s+W, len))
    for (std::size_t i = W; i < len; ++i)
        D[i] = C[i - W] / static_cast<double>(W) - C[i] / static_cast<double>(std::min(i + W, len) - i);
    return D;
}

// mean(D[i-w .. i-1]) - mean(D[i .. min(i+w, len)-1]) for i in [2w, len), given
// D = split_mean_difference(v, w).
inline std::vector<double> diff_of_diff(std::size_t len, uint64_t w, const std::vector<double>& D) {
    std::vector<double> out(len, kNaN);
    if (w == 0 || w > len / 2) return out;
    const std::size_t W = static_cast<std::size_t>(w);
    if (2 * W >= len) return out;
    const std::vector<double> C = window_sums(D, W, len, W);  // C[s-W]: D[s .. min(s+W, len))
    for (std::size_t i = 2 * W; i < len; ++i)
        out[i] = C[i - 2 * W] / static_cast<double>(W) - C[i - W] / static_cast<double>(std::min(i + W, len) - i);
    return out;
}

}  // namespace zb::pattern::v2::lanes
