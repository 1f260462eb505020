// Pearson r of every pair of NaN-free columns, many pairs at a time. For a pair (x, y) the sums
// are exactly those of the one-pair loops: dx = x[r] - mean(x), dy = y[r] - mean(y), the products
// added in row order, either in blocks of 64 rows whose partials go to a total (the first matrix
// form) or in one running sum (the second). A column's Σdx² is the same for all its pairs, so it is
// summed once; the sweep computes Σdx·dy for 4 columns x against 8 or 16 columns y in vector lanes,
// each lane adding in row order. The scalar path walks one pair at a time in the same order.
// Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/simd_f64x4.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/correlation_support.hpp"

namespace zb::stats {

inline constexpr std::size_t kPanelLanes = 8;   // columns y per packed panel
inline constexpr std::size_t kSweepRowsX = 4;   // columns x per tile

// The NaN-free columns of a matrix, with their deviations packed for the sweep.
struct CompleteColumns {
    std::size_t m = 0;                 // rows
    bool blocked = true;               // 64-row blocks (first form) or one running sum (second)
    std::vector<std::size_t> col;      // original index of each complete column, ascending
    std::vector<double> mean;          // each complete column's mean, as the one-pair loops use it
    std::vector<double> sq;            // each complete column's Σdx², in the one-pair order
    std::vector<double> panel;         // panel q: rows r of columns 8q..8q+7 at [(q * m + r) * 8 + l]
    std::size_t count() const noexcept { return col.size(); }
};

// Σ d[r]² of one column in the pair loops' order.
inline double deviation_square_sum(const double* x, std::size_t m, double mx, bool blocked) noexcept {
    if (!blocked) {
        double s = 0.0;
        for (std::size_t r = 0; r < m; ++r) {
            const double d = x[r] - mx;
            s += d * d;
        }
        return s;
    }
    double s = 0.0;
    for (std::size_t b = 0; b < m; b += kCorrBlockRows) {
        const std::size_t e = b + kCorrBlockRows < m ? b + kCorrBlockRows : m;
        double p = 0.0;
        for (std::size_t r = b; r < e; ++r) {
            const double d = x[r] - mx;
            p += d * d;
        }
        s += p;
    }
    return s;
}

// `cols` is the column-major working copy; means[j] is column j's mean (used only where
// complete[j]).
inline CompleteColumns pack_complete_columns(const double* cols, std::size_t m, std::size_t n,
                                             const std::vector<char>& complete, const std::vector<double>& means,
                                             bool blocked) {
    CompleteColumns cc;
    cc.m = m;
    cc.blocked = blocked;
    for (std::size_t j = 0; j < n; ++j)
        if (complete[j]) {
            cc.col.push_back(j);
            cc.mean.push_back(means[j]);
        }
    const std::size_t k = cc.col.size();
    cc.sq.resize(k);
    const std::size_t panels = (k + kPanelLanes - 1) / kPanelLanes;
    // Stopped, the panels may be short or partly filled: the sweep after it then stops too.
    if (!common::zeroed_or_stop(panels * m * kPanelLanes, cc.panel)) return cc;
    common::parallel_for_index_or_stop(0, k, [&](std::size_t c) {
        const double* x = cols + cc.col[c] * m;
        const double mx = cc.mean[c];
        cc.sq[c] = deviation_square_sum(x, m, mx, blocked);
        double* dst = cc.panel.data() + (c / kPanelLanes) * m * kPanelLanes + c % kPanelLanes;
        common::blocks_or_stop(m, common::current_stop_token(), [&](std::size_t a, std::size_t b) {
            for (std::size_t r = a; r < b; ++r) dst[r * kPanelLanes] = x[r] - mx;
        }, kCorrStopRows);
    });
    return cc;
}

inline double r_from_deviation_sums(double sxy, double sxx, double syy) noexcept {
    if (std::fabs(sxx) < kCorrMachineEps || std::fabs(syy) < kCorrMachineEps)
        return std::numeric_limits<double>::quiet_NaN();
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Σdx·dy of complete columns a < b, one pair, in the pair loops' order (the scalar path).
inline double pair_cross_sum(const double* cols, const CompleteColumns& cc, std::size_t a, std::size_t b) noexcept {
    const std::size_t m = cc.m;
    const double* x = cols + cc.col[a] * m;
    const double* y = cols + cc.col[b] * m;
    const double mx = cc.mean[a], my = cc.mean[b];
    const std::size_t step = cc.blocked ? kCorrBlockRows : (m == 0 ? 1 : m);
    double s = 0.0;
    for (std::size_t blk = 0; blk < m; blk += step) {
        const std::size_t e = blk + step < m ? blk + step : m;
        double p = 0.0;
        for (std::size_t r = blk; r < e; ++r) p += (x[r] - mx) * (y[r] - my);
        if (cc.blocked) s += p;
        else s = p;
    }
    return s;
}

// Tile sums: tot[t * 16 + l] = Σdx·dy of x column xs[t] and y lane l of `lanes` panels starting
// at `pan` (8 lanes per panel). Lanes past the last column hold zeros and are ignored by the caller.
__attribute__((target("avx2"))) inline void sweep_tile_avx2(const double* const* xs, const double* mx, std::size_t nx,
                                                            const double* pan, std::size_t m, bool blocked,
                                                            double* tot, common::StopEvery& stop) noexcept {
    // Two 4-lane halves of one 8-column panel per x column: eight independent chains.
    const std::size_t step = blocked ? kCorrBlockRows : (m == 0 ? 1 : m);
    __m256d t[kSweepRowsX][2];
    for (std::size_t a = 0; a < kSweepRowsX; ++a) t[a][0] = t[a][1] = _mm256_setzero_pd();
    __m256d mxv[kSweepRowsX];
    for (std::size_t a = 0; a < kSweepRowsX; ++a) mxv[a] = _mm256_set1_pd(a < nx ? mx[a] : 0.0);
    const double* x0 = xs[0];
    const double* x1 = nx > 1 ? xs[1] : x0;
    const double* x2 = nx > 2 ? xs[2] : x0;
    const double* x3 = nx > 3 ? xs[3] : x0;
    for (std::size_t blk = 0; blk < m; blk += step) {
        const std::size_t e = blk + step < m ? blk + step : m;
        __m256d p00 = _mm256_setzero_pd(), p01 = p00, p10 = p00, p11 = p00, p20 = p00, p21 = p00, p30 = p00,
                p31 = p00;
        // The rows in runs of at most kCorrStopRows, the stop token looked at per 2^16 rows (a
        // split of the loop: every chain still adds in row order).
        for (std::size_t c0 = blk; c0 < e; c0 += kCorrStopRows) {
            if (stop.after(e - c0 < kCorrStopRows ? e - c0 : kCorrStopRows)) return;
            const std::size_t ce = e - c0 < kCorrStopRows ? e : c0 + kCorrStopRows;
            for (std::size_t r = c0; r < ce; ++r) {
                const __m256d y0 = _mm256_loadu_pd(pan + r * kPanelLanes);
                const __m256d y1 = _mm256_loadu_pd(pan + r * kPanelLanes + 4);
                const __m256d d0 = _mm256_sub_pd(_mm256_set1_pd(x0[r]), mxv[0]);
                const __m256d d1 = _mm256_sub_pd(_mm256_set1_pd(x1[r]), mxv[1]);
                const __m256d d2 = _mm256_sub_pd(_mm256_set1_pd(x2[r]), mxv[2]);
                const __m256d d3 = _mm256_sub_pd(_mm256_set1_pd(x3[r]), mxv[3]);
                p00 = _mm256_add_pd(p00, _mm256_mul_pd(d0, y0));
                p01 = _mm256_add_pd(p01, _mm256_mul_pd(d0, y1));
                p10 = _mm256_add_pd(p10, _mm256_mul_pd(d1, y0));
                p11 = _mm256_add_pd(p11, _mm256_mul_pd(d1, y1));
                p20 = _mm256_add_pd(p20, _mm256_mul_pd(d2, y0));
                p21 = _mm256_add_pd(p21, _mm256_mul_pd(d2, y1));
                p30 = _mm256_add_pd(p30, _mm256_mul_pd(d3, y0));
                p31 = _mm256_add_pd(p31, _mm256_mul_pd(d3, y1));
            }
        }
        if (blocked) {
            t[0][0] = _mm256_add_pd(t[0][0], p00);
            t[0][1] = _mm256_add_pd(t[0][1], p01);
            t[1][0] = _mm256_add_pd(t[1][0], p10);
            t[1][1] = _mm256_add_pd(t[1][1], p11);
            t[2][0] = _mm256_add_pd(t[2][0], p20);
            t[2][1] = _mm256_add_pd(t[2][1], p21);
            t[3][0] = _mm256_add_pd(t[3][0], p30);
            t[3][1] = _mm256_add_pd(t[3][1], p31);
        } else {
            t[0][0] = p00, t[0][1] = p01, t[1][0] = p10, t[1][1] = p11;
            t[2][0] = p20, t[2][1] = p21, t[3][0] = p30, t[3][1] = p31;
        }
    }
    for (std::size_t a = 0; a < kSweepRowsX; ++a) {
        _mm256_storeu_pd(tot + a * 16, t[a][0]);
        _mm256_storeu_pd(tot + a * 16 + 4, t[a][1]);
    }
}

// The 8-lane road: the 8 columns x of panel `px` against the 16 columns y of panels `py0` and
// `py1`, sixteen independent chains; the deviations of x come from its own panel.
// tot[a * 16 + l]: column x lane a, column y lane l.
__attribute__((target("avx512f"))) inline void sweep_tile_avx512(const double* px, const double* py0,
                                                                 const double* py1, std::size_t m, bool blocked,
                                                                 double* tot, common::StopEvery& stop) noexcept {
    const std::size_t step = blocked ? kCorrBlockRows : (m == 0 ? 1 : m);
    for (std::size_t q = 0; q < 8 * 16; ++q) tot[q] = 0.0;
    for (std::size_t blk = 0; blk < m; blk += step) {
        const std::size_t e = blk + step < m ? blk + step : m;
        __m512d p[8][2];
#pragma GCC unroll 8
        for (int a = 0; a < 8; ++a) p[a][0] = p[a][1] = _mm512_setzero_pd();
        for (std::size_t c0 = blk; c0 < e; c0 += kCorrStopRows) {  // as in the 4-lane tile
            if (stop.after(e - c0 < kCorrStopRows ? e - c0 : kCorrStopRows)) return;
            const std::size_t ce = e - c0 < kCorrStopRows ? e : c0 + kCorrStopRows;
            for (std::size_t r = c0; r < ce; ++r) {
                const __m512d y0 = _mm512_loadu_pd(py0 + r * kPanelLanes);
                const __m512d y1 = _mm512_loadu_pd(py1 + r * kPanelLanes);
                const double* xr = px + r * kPanelLanes;
#pragma GCC unroll 8
                for (int a = 0; a < 8; ++a) {
                    const __m512d d = _mm512_set1_pd(xr[a]);
                    p[a][0] = _mm512_add_pd(p[a][0], _mm512_mul_pd(d, y0));
                    p[a][1] = _mm512_add_pd(p[a][1], _mm512_mul_pd(d, y1));
                }
            }
        }
#pragma GCC unroll 8
        for (int a = 0; a < 8; ++a) {
            double* ta = tot + a * 16;
            if (blocked) {
                _mm512_storeu_pd(ta, _mm512_add_pd(_mm512_loadu_pd(ta), p[a][0]));
                _mm512_storeu_pd(ta + 8, _mm512_add_pd(_mm512_loadu_pd(ta + 8), p[a][1]));
            } else {
                _mm512_storeu_pd(ta, p[a][0]);
                _mm512_storeu_pd(ta + 8, p[a][1]);
            }
        }
    }
}

// Which road the sweep takes in this process: 2 = 8-lane, 1 = 4-lane, 0 = one pair at a time.
// ZEMBRA_SCALAR=1 forces the last.
inline int sweep_road() noexcept {
    static const int road = [] {
        if (common::scalar_forced()) return 0;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return 2;
        return common::cpu_has_avx2() ? 1 : 0;
    }();
    return road;
}

// Columns y per group: the panels of one group stay in the core's cache while every tile of
// columns x to their left runs against them.
inline constexpr std::size_t kSweepGroupCols = 64;

// put(i, j, r) for every pair i < j of complete columns (original indices), split over the
// current pool by groups of 64 columns y; within a group, tiles of 8 (8-lane road) or 4 (4-lane
// road) columns x run against tiles of 16 or 8 columns y. Once the call's stop token is set, the
// columns or groups not yet started are skipped.
template <class Put>
void sweep_complete_pairs(const double* cols, const CompleteColumns& cc, int road, Put&& put) {
    const std::size_t k = cc.count(), m = cc.m;
    if (k < 2) return;
    if (road == 0) {
        common::parallel_for_index_or_stop(0, k, [&](std::size_t a) {
            common::StopEvery stop(common::current_stop_token());
            for (std::size_t b = a + 1; b < k; ++b) {
                if (stop.after(m)) return;
                put(cc.col[a], cc.col[b], r_from_deviation_sums(pair_cross_sum(cols, cc, a, b), cc.sq[a], cc.sq[b]));
            }
        });
        return;
    }
    const std::size_t xw = road == 2 ? kPanelLanes : kSweepRowsX;
    const std::size_t yw = road == 2 ? 2 * kPanelLanes : kPanelLanes;
    const std::size_t panels = (k + kPanelLanes - 1) / kPanelLanes;
    if (cc.panel.size() != panels * m * kPanelLanes) return;  // the packing was stopped
    const std::size_t groups = (k + kSweepGroupCols - 1) / kSweepGroupCols;
    const double* base = cc.panel.data();
    common::parallel_for_index_or_stop(0, groups, [&](std::size_t g) {
        const std::size_t y_lo = g * kSweepGroupCols;
        const std::size_t y_hi = y_lo + kSweepGroupCols < k ? y_lo + kSweepGroupCols : k;
        alignas(64) double tot[8 * 16];
        common::StopEvery stop(common::current_stop_token());  // within the tiles, per 2^16 rows
        for (std::size_t a0 = 0; a0 + 1 < y_hi; a0 += xw) {
            const std::size_t nx = a0 + xw <= k ? xw : k - a0;
            const double* xs[kSweepRowsX];
            if (road == 1)
                for (std::size_t t = 0; t < kSweepRowsX; ++t) xs[t] = cols + cc.col[a0 + (t < nx ? t : 0)] * m;
            for (std::size_t y0 = y_lo; y0 < y_hi; y0 += yw) {
                const std::size_t span = y0 + yw <= y_hi ? yw : y_hi - y0;
                if (y0 + span <= a0 + 1) continue;  // every column y of the tile lies at or before a0
                if (stop.token().stop_requested()) return;
                const std::size_t q = y0 / kPanelLanes;
                if (road == 2) {
                    const double* py1 = base + (q + 1 < panels ? q + 1 : q) * m * kPanelLanes;
                    sweep_tile_avx512(base + (a0 / kPanelLanes) * m * kPanelLanes, base + q * m * kPanelLanes, py1,
                                      m, cc.blocked, tot, stop);
                } else {
                    sweep_tile_avx2(xs, cc.mean.data() + a0, nx, base + q * m * kPanelLanes, m, cc.blocked, tot, stop);
                }
                for (std::size_t t = 0; t < nx; ++t) {
                    const std::size_t a = a0 + t;
                    for (std::size_t l = 0; l < span; ++l) {
                        const std::size_t b = y0 + l;
                        if (b <= a) continue;
                        put(cc.col[a], cc.col[b], r_from_deviation_sums(tot[t * 16 + l], cc.sq[a], cc.sq[b]));
                    }
                }
            }
        }
    });
}

// The sweep of a correlation matrix: the columns whose record has `count == m` are complete; r of
// each pair of them goes to out(i, j) and out(j, i). mean_of(record) is the mean the one-pair loop
// uses. Returns which columns were complete (all false when the sweep does not run).
template <class Rec, class MeanOf>
std::vector<char> sweep_matrix_pairs(const double* cols, std::size_t m, const std::vector<Rec>& recs, bool blocked,
                                     bool run, MeanOf&& mean_of, Matrix<double>& out) {
    const std::size_t n = recs.size();
    std::vector<char> complete(n, 0);
    if (!run) return complete;
    std::vector<double> means(n);
    for (std::size_t j = 0; j < n; ++j) {
        complete[j] = recs[j].count == m;
        means[j] = mean_of(recs[j]);
    }
    const CompleteColumns cc = pack_complete_columns(cols, m, n, complete, means, blocked);
    sweep_complete_pairs(cols, cc, sweep_road(), [&](std::size_t i, std::size_t j, double r) {
        out(i, j) = r;
        out(j, i) = r;
    });
    return complete;
}

}  // namespace zb::stats
