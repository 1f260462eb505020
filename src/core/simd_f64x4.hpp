// Four-lane float64 helpers over 256-bit AVX registers, and the process-wide AVX2 check.
// The helpers carry the avx2 target attribute: call them only from functions with the same
// attribute, chosen at run time through cpu_has_avx2(). Lanes are independent IEEE double
// operations (no fused multiply-add). Python-free.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdlib>

namespace zb::common {

// True when ZEMBRA_SCALAR=1 was set when the process first asked: every vector road then takes
// its scalar path, which gives the same bits.
inline bool scalar_forced() noexcept {
    static const bool forced = [] {
        const char* v = std::getenv("ZEMBRA_SCALAR");
        return v != nullptr && v[0] == '1' && v[1] == '\0';
    }();
    return forced;
}

// Four float64 lanes, lane 0 first; 32 bytes, aligned to 32 bytes wherever it is stored.
struct alignas(32) F64x4 {
    __m256d v;
};
static_assert(sizeof(F64x4) == 32 && alignof(F64x4) == 32);

// True when the processor (and the operating system) supports AVX2 and the scalar paths are not
// forced. Tested once per process.
inline bool cpu_has_avx2() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && !scalar_forced();
    }();
    return has;
}

// True when the processor (and the operating system) supports AVX-512F and the scalar paths are
// not forced. Tested once per process.
inline bool cpu_has_avx512f() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && !scalar_forced();
    }();
    return has;
}

// The widest vector road of this process: 2 = AVX-512F, 1 = AVX2, 0 = scalar (also when forced).
inline int simd_road() noexcept { return cpu_has_avx512f() ? 2 : cpu_has_avx2() ? 1 : 0; }

// The 4 values at p (any 8-byte alignment), in memory order.
__attribute__((target("avx2"))) inline F64x4 f64x4_load(const double* p) noexcept { return {_mm256_loadu_pd(p)}; }

// Lane-wise products a[k] * b[k].
__attribute__((target("avx2"))) inline F64x4 f64x4_mul(const F64x4& a, const F64x4& b) noexcept {
    return {_mm256_mul_pd(a.v, b.v)};
}

// Lane-wise differences a[k] - b[k].
__attribute__((target("avx2"))) inline F64x4 simd_sub_f64x4(const F64x4& a, const F64x4& b) noexcept {
    return {_mm256_sub_pd(a.v, b.v)};
}

// (x, x, x, x).
__attribute__((target("avx2"))) inline F64x4 simd_splat_f64x4(double x) noexcept { return {_mm256_set1_pd(x)}; }

// Writes lane k to p[k] (any 8-byte alignment).
__attribute__((target("avx2"))) inline void simd_store_f64x4(double* p, const F64x4& a) noexcept {
    _mm256_storeu_pd(p, a.v);
}

}  // namespace zb::common
