// Element-wise row loops y += a x, y -= a x and y /= d. Each element is one rounded product and
// one rounded sum (or quotient), so the four-lane loops give exactly the bits of the plain ones;
// V selects the four-lane loops (only when the processor has AVX2). Python-free.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "core/simd_f64x4.hpp"

namespace zb::common {

namespace detail {
__attribute__((target("avx2"))) inline void add_scaled_avx2(double* y, const double* x, double a,
                                                            std::size_t n) noexcept {
    const common::F64x4 av = common::simd_splat_f64x4(a);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const common::F64x4 prod = common::f64x4_mul(av, common::f64x4_load(x + j));
        common::simd_store_f64x4(y + j, {_mm256_add_pd(common::f64x4_load(y + j).v, prod.v)});
    }
    for (; j < n; ++j) y[j] += a * x[j];
}
__attribute__((target("avx2"))) inline void sub_scaled_avx2(double* y, const double* x, double a,
                                                            std::size_t n) noexcept {
    const common::F64x4 av = common::simd_splat_f64x4(a);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const common::F64x4 prod = common::f64x4_mul(av, common::f64x4_load(x + j));
        common::simd_store_f64x4(y + j, common::simd_sub_f64x4(common::f64x4_load(y + j), prod));
    }
    for (; j < n; ++j) y[j] -= a * x[j];
}
__attribute__((target("avx2"))) inline void div_avx2(double* y, double d, std::size_t n) noexcept {
    const __m256d dv = _mm256_set1_pd(d);
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) _mm256_storeu_pd(y + j, _mm256_div_pd(_mm256_loadu_pd(y + j), dv));
    for (; j < n; ++j) y[j] /= d;
}

}  // namespace detail

// y[j] += a * x[j], y[j] -= a * x[j] and y[j] /= d for j < n; V selects the four-lane loops.
template <bool V>
inline void add_scaled(double* y, const double* x, double a, std::size_t n) noexcept {
    if constexpr (V) detail::add_scaled_avx2(y, x, a, n);
    else
        for (std::size_t j = 0; j < n; ++j) y[j] += a * x[j];
}
template <bool V>
inline void sub_scaled(double* y, const double* x, double a, std::size_t n) noexcept {
    if constexpr (V) detail::sub_scaled_avx2(y, x, a, n);
    else
        for (std::size_t j = 0; j < n; ++j) y[j] -= a * x[j];
}
template <bool V>
inline void divide_all(double* y, double d, std::size_t n) noexcept {
    if constexpr (V) detail::div_avx2(y, d, n);
    else
        for (std::size_t j = 0; j < n; ++j) y[j] /= d;
}

}  // namespace zb::common
