// Second-generation trade-sequence pattern series (trade density and rhythm, order-id parity and
// tail digits, buy share, order fragmentation, concentration and id flow) and the window methods
// that compare what came before a position with what came around or after it. Python-free.
//
// Every sum is a plain left-to-right float64 sum and every mean divides by its count, so stored
// factor values are reproducible bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/window_sums.hpp"
#include "tick/pattern_features/pattern_primitives.hpp"

namespace zb::pattern::v2 {

using zb::pattern::kNaN;

// |x| of an int64 as an unsigned value: exact also for the most negative id.
inline uint64_t abs_u64(int64_t x) noexcept {
    const uint64_t u = static_cast<uint64_t>(x);
    return x < 0 ? uint64_t{0} - u : u;
}

// b - a in exact integer nanoseconds (no int64 overflow for any stamps).
inline __int128 ns_between(int64_t a, int64_t b) noexcept {
    return static_cast<__int128>(b) - static_cast<__int128>(a);
}

// Mean of v[a, b) (b > a), summed left to right.
inline double range_mean(const double* v, std::size_t a, std::size_t b) noexcept {
    double s = 0.0;
    for (std::size_t k = a; k < b; ++k) s += v[k];
    return s / static_cast<double>(b - a);
}

// ---------------------------------------------------------------------------------------------
// Series
// ---------------------------------------------------------------------------------------------

// Trades within the last second, the trade itself included, counted with one forward pointer.
inline std::vector<double> trade_density(std::span<const int64_t> t) {
    std::vector<double> out(t.size());
    std::size_t p = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        while (p < i && ns_between(t[p], t[i]) > 1000000000) ++p;
        out[i] = static_cast<double>(i - p + 1);
    }
    return out;
}

// Category of the ratio of each gap (ms, floored at 1) to the gap before it.
inline std::vector<double> trade_rhythm(std::span<const int64_t> t) {
    const std::size_t n = t.size();
    std::vector<double> out(n, 1.0);
    if (n <= 2) return out;
    std::vector<double> g(n);
    for (std::size_t k = 1; k < n; ++k)
        g[k] = std::max(1.0, static_cast<double>(ns_between(t[k - 1], t[k])) / 1e6);
    g[0] = g[1];
    for (std::size_t j = 2; j < n; ++j) {
        const double ratio = g[j] / g[j - 1];
        out[j] = ratio < 0.5 ? 0.0 : (ratio >= 2.0 ? 2.0 : 1.0);
    }
    return out;
}

