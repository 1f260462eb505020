// Cosine similarities (and length products) of n three-dimensional vectors given as three
// coordinate arrays. Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/error.hpp"
#include "core/simd_f64x4.hpp"
#include "core/simd_ordered.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::similarity {

inline constexpr double kNormEpsilon = 2.220446049250313e-16;

// The n vectors' coordinates, copied out of the (possibly strided) arrays, and their lengths.
struct Vectors {
    std::size_t n = 0;
    std::vector<double> x, y, z, norm;
};

// The vectors of three equal-length arrays, and the size of one n x n result (`with_products`:
// two of them must be allocatable).
inline Result<Vectors> similarity_vectors(const ArrayView1<double>& a1, const ArrayView1<double>& a2,
                                          const ArrayView1<double>& a3, bool with_products) {
    if (a1.len != a2.len || a1.len != a3.len)
        return value_error("输入数组长度不相等: arr1=" + std::to_string(a1.len) + ", arr2=" + std::to_string(a2.len) +
                           ", arr3=" + std::to_string(a3.len));
    Vectors v;
    v.n = a1.size();
    // One n x n result, or two with the products, refused before any copy when they cannot be filled.
    ZB_CHECK(common::fillable_square_f64(v.n, with_products ? 2 : 1));
    v.x = a1.to_vector(), v.y = a2.to_vector(), v.z = a3.to_vector();
    v.norm.resize(v.n);
    using common::add_first, common::mul_first;
    for (std::size_t k = 0; k < v.n; ++k) {
        const double x = v.x[k], y = v.y[k], z = v.z[k];
        v.norm[k] = std::sqrt(add_first(add_first(mul_first(x, x), mul_first(y, y)), mul_first(z, z)));
    }
    return v;
}

// The operand order of every sum and product below is pinned (common::add_first/mul_first) to the
// order the first build of these loops used, which decides the payload where two NaN meet:
// |v| = √((x·x + y·y) + z·z); for a pair i <= j, dot = (y[j]·y[i] + x[j]·x[i]) + z[j]·z[i], the
// cosine dot / (|v_i|·|v_j|) and the product P = |v_j|·|v_i|.

// Road 0: each pair i <= j is computed once and mirrored; the work walks square tiles so that the
// mirrored writes to (j, i) stay within a few cache lines. C (and P unless NULL) are n x n.
inline void similarity_tiles(const Vectors& v, double* C, double* P) noexcept {
    using common::add_first, common::mul_first;
    const std::size_t n = v.n;
    const double *x = v.x.data(), *y = v.y.data(), *z = v.z.data(), *norm = v.norm.data();
    constexpr std::size_t kTile = 64;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
        if (stop.stop_requested()) return;  // the caller drops the matrices
        const std::size_t i1 = i0 + kTile < n ? i0 + kTile : n;
        for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
            const std::size_t j1 = j0 + kTile < n ? j0 + kTile : n;
            for (std::size_t i = i0; i < i1; ++i) {
                const double xi = x[i], yi = y[i], zi = z[i], ni = norm[i];
                for (std::size_t j = (j0 > i ? j0 : i); j < j1; ++j) {
                    const double dot = add_first(add_first(mul_first(y[j], yi), mul_first(x[j], xi)),
                                                 mul_first(z[j], zi));
                    const double nj = norm[j];
                    const double cosv = (ni < kNormEpsilon || nj < kNormEpsilon) ? 0.0 : dot / mul_first(ni, nj);
                    C[i * n + j] = cosv;
                    C[j * n + i] = cosv;
                    if (P) {
                        const double p = mul_first(nj, ni);
                        P[i * n + j] = p;
                        P[j * n + i] = p;
                    }
                }
            }
        }
    }
}

