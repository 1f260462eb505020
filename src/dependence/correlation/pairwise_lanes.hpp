// Pearson r of column pairs with pairwise deletion of NaN, one column x against 8 columns y in
// vector lanes. Each lane walks the rows in order and takes a row only when both values are
// non-NaN, so its sums are exactly those of the one-pair loop over the merged row list: the means
// (plain sums in the first matrix form, compensated sums in the second) over the common rows,
// then Σdx·dy, Σdx², Σdy² in blocks of `block` common rows whose partials go to a total (64 rows
// in the first form; 1024 in the second, whose chunk partials are added in chunk order). Rows
// where x is NaN are skipped for all lanes. Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/complete_pairs.hpp"
#include "dependence/correlation/correlation_support.hpp"

namespace zb::stats {

// Every column packed 8 to a panel: panel q holds row r of columns 8q..8q+7 at
// [(q * m + r) * 8 + l]; lanes past the last column hold NaN.
inline std::vector<double> pack_pairwise_panels(const double* cols, std::size_t m, std::size_t n) {
    const std::size_t panels = (n + kPanelLanes - 1) / kPanelLanes;
    // Grown and filled in runs that look at the stop token; stopped, it comes back short or
    // partly filled, and the caller stops too.
    std::vector<double> pan;
    pan.reserve(panels * m * kPanelLanes);
    if (!common::blocks_or_stop(panels * m * kPanelLanes, common::current_stop_token(), [&](std::size_t, std::size_t b) {
            pan.resize(b, std::numeric_limits<double>::quiet_NaN());
        }))
        return pan;
    common::parallel_for_index_or_stop(0, panels, [&](std::size_t q) {
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t l = 0; l < kPanelLanes && q * kPanelLanes + l < n; ++l) {
            const double* c = cols + (q * kPanelLanes + l) * m;
            double* dst = pan.data() + q * m * kPanelLanes + l;
            common::blocks_or_stop(m, stop, [&](std::size_t a, std::size_t b) {
                for (std::size_t r = a; r < b; ++r) dst[r * kPanelLanes] = c[r];
            }, kCorrStopRows);
        }
    });
    return pan;
}

// Per-lane sums of one x column against one panel.
struct PairwiseLaneSums {
    alignas(64) double count[8], xy[8], xx[8], yy[8];
};

// The 8-lane road. kahan: compensated means (second form), else plain sums (first form).
template <bool kahan>
__attribute__((target("avx512f"))) inline void pairwise_lanes_avx512(const double* x, const double* pan,
                                                                     std::size_t m, double block,
                                                                     PairwiseLaneSums& out,
                                                                     common::StopEvery& stop) noexcept {
    const __m512d one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd(), blk = _mm512_set1_pd(block);
    __m512d sx = zero, sy = zero, cx = zero, cy = zero, c = zero;
    for (std::size_t c0 = 0; c0 < m; c0 += kCorrStopRows) {  // runs of rows between looks at the token
        const std::size_t ce = m - c0 < kCorrStopRows ? m : c0 + kCorrStopRows;
        if (stop.after(ce - c0)) return;
        for (std::size_t r = c0; r < ce; ++r) {
            if (std::isnan(x[r])) continue;
            const __m512d y = _mm512_loadu_pd(pan + r * kPanelLanes);
            const __mmask8 ok = _mm512_cmp_pd_mask(y, y, _CMP_ORD_Q);
            const __m512d xv = _mm512_set1_pd(x[r]);
            if constexpr (kahan) {
                const __m512d ux = _mm512_sub_pd(xv, cx), uy = _mm512_sub_pd(y, cy);
                const __m512d tx = _mm512_add_pd(sx, ux), ty = _mm512_add_pd(sy, uy);
                cx = _mm512_mask_mov_pd(cx, ok, _mm512_sub_pd(_mm512_sub_pd(tx, sx), ux));
                cy = _mm512_mask_mov_pd(cy, ok, _mm512_sub_pd(_mm512_sub_pd(ty, sy), uy));
                sx = _mm512_mask_mov_pd(sx, ok, tx);
                sy = _mm512_mask_mov_pd(sy, ok, ty);
            } else {
                sx = _mm512_mask_add_pd(sx, ok, sx, xv);
                sy = _mm512_mask_add_pd(sy, ok, sy, y);
            }
            c = _mm512_mask_add_pd(c, ok, c, one);
        }
    }
    const __m512d mx = _mm512_div_pd(sx, c), my = _mm512_div_pd(sy, c);
    __m512d txy = zero, txx = zero, tyy = zero, pxy = zero, pxx = zero, pyy = zero, k = zero;
    for (std::size_t c0 = 0; c0 < m; c0 += kCorrStopRows) {  // runs of rows between looks at the token
        const std::size_t ce = m - c0 < kCorrStopRows ? m : c0 + kCorrStopRows;
        if (stop.after(ce - c0)) return;
        for (std::size_t r = c0; r < ce; ++r) {
            if (std::isnan(x[r])) continue;
            const __m512d y = _mm512_loadu_pd(pan + r * kPanelLanes);
            const __mmask8 ok = _mm512_cmp_pd_mask(y, y, _CMP_ORD_Q);
            const __m512d dx = _mm512_sub_pd(_mm512_set1_pd(x[r]), mx), dy = _mm512_sub_pd(y, my);
            pxy = _mm512_mask_add_pd(pxy, ok, pxy, _mm512_mul_pd(dx, dy));
            pxx = _mm512_mask_add_pd(pxx, ok, pxx, _mm512_mul_pd(dx, dx));
            pyy = _mm512_mask_add_pd(pyy, ok, pyy, _mm512_mul_pd(dy, dy));
            k = _mm512_mask_add_pd(k, ok, k, one);
            const __mmask8 full = _mm512_cmp_pd_mask(k, blk, _CMP_EQ_OQ);
            if (full) {
                txy = _mm512_mask_add_pd(txy, full, txy, pxy);
                txx = _mm512_mask_add_pd(txx, full, txx, pxx);
                tyy = _mm512_mask_add_pd(tyy, full, tyy, pyy);
                pxy = _mm512_mask_mov_pd(pxy, full, zero);
                pxx = _mm512_mask_mov_pd(pxx, full, zero);
                pyy = _mm512_mask_mov_pd(pyy, full, zero);
                k = _mm512_mask_mov_pd(k, full, zero);
            }
        }
    }
    const __mmask8 part = _mm512_cmp_pd_mask(k, zero, _CMP_NEQ_OQ);
    txy = _mm512_mask_add_pd(txy, part, txy, pxy);
    txx = _mm512_mask_add_pd(txx, part, txx, pxx);
    tyy = _mm512_mask_add_pd(tyy, part, tyy, pyy);
    _mm512_store_pd(out.count, c);
    _mm512_store_pd(out.xy, txy);
    _mm512_store_pd(out.xx, txx);
    _mm512_store_pd(out.yy, tyy);
}

