// Seven summary statistics of a series: moments, a lag-1 autocorrelation, the least-squares
// trend and the Lempel-Ziv phrase count of the median-binarised series. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/sorting.hpp"
#include "core/stop_token.hpp"

namespace zb::passive {

struct SeriesStats {
    double mean, std, skew, kurtosis, autocorr, trend, lz_complexity;
};

// Phrase count of the Lempel-Ziv (1976) parse of a 0/1 symbol string. Each phrase extends while
// it occurs starting at an earlier position (overlap allowed), so its length is one more than the
// longest match of s[p..] at any q < p; matches are measured 64 symbols at a time on packed bits.
// The search looks at the call's stop token per some 2^16 comparisons (it grows as the square of
// the string); a stopped call's count is dropped.
inline std::size_t lz76_phrases(const std::vector<unsigned char>& s) {
    const common::StopToken stop = common::current_stop_token();
    std::size_t work = 0;
    const std::size_t n = s.size();
    if (n == 0) return 0;
    std::vector<uint64_t> words(n / 64 + 3, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (s[i]) words[i >> 6] |= uint64_t{1} << (i & 63);
    auto get64 = [&](std::size_t pos) {
        const std::size_t w = pos >> 6, b = pos & 63;
        uint64_t v = words[w] >> b;
        if (b) v |= words[w + 1] << (64 - b);
        return v;
    };
    // longest common prefix of s[q..] and s[p..] (q < p), within the string
    auto lcp = [&](std::size_t q, std::size_t p) {
        std::size_t l = 0;
        for (;;) {
            const std::size_t rem = n - (p + l);
            if (rem == 0) return l;
            const uint64_t x = get64(q + l) ^ get64(p + l);
            if (x) {
                const std::size_t t = static_cast<std::size_t>(__builtin_ctzll(x));
                return l + (t < rem ? t : rem);
            }
            if (rem <= 64) return l + rem;
            l += 64;
        }
    };
    std::size_t c = 1, p = 1;
    while (p <= n - 1) {
        ++c;
        std::size_t best = 0;
        for (std::size_t q = 0; q < p && best < n - p; ++q) {
            const std::size_t l = lcp(q, p);
            if (l > best) best = l;
            work += 1 + (l >> 6);
            if (work >= (std::size_t{1} << 16)) {
                work = 0;
                if (stop.stop_requested()) return c;
            }
        }
        if (best >= n - p) break;  // the phrase copies earlier text to the end
        p += best + 1;
    }
    return c;
}

inline SeriesStats compute_series_stats(const std::vector<double>& x) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = x.size();
    SeriesStats r{nan, nan, nan, nan, nan, nan, nan};
    if (n == 0) return r;
    const double nd = static_cast<double>(n);
    double s = 0;
    for (double v : x) s += v;
    const double m = s / nd;
    double s2 = 0, s3 = 0, s4 = 0;
    for (double v : x) {
        const double d = v - m;
        s2 += d * d;
        s3 += d * d * d;
        s4 += d * d * d * d;
    }
    const double m2 = s2 / nd;
    r.mean = m;
    r.std = std::sqrt(m2);
    if (m2 > 0) {
        r.skew = (s3 / nd) / (r.std * r.std * r.std);
        r.kurtosis = (s4 / nd) / (r.std * r.std * r.std * r.std) - 3;
    }
    if (n >= 2) {
        double P = 0, tail = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) P += x[i] * x[i + 1];
        for (std::size_t i = 1; i < n; ++i) tail += x[i];
        const double t = tail / static_cast<double>(n - 1);
        double H = 0, T = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) H += (x[i] - m) * (x[i] - m);
        for (std::size_t i = 1; i < n; ++i) T += (x[i] - t) * (x[i] - t);
        if (H > 0 && T > 0) r.autocorr = (P - static_cast<double>(n - 1) * m * t) / std::sqrt(H * T);
        const double u = static_cast<double>(n - 1) * 0.5;
        double S = 0, ix = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double di = static_cast<double>(i) - u;
            S += di * di;
            ix += static_cast<double>(i) * x[i];
        }
        r.trend = S > 0 ? (ix - u * nd * m) / S : 0.0;
    } else {
        r.trend = 0.0;
    }
    // the element at position n/2 of the ascending order (a selection gives the same value)
    std::vector<double> sorted = x;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end(), nan_last_less);
    const double thr = sorted[n / 2];
    std::vector<unsigned char> sym(n);
    for (std::size_t i = 0; i < n; ++i) sym[i] = x[i] >= thr ? 1 : 0;
    r.lz_complexity = static_cast<double>(lz76_phrases(sym)) / nd;
    return r;
}

}  // namespace zb::passive
