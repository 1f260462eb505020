// Mean and sample skewness of the non-NaN entries of correlation matrices, several windows side by
// side: entry e of lane w sits at buf[e * stride + w]. Each lane adds its own entries in row-major
// order exactly as the one-window reductions do (compensated sum for the mean, plain sums for the
// second and third moments); NaN entries leave a lane's sums and count unchanged. Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "dependence/correlation/correlation_support.hpp"

namespace zb::stats {

enum class WindowCorrStat { Mean, Skew };

// Adjusted Fisher-Pearson coefficient from N >= 3 entries and their central sums Σd², Σd³.
inline double skew_from_sums(std::size_t N, double s2, double s3) {
    const double dn = static_cast<double>(N);
    const double m2 = s2 / dn, m3 = s3 / dn;
    if (std::fabs(m2) < kCorrMachineEps) return std::numeric_limits<double>::quiet_NaN();
    return (m3 / std::pow(m2, 1.5)) * std::sqrt(dn * (dn - 1.0)) / (dn - 2.0);
}

// The statistic of one lane: the `count` entries buf[0], buf[stride], ...
inline double entries_stat(const double* buf, std::size_t count, std::size_t stride, WindowCorrStat stat) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    KahanSum s;
    std::size_t N = 0;
    for (std::size_t e = 0; e < count; ++e) {
        const double v = buf[e * stride];
        if (std::isnan(v)) continue;
        s.add(v);
        ++N;
    }
    if (stat == WindowCorrStat::Mean) return N == 0 ? nan : s.sum / static_cast<double>(N);
    if (N < 3) return nan;
    const double mean = s.sum / static_cast<double>(N);
    double s2 = 0.0, s3 = 0.0;
    for (std::size_t e = 0; e < count; ++e) {
        const double v = buf[e * stride];
        if (std::isnan(v)) continue;
        const double d = v - mean;
        s2 += d * d;
        s3 += d * d * d;
    }
    return skew_from_sums(N, s2, s3);
}

// Lane finish shared by the vector roads: counts and sums per lane to the statistic.
inline double entries_stat_finish(double count, double sum, double s2, double s3, WindowCorrStat stat) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto N = static_cast<std::size_t>(count);
    if (stat == WindowCorrStat::Mean) return N == 0 ? nan : sum / static_cast<double>(N);
    if (N < 3) return nan;
    return skew_from_sums(N, s2, s3);
}

// All 8 lanes of buf (stride 8) at once; out[w] is lane w's statistic.
__attribute__((target("avx512f"))) inline void entries_stat_avx512(const double* buf, std::size_t count,
                                                                   WindowCorrStat stat, double* out) {
    const __m512d one = _mm512_set1_pd(1.0);
    __m512d s = _mm512_setzero_pd(), c = s, cnt = s;
    for (std::size_t e = 0; e < count; ++e) {
        const __m512d v = _mm512_loadu_pd(buf + e * 8);
        const __mmask8 ok = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
        const __m512d y = _mm512_sub_pd(v, c);
        const __m512d t = _mm512_add_pd(s, y);
        c = _mm512_mask_mov_pd(c, ok, _mm512_sub_pd(_mm512_sub_pd(t, s), y));
        s = _mm512_mask_mov_pd(s, ok, t);
        cnt = _mm512_mask_add_pd(cnt, ok, cnt, one);
    }
    alignas(64) double cn[8], sm[8], q2[8] = {}, q3[8] = {};
    _mm512_store_pd(cn, cnt);
    _mm512_store_pd(sm, s);
    if (stat == WindowCorrStat::Skew) {
        const __m512d mean = _mm512_div_pd(s, cnt);
        __m512d s2 = _mm512_setzero_pd(), s3 = s2;
        for (std::size_t e = 0; e < count; ++e) {
            const __m512d v = _mm512_loadu_pd(buf + e * 8);
            const __mmask8 ok = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
            const __m512d d = _mm512_sub_pd(v, mean);
            const __m512d dd = _mm512_mul_pd(d, d);
            s2 = _mm512_mask_add_pd(s2, ok, s2, dd);
            s3 = _mm512_mask_add_pd(s3, ok, s3, _mm512_mul_pd(dd, d));
        }
        _mm512_store_pd(q2, s2);
        _mm512_store_pd(q3, s3);
    }
    for (int w = 0; w < 8; ++w) out[w] = entries_stat_finish(cn[w], sm[w], q2[w], q3[w], stat);
}

// 4 lanes of buf (stride `stride`, 4 <= stride) at once; out[w] is lane w's statistic.
__attribute__((target("avx2"))) inline void entries_stat_avx2(const double* buf, std::size_t count,
                                                              std::size_t stride, WindowCorrStat stat, double* out) {
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d s = _mm256_setzero_pd(), c = s, cnt = s;
    for (std::size_t e = 0; e < count; ++e) {
        const __m256d v = _mm256_loadu_pd(buf + e * stride);
        const __m256d ok = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
        const __m256d y = _mm256_sub_pd(v, c);
        const __m256d t = _mm256_add_pd(s, y);
        c = _mm256_blendv_pd(c, _mm256_sub_pd(_mm256_sub_pd(t, s), y), ok);
        s = _mm256_blendv_pd(s, t, ok);
        cnt = _mm256_blendv_pd(cnt, _mm256_add_pd(cnt, one), ok);
    }
    alignas(32) double cn[4], sm[4], q2[4] = {}, q3[4] = {};
    _mm256_store_pd(cn, cnt);
    _mm256_store_pd(sm, s);
    if (stat == WindowCorrStat::Skew) {
        const __m256d mean = _mm256_div_pd(s, cnt);
        __m256d s2 = _mm256_setzero_pd(), s3 = s2;
        for (std::size_t e = 0; e < count; ++e) {
            const __m256d v = _mm256_loadu_pd(buf + e * stride);
            const __m256d ok = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
            const __m256d d = _mm256_sub_pd(v, mean);
            const __m256d dd = _mm256_mul_pd(d, d);
            s2 = _mm256_blendv_pd(s2, _mm256_add_pd(s2, dd), ok);
            s3 = _mm256_blendv_pd(s3, _mm256_add_pd(s3, _mm256_mul_pd(dd, d)), ok);
        }
        _mm256_store_pd(q2, s2);
        _mm256_store_pd(q3, s3);
    }
    for (int w = 0; w < 4; ++w) out[w] = entries_stat_finish(cn[w], sm[w], q2[w], q3[w], stat);
}

}  // namespace zb::stats