// The 4-lane road: lanes off..off+3 of the panel.
template <bool kahan>
__attribute__((target("avx2"))) inline void pairwise_lanes_avx2(const double* x, const double* pan, std::size_t m,
                                                                double block, std::size_t off,
                                                                PairwiseLaneSums& out,
                                                                common::StopEvery& stop) noexcept {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd(), blk = _mm256_set1_pd(block);
    __m256d sx = zero, sy = zero, cx = zero, cy = zero, c = zero;
    for (std::size_t c0 = 0; c0 < m; c0 += kCorrStopRows) {  // runs of rows between looks at the token
        const std::size_t ce = m - c0 < kCorrStopRows ? m : c0 + kCorrStopRows;
        if (stop.after(ce - c0)) return;
        for (std::size_t r = c0; r < ce; ++r) {
            if (std::isnan(x[r])) continue;
            const __m256d y = _mm256_loadu_pd(pan + r * kPanelLanes + off);
            const __m256d ok = _mm256_cmp_pd(y, y, _CMP_ORD_Q);
            const __m256d xv = _mm256_set1_pd(x[r]);
            if constexpr (kahan) {
                const __m256d ux = _mm256_sub_pd(xv, cx), uy = _mm256_sub_pd(y, cy);
                const __m256d tx = _mm256_add_pd(sx, ux), ty = _mm256_add_pd(sy, uy);
                cx = _mm256_blendv_pd(cx, _mm256_sub_pd(_mm256_sub_pd(tx, sx), ux), ok);
                cy = _mm256_blendv_pd(cy, _mm256_sub_pd(_mm256_sub_pd(ty, sy), uy), ok);
                sx = _mm256_blendv_pd(sx, tx, ok);
                sy = _mm256_blendv_pd(sy, ty, ok);
            } else {
                sx = _mm256_blendv_pd(sx, _mm256_add_pd(sx, xv), ok);
                sy = _mm256_blendv_pd(sy, _mm256_add_pd(sy, y), ok);
            }
            c = _mm256_blendv_pd(c, _mm256_add_pd(c, one), ok);
        }
    }
    const __m256d mx = _mm256_div_pd(sx, c), my = _mm256_div_pd(sy, c);
    __m256d txy = zero, txx = zero, tyy = zero, pxy = zero, pxx = zero, pyy = zero, k = zero;
    for (std::size_t c0 = 0; c0 < m; c0 += kCorrStopRows) {  // runs of rows between looks at the token
        const std::size_t ce = m - c0 < kCorrStopRows ? m : c0 + kCorrStopRows;
        if (stop.after(ce - c0)) return;
        for (std::size_t r = c0; r < ce; ++r) {
            if (std::isnan(x[r])) continue;
            const __m256d y = _mm256_loadu_pd(pan + r * kPanelLanes + off);
            const __m256d ok = _mm256_cmp_pd(y, y, _CMP_ORD_Q);
            const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(x[r]), mx), dy = _mm256_sub_pd(y, my);
            pxy = _mm256_blendv_pd(pxy, _mm256_add_pd(pxy, _mm256_mul_pd(dx, dy)), ok);
            pxx = _mm256_blendv_pd(pxx, _mm256_add_pd(pxx, _mm256_mul_pd(dx, dx)), ok);
            pyy = _mm256_blendv_pd(pyy, _mm256_add_pd(pyy, _mm256_mul_pd(dy, dy)), ok);
            k = _mm256_blendv_pd(k, _mm256_add_pd(k, one), ok);
            const __m256d full = _mm256_cmp_pd(k, blk, _CMP_EQ_OQ);
            if (_mm256_movemask_pd(full)) {
                txy = _mm256_blendv_pd(txy, _mm256_add_pd(txy, pxy), full);
                txx = _mm256_blendv_pd(txx, _mm256_add_pd(txx, pxx), full);
                tyy = _mm256_blendv_pd(tyy, _mm256_add_pd(tyy, pyy), full);
                pxy = _mm256_blendv_pd(pxy, zero, full);
                pxx = _mm256_blendv_pd(pxx, zero, full);
                pyy = _mm256_blendv_pd(pyy, zero, full);
                k = _mm256_blendv_pd(k, zero, full);
            }
        }
    }
    const __m256d part = _mm256_cmp_pd(k, zero, _CMP_NEQ_OQ);
    txy = _mm256_blendv_pd(txy, _mm256_add_pd(txy, pxy), part);
    txx = _mm256_blendv_pd(txx, _mm256_add_pd(txx, pxx), part);
    tyy = _mm256_blendv_pd(tyy, _mm256_add_pd(tyy, pyy), part);
    _mm256_storeu_pd(out.count + off, c);
    _mm256_storeu_pd(out.xy + off, txy);
    _mm256_storeu_pd(out.xx + off, txx);
    _mm256_storeu_pd(out.yy + off, tyy);
}

