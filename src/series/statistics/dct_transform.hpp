// First k coefficients of an unnormalised type-II discrete cosine transform, by direct sums.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/error.hpp"
#include "core/memory_limit.hpp"
#include "core/simd_f64x4.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::dct {

inline constexpr double kPi = 3.141592653589793;

// cos(((j + 0.5) * pi) * i / n), evaluated in exactly this order.
inline double basis(std::size_t j, std::size_t i, std::size_t n) noexcept {
    return std::cos(((static_cast<double>(j) + 0.5) * kPi) * static_cast<double>(i) / static_cast<double>(n));
}

// X_i = sum_j x_j * basis(j, i, n) over the finite x_j, j in order, from 0.0. n = 0 gives zeros.
// The walks below end early, before a coefficient, row or strip, once the call's stop token is set
// (the caller drops the result then).
template <class Series>
inline void dct_coefficients_into(const Series& x, std::size_t n, std::size_t k, double* out) {
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < k; ++i) {
        if (stop.stop_requested()) return;
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = x[static_cast<std::ptrdiff_t>(j)];
            if (std::isfinite(v)) s += v * basis(j, i, n);
        }
        out[i] = s;
    }
}

inline Result<std::vector<double>> alloc_zeros(std::size_t count) {
    try {
        return std::vector<double>(count, 0.0);
    } catch (const std::bad_alloc&) {
        return memory_error("结果数组过大，无法分配内存");
    } catch (const std::length_error&) {
        return memory_error("结果数组过大，无法分配内存");
    }
}

// The k coefficients are checked against the memory available before anything is allocated:
// `function` names the caller in the refusal.
inline Result<std::vector<double>> dct_coefficients(const ArrayView1<double>& x, uint64_t k,
                                                    const char* function = "dct_1d") {
    const std::size_t count = k > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(k);
    ZB_CHECK(common::fillable_count(function, "结果数组过大，无法分配内存（k = " + std::to_string(k) + "）", count,
                                    sizeof(double)));
    if (k > SIZE_MAX / sizeof(double)) return memory_error("结果数组过大，无法分配内存");
    ZB_TRY(std::vector<double> out, alloc_zeros(static_cast<std::size_t>(k)));
    dct_coefficients_into(x, x.size(), out.size(), out.data());
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

// Values of an array of any rank in logical row-major order.
inline std::vector<double> flatten(const ArrayViewN<double>& a) {
    std::vector<double> out;
    const std::size_t total = a.size();
    out.reserve(total);
    if (total == 0) return out;
    std::vector<std::ptrdiff_t> idx(a.ndim(), 0);
    for (std::size_t c = 0; c < total; ++c) {
        std::ptrdiff_t off = 0;
        for (std::size_t d = 0; d < a.ndim(); ++d) off += idx[d] * a.strides[d];
        out.push_back(a.data[off]);
        for (std::size_t d = a.ndim(); d-- > 0;) {
            if (++idx[d] < a.shape[d]) break;
            idx[d] = 0;
        }
    }
    return out;
}

// Road 0: the basis row of coefficient i is evaluated once and every column accumulates over rows
// in order into row i of `out` (k x m, zero-filled).
inline void dct_columns_by_rows(const ArrayView2<double>& x, std::size_t k, double* out) {
    const std::size_t n = static_cast<std::size_t>(x.rows), m = static_cast<std::size_t>(x.cols);
    std::vector<double> c(n);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < k; ++i) {
        if (stop.stop_requested()) return;
        for (std::size_t j = 0; j < n; ++j) c[j] = basis(j, i, n);
        double* row = out + i * m;
        for (std::size_t j = 0; j < n; ++j) {
            const ArrayView1<double> r = x.row(static_cast<std::ptrdiff_t>(j));
            const double cj = c[j];
            for (std::size_t col = 0; col < m; ++col) {
                const double v = r[static_cast<std::ptrdiff_t>(col)];
                if (std::isfinite(v)) row[col] += v * cj;
            }
        }
    }
}

// Columns in vector lanes: lane t of `strip` (n rows of `width` values) is one column. K
// coefficients at once, coefficient i's basis values at cb[j * cstride + i]; each lane adds
// v * basis over the rows in order from 0.0 and skips a value that is not finite, exactly as road 0.
template <int K>
__attribute__((target("avx512f"))) inline void dct_strip_avx512(const double* strip, std::size_t width,
                                                                std::size_t n, const double* cb,
                                                                std::size_t cstride, double* acc_out) noexcept {
    __m512d acc[K];
#pragma GCC unroll 16
    for (int i = 0; i < K; ++i) acc[i] = _mm512_setzero_pd();
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    for (std::size_t j = 0; j < n; ++j) {
        const __m512d v = _mm512_loadu_pd(strip + j * width);
        const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(v), inf, _CMP_LT_OQ);
        const double* c = cb + j * cstride;
#pragma GCC unroll 16
        for (int i = 0; i < K; ++i)
            acc[i] = _mm512_mask_add_pd(acc[i], finite, acc[i], _mm512_mul_pd(v, _mm512_set1_pd(c[i])));
    }
#pragma GCC unroll 16
    for (int i = 0; i < K; ++i) _mm512_storeu_pd(acc_out + 8 * i, acc[i]);
}

