// Rolling volatility, coefficient of variation and quartile coefficient of variation of the log
// returns between sub-sampled points of a price series.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <immintrin.h>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/simd_f64x4.hpp"
#include "core/simd_ordered.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/stoppable_sort.hpp"
#include "core/views.hpp"

namespace zb::stats {

enum class RollingStat { Volatility, Cv, Qcv };

inline constexpr double kRollEps = 2.220446049250313e-16;

// Samples per run of the lane loops between two looks at the stop token (a window may hold
// nearly the whole series).
inline constexpr std::size_t kRollStopRun = 1024;

// Population variance of r[0..m) about the mean `mean` (sums in order).
inline double roll_variance(const double* r, std::size_t m, double mean) noexcept {
    double ss = 0.0;
    for (std::size_t l = 0; l < m; ++l) {
        const double d = r[l] - mean;
        ss += d * d;
    }
    return ss / static_cast<double>(m);
}

// The value of one window from the mean and the variance of its returns; a NaN variance (and,
// for the coefficient of variation, a (near) zero or NaN mean) leaves `out` as it is.
inline void put_variation(double mean, double v, RollingStat stat, double& out) noexcept {
    if (stat == RollingStat::Cv && (std::fabs(mean) < kRollEps || std::isnan(mean))) return;
    if (std::isnan(v)) return;  // missing or invalid prices in the window
    const double sd = v > 0.0 ? std::sqrt(v) : 0.0;
    out = stat == RollingStat::Cv ? (v > 0.0 ? sd / std::fabs(mean) : 0.0) : sd;
}

// The values of windows s .. s + 8G - 1 (out[t] for window s + t) in vector lanes: the returns of
// window s + t are lr[s + t + l * step], l < m, added in order from 0.0 exactly as the one-window
// loop adds them (first Σr, the mean Σr / m, then Σ(r - mean)², divided by m), the running sum as
// the first operand of each addition; then put_variation lane by lane (`cv`: the coefficient of
// variation, else the standard deviation).
template <int G>
__attribute__((target("avx512f"))) inline void window_moments_avx512(const double* lr, std::size_t step,
                                                                     std::size_t m, bool cv, double* out,
                                                                     common::StopEvery& stop) noexcept {
    __m512d acc[G], mu[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_pd();
    const double* q = lr;
    for (std::size_t l0 = 0; l0 < m; l0 += kRollStopRun) {  // runs of samples between looks at the token
        const std::size_t l1 = m - l0 < kRollStopRun ? m : l0 + kRollStopRun;
        if (stop.after((l1 - l0) * 8 * G)) return;
        for (std::size_t l = l0; l < l1; ++l, q += step) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[g] = common::add_first(acc[g], _mm512_loadu_pd(q + 8 * g));
        }
    }
    const __m512d count = _mm512_set1_pd(static_cast<double>(m));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        mu[g] = _mm512_div_pd(acc[g], count);
        acc[g] = _mm512_setzero_pd();
    }
    q = lr;
    for (std::size_t l0 = 0; l0 < m; l0 += kRollStopRun) {
        const std::size_t l1 = m - l0 < kRollStopRun ? m : l0 + kRollStopRun;
        if (stop.after((l1 - l0) * 8 * G)) return;
        for (std::size_t l = l0; l < l1; ++l, q += step) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(q + 8 * g), mu[g]);
                acc[g] = common::add_first(acc[g], _mm512_mul_pd(d, d));
            }
        }
    }
    // put_variation in lanes: the windows it would leave alone keep their NaN.
    const __m512d zero = _mm512_setzero_pd(), eps = _mm512_set1_pd(kRollEps);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const __m512d v = _mm512_div_pd(acc[g], count);
        __mmask8 keep = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
        const __mmask8 pos = _mm512_cmp_pd_mask(v, zero, _CMP_GT_OQ);
        __m512d val = _mm512_mask_sqrt_pd(zero, pos, v);
        if (cv) {
            const __m512d g_abs = _mm512_abs_pd(mu[g]);
            keep &= _mm512_cmp_pd_mask(g_abs, eps, _CMP_NLT_UQ) & _mm512_cmp_pd_mask(mu[g], mu[g], _CMP_ORD_Q);
            val = _mm512_mask_div_pd(zero, pos, val, g_abs);
        }
        _mm512_mask_storeu_pd(out + 8 * g, keep, val);
    }
}

