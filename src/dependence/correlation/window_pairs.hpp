// The correlation matrix of one trailing window, many column pairs at a time. For a pair of
// columns without NaN in the window the sums are exactly those of the one-pair loop: the column's
// mean (its values added in row order, over L), dx = x[r] - mean, Σdx² (the column's own, the same
// for every pair) and Σdx·dy added in row order; the Σdx·dy of one column x against the columns
// to its right run in vector lanes, each lane adding in row order. Pairs with a NaN in the window
// take the one-pair loop over their common rows. Scratch buffers live as long as the caller's
// range of windows. Python-free.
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

// Per-range scratch of the window road; `mat` holds the last window's matrix.
struct WindowScratch {
    std::vector<double> dev;   // L rows of padded width: dev[r * width + j] = x_j[r] - mean_j (complete j)
    std::vector<double> mean, sq, cross;
    std::vector<char> usable, complete;
    std::vector<std::vector<std::size_t>> pos;
    std::vector<std::size_t> common;
    std::vector<double> mat;
};

// cross[k] = Σ_r dev[r][j] · dev[r][k] for k in [c0, width), c0 a multiple of 8.
__attribute__((target("avx512f"))) inline void window_cross_avx512(const double* dev, std::size_t L,
                                                                   std::size_t width, std::size_t j, std::size_t c0,
                                                                   double* cross) noexcept {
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
        _mm512_storeu_pd(cross + c, a0);
        if (nc > 1) _mm512_storeu_pd(cross + c + 8, a1);
        if (nc > 2) _mm512_storeu_pd(cross + c + 16, a2);
        if (nc > 3) _mm512_storeu_pd(cross + c + 24, a3);
    }
}

// The same sums in 4-lane registers, 16 columns at a time.
__attribute__((target("avx2"))) inline void window_cross_avx2(const double* dev, std::size_t L, std::size_t width,
                                                              std::size_t j, std::size_t c0, double* cross) noexcept {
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
        _mm256_storeu_pd(cross + c, a0);
        _mm256_storeu_pd(cross + c + 4, a1);
        if (two) {
            _mm256_storeu_pd(cross + c + 8, a2);
            _mm256_storeu_pd(cross + c + 12, a3);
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

// The correlation matrix (row-major n x n, into s.mat) of the L rows starting at `rows` of a
// row-major matrix with n columns; false when L < 2 or fewer than two columns are usable.
// road: 2 = 8-lane, 1 = 4-lane, 0 = one pair at a time (sweep_road()).
inline bool window_correlation_lanes(const double* rows, std::size_t L, std::size_t n, int road, WindowScratch& s) {
    if (L < 2) return false;
    const std::size_t width = (n + kWindowLanes - 1) / kWindowLanes * kWindowLanes;
    s.dev.assign(L * width, 0.0);
    s.mean.assign(n, 0.0);
    s.sq.assign(n, 0.0);
    s.cross.assign(width, 0.0);
    s.usable.assign(n, 0);
    s.complete.assign(n, 0);
    if (s.pos.size() < n) s.pos.resize(n);
    std::size_t n_usable = 0;
    for (std::size_t j = 0; j < n; ++j) {
        auto& p = s.pos[j];
        p.clear();
        double sum = 0.0;
        for (std::size_t r = 0; r < L; ++r) {
            const double v = rows[r * n + j];
            if (std::isnan(v)) continue;
            p.push_back(r);
            sum += v;
        }
        const std::size_t cnt = p.size();
        if (cnt < 2) continue;
        const double mean = sum / static_cast<double>(cnt);
        double ss = 0.0;
        for (std::size_t r : p) {
            const double d = rows[r * n + j] - mean;
            ss += d * d;
        }
        if (std::sqrt(ss / static_cast<double>(cnt)) > kCorrMachineEps) {
            s.usable[j] = 1;
            ++n_usable;
        }
        if (cnt == L) {
            s.complete[j] = 1;
            s.mean[j] = mean;
            s.sq[j] = ss;
            for (std::size_t r = 0; r < L; ++r) s.dev[r * width + j] = rows[r * n + j] - mean;
        }
    }
    if (n_usable < 2) return false;
    s.mat.assign(n * n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t j = 0; j < n; ++j) s.mat[j * n + j] = 1.0;
    const double* dev = s.dev.data();
    for (std::size_t j = 0; j < n; ++j) {
        if (!s.usable[j]) continue;
        if (s.complete[j] && j + 1 < n) {
            const std::size_t c0 = (j + 1) / kWindowLanes * kWindowLanes;
            if (road == 2) {
                window_cross_avx512(dev, L, width, j, c0, s.cross.data());
            } else if (road == 1) {
                window_cross_avx2(dev, L, width, j, c0, s.cross.data());
            } else {
                for (std::size_t k = j + 1; k < n; ++k) {
                    if (!s.complete[k]) continue;
                    double sxy = 0.0;
                    for (std::size_t r = 0; r < L; ++r) sxy += dev[r * width + j] * dev[r * width + k];
                    s.cross[k] = sxy;
                }
            }
        }
        for (std::size_t k = j + 1; k < n; ++k) {
            if (!s.usable[k]) continue;
            double r;
            if (s.complete[j] && s.complete[k]) {
                r = r_from_deviation_sums(s.cross[k], s.sq[j], s.sq[k]);
            } else {
                merge_common_rows(s.pos[j].data(), s.pos[j].size(), s.pos[k].data(), s.pos[k].size(), s.common);
                if (s.common.size() < 2) continue;
                r = window_pair_r(rows, n, j, k, s.common.data(), s.common.size());
            }
            if (std::isnan(r)) continue;
            s.mat[j * n + k] = r;
            s.mat[k * n + j] = r;
        }
    }
    return true;
}

}  // namespace zb::stats