template <int K>
__attribute__((target("avx2"))) inline void dct_strip_avx2(const double* strip, std::size_t width, std::size_t n,
                                                           const double* cb, std::size_t cstride,
                                                           double* acc_out) noexcept {
    __m256d acc[K];
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) acc[i] = _mm256_setzero_pd();
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    for (std::size_t j = 0; j < n; ++j) {
        const __m256d v = _mm256_loadu_pd(strip + j * width);
        const __m256d finite = _mm256_cmp_pd(_mm256_and_pd(v, magnitude), inf, _CMP_LT_OQ);
        const double* c = cb + j * cstride;
#pragma GCC unroll 8
        for (int i = 0; i < K; ++i)
            acc[i] = _mm256_blendv_pd(acc[i], _mm256_add_pd(acc[i], _mm256_mul_pd(v, _mm256_set1_pd(c[i]))), finite);
    }
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) _mm256_storeu_pd(acc_out + 4 * i, acc[i]);
}

// Coefficients i0 .. i0 + cnt - 1 of the `lanes` columns in `strip`: register blocks of 16 / 8 / 4 /
// 2 / 1 coefficients (8 on road 1 at most), acc[(i - i0) * lanes + t].
inline void dct_strip(const double* strip, std::size_t width, std::size_t n, const double* cb, std::size_t cstride,
                      std::size_t cnt, bool wide, double* acc) {
    std::size_t i = 0;
    const std::size_t lanes = wide ? 8 : 4;
    while (i < cnt) {
        const std::size_t left = cnt - i;
        const double* c = cb + i;
        double* a = acc + i * lanes;
        std::size_t kb;
        if (wide) {
            if (left >= 16) dct_strip_avx512<16>(strip, width, n, c, cstride, a), kb = 16;
            else if (left >= 8) dct_strip_avx512<8>(strip, width, n, c, cstride, a), kb = 8;
            else if (left >= 4) dct_strip_avx512<4>(strip, width, n, c, cstride, a), kb = 4;
            else if (left >= 2) dct_strip_avx512<2>(strip, width, n, c, cstride, a), kb = 2;
            else dct_strip_avx512<1>(strip, width, n, c, cstride, a), kb = 1;
        } else {
            if (left >= 8) dct_strip_avx2<8>(strip, width, n, c, cstride, a), kb = 8;
            else if (left >= 4) dct_strip_avx2<4>(strip, width, n, c, cstride, a), kb = 4;
            else if (left >= 2) dct_strip_avx2<2>(strip, width, n, c, cstride, a), kb = 2;
            else dct_strip_avx2<1>(strip, width, n, c, cstride, a), kb = 1;
        }
        i += kb;
    }
}

// Roads 1 and 2: groups of up to 64 coefficients share one basis table (row j holds the group's
// values at j); strips of 32 columns are copied once per group into a row-packed buffer (zeros past
// the last column) and swept 4 (road 1) or 8 (road 2) columns per lane group.
inline void dct_columns_lanes(const ArrayView2<double>& x, std::size_t k, double* out, bool wide) {
    constexpr std::size_t kGroup = 64, kStrip = 32;
    const std::size_t n = static_cast<std::size_t>(x.rows), m = static_cast<std::size_t>(x.cols);
    const std::size_t lanes = wide ? 8 : 4;
    std::vector<double> table(n * kGroup), strip(n * kStrip), acc(kGroup * 8);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i0 = 0; i0 < k; i0 += kGroup) {
        const std::size_t cnt = k - i0 < kGroup ? k - i0 : kGroup;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < cnt; ++i) table[j * cnt + i] = basis(j, i0 + i, n);
        for (std::size_t c0 = 0; c0 < m; c0 += kStrip) {
            if (stop.stop_requested()) return;
            const std::size_t w = m - c0 < kStrip ? m - c0 : kStrip;
            for (std::size_t j = 0; j < n; ++j) {
                double* dst = strip.data() + j * kStrip;
                for (std::size_t t = 0; t < w; ++t)
                    dst[t] = x(static_cast<std::ptrdiff_t>(j), static_cast<std::ptrdiff_t>(c0 + t));
                for (std::size_t t = w; t < kStrip; ++t) dst[t] = 0.0;
            }
            for (std::size_t t0 = 0; t0 < w; t0 += lanes) {
                dct_strip(strip.data() + t0, kStrip, n, table.data(), cnt, cnt, wide, acc.data());
                const std::size_t valid = w - t0 < lanes ? w - t0 : lanes;
                for (std::size_t i = 0; i < cnt; ++i)
                    for (std::size_t t = 0; t < valid; ++t) out[(i0 + i) * m + c0 + t0 + t] = acc[i * lanes + t];
            }
        }
    }
}

// Column c of the (k, m) result is dct_coefficients of column c of x, bit for bit. `road` (see
// common::simd_road(); at most the process's own) picks the walk; every road gives the same bits.
inline Result<Matrix<double>> dct_columns(const ArrayView2<double>& x, uint64_t k, int road = common::simd_road(),
                                          const char* function = "dct_2d") {
    const std::size_t n = static_cast<std::size_t>(x.rows), m = static_cast<std::size_t>(x.cols);
    const std::size_t rows = k > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(k);
    ZB_CHECK(common::fillable_count(function,
                                    "结果矩阵过大 (k × m = " + std::to_string(k) + " × " + std::to_string(m) +
                                        ")，无法分配内存",
                                    common::sat_mul(rows, m), sizeof(double)));
    std::size_t cells = 0;
    if (k > SIZE_MAX || __builtin_mul_overflow(static_cast<std::size_t>(k), m, &cells) ||
        cells > SIZE_MAX / sizeof(double))
        return memory_error("结果矩阵过大 (k × m)，无法分配内存");
    ZB_TRY(std::vector<double> data, alloc_zeros(cells));
    Matrix<double> out;
    out.rows = static_cast<std::size_t>(k);
    out.cols = m;
    out.data = std::move(data);
    if (n == 0 || m == 0 || out.rows == 0) return out;
    if (road <= 0) dct_columns_by_rows(x, out.rows, out.data.data());
    else dct_columns_lanes(x, out.rows, out.data.data(), road >= 2);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::dct
