// Lane-wise products and sums whose operand order is fixed in the instruction. When both operands
// of an x86 add or multiply are NaN, the result carries the first source's payload; a compiler is
// free to swap the operands of a commutative intrinsic, so a vector road that must reproduce a
// scalar loop's NaN payloads pins the order here. No fused multiply-add. Python-free.
#pragma once

#include <immintrin.h>

namespace zb::common {

// Scalar a * b and a + b with a as the first source (SSE2, every x86-64 processor).
inline double mul_first(double a, double b) noexcept {
    asm("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline double add_first(double a, double b) noexcept {
    asm("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}

// a * b with a as the first source.
__attribute__((target("avx512f"))) inline __m512d mul_first(__m512d a, __m512d b) noexcept {
    __m512d r;
    asm("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
}
// a + b with a as the first source.
__attribute__((target("avx512f"))) inline __m512d add_first(__m512d a, __m512d b) noexcept {
    __m512d r;
    asm("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
}
__attribute__((target("avx2"))) inline __m256d mul_first(__m256d a, __m256d b) noexcept {
    __m256d r;
    asm("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
__attribute__((target("avx2"))) inline __m256d add_first(__m256d a, __m256d b) noexcept {
    __m256d r;
    asm("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

}  // namespace zb::common