// body(i, j, count, sxy, sxx, syy) for every pair i < j of columns that are not both complete,
// on the 8-lane (road 2) or 4-lane (road 1) road, split over the current pool by column x.
template <bool kahan, class Body>
void pairwise_lane_pairs(const double* cols, std::size_t m, std::size_t n, const std::vector<char>& complete,
                         double block, int road, Body&& body) {
    if (n < 2) return;
    const std::vector<double> pan = pack_pairwise_panels(cols, m, n);
    const std::size_t panels = (n + kPanelLanes - 1) / kPanelLanes;
    if (pan.size() != panels * m * kPanelLanes) return;  // the packing was stopped
    // Once the call's stop token is set, the columns not yet started are skipped.
    common::parallel_for_index_or_stop(0, n - 1, [&](std::size_t i) {
        const double* x = cols + i * m;
        PairwiseLaneSums s;
        common::StopEvery stop(common::current_stop_token());  // within the lanes, per 2^16 rows
        for (std::size_t q = (i + 1) / kPanelLanes; q < panels; ++q) {
            if (stop.token().stop_requested()) return;
            const std::size_t j0 = q * kPanelLanes;
            const std::size_t j_lo = j0 > i + 1 ? j0 : i + 1;
            const std::size_t j_hi = j0 + kPanelLanes < n ? j0 + kPanelLanes : n;
            bool any = false;
            for (std::size_t j = j_lo; j < j_hi; ++j) any = any || !(complete[i] && complete[j]);
            if (!any) continue;
            const double* p = pan.data() + q * m * kPanelLanes;
            if (road == 2) {
                pairwise_lanes_avx512<kahan>(x, p, m, block, s, stop);
            } else {
                pairwise_lanes_avx2<kahan>(x, p, m, block, 0, s, stop);
                pairwise_lanes_avx2<kahan>(x, p, m, block, 4, s, stop);
            }
            if (stop.token().stop_requested()) return;  // the sums of a stopped lane are not whole
            for (std::size_t j = j_lo; j < j_hi; ++j) {
                if (complete[i] && complete[j]) continue;
                const std::size_t l = j - j0;
                body(i, j, static_cast<std::size_t>(s.count[l]), s.xy[l], s.xx[l], s.yy[l]);
            }
        }
    });
}

}  // namespace zb::stats
