// Trend measures: the Pearson correlation between a series' values and their 1-based positions.
// `pearson_trend` skips non-finite values (positions are kept) and serves `trend` and every slice
// of `trend_2d`; `trend_fast` takes every value from three running sums accumulated in four lanes.
// Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "core/centered_sums.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::ts {

// Values read between two looks at the call's stop token.
inline constexpr std::size_t kTrendBlock = std::size_t{1} << 20;

// Trend of the finite values among get(0..n-1): Svp / (sqrt(Spp) * sqrt(Svv)); 0.0 with fewer
// than two finite values or when Spp or Svv is exactly 0. The values are read in blocks, the
// call's stop token polled before each (a stopped call's result is dropped).
template <class Get>
double pearson_trend(std::size_t n, Get get, std::vector<double>& vals, std::vector<double>& pos) {
    const common::StopToken stop = common::current_stop_token();
    vals.clear();
    pos.clear();
    for (std::size_t lo = 0; lo < n; lo += kTrendBlock) {
        if (stop.stop_requested()) return 0.0;
        const std::size_t hi = n - lo > kTrendBlock ? lo + kTrendBlock : n;
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = get(i);
            if (std::isfinite(v)) {
                vals.push_back(v);
                pos.push_back(static_cast<double>(i + 1));
            }
        }
    }
    if (stop.stop_requested()) return 0.0;
    const std::size_t k = vals.size();
    if (k < 2) return 0.0;
    const auto s = common::centered_sums(vals.data(), pos.data(), k);
    if (s.sxx == 0.0 || s.syy == 0.0) return 0.0;
    return s.sxy / (std::sqrt(s.syy) * std::sqrt(s.sxx));
}

inline double pearson_trend(const double* x, std::size_t n) {
    std::vector<double> vals, pos;
    return pearson_trend(n, [&](std::size_t i) { return x[i]; }, vals, pos);
}

// One trend per column (axis 0) or per row (axis 1) of `m`, each slice read in logical order.
// When the slices lie across memory (the walk along a slice is the long stride), the slices are
// accumulated side by side in a sweep over memory order; each slice's sums keep the same order.
inline std::vector<double> trend_slices(const ArrayView2<double>& m, int axis) {
    const std::ptrdiff_t count = axis == 0 ? m.cols : m.rows;
    const std::ptrdiff_t len = axis == 0 ? m.rows : m.cols;
    const std::ptrdiff_t along = axis == 0 ? m.row_stride : m.col_stride;    // step within a slice
    const std::ptrdiff_t across = axis == 0 ? m.col_stride : m.row_stride;  // step between slices
    auto at = [&](std::ptrdiff_t s, std::ptrdiff_t k) { return m.data[s * across + k * along]; };
    std::vector<double> out(static_cast<std::size_t>(count), 0.0);
    if (count == 0) return out;
    const bool sweep = count > 1 && len > 1 && std::llabs(across) < std::llabs(along);
    if (!sweep) {
        std::vector<double> vals, pos;
        for (std::ptrdiff_t s = 0; s < count; ++s)
            out[static_cast<std::size_t>(s)] =
                pearson_trend(static_cast<std::size_t>(len), [&](std::size_t k) { return at(s, static_cast<std::ptrdiff_t>(k)); },
                              vals, pos);
        return out;
    }
    const std::size_t c = static_cast<std::size_t>(count);
    std::vector<double> cnt(c, 0.0), sv(c, 0.0), sp(c, 0.0);
    for (std::ptrdiff_t k = 0; k < len; ++k) {
        const double p = static_cast<double>(k + 1);
        for (std::size_t s = 0; s < c; ++s) {
            const double v = at(static_cast<std::ptrdiff_t>(s), k);
            if (std::isfinite(v)) {
                cnt[s] += 1.0;
                sv[s] += v;
                sp[s] += p;
            }
        }
    }
    std::vector<double> mv(c), mp(c), svp(c, 0.0), svv(c, 0.0), spp(c, 0.0);
    for (std::size_t s = 0; s < c; ++s) {
        mv[s] = sv[s] / cnt[s];
        mp[s] = sp[s] / cnt[s];
    }
    for (std::ptrdiff_t k = 0; k < len; ++k) {
        const double p = static_cast<double>(k + 1);
        for (std::size_t s = 0; s < c; ++s) {
            const double v = at(static_cast<std::ptrdiff_t>(s), k);
            if (std::isfinite(v)) {
                const double dv = v - mv[s], dp = p - mp[s];
                svp[s] += dv * dp;
                svv[s] += dv * dv;
                spp[s] += dp * dp;
            }
        }
    }
    for (std::size_t s = 0; s < c; ++s) {
        if (cnt[s] < 2.0 || svv[s] == 0.0 || spp[s] == 0.0) continue;
        out[s] = svp[s] / (std::sqrt(spp[s]) * std::sqrt(svv[s]));
    }
    return out;
}