// Roads 1 and 2 write whole rows. The element at (r, c) is the pair (i, j) = (min, max) of road 0,
// in road 0's operand order. Lanes run over the columns c of [a, b): `Before` (c < r, so i = c,
// j = r) or after (c >= r, so i = r, j = c); a short last group goes through masked loads and stores.
template <bool Before>
__attribute__((target("avx512f"))) inline void similarity_span_avx512(const Vectors& v, std::size_t r,
                                                                      std::size_t a, std::size_t b, double* crow,
                                                                      double* prow) noexcept {
    using common::add_first, common::mul_first;
    const double *x = v.x.data(), *y = v.y.data(), *z = v.z.data(), *norm = v.norm.data();
    const __m512d xr = _mm512_set1_pd(x[r]), yr = _mm512_set1_pd(y[r]), zr = _mm512_set1_pd(z[r]);
    const __m512d nr = _mm512_set1_pd(norm[r]), eps = _mm512_set1_pd(kNormEpsilon), zero = _mm512_setzero_pd();
    const __mmask8 row_small = norm[r] < kNormEpsilon ? 0xff : 0;
    for (std::size_t j = a; j < b; j += 8) {
        const __mmask8 live = b - j >= 8 ? 0xff : static_cast<__mmask8>((1u << (b - j)) - 1);
        const __m512d xc = _mm512_maskz_loadu_pd(live, x + j), yc = _mm512_maskz_loadu_pd(live, y + j);
        const __m512d zc = _mm512_maskz_loadu_pd(live, z + j), nc = _mm512_maskz_loadu_pd(live, norm + j);
        __m512d dot, len, prod;
        if constexpr (Before) {
            dot = add_first(add_first(mul_first(yr, yc), mul_first(xr, xc)), mul_first(zr, zc));
            len = mul_first(nc, nr);
            prod = mul_first(nr, nc);
        } else {
            dot = add_first(add_first(mul_first(yc, yr), mul_first(xc, xr)), mul_first(zc, zr));
            len = mul_first(nr, nc);
            prod = mul_first(nc, nr);
        }
        const __mmask8 small = row_small | _mm512_cmp_pd_mask(nc, eps, _CMP_LT_OQ);
        _mm512_mask_storeu_pd(crow + j, live, _mm512_mask_mov_pd(_mm512_div_pd(dot, len), small, zero));
        if (prow) _mm512_mask_storeu_pd(prow + j, live, prod);
    }
}

template <bool Before>
__attribute__((target("avx2"))) inline void similarity_span_avx2(const Vectors& v, std::size_t r, std::size_t a,
                                                                 std::size_t b, double* crow, double* prow) noexcept {
    using common::add_first, common::mul_first;
    const double *x = v.x.data(), *y = v.y.data(), *z = v.z.data(), *norm = v.norm.data();
    const __m256d xr = _mm256_set1_pd(x[r]), yr = _mm256_set1_pd(y[r]), zr = _mm256_set1_pd(z[r]);
    const __m256d nr = _mm256_set1_pd(norm[r]), eps = _mm256_set1_pd(kNormEpsilon), zero = _mm256_setzero_pd();
    const __m256d row_small = norm[r] < kNormEpsilon ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : zero;
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    for (std::size_t j = a; j < b; j += 4) {
        const long long left = static_cast<long long>(b - j);
        const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lane);
        const __m256d xc = _mm256_maskload_pd(x + j, live), yc = _mm256_maskload_pd(y + j, live);
        const __m256d zc = _mm256_maskload_pd(z + j, live), nc = _mm256_maskload_pd(norm + j, live);
        __m256d dot, len, prod;
        if constexpr (Before) {
            dot = add_first(add_first(mul_first(yr, yc), mul_first(xr, xc)), mul_first(zr, zc));
            len = mul_first(nc, nr);
            prod = mul_first(nr, nc);
        } else {
            dot = add_first(add_first(mul_first(yc, yr), mul_first(xc, xr)), mul_first(zc, zr));
            len = mul_first(nr, nc);
            prod = mul_first(nc, nr);
        }
        const __m256d small = _mm256_or_pd(row_small, _mm256_cmp_pd(nc, eps, _CMP_LT_OQ));
        _mm256_maskstore_pd(crow + j, live, _mm256_blendv_pd(_mm256_div_pd(dot, len), zero, small));
        if (prow) _mm256_maskstore_pd(prow + j, live, prod);
    }
}

// Fills C = cosines and, unless P is NULL, P = length products (both n x n, row-major, every
// element written). `road` (see common::simd_road(); at most the process's own): 0 walks the
// upper triangle in tiles and mirrors it; 1 and 2 write whole rows in 4 or 8 lanes, each element
// from road 0's expression for its pair, so every road gives the same bits.
inline void similarity_fill(const Vectors& v, double* C, double* P, int road = common::simd_road()) noexcept {
    if (road <= 0) return similarity_tiles(v, C, P);
    const std::size_t n = v.n;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t r = 0; r < n; ++r) {
        if (stop.stop_requested()) return;  // the caller drops the matrices
        double* crow = C + r * n;
        double* prow = P ? P + r * n : nullptr;
        if (road >= 2) {
            similarity_span_avx512<true>(v, r, 0, r, crow, prow);
            similarity_span_avx512<false>(v, r, r, n, crow, prow);
        } else {
            similarity_span_avx2<true>(v, r, 0, r, crow, prow);
            similarity_span_avx2<false>(v, r, r, n, crow, prow);
        }
    }
}

}  // namespace zb::similarity
