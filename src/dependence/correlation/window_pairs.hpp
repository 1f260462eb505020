// The correlation matrix of one trailing window, many column pairs at a time. For a pair of
// columns without NaN in the window the sums are exactly those of the one-pair loop: the column's
// mean (its values added in row order, over L), dx = x[r] - mean, Σdx² (the column's own, the same
// for every pair) and Σdx·dy added in row order; the Σdx·dy of one column x against the columns
// to its right run in vector lanes, each lane adding in row order, and r = Σdx·dy / (√Σdx²·√Σdy²)
// is formed in the same lanes. Pairs with a NaN in the window take the one-pair loop over their
// common rows. Scratch buffers live as long as the caller's range of windows. Python-free.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "dependence/correlation/complete_pairs.hpp"
#include "dependence/correlation/correlation_support.hpp"

namespace zb::stats {

inline constexpr std::size_t kWindowLanes = 8;  // deviation rows are padded to a multiple of this

// Per-range scratch of the window road.
struct WindowScratch {
    std::vector<double> dev;   // L rows of padded width: dev[r * width + j] = x_j[r] - mean_j
    std::vector<double> sum, sq, root, cross;    // sum: the column's mean once counted; root[j] = √Σdx²
    std::vector<std::size_t> count;
    std::vector<char> usable, complete, flat;     // flat: |Σdx²| < machine epsilon