// The three sums of trend_fast. Element i (0-based, logical order) goes to lane i mod 4 with the
// weight i + 1; the lanes are combined as (lane0 + lane1) + (lane2 + lane3). The vector and the
// scalar paths perform the same operations in the same order, so they give the same bits.
struct TrendSums {
    double sx = 0.0, sxx = 0.0, sxi = 0.0;
};

inline TrendSums combine_lanes(const double* x4, const double* xx4, const double* xi4) noexcept {
    return {(x4[0] + x4[1]) + (x4[2] + x4[3]), (xx4[0] + xx4[1]) + (xx4[2] + xx4[3]),
            (xi4[0] + xi4[1]) + (xi4[2] + xi4[3])};
}

// Adds elements [from, n) to their lanes one by one.
inline void trend_lanes_tail(const ArrayView1<double>& a, std::size_t from, double* x4, double* xx4,
                             double* xi4) noexcept {
    for (std::size_t i = from; i < a.size(); ++i) {
        const double x = a[static_cast<std::ptrdiff_t>(i)];
        const std::size_t l = i & 3;
        x4[l] += x;
        xx4[l] += x * x;
        xi4[l] += static_cast<double>(i + 1) * x;
    }
}

inline TrendSums trend_sums_scalar(const ArrayView1<double>& a) noexcept {
    double x4[4] = {0, 0, 0, 0}, xx4[4] = {0, 0, 0, 0}, xi4[4] = {0, 0, 0, 0};
    trend_lanes_tail(a, 0, x4, xx4, xi4);
    return combine_lanes(x4, xx4, xi4);
}

__attribute__((target("avx"))) inline TrendSums trend_sums_avx(const ArrayView1<double>& a) noexcept {
    const std::size_t n = a.size(), blocks = n / 4;
    __m256d sx = _mm256_setzero_pd(), sxx = _mm256_setzero_pd(), sxi = _mm256_setzero_pd();
    __m256d idx = _mm256_set_pd(4.0, 3.0, 2.0, 1.0);
    const __m256d four = _mm256_set1_pd(4.0);
    const bool unit = a.stride == 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(4 * b);
        const __m256d x = unit ? _mm256_loadu_pd(a.data + i) : _mm256_set_pd(a[i + 3], a[i + 2], a[i + 1], a[i]);
        sx = _mm256_add_pd(sx, x);
        sxx = _mm256_add_pd(sxx, _mm256_mul_pd(x, x));
        sxi = _mm256_add_pd(sxi, _mm256_mul_pd(idx, x));
        idx = _mm256_add_pd(idx, four);
    }
    alignas(32) double x4[4], xx4[4], xi4[4];
    _mm256_store_pd(x4, sx);
    _mm256_store_pd(xx4, sxx);
    _mm256_store_pd(xi4, sxi);
    trend_lanes_tail(a, 4 * blocks, x4, xx4, xi4);
    return combine_lanes(x4, xx4, xi4);
}

inline bool cpu_has_avx() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return has;
}

// trend_fast from its sums; no element is skipped (a NaN gives NaN).
inline double trend_from_sums(const TrendSums& s, std::size_t count) noexcept {
    if (count == 0) return 0.0;
    const double n = static_cast<double>(count);
    const double q = (n * n - 1.0) / 12.0;
    if (q == 0.0) return 0.0;
    const double mean = s.sx / n;
    const double c = s.sxx - mean * mean * n;
    if (c == 0.0) return 0.0;
    return (s.sxi - (n + 1.0) * (mean * n) / 2.0) / (std::sqrt(n * q) * std::sqrt(c));
}

inline double trend_fast(const ArrayView1<double>& a, bool allow_vector = true) noexcept {
    const TrendSums s = (allow_vector && cpu_has_avx()) ? trend_sums_avx(a) : trend_sums_scalar(a);
    return trend_from_sums(s, a.size());
}

}  // namespace zb::ts