inline std::vector<double> order_id_parity(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    std::vector<double> out(std::min(bid.size(), ask.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<double>(2 * (abs_u64(bid[i]) % 2) + abs_u64(ask[i]) % 2);
    return out;
}

inline std::vector<double> order_id_tail(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    std::vector<double> out(std::min(bid.size(), ask.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<double>(abs_u64(bid[i]) % 10 + abs_u64(ask[i]) % 10);
    return out;
}

// Category of the buy share among the last up to ten flags.
inline std::vector<double> ten_buy_ratio(std::span<const int32_t> flags) {
    std::vector<double> out(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::size_t s = i >= 9 ? i - 9 : 0;
        std::size_t buys = 0;
        for (std::size_t k = s; k <= i; ++k) buys += flags[k] == 66;
        const double q = static_cast<double>(buys) / static_cast<double>(i - s + 1);
        out[i] = q < 0.3 ? 0.0 : (q < 0.5 ? 1.0 : (q < 0.7 ? 2.0 : 3.0));
    }
    return out;
}

// Category of how often each trade's order ids recur in the whole input. An ask id is counted
// only where the ask array has one.
inline std::vector<double> order_fragmentation(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    const std::size_t nb = bid.size(), na = std::min(ask.size(), nb);
    std::unordered_map<int64_t, std::size_t> nbid, nask;
    nbid.reserve(nb);
    nask.reserve(na);
    for (std::size_t i = 0; i < nb; ++i) {
        ++nbid[bid[i]];
        if (i < na) ++nask[ask[i]];
    }
    std::vector<double> out(nb);
    for (std::size_t i = 0; i < nb; ++i) {
        std::size_t m = nbid[bid[i]];
        if (i < na) m = std::max(m, nask[ask[i]]);
        out[i] = m == 1 ? 0.0 : (m < 6 ? 1.0 : (m < 21 ? 2.0 : 3.0));
    }
    return out;
}

// Distinct bid ids over the last up to w ids, divided by the window length. The distinct count is
// kept by a sliding count map, which gives the same integer as counting each window afresh.
inline std::vector<double> order_concentration(std::span<const int64_t> bid, uint64_t w) {
    const std::size_t nb = bid.size();
    std::vector<double> out(nb, kNaN);
    if (w == 0) return out;
    std::unordered_map<int64_t, std::size_t> cnt;
    cnt.reserve(static_cast<std::size_t>(std::min<uint64_t>(w, nb)));
    for (std::size_t i = 0; i < nb; ++i) {
        ++cnt[bid[i]];
        if (static_cast<uint64_t>(i) >= w) {  // bid[i - w] leaves the window
            auto it = cnt.find(bid[i - static_cast<std::size_t>(w)]);
            if (--it->second == 0) cnt.erase(it);
        }
        const uint64_t L = std::min<uint64_t>(w, static_cast<uint64_t>(i) + 1);
        out[i] = static_cast<double>(cnt.size()) / static_cast<double>(L);
    }
    return out;
}

// Mean rank of the last up to five bid ids: ranks 1..L under a stable sort are a permutation of
// 1..L whatever the ids, so the mean depends on L alone.
inline std::vector<double> order_id_flow(std::span<const int64_t> bid) {
    std::vector<double> out(bid.size());
    for (std::size_t i = 0; i < bid.size(); ++i) {
        const std::size_t L = std::min<std::size_t>(i + 1, 5);
        double s = 0.0;
        for (std::size_t r = 1; r <= L; ++r) s += static_cast<double>(r);
        out[i] = s / static_cast<double>(L);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Comparison methods (signed: earlier minus later; `absolute`: its absolute value)
// ---------------------------------------------------------------------------------------------

// Running mean of v[m-1 .. i-1] minus the mean of the trailing m values v[i-m .. i-1], i >= m.
// m = 0 has no first window: all NaN.
inline std::vector<double> cumulative_vs_immediate(std::span<const double> v, uint64_t m, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (m == 0 || m >= len) return out;
    const std::size_t M = static_cast<std::size_t>(m);
    double run = 0.0;
    for (std::size_t i = M; i < len; ++i) {
        run += v[i - 1];  // from v[M-1]
        const double d = run / static_cast<double>(i - M + 1) - range_mean(v.data(), i - M, i);
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

// mean(v[i-h .. i-1]) - mean(v[i .. i+h-1]) with h = floor(w/2), for w >= 10.
inline std::vector<double> symmetric_expansion(std::span<const double> v, uint64_t w, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (w < 10) return out;
    const uint64_t h64 = w / 2;
    if (h64 >= len || 2 * h64 >= len) return out;
    const std::size_t h = static_cast<std::size_t>(h64);
    for (std::size_t i = h; i < len - h; ++i) {
        const double d = range_mean(v.data(), i - h, i) - range_mean(v.data(), i, i + h);
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

// Exponentially weighted mean of the past (decay 0.95, at most P = min(len, 1000) terms) minus the
// plain mean of the next up to P values, from position 10.
inline std::vector<double> exponential_weighted(std::span<const double> v, bool absolute) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (len < 11) return out;
    const std::size_t P = std::min<std::size_t>(len, 1000);
    const double drop = std::pow(0.95, static_cast<int>(P));
    double S = 0.0, T = 0.0;
    double fwd[8];
    std::size_t block = len;  // first position of the block held in fwd
    for (std::size_t i = 10; i < len; ++i) {
        S = 0.95 * S + v[i - 1];
        T = 0.95 * T + 1.0;
        if (i > P) {
            S -= v[i - P - 1] * drop;
            T -= drop;
        }
        const double e = T > 0.0 ? S / T : 0.0;
        // Forward windows of full length P come eight at a time; the others one by one.
        if (block == len || i >= block + 8) {
            block = len;
            if (i + 7 + P <= len) {
                common::window_block_scalar8(v.data(), i, P, fwd);  // summed as range_mean sums
                block = i;
            }
        }
        const double f = block != len ? fwd[i - block] / static_cast<double>(P)
                                      : range_mean(v.data(), i, std::min(len, i + P));
        const double d = e - f;
        out[i] = absolute ? std::fabs(d) : d;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Methods on the split-mean difference
// ---------------------------------------------------------------------------------------------

// D[i] = mean(v[i-w .. i-1]) - mean(v[i .. min(i+w, len)-1]) for i in [w, len), zero below w;
// all NaN for w = 0, all zero for w >= len.
inline std::vector<double> split_mean_difference(std::span<const double> v, uint64_t w) {
    const std::size_t len = v.size();
    if (w == 0) return std::vector<double>(len, kNaN);
    std::vector<double> D(len, 0.0);
    if (w >= len) return D;
    const std::size_t W = static_cast<std::size_t>(w);
    for (std::size_t i = W; i < len; ++i)
        D[i] = range_mean(v.data(), i - W, i) - range_mean(v.data(), i, std::min(i + W, len));
    return D;
}

// The curvature and AR methods below on a given D = split_mean_difference(v, w) of a series of
// length len (D is read only where these guards let it be built).
inline bool curvature_defined(std::size_t len, uint64_t w) noexcept { return len >= 3 && w < len - 2; }
inline bool ar_residual_defined(std::size_t len, uint64_t w) noexcept { return len > 10 && w < len - 10; }

inline std::vector<double> curvature_of_split(std::size_t len, uint64_t w, const std::vector<double>& D) {
    std::vector<double> out(len, kNaN);
    if (!curvature_defined(len, w)) return out;
    for (std::size_t j = static_cast<std::size_t>(w) + 1; j + 2 <= len; ++j)
        out[j] = std::fabs(D[j + 1] - 2.0 * D[j] + D[j - 1]);
    return out;
}

inline std::vector<double> ar_residual_of_split(std::size_t len, uint64_t w, const std::vector<double>& D) {
    std::vector<double> out(len, kNaN);
    if (!ar_residual_defined(len, w)) return out;
    for (std::size_t q = static_cast<std::size_t>(w) + 10; q < len; ++q) {
        double sxx = 0.0, sxy = 0.0;
        for (std::size_t i = q - 9; i <= q - 1; ++i) {
            if (std::isnan(D[i]) || std::isnan(D[i - 1])) continue;
            sxx += D[i - 1] * D[i - 1];
            sxy += D[i - 1] * D[i];
        }
        const double phi = sxx > 1e-10 ? sxy / sxx : 0.0;
        if (!std::isnan(D[q]) && !std::isnan(D[q - 1])) out[q] = D[q] - phi * D[q - 1];
    }
    return out;
}

// |D[j+1] - 2 D[j] + D[j-1]| for j in [w+1, len-2].
inline std::vector<double> curvature_peak(std::span<const double> v, uint64_t w) {
    const std::size_t len = v.size();
    if (!curvature_defined(len, w)) return std::vector<double>(len, kNaN);  // needs w + 2 < len
    return curvature_of_split(len, w, split_mean_difference(v, w));
}

// mean(D[i-w .. i-1]) - mean(D[i .. min(i+w, len)-1]) for i in [2w, len).
inline std::vector<double> diff_of_diff(std::span<const double> v, uint64_t w) {
    const std::size_t len = v.size();
    std::vector<double> out(len, kNaN);
    if (w == 0 || w > len / 2) return out;  // 2w >= len + 1 writes nothing
    const std::size_t W = static_cast<std::size_t>(w);
    if (2 * W >= len) return out;
    const std::vector<double> D = split_mean_difference(v, w);
    for (std::size_t i = 2 * W; i < len; ++i)
        out[i] = range_mean(D.data(), i - W, i) - range_mean(D.data(), i, std::min(i + W, len));
    return out;
}

// Residual of an AR(1) fit of D over the nine preceding complete pairs, for q in [w+10, len).
inline std::vector<double> ar_residual(std::span<const double> v, uint64_t w) {
    const std::size_t len = v.size();
    if (!ar_residual_defined(len, w)) return std::vector<double>(len, kNaN);
    return ar_residual_of_split(len, w, split_mean_difference(v, w));
}

}  // namespace zb::pattern::v2
