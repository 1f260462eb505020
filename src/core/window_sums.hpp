// Sums of many windows of one series at once: window s is v[s], v[s+1], ... up to `len` values,
// cut at the end of the series, and each window is summed left to right from 0.0, exactly as a
// plain loop over that window does. Windows run side by side in vector lanes (8-lane AVX-512 or
// 4-lane AVX2 functions chosen at run time); each lane adds its own values in order, so every
// road gives the same bits. Python-free.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "core/simd_f64x4.hpp"

namespace zb::common {

// One window, summed left to right: v[s] + ... + v[s + min(len, n - s) - 1].
inline double window_sum(const double* v, std::size_t n, std::size_t s, std::size_t len) noexcept {
    const std::size_t e = std::min(n, s + len);
    double acc = 0.0;
    for (std::size_t k = s; k < e; ++k) acc += v[k];
    return acc;
}

// The eight full windows of starts s0 .. s0 + 7 (s0 + 7 + len <= n) as eight scalar chains, each
// summed left to right as window_sum does.
inline void window_block_scalar8(const double* v, std::size_t s0, std::size_t len, double* out) noexcept {
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double* p = v + s0;
    for (std::size_t k = 0; k < len; ++k)
        for (int j = 0; j < 8; ++j) acc[j] += p[k + j];
    for (int j = 0; j < 8; ++j) out[j] = acc[j];
}

namespace detail {

// Full windows of starts s0 .. s0 + 8*R - 1 (s0 + 8*R - 1 + len <= n), R registers of 8 lanes.
template <int R>
__attribute__((target("avx512f"))) inline void window_block_avx512(const double* v, std::size_t s0, std::size_t len,
                                                                   double* out) noexcept {
    __m512d acc[R];
    for (int q = 0; q < R; ++q) acc[q] = _mm512_setzero_pd();
    const double* p = v + s0;
    for (std::size_t k = 0; k < len; ++k)
        for (int q = 0; q < R; ++q) acc[q] = _mm512_add_pd(acc[q], _mm512_loadu_pd(p + k + 8 * q));
    for (int q = 0; q < R; ++q) _mm512_storeu_pd(out + 8 * q, acc[q]);
}

template <int R>
__attribute__((target("avx2"))) inline void window_block_avx2(const double* v, std::size_t s0, std::size_t len,
                                                              double* out) noexcept {
    __m256d acc[R];
    for (int q = 0; q < R; ++q) acc[q] = _mm256_setzero_pd();
    const double* p = v + s0;
    for (std::size_t k = 0; k < len; ++k)
        for (int q = 0; q < R; ++q) acc[q] = _mm256_add_pd(acc[q], _mm256_loadu_pd(p + k + 4 * q));
    for (int q = 0; q < R; ++q) _mm256_storeu_pd(out + 4 * q, acc[q]);
}

}  // namespace detail

// Which road the window sums take in this process: 2 = 8-lane, 1 = 4-lane, 0 = scalar chains.
// ZEMBRA_SCALAR=1 forces the last.
inline int window_sums_road() noexcept {
    static const int road = [] {
        if (scalar_forced()) return 0;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return 2;
        return cpu_has_avx2() ? 1 : 0;
    }();
    return road;
}

// out[j] = window_sum(v, n, a + j, len) for j < count (a + count <= n).
inline void window_sums(const double* v, std::size_t n, std::size_t a, std::size_t count, std::size_t len, double* out,
                        int road = window_sums_road()) noexcept {
    const std::size_t b = a + count;
    std::size_t s = a;
    // Blocks whose windows are all whole: start + width - 1 + len <= n.
    auto whole = [&](std::size_t width) { return s + width <= b && s + width - 1 + len <= n; };
    if (len > 0) {
        if (road == 2) {
            while (whole(64)) detail::window_block_avx512<8>(v, s, len, out + (s - a)), s += 64;
            while (whole(8)) detail::window_block_avx512<1>(v, s, len, out + (s - a)), s += 8;
        } else if (road == 1) {
            while (whole(32)) detail::window_block_avx2<8>(v, s, len, out + (s - a)), s += 32;
            while (whole(4)) detail::window_block_avx2<1>(v, s, len, out + (s - a)), s += 4;
        } else {
            while (whole(8)) window_block_scalar8(v, s, len, out + (s - a)), s += 8;
        }
    }
    for (; s < b; ++s) out[s - a] = window_sum(v, n, s, len);
}

}  // namespace zb::common
