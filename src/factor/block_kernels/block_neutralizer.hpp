// Block neutralization: per date, regress every factor's cross-section (optionally its ordinal
// ranks) on the stocks' style exposures without intercept and keep the residuals. The exact
// variants solve one P x P normal system per (date, factor) on the stocks that have the factor;
// the legacy variants build one projection (X'X)^-1 X' per date from all complete-style stocks.
// Python-free: the entry layer borrows the arrays and releases the interpreter lock around
// `neutralize_block`.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/forced_unwind.hpp"
#include "core/lu_partial_pivot_first_max.hpp"
#include "core/lu_partial_pivot_zero_kept.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "core/thread_pool.hpp"

namespace zb::neutral {

// Read-only strided view of a 3-D array: lengths n0 x n1 x n2, element strides (may be negative).
template <class T>
struct ArrayView3 {
    const T* data = nullptr;
    std::ptrdiff_t n0 = 0, n1 = 0, n2 = 0;
    std::ptrdiff_t s0 = 0, s1 = 0, s2 = 0;
    double at(std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k) const noexcept {
        return static_cast<double>(data[i * s0 + j * s1 + k * s2]);
    }
};

// Ordinal ranks 1..m of `v` (no NaN): ascending, ties in observation order. The values are sorted
// with their positions by the stoppable sort (the positions make it the one ascending order, the
// one a stable sort gives); once the call's stop token is set the ranks are left unfinished.
inline void ordinal_rank(const double* v, std::size_t m, std::vector<std::pair<double, std::size_t>>& keyed,
                         double* out) {
    keyed.resize(m);
    for (std::size_t k = 0; k < m; ++k) keyed[k] = {v[k], k};
    common::sort_or_stop(keyed.begin(), keyed.end());
    for (std::size_t k = 0; k < m; ++k) out[keyed[k].second] = static_cast<double>(k + 1);
}

// Scratch of one normal-equation solve, sized once per date task.
struct SolveScratch {
    std::vector<double> fac;  // P x P factor (Cholesky L or LU)
    std::vector<double> rhs;  // P
    std::vector<double> tmp;  // P
};

// Solves A beta = b for the row-major P x P matrix A: Cholesky first; when a pivot is zero,
// negative or NaN, LU with partial pivoting that leaves a column with an exactly zero pivot as it
// is. An exactly zero diagonal of U in back substitution means no solution (returns false).
inline bool solve_normal_equations(const double* A, const double* b, std::size_t P, SolveScratch& s, double* beta) {
    std::vector<double>& L = s.fac;
    std::vector<double>& z = s.tmp;
    bool chol_ok = true;
    for (std::size_t j = 0; j < P && chol_ok; ++j) {
        double d = A[j * P + j];
        for (std::size_t k = 0; k < j; ++k) d -= L[j * P + k] * L[j * P + k];
        if (!(d > 0.0)) {
            chol_ok = false;
            break;
        }
        const double ljj = std::sqrt(d);
        L[j * P + j] = ljj;
        for (std::size_t i = j + 1; i < P; ++i) {
            double v = A[i * P + j];
            for (std::size_t k = 0; k < j; ++k) v -= L[i * P + k] * L[j * P + k];
            L[i * P + j] = v / ljj;
        }
    }
    if (chol_ok) {
        for (std::size_t i = 0; i < P; ++i) {
            double v = b[i];
            for (std::size_t k = 0; k < i; ++k) v -= L[i * P + k] * z[k];
            z[i] = v / L[i * P + i];
        }
        for (std::size_t ii = P; ii-- > 0;) {
            double v = z[ii];
            for (std::size_t k = ii + 1; k < P; ++k) v -= L[k * P + ii] * beta[k];
            beta[ii] = v / L[ii * P + ii];
        }
        return true;
    }
    return lu_solve_zero_pivot_kept(A, b, P, s.fac, s.rhs, beta);
}

namespace detail {

// Determinant of the n x n sub-matrix of the row-major P x P matrix g on the given rows and
// columns, by cofactor expansion along its first row (n <= 4).
inline double minor_det(const double* g, std::size_t P, const std::size_t* rows, const std::size_t* cols,
                        std::size_t n) {
    if (n == 0) return 1.0;
    if (n == 1) return g[rows[0] * P + cols[0]];
    if (n == 2)
        return g[rows[0] * P + cols[0]] * g[rows[1] * P + cols[1]] - g[rows[0] * P + cols[1]] * g[rows[1] * P + cols[0]];
    double det = 0.0;
    std::size_t sub[4];
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t w = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (k != c) sub[w++] = cols[k];
        const double term = g[rows[0] * P + cols[c]] * minor_det(g, P, rows + 1, sub, n - 1);
        det += (c % 2 == 0) ? term : -term;
    }
    return det;
}

// Inverse of the row-major P x P matrix g into inv. P <= 4: adjugate over the determinant,
// failing on a zero determinant; larger P: LU with partial pivoting, failing on an exactly zero
// pivot.
inline bool invert(const std::vector<double>& g, std::size_t P, std::vector<double>& inv) {
    if (P <= 4) {
        std::size_t all[4] = {0, 1, 2, 3};
        const double det = minor_det(g.data(), P, all, all, P);
        if (det == 0.0) return false;
        for (std::size_t i = 0; i < P; ++i) {
            for (std::size_t j = 0; j < P; ++j) {
                std::size_t rows[4], cols[4], r = 0, c = 0;
                for (std::size_t k = 0; k < P; ++k) {
                    if (k != i) rows[r++] = k;
                    if (k != j) cols[c++] = k;
                }
                const double m = minor_det(g.data(), P, rows, cols, P - 1);
                // inv[j][i] = (-1)^(i+j) M_ij / det
                inv[j * P + i] = (((i + j) % 2 == 0) ? m : -m) / det;
            }
        }
        return true;
    }
    return zb::lu_inverse(g.data(), P, inv.data());
}

}  // namespace detail