// The same in four-lane vectors: windows s .. s + 4G - 1.
template <int G>
__attribute__((target("avx2"))) inline void window_moments_avx2(const double* lr, std::size_t step, std::size_t m,
                                                                bool cv, double* out,
                                                                common::StopEvery& stop) noexcept {
    __m256d acc[G], mu[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
    const double* q = lr;
    for (std::size_t l0 = 0; l0 < m; l0 += kRollStopRun) {  // runs of samples between looks at the token
        const std::size_t l1 = m - l0 < kRollStopRun ? m : l0 + kRollStopRun;
        if (stop.after((l1 - l0) * 4 * G)) return;
        for (std::size_t l = l0; l < l1; ++l, q += step) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[g] = common::add_first(acc[g], _mm256_loadu_pd(q + 4 * g));
        }
    }
    const __m256d count = _mm256_set1_pd(static_cast<double>(m));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        mu[g] = _mm256_div_pd(acc[g], count);
        acc[g] = _mm256_setzero_pd();
    }
    q = lr;
    for (std::size_t l0 = 0; l0 < m; l0 += kRollStopRun) {
        const std::size_t l1 = m - l0 < kRollStopRun ? m : l0 + kRollStopRun;
        if (stop.after((l1 - l0) * 4 * G)) return;
        for (std::size_t l = l0; l < l1; ++l, q += step) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(q + 4 * g), mu[g]);
                acc[g] = common::add_first(acc[g], _mm256_mul_pd(d, d));
            }
        }
    }
    const __m256d zero = _mm256_setzero_pd(), eps = _mm256_set1_pd(kRollEps);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const __m256d v = _mm256_div_pd(acc[g], count);
        __m256d keep = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
        const __m256d pos = _mm256_cmp_pd(v, zero, _CMP_GT_OQ);
        __m256d val = _mm256_and_pd(_mm256_sqrt_pd(v), pos);
        if (cv) {
            const __m256d g_abs = _mm256_and_pd(mu[g], magnitude);
            keep = _mm256_and_pd(keep, _mm256_and_pd(_mm256_cmp_pd(g_abs, eps, _CMP_NLT_UQ),
                                                     _mm256_cmp_pd(mu[g], mu[g], _CMP_ORD_Q)));
            val = _mm256_and_pd(_mm256_div_pd(val, g_abs), pos);
        }
        _mm256_maskstore_pd(out + 4 * g, _mm256_castpd_si256(keep), val);
    }
}

// Windows s0 .. s1 - 1 of the standard deviation and the coefficient of variation, one window at
// a time: window s (position first + s) sums lr[s + l * step], l < m, in order.
inline void variation_windows_scalar(const std::vector<double>& lr, std::size_t first, std::size_t s0,
                                     std::size_t s1, std::size_t step, std::size_t m, RollingStat stat,
                                     double* out) {
    std::vector<double> r(m);
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t s = s0; s < s1; ++s) {
        if (stop.after(m + 1)) return;  // the caller drops the result
        const std::size_t i = first + s;
        double sum = 0.0;
        for (std::size_t l = 0; l < m; ++l) {
            r[l] = lr[s + l * step];
            sum += r[l];
        }
        const double mean = sum / static_cast<double>(m);
        put_variation(mean, roll_variance(r.data(), m, mean), stat, out[i]);
    }
}

// The same windows, many side by side in vector lanes: 64 on road 2 (AVX-512F), 16 on road 1
// (AVX2); the last windows that fill no block, and every window on road 0, go one at a time.
inline void variation_windows(const std::vector<double>& lr, std::size_t first, std::size_t n, std::size_t step,
                              std::size_t m, RollingStat stat, double* out, int road) {
    const std::size_t windows = n - first;
    if (road <= 0) return variation_windows_scalar(lr, first, 0, windows, step, m, stat, out);
    const bool wide = road >= 2;
    const std::size_t block = wide ? 64 : 16;
    const bool cv = stat == RollingStat::Cv;
    std::size_t s = 0;
    // Looked at per block of windows and, within a block, per 2^16 samples (the caller drops the
    // result of a stopped call).
    common::StopEvery stop(common::current_stop_token());
    for (; s + block <= windows; s += block) {
        if (stop.now()) return;
        if (wide) window_moments_avx512<8>(lr.data() + s, step, m, cv, out + first + s, stop);
        else window_moments_avx2<4>(lr.data() + s, step, m, cv, out + first + s, stop);
    }
    if (s < windows) variation_windows_scalar(lr, first, s, windows, step, m, stat, out);
}