    std::vector<std::vector<std::size_t>> pos;
    std::vector<std::size_t> common;
};

// cross[c..c+7] = sxy / (root_j · root[c..c+7]).
__attribute__((target("avx512f"))) inline void window_r_avx512(double* cross, const double* root, std::size_t c,
                                                               __m512d rj, __m512d sxy) noexcept {
    _mm512_storeu_pd(cross + c, _mm512_div_pd(sxy, _mm512_mul_pd(rj, _mm512_loadu_pd(root + c))));
}

// cross[c..c+3] = sxy / (root_j · root[c..c+3]).
__attribute__((target("avx2"))) inline void window_r_avx2(double* cross, const double* root, std::size_t c,
                                                          __m256d rj, __m256d sxy) noexcept {
    _mm256_storeu_pd(cross + c, _mm256_div_pd(sxy, _mm256_mul_pd(rj, _mm256_loadu_pd(root + c))));
}

// cross[k] = Σ_r dev[r][j] · dev[r][k] / (root[j] · root[k]) for k in [c0, width), c0 a multiple
// of 8: the pair's r when neither column is flat.
__attribute__((target("avx512f"))) inline void window_cross_avx512(const double* dev, std::size_t L,
                                                                   std::size_t width, std::size_t j, std::size_t c0,
                                                                   const double* root, double* cross) noexcept {
    const __m512d rj = _mm512_set1_pd(root[j]);
    for (std::size_t c = c0; c < width; c += 32) {
        const std::size_t nc = (width - c) / 8 < 4 ? (width - c) / 8 : 4;
        __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        const double* col = dev + c;
        if (nc == 4) {
            for (std::size_t r = 0; r < L; ++r) {
                const __m512d d = _mm512_set1_pd(dev[r * width + j]);
                const double* y = col + r * width;
                a0 = _mm512_add_pd(a0, _mm512_mul_pd(d, _mm512_loadu_pd(y)));
                a1 = _mm512_add_pd(a1, _mm512_mul_pd(d, _mm512_loadu_pd(y + 8)));
                a2 = _mm512_add_pd(a2, _mm512_mul_pd(d, _mm512_loadu_pd(y + 16)));
                a3 = _mm512_add_pd(a3, _mm512_mul_pd(d, _mm512_loadu_pd(y + 24)));
            }
        } else if (nc == 3) {
            for (std::size_t r = 0; r < L; ++r) {
                const __m512d d = _mm512_set1_pd(dev[r * width + j]);
                const double* y = col + r * width;
                a0 = _mm512_add_pd(a0, _mm512_mul_pd(d, _mm512_loadu_pd(y)));
                a1 = _mm512_add_pd(a1, _mm512_mul_pd(d, _mm512_loadu_pd(y + 8)));
                a2 = _mm512_add_pd(a2, _mm512_mul_pd(d, _mm512_loadu_pd(y + 16)));
            }
        } else if (nc == 2) {
            for (std::size_t r = 0; r < L; ++r) {
                const __m512d d = _mm512_set1_pd(dev[r * width + j]);
                const double* y = col + r * width;
                a0 = _mm512_add_pd(a0, _mm512_mul_pd(d, _mm512_loadu_pd(y)));
                a1 = _mm512_add_pd(a1, _mm512_mul_pd(d, _mm512_loadu_pd(y + 8)));
            }
        } else {
            for (std::size_t r = 0; r < L; ++r) {
                const __m512d d = _mm512_set1_pd(dev[r * width + j]);
                a0 = _mm512_add_pd(a0, _mm512_mul_pd(d, _mm512_loadu_pd(col + r * width)));
            }
        }
        window_r_avx512(cross, root, c, rj, a0);
        if (nc > 1) window_r_avx512(cross, root, c + 8, rj, a1);
        if (nc > 2) window_r_avx512(cross, root, c + 16, rj, a2);
        if (nc > 3) window_r_avx512(cross, root, c + 24, rj, a3);
    }
}

// The same in 4-lane registers, 16 columns at a time.
__attribute__((target("avx2"))) inline void window_cross_avx2(const double* dev, std::size_t L, std::size_t width,
                                                              std::size_t j, std::size_t c0, const double* root,
                                                              double* cross) noexcept {
    const __m256d rj = _mm256_set1_pd(root[j]);
    for (std::size_t c = c0; c < width; c += 16) {
        const bool two = width - c >= 16;
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        const double* col = dev + c;
        if (two) {
            for (std::size_t r = 0; r < L; ++r) {
                const __m256d d = _mm256_set1_pd(dev[r * width + j]);
                const double* y = col + r * width;
                a0 = _mm256_add_pd(a0, _mm256_mul_pd(d, _mm256_loadu_pd(y)));
                a1 = _mm256_add_pd(a1, _mm256_mul_pd(d, _mm256_loadu_pd(y + 4)));
                a2 = _mm256_add_pd(a2, _mm256_mul_pd(d, _mm256_loadu_pd(y + 8)));
                a3 = _mm256_add_pd(a3, _mm256_mul_pd(d, _mm256_loadu_pd(y + 12)));
            }
        } else {
            for (std::size_t r = 0; r < L; ++r) {
                const __m256d d = _mm256_set1_pd(dev[r * width + j]);
                const double* y = col + r * width;
                a0 = _mm256_add_pd(a0, _mm256_mul_pd(d, _mm256_loadu_pd(y)));
                a1 = _mm256_add_pd(a1, _mm256_mul_pd(d, _mm256_loadu_pd(y + 4)));
            }
        }
        window_r_avx2(cross, root, c, rj, a0);
        window_r_avx2(cross, root, c + 4, rj, a1);
        if (two) {
            window_r_avx2(cross, root, c + 8, rj, a2);
            window_r_avx2(cross, root, c + 12, rj, a3);
        }
    }
}

// The one-pair loop over the common rows rows_at[0] < rows_at[1] < ... of columns j and k of the
// row-major window (n columns): both means over those rows, then Σdx·dy, Σdx², Σdy².
inline double window_pair_r(const double* rows, std::size_t n, std::size_t j, std::size_t k, const std::size_t* at,
                            std::size_t m) noexcept {
    double sx = 0.0, sy = 0.0;
    for (std::size_t q = 0; q < m; ++q) {
        sx += rows[at[q] * n + j];
        sy += rows[at[q] * n + k];
    }
    const double mx = sx / static_cast<double>(m), my = sy / static_cast<double>(m);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t q = 0; q < m; ++q) {
        const double dx = rows[at[q] * n + j] - mx, dy = rows[at[q] * n + k] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (std::fabs(sxx) < kCorrMachineEps || std::fabs(syy) < kCorrMachineEps)
        return std::numeric_limits<double>::quiet_NaN();
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// The correlation matrix of the L rows starting at `rows` of a row-major matrix with n columns,
// entry (j, k) written to mat[(j * n + k) * stride] (every entry is written); false (and mat
// untouched) when L < 2 or fewer than two columns are usable. road: 2 = 8-lane, 1 = 4-lane,
// 0 = one pair at a time (sweep_road()). `stop` counts the work (rows times columns) and is
// looked at every 2^16 units of it, so that a window as long as the input is watched; false as
// soon as it is set (mat then partly written).
inline bool window_correlation_lanes(const double* rows, std::size_t L, std::size_t n, int road, WindowScratch& s,
                                     double* mat, std::size_t stride, common::StopEvery& stop) {
    if (L < 2) return false;
    const std::size_t width = (n + kWindowLanes - 1) / kWindowLanes * kWindowLanes;
    s.dev.resize(L * width);
    s.root.assign(width, 0.0);
    s.cross.assign(width, 0.0);
    s.sum.assign(n, 0.0);
    s.sq.assign(n, 0.0);
    s.count.assign(n, 0);
    s.usable.assign(n, 0);
    s.complete.assign(n, 0);
    s.flat.assign(n, 0);
    if (s.pos.size() < n) s.pos.resize(n);
    // Column sums, counts and squared deviations, each column's values added in row order; the
    // rows are walked one at a time so that the columns' sums advance side by side.
    double* sum = s.sum.data();
    std::size_t* count = s.count.data();
    for (std::size_t r = 0; r < L; ++r) {
        if (stop.after(n)) return false;
        const double* row = rows + r * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = row[j];
            if (std::isnan(v)) continue;
            sum[j] += v;
            ++count[j];
        }
    }
    for (std::size_t j = 0; j < n; ++j) sum[j] = count[j] >= 2 ? sum[j] / static_cast<double>(count[j]) : 0.0;
    const double* mean = sum;
    double* sq = s.sq.data();
    for (std::size_t r = 0; r < L; ++r) {
        if (stop.after(n)) return false;
        const double* row = rows + r * n;
        double* dr = s.dev.data() + r * width;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = row[j];
            const double d = v - mean[j];
            dr[j] = d;
            if (std::isnan(v)) continue;
            sq[j] += d * d;
        }
        for (std::size_t j = n; j < width; ++j) dr[j] = 0.0;
    }
    std::size_t n_usable = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t cnt = count[j];
        auto& p = s.pos[j];
        p.clear();
        if (cnt < L) {  // the rows of the non-NaN values; a complete column's are all rows
            if (stop.after(L)) return false;
            for (std::size_t r = 0; r < L; ++r)
                if (!std::isnan(rows[r * n + j])) p.push_back(r);
        }
        if (cnt < 2) continue;
        const double ss = sq[j];
        if (std::sqrt(ss / static_cast<double>(cnt)) > kCorrMachineEps) {
            s.usable[j] = 1;
            ++n_usable;
        }
        if (cnt == L) {
            s.complete[j] = 1;
            s.root[j] = std::sqrt(ss);
            s.flat[j] = std::fabs(ss) < kCorrMachineEps;
        }
    }
    if (n_usable < 2) return false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* dev = s.dev.data();
    for (std::size_t j = 0; j < n; ++j) {
        // one column against those to its right: L rows for each (its share of the work)
        if (stop.after(L * (n - j))) return false;
        mat[(j * n + j) * stride] = 1.0;
        const bool cj = s.complete[j];
        if (s.usable[j] && cj && j + 1 < n) {
            const std::size_t c0 = (j + 1) / kWindowLanes * kWindowLanes;
            if (road == 2) {
                window_cross_avx512(dev, L, width, j, c0, s.root.data(), s.cross.data());
            } else if (road == 1) {
                window_cross_avx2(dev, L, width, j, c0, s.root.data(), s.cross.data());
            } else {
                for (std::size_t k = j + 1; k < n; ++k) {
                    if (!s.complete[k]) continue;
                    double sxy = 0.0;
                    for (std::size_t r = 0; r < L; ++r) sxy += dev[r * width + j] * dev[r * width + k];
                    s.cross[k] = sxy / (s.root[j] * s.root[k]);
                }
            }
        }
        for (std::size_t k = j + 1; k < n; ++k) {
            double r = nan;
            if (s.usable[j] && s.usable[k]) {
                const bool ck = s.complete[k];
                if (cj && ck) {
                    if (!s.flat[j] && !s.flat[k]) r = s.cross[k];
                } else {
                    // Common rows: a complete column's are all rows, so the other column's list.
                    const std::size_t* at;
                    std::size_t m;
                    if (cj || ck) {
                        const auto& p = cj ? s.pos[k] : s.pos[j];
                        at = p.data();
                        m = p.size();
                    } else {
                        merge_common_rows(s.pos[j].data(), s.pos[j].size(), s.pos[k].data(), s.pos[k].size(),
                                          s.common);
                        at = s.common.data();
                        m = s.common.size();
                    }
                    if (m >= 2) r = window_pair_r(rows, n, j, k, at, m);
                }
                if (std::isnan(r)) r = nan;
            }
            mat[(j * n + k) * stride] = r;
            mat[(k * n + j) * stride] = r;
        }
    }
    return true;
}

}  // namespace zb::stats