// Projection M = (X'X)^-1 X' (P x n, row-major) of the row-major n x P matrix X; false when
// n < P or X'X is singular as computed, or once `stop` is set (it counts the terms summed).
inline bool legacy_projection(const std::vector<double>& X, std::size_t n, std::size_t P, std::vector<double>& M,
                              common::StopEvery& stop) {
    if (n < P) return false;
    std::vector<double> G(P * P, 0.0), inv(P * P, 0.0);
    constexpr std::size_t kPiece = common::kStopEveryWork;
    for (std::size_t i = 0; i < P; ++i)
        for (std::size_t j = 0; j < P; ++j) {
            double s = 0.0;
            for (std::size_t q0 = 0; q0 < n; q0 += kPiece) {
                const std::size_t q1 = n - q0 > kPiece ? q0 + kPiece : n;
                for (std::size_t q = q0; q < q1; ++q) s += X[q * P + i] * X[q * P + j];
                if (stop.after(q1 - q0)) return false;
            }
            G[i * P + j] = s;
        }
    if (!detail::invert(G, P, inv)) return false;
    M.assign(P * n, 0.0);
    for (std::size_t i = 0; i < P; ++i)
        for (std::size_t q = 0; q < n; ++q) {
            double s = 0.0;
            for (std::size_t j = 0; j < P; ++j) s += inv[i * P + j] * X[q * P + j];
            M[i * n + q] = s;
            if (stop.after(P)) return false;
        }
    return true;
}

struct BlockParams {
    bool rank_before = true;
    uint64_t min_valid = 12;
};

// The loops over a date's stocks look at the stop token once per this many stocks, counting the
// values each read or summed (a look about every kStopEveryWork of them at a handful of styles).
inline constexpr std::size_t kRowsPerLook = 1024;

// Per-date working data, allocated once per task.
struct DateWork {
    std::vector<std::size_t> stocks;  // complete-style stock indices, ascending
    std::vector<double> X;            // n_valid x P
    std::vector<std::size_t> obs_pos, obs_stock;
    std::vector<double> obs_val, y, A, b, beta, M;
    std::vector<std::pair<double, std::size_t>> keyed;
    SolveScratch solve;
};

// Complete-style stocks of date d and their rows of X; false once `stop` is set.
template <class In>
bool collect_complete(const ArrayView3<In>& style, std::ptrdiff_t d, DateWork& w, common::StopEvery& stop) {
    const std::size_t N = static_cast<std::size_t>(style.n1), P = static_cast<std::size_t>(style.n2);
    w.stocks.clear();
    w.X.clear();
    // One allocation for the largest X: an absurd broadcast view fails here at once (MemoryError)
    // instead of growing towards it.
    w.stocks.reserve(N);
    w.X.reserve(N * P);
    for (std::size_t s = 0; s < N; ++s) {
        if ((s & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook * (P + 1))) return false;
        bool ok = true;
        for (std::size_t j = 0; j < P; ++j)
            if (std::isnan(style.at(d, static_cast<std::ptrdiff_t>(s), static_cast<std::ptrdiff_t>(j)))) {
                ok = false;
                break;
            }
        if (!ok) continue;
        w.stocks.push_back(s);
        for (std::size_t j = 0; j < P; ++j)
            w.X.push_back(style.at(d, static_cast<std::ptrdiff_t>(s), static_cast<std::ptrdiff_t>(j)));
    }
    return true;
}