// Quartile coefficient of variation of m >= 1 returns sorted ascending (NaN last); NaN when
// the median is (near) zero or the interquartile range is negative or NaN.
inline double qcv_of_sorted(const double* r, std::size_t m) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double median = (m % 2 == 1) ? r[m / 2] : (r[m / 2 - 1] + r[m / 2]) * 0.5;
    const double g = std::fabs(median);
    if (g < kRollEps) return nan;
    const std::size_t a = m / 4, b = (3 * m) / 4;
    const double iqr = (m % 4 != 0) ? r[b] - r[a] : (r[b - 1] + r[b]) * 0.5 - (r[a - 1] + r[a]) * 0.5;
    return iqr >= 0.0 ? iqr / g : nan;
}

// One value per position of `p`: NaN until the window is full and holds `min_periods` samples.
// Window of position i: samples at i - lookback + 1, then every `interval` positions up to i.
// `road` (see common::simd_road(); at most the process's own) picks how the standard deviation
// and coefficient of variation windows are walked; every road gives the same bits.
inline Result<std::vector<double>> rolling_variation(const ArrayView1<double>& p, uint64_t lookback, uint64_t interval,
                                                     uint64_t min_periods, RollingStat stat,
                                                     int road = common::simd_road()) {
    if (interval == 0) return value_error("interval 必须大于 0（采样间隔为 0 时窗口无法推进）");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = p.size();
    std::vector<double> out(n, nan);
    // lookback 0 or min_periods 0 leave every value NaN.
    if (lookback == 0 || min_periods == 0 || lookback > n) return out;

    // Every full window holds the same number of samples.
    const uint64_t samples = (lookback - 1) / interval + 1;
    if (samples < min_periods) return out;
    const std::size_t first = static_cast<std::size_t>(lookback - 1);
    if (samples == 1) {  // no return: min_periods is 1 here
        for (std::size_t i = first; i < n; ++i) out[i] = 0.0;
        return out;
    }
    const std::size_t m = static_cast<std::size_t>(samples - 1);
    const std::size_t step = static_cast<std::size_t>(interval);  // < lookback <= n

    // lr[q] = ln(p[q + step] / p[q]): each return of every window, computed once.
    std::vector<double> lr(n - step);
    if (!common::blocks_or_stop(n - step, common::current_stop_token(), [&](std::size_t a, std::size_t b) {
            for (std::size_t q = a; q < b; ++q) {
                const auto qi = static_cast<std::ptrdiff_t>(q);
                lr[q] = std::log(p[qi + static_cast<std::ptrdiff_t>(step)] / p[qi]);
            }
        }, common::kStopEveryWork))
        return common::stopped();

    if (stat != RollingStat::Qcv) {
        variation_windows(lr, first, n, step, m, stat, out.data(), road);
        if (common::current_stop_token().stop_requested()) return common::stopped();
        return out;
    }

    // Quartiles: windows whose starts differ by `step` share all returns but one, so one sorted
    // window per residue class of the start is kept and updated by one replacement. The order
    // statistics equal those of a fresh sort of each window.
    std::vector<double> sorted(step * m);  // step * m <= lookback - 1
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = first; i < n; ++i) {
        if (stop.stop_requested()) return common::stopped();
        const std::size_t s = i - first;
        double* w = sorted.data() + (s % step) * m;
        if (s < step) {
            for (std::size_t l = 0; l < m; ++l) w[l] = lr[s + l * step];
            // A long window takes the sort that looks at the stop token: the values in their one
            // ascending order, NaN last (equal values are the same number, the log returns never
            // being -0.0; where NaNs sit among NaNs the order statistics do not tell).
            if (m < common::kStopEveryWork) sort_nan_last(w, w + m);
            else common::sort_or_stop(w, w + m, [](double a, double b) { return nan_last_less(a, b); });
        } else {
            const double gone = lr[s - step];
            std::size_t pos = static_cast<std::size_t>(std::lower_bound(w, w + m, gone, nan_last_less) - w);
            if (pos >= m) pos = m - 1;  // not reached: `gone` is in the window
            w[pos] = lr[s + (m - 1) * step];
            while (pos > 0 && nan_last_less(w[pos], w[pos - 1])) {
                std::swap(w[pos], w[pos - 1]);
                --pos;
            }
            while (pos + 1 < m && nan_last_less(w[pos + 1], w[pos])) {
                std::swap(w[pos], w[pos + 1]);
                ++pos;
            }
        }
        out[i] = qcv_of_sorted(w, m);
    }
    return out;
}

}  // namespace zb::stats
