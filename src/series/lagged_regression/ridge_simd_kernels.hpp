// Four-lane dot product and R² of the vectorised ridge lagged regression, their scalar twins
// (same lanes, same bits), and the plain kernels they stand in for. Lanes are combined as
// (lane0 + lane2) + (lane1 + lane3), then the elements past the last complete group of four are
// added in index order. Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "core/simd_f64x4.hpp"
#include "series/lagged_regression/lagged_regression.hpp"

namespace zb::lagged {

namespace detail {
__attribute__((target("avx2"))) inline common::F64x4 lanes_add(const common::F64x4& a,
                                                               const common::F64x4& b) noexcept {
    return {_mm256_add_pd(a.v, b.v)};
}
__attribute__((target("avx2"))) inline double lanes_combine(const common::F64x4& a) noexcept {
    alignas(32) double l[4];
    common::simd_store_f64x4(l, a);
    return (l[0] + l[2]) + (l[1] + l[3]);
}
}  // namespace detail

// Plain dot product in index order, starting from -0.0.
inline double dot_plain(const double* a, const double* b, std::size_t len) noexcept {
    double s = -0.0;
    for (std::size_t i = 0; i < len; ++i) s += a[i] * b[i];
    return s;
}

// Four-lane dot product (no fused multiply-add).
__attribute__((target("avx2"))) inline double simd_dot_f64x4(const double* a, const double* b,
                                                             std::size_t len) noexcept {
    common::F64x4 acc = common::simd_splat_f64x4(0.0);
    const std::size_t full = len / 4 * 4;
    for (std::size_t i = 0; i < full; i += 4)
        acc = detail::lanes_add(acc, common::f64x4_mul(common::f64x4_load(a + i), common::f64x4_load(b + i)));
    double s = detail::lanes_combine(acc);
    for (std::size_t i = full; i < len; ++i) s += a[i] * b[i];
    return s;
}

// The sums of the R² rule on four lanes (n >= 16; the values are known to be finite).
__attribute__((target("avx2"))) inline double simd_window_r2_f64x4(const double* a, const double* yhat,
                                                                   std::size_t n) noexcept {
    const std::size_t full = n / 4 * 4;
    common::F64x4 acc = common::simd_splat_f64x4(0.0);
    for (std::size_t i = 0; i < full; i += 4) acc = detail::lanes_add(acc, common::f64x4_load(a + i));
    double sum = detail::lanes_combine(acc);
    for (std::size_t i = full; i < n; ++i) sum += a[i];
    const double mean = sum / static_cast<double>(n);
    const common::F64x4 mv = common::simd_splat_f64x4(mean);
    common::F64x4 ssr4 = common::simd_splat_f64x4(0.0), sst4 = common::simd_splat_f64x4(0.0);
    for (std::size_t i = 0; i < full; i += 4) {
        const common::F64x4 av = common::f64x4_load(a + i);
        const common::F64x4 e = common::simd_sub_f64x4(av, common::f64x4_load(yhat + i));
        const common::F64x4 d = common::simd_sub_f64x4(av, mv);
        ssr4 = detail::lanes_add(ssr4, common::f64x4_mul(e, e));
        sst4 = detail::lanes_add(sst4, common::f64x4_mul(d, d));
    }
    double ssr = detail::lanes_combine(ssr4), sst = detail::lanes_combine(sst4);
    for (std::size_t i = full; i < n; ++i) {
        const double e = a[i] - yhat[i];
        const double d = a[i] - mean;
        ssr += e * e;
        sst += d * d;
    }
    return r2_from_sums(sst, ssr);
}

// The scalar twins of the two four-lane kernels: the same four lane sums, combined the same way,
// then the same tail, so they give the vector road's bits where AVX2 is absent or ZEMBRA_SCALAR=1.
inline double lanes_dot_scalar(const double* a, const double* b, std::size_t len) noexcept {
    double l[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t full = len / 4 * 4;
    for (std::size_t i = 0; i < full; i += 4)
        for (std::size_t k = 0; k < 4; ++k) l[k] = l[k] + a[i + k] * b[i + k];
    double s = (l[0] + l[2]) + (l[1] + l[3]);
    for (std::size_t i = full; i < len; ++i) s += a[i] * b[i];
    return s;
}

inline double lanes_window_r2_scalar(const double* a, const double* yhat, std::size_t n) noexcept {
    const std::size_t full = n / 4 * 4;
    double l[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < full; i += 4)
        for (std::size_t k = 0; k < 4; ++k) l[k] = l[k] + a[i + k];
    double sum = (l[0] + l[2]) + (l[1] + l[3]);
    for (std::size_t i = full; i < n; ++i) sum += a[i];
    const double mean = sum / static_cast<double>(n);
    double r[4] = {0.0, 0.0, 0.0, 0.0}, t[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < full; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const double e = a[i + k] - yhat[i + k];
            const double d = a[i + k] - mean;
            r[k] = r[k] + e * e;
            t[k] = t[k] + d * d;
        }
    double ssr = (r[0] + r[2]) + (r[1] + r[3]), sst = (t[0] + t[2]) + (t[1] + t[3]);
    for (std::size_t i = full; i < n; ++i) {
        const double e = a[i] - yhat[i];
        const double d = a[i] - mean;
        ssr += e * e;
        sst += d * d;
    }
    return r2_from_sums(sst, ssr);
}

// The four-lane dot product on the vector road when the process may take it, else its twin.
inline double lanes_dot(const double* a, const double* b, std::size_t len) noexcept {
    return common::cpu_has_avx2() ? simd_dot_f64x4(a, b, len) : lanes_dot_scalar(a, b, len);
}

// window_r2 with the four-lane sums for more than 15 values when `lanes` (on the vector road when
// the process may take it, else on its scalar twin), else with every sum in index order.
inline double window_r2_dispatch(const double* actual, const double* predicted, std::size_t n, bool lanes) noexcept {
    if (n == 0) return kNaN;
    if (!all_finite(predicted, n) || !all_finite(actual, n)) return kNaN;
    if (lanes && n > 15)
        return common::cpu_has_avx2() ? simd_window_r2_f64x4(actual, predicted, n)
                                      : lanes_window_r2_scalar(actual, predicted, n);
    return window_r2_plain_sums(actual, predicted, n);
}

}  // namespace zb::lagged