// Observations of factor f on date d among the complete-style stocks; false once `stop` is set.
template <class In>
bool collect_observations(const ArrayView3<In>& factor, std::ptrdiff_t d, std::size_t f, DateWork& w,
                          common::StopEvery& stop) {
    w.obs_pos.clear();
    w.obs_stock.clear();
    w.obs_val.clear();
    for (std::size_t q = 0; q < w.stocks.size(); ++q) {
        if ((q & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook)) return false;
        const double v = factor.at(d, static_cast<std::ptrdiff_t>(w.stocks[q]), static_cast<std::ptrdiff_t>(f));
        if (std::isnan(v)) continue;
        w.obs_pos.push_back(q);
        w.obs_stock.push_back(w.stocks[q]);
        w.obs_val.push_back(v);
    }
    return true;
}

// The regressand of the observations; false once `stop` is set.
inline bool make_regressand(const BlockParams& prm, DateWork& w, common::StopEvery& stop) {
    const std::size_t m = w.obs_val.size();
    w.y.assign(m, 0.0);
    if (prm.rank_before) {
        ordinal_rank(w.obs_val.data(), m, w.keyed, w.y.data());
        if (stop.now()) return false;
    } else {
        std::copy(w.obs_val.begin(), w.obs_val.end(), w.y.begin());
    }
    return true;
}

inline double fitted(const double* x, const double* beta, std::size_t P) {
    double s = 0.0;
    for (std::size_t j = 0; j < P; ++j) s += x[j] * beta[j];
    return s;
}

// Exact variants: one normal system per factor. `slab` is N x F, row-major, NaN-filled. `stop`
// counts the values read and the terms summed; once it is set the slab is left unfinished.
template <class In, class Out>
void neutralize_date_slab(const ArrayView3<In>& style, const ArrayView3<In>& factor, std::ptrdiff_t d,
                          const BlockParams& prm, Out* slab, DateWork& w, common::StopEvery& stop) {
    const std::size_t P = static_cast<std::size_t>(style.n2), F = static_cast<std::size_t>(factor.n2);
    if (!collect_complete(style, d, w, stop)) return;
    const std::size_t n_valid = w.stocks.size();
    if (n_valid < prm.min_valid) return;
    w.obs_pos.reserve(n_valid);
    w.obs_stock.reserve(n_valid);
    w.obs_val.reserve(n_valid);
    w.A.assign(P * P, 0.0);
    w.b.assign(P, 0.0);
    w.beta.assign(P, 0.0);
    w.solve.fac.assign(P * P, 0.0);
    w.solve.rhs.assign(P, 0.0);
    w.solve.tmp.assign(P, 0.0);
    const std::size_t terms = P * (P + 3) / 2;  // of one observation in A and b
    for (std::size_t f = 0; f < F; ++f) {
        if (!collect_observations(factor, d, f, w, stop)) return;
        const std::size_t m = w.obs_val.size();
        if (m < prm.min_valid) continue;
        if (!make_regressand(prm, w, stop)) return;
        std::fill(w.A.begin(), w.A.end(), 0.0);
        std::fill(w.b.begin(), w.b.end(), 0.0);
        for (std::size_t o = 0; o < m; ++o) {
            if ((o & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook * terms)) return;
            const double* x = w.X.data() + w.obs_pos[o] * P;
            const double yv = w.y[o];
            for (std::size_t i = 0; i < P; ++i) {
                w.b[i] += yv * x[i];
                for (std::size_t j = 0; j <= i; ++j) w.A[i * P + j] += x[j] * x[i];
            }
        }
        for (std::size_t i = 0; i < P; ++i)
            for (std::size_t j = 0; j < i; ++j) w.A[j * P + i] = w.A[i * P + j];
        if (!solve_normal_equations(w.A.data(), w.b.data(), P, w.solve, w.beta.data())) continue;
        for (std::size_t o = 0; o < m; ++o) {
            if ((o & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook * P)) return;
            const double* x = w.X.data() + w.obs_pos[o] * P;
            slab[w.obs_stock[o] * F + f] = static_cast<Out>(w.y[o] - fitted(x, w.beta.data(), P));
        }
    }
}

// Legacy variants: one projection per date from every complete-style stock.
template <class In, class Out>
void neutralize_date_slab_legacy(const ArrayView3<In>& style, const ArrayView3<In>& factor, std::ptrdiff_t d,
                                 const BlockParams& prm, Out* slab, DateWork& w, common::StopEvery& stop) {
    const std::size_t P = static_cast<std::size_t>(style.n2), F = static_cast<std::size_t>(factor.n2);
    if (!collect_complete(style, d, w, stop)) return;
    const std::size_t n_valid = w.stocks.size();
    if (n_valid < prm.min_valid) return;
    if (!legacy_projection(w.X, n_valid, P, w.M, stop)) return;
    w.obs_pos.reserve(n_valid);
    w.obs_stock.reserve(n_valid);
    w.obs_val.reserve(n_valid);
    w.beta.assign(P, 0.0);
    for (std::size_t f = 0; f < F; ++f) {
        if (!collect_observations(factor, d, f, w, stop)) return;
        const std::size_t m = w.obs_val.size();
        if (m < prm.min_valid) continue;
        if (!make_regressand(prm, w, stop)) return;
        std::fill(w.beta.begin(), w.beta.end(), 0.0);
        for (std::size_t o = 0; o < m; ++o) {
            if ((o & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook * P)) return;
            const std::size_t q = w.obs_pos[o];
            for (std::size_t i = 0; i < P; ++i) w.beta[i] += w.M[i * n_valid + q] * w.y[o];
        }
        for (std::size_t o = 0; o < m; ++o) {
            if ((o & (kRowsPerLook - 1)) == kRowsPerLook - 1 && stop.after(kRowsPerLook * P)) return;
            const double* x = w.X.data() + w.obs_pos[o] * P;
            slab[w.obs_stock[o] * F + f] = static_cast<Out>(w.y[o] - fitted(x, w.beta.data(), P));
        }
    }
}

enum class BlockStatus { Ok, AxisMismatch, NoMemory };

// The whole block: checks the axes, allocates the NaN-filled result and runs one task per date on
// the calling pool (inside a pool worker) or the process-wide default pool. Called without the
// interpreter lock.
template <class In, class Out, bool Legacy>
BlockStatus neutralize_block(const ArrayView3<In>& style, const ArrayView3<In>& factor, const BlockParams& prm,
                             std::vector<Out>& out) {
    if (style.n0 != factor.n0 || style.n1 != factor.n1) return BlockStatus::AxisMismatch;
    const std::size_t D = static_cast<std::size_t>(factor.n0), N = static_cast<std::size_t>(factor.n1),
                      F = static_cast<std::size_t>(factor.n2), P = static_cast<std::size_t>(style.n2);
    auto nf = common::mul_size(N, F);
    if (!nf) return BlockStatus::NoMemory;
    auto total = common::mul_size(D, *nf);
    if (!total || *total > std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::ptrdiff_t>(sizeof(Out)))
        return BlockStatus::NoMemory;
    // Per-task scratch: X (N x P) and the P x P systems must be addressable.
    if (D > 0 && *nf > 0) {
        auto np = common::mul_size(N, P);
        auto pp = common::mul_size(P, P);
        if (!np || !pp || *np > (std::numeric_limits<std::size_t>::max() / 8) / sizeof(double) ||
            *pp > (std::numeric_limits<std::size_t>::max() / 8) / sizeof(double))
            return BlockStatus::NoMemory;
    }
    try {
        out.assign(*total, std::numeric_limits<Out>::quiet_NaN());
    } catch (const std::bad_alloc&) {
        return BlockStatus::NoMemory;
    } catch (const std::length_error&) {
        return BlockStatus::NoMemory;
    }
    if (*total == 0) return BlockStatus::Ok;
    std::atomic<bool> failed{false};
    Out* base = out.data();
    // Once the call is stopped (Ctrl-C) the dates not yet begun are skipped and the one under way
    // ends at its next look (every kStopEveryWork values read or terms summed); the block is
    // dropped. The calling thread's token stays current inside the task, so its sort looks too.
    const common::StopToken stop = common::current_stop_token();
    auto body = [&](std::size_t d) {
        if (failed.load(std::memory_order_relaxed) || stop.stop_requested()) return;
        const common::StopScope scope(stop);
        common::StopEvery every(stop);
        try {
            DateWork w;
            Out* slab = base + d * *nf;
            if constexpr (Legacy)
                neutralize_date_slab_legacy<In, Out>(style, factor, static_cast<std::ptrdiff_t>(d), prm, slab, w, every);
            else
                neutralize_date_slab<In, Out>(style, factor, static_cast<std::ptrdiff_t>(d), prm, slab, w, every);
        } ZB_CATCH_ALL {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    if (common::detail::current_pool_slot() != 0) {
        common::parallel_for_index(0, D, body);
    } else {
        common::default_pool().run([&] { common::parallel_for_index(0, D, body); });
    }
    if (failed.load()) {
        std::vector<Out>().swap(out);
        return BlockStatus::NoMemory;
    }
    return BlockStatus::Ok;
}

}  // namespace zb::neutral
