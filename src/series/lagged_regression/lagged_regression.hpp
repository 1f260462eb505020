// Rolling lagged autoregressions: the contract every form shares (call plan, result layout,
// lagged design, one-step predictions, the R² rule), the default ridge penalty in its exact and
// keyed forms, and the two solvers (general inverse, Cholesky). Python-free.
//
// Row t of the result (t >= p + f - 1) looks at the p + f values v = s[t-p-f+1 .. t]: the past
// window w = v[0 .. p-1] and the future window u = v[p .. p+f-1]. For every lag order k = 1 .. x
// (x = p - f + 1) an autoregression with intercept is fitted on w; column k-1 receives its
// in-sample R², column x+k-1 the R² of its one-step predictions of u.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/lu_partial_pivot_first_max_rows.hpp"
#include "core/memory_limit.hpp"
#include "core/scaled_rows.hpp"
#include "core/simd_f64x4.hpp"
#include "core/stop_token.hpp"

namespace zb::lagged {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kR2Tiny = 1e-15;
inline constexpr double kR2Floor = -100.0;

// ---------------------------------------------------------------------------------------------
// Call plan and result
// ---------------------------------------------------------------------------------------------

struct LaggedPlan {
    std::size_t n = 0;          // series length
    std::size_t p = 0;          // past_periods
    std::size_t f = 0;          // future_periods
    std::size_t x = 0;          // lag orders = result columns of each half
    bool compute = false;       // at least one row is computed
    std::size_t first_row = 0;  // p + f - 1 (when compute)
    std::size_t kmax = 0;       // largest order that has an observation: min(x, p - 1)
};

// Validates the periods and sizes the result. Nothing is allocated here.
inline Result<LaggedPlan> plan_call(std::size_t n, uint64_t p, uint64_t f) {
    if (p < f) return value_error("future_periods must be <= past_periods");
    LaggedPlan pl;
    pl.n = n;
    pl.p = static_cast<std::size_t>(p);
    pl.f = static_cast<std::size_t>(f);
    if (n == 0) return pl;  // the empty series gives a (0, 0) result whatever the periods
    uint64_t x = 0;
    if (__builtin_add_overflow(p - f, uint64_t{1}, &x))
        return memory_error("所需内存过大：past_periods 过大，结果的列数无法表示");
    auto cols = common::mul_size(static_cast<std::size_t>(x), 2);
    if (!cols) return memory_error("所需内存过大：past_periods 过大，结果的列数无法表示");
    auto elems = common::checked_elements(n, *cols, sizeof(double));
    if (!elems) return std::move(elems.error());
    // The result's width comes from past_periods: refused before it is allocated when it needs more
    // than the memory available (the entry's name is put in front by the call layer).
    ZB_CHECK(common::fillable_count(nullptr,
                                    "结果矩阵过大（past_periods = " + std::to_string(p) + "：" + std::to_string(n) +
                                        " x " + std::to_string(*cols) + "）",
                                    *elems, sizeof(double)));
    pl.x = static_cast<std::size_t>(x);
    uint64_t pf = 0;
    const bool wraps = __builtin_add_overflow(p, f, &pf);
    // past_periods 0 has no first row (it would be -1): every cell stays NaN.
    pl.compute = !wraps && p >= 1 && pf <= n;
    if (pl.compute) {
        pl.first_row = static_cast<std::size_t>(pf - 1);
        pl.kmax = pl.x < pl.p - 1 ? pl.x : pl.p - 1;
    }
    return pl;
}

// The n x 2x result, all NaN; (0, 0) for an empty series.
inline Matrix<double> make_result(const LaggedPlan& pl) {
    if (pl.n == 0) return Matrix<double>(0, 0);
    return Matrix<double>(pl.n, 2 * pl.x, kNaN);
}

// ---------------------------------------------------------------------------------------------
// Element-wise loops. Each element is one rounded product and one rounded sum (or quotient), so
// the four-lane loops give exactly the bits of the plain ones.
// ---------------------------------------------------------------------------------------------

namespace detail {
// Cholesky factor of the upper triangle already in U (row stride lu >= q rounded up to four),
// one row at a time: the four lanes of U[i][j .. j+3] take their subtractions
// U[c][i] * U[c][j] for c = 0, 1, ..., i-1 in a register, the order the column-by-column form
// applies them. Lanes left of the diagonal and right of column q are scratch that nothing reads.
__attribute__((target("avx2"))) inline bool cholesky_rows_avx2(double* U, std::size_t lu, std::size_t q) noexcept {
    const std::size_t end = (q + 3) / 4 * 4;
    // A factor of a long window's order is some q³ / 6 terms: a look every ~2^16 of them; a stopped
    // call drops its result, so the false it gets back is never read as a singular matrix.
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t i = 0; i < q; ++i) {
        if (stop.after(i * (end - i / 4 * 4) + 1)) return false;
        double* ui = U + i * lu;
        for (std::size_t j = i / 4 * 4; j < end; j += 4) {
            __m256d acc = _mm256_loadu_pd(ui + j);
            for (std::size_t c = 0; c < i; ++c) {
                const double* uc = U + c * lu;
                acc = _mm256_sub_pd(acc, _mm256_mul_pd(_mm256_set1_pd(uc[i]), _mm256_loadu_pd(uc + j)));
            }
            _mm256_storeu_pd(ui + j, acc);
        }
        const double d2 = ui[i];
        if (!(d2 > 0.0)) return false;
        const double d = std::sqrt(d2);
        const __m256d dv = _mm256_set1_pd(d);
        for (std::size_t j = i / 4 * 4; j < end; j += 4) _mm256_storeu_pd(ui + j, _mm256_div_pd(_mm256_loadu_pd(ui + j), dv));
        ui[i] = d;
    }
    return true;
}
}  // namespace detail

using common::add_scaled;
using common::divide_all;
using common::sub_scaled;

// ---------------------------------------------------------------------------------------------
// R² rule
// ---------------------------------------------------------------------------------------------

// The thresholds applied to the two sums.
inline double r2_from_sums(double sst, double ssr) noexcept {
    if (sst < kR2Tiny) return ssr < kR2Tiny ? 1.0 : kNaN;
    const double r = 1.0 - ssr / sst;
    if (!std::isfinite(r) || r < kR2Floor) return kNaN;
    return r;
}

inline bool all_finite(const double* a, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

// R² of `predicted` against `actual` (n values each), every sum in index order.
inline double window_r2_plain_sums(const double* actual, const double* predicted, std::size_t n) noexcept {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += actual[i];
    const double mean = sum / static_cast<double>(n);
    double sst = 0.0, ssr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = actual[i] - mean;
        const double e = actual[i] - predicted[i];
        sst += d * d;
        ssr += e * e;
    }
    return r2_from_sums(sst, ssr);
}

// window_r2: NaN for no values or any non-finite value, else the rule above.
inline double window_r2(const double* actual, const double* predicted, std::size_t n) noexcept {
    if (n == 0) return kNaN;
    if (!all_finite(predicted, n) || !all_finite(actual, n)) return kNaN;
    return window_r2_plain_sums(actual, predicted, n);
}

// ---------------------------------------------------------------------------------------------
// Lagged design, fitted values and predictions
// ---------------------------------------------------------------------------------------------

// Writes the design of order k on the past window w (p values) into X (m x q row-major) and its
// targets into y: row j = (1, w[k+j-1], ..., w[j]), y[j] = w[k+j], m = p - k, q = k + 1.
inline void build_lagged_design(double* X, double* y, const double* w, std::size_t p, std::size_t k) noexcept {
    const std::size_t m = p - k, q = k + 1;
    for (std::size_t j = 0; j < m; ++j) {
        double* row = X + j * q;
        row[0] = 1.0;
        for (std::size_t l = 1; l <= k; ++l) row[l] = w[k + j - l];
        y[j] = w[k + j];
    }
}

// Fitted values of order k on the past window w (p values):
// yhat[j] = beta_0 + beta_1 w[k+j-1] + ... + beta_k w[j], summed left to right for every j
// (the rows are advanced together, one lag at a time).
template <bool V = false>
inline void fitted_values(const double* w, std::size_t p, std::size_t k, const double* beta, double* yhat) noexcept {
    const std::size_t m = p - k;
    for (std::size_t j = 0; j < m; ++j) yhat[j] = beta[0];
    for (std::size_t l = 1; l <= k; ++l) add_scaled<V>(yhat, w + (k - l), beta[l], m);
}

// One-step predictions of the f future values from observed values:
// pred[i] = beta_0 + beta_1 v[p+i-1] + ... + beta_k v[p+i-k], summed left to right.
template <bool V = false>
inline void predict_future(const double* v, std::size_t p, std::size_t f, std::size_t k, const double* beta,
                           double* pred) noexcept {
    for (std::size_t i = 0; i < f; ++i) pred[i] = beta[0];
    for (std::size_t l = 1; l <= k; ++l) add_scaled<V>(pred, v + (p - l), beta[l], f);
}

// ---------------------------------------------------------------------------------------------
// Default ridge penalty
// ---------------------------------------------------------------------------------------------

// Sample variance (divisor m - 1) of y[0..m), sums in index order; NaN for m = 1.
inline double target_variance(const double* y, std::size_t m) noexcept {
    double sum = 0.0;
    for (std::size_t j = 0; j < m; ++j) sum += y[j];
    const double mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double d = y[j] - mean;
        ss += d * d;
    }
    return ss / static_cast<double>(m - 1);
}

inline double size_factor(std::size_t m) noexcept { return m < 50 ? 2.0 : (m < 100 ? 1.0 : 0.5); }

// 2.0 above 1,000,000, 1.0 above 1,000, else 0.5 (NaN included).
inline double variance_factor(double var) noexcept { return var > 1e6 ? 2.0 : (var > 1e3 ? 1.0 : 0.5); }

// Exact rule on the targets of one fit.
inline double default_ridge_alpha(const double* y, std::size_t m, std::size_t q) noexcept {
    return variance_factor(target_variance(y, m)) * size_factor(m) * std::sqrt(static_cast<double>(q));
}

// round(var * 1000), halves away from zero, saturated to [0, 2^64 - 1]; NaN gives 0.
inline uint64_t variance_key(double var) noexcept {
    return common::saturate_cast<uint64_t>(std::round(var * 1000.0));
}

// Quantised rule: the variance factor is decided on V / 1000.
inline double keyed_ridge_alpha(std::size_t m, std::size_t q, uint64_t V) noexcept {
    return variance_factor(static_cast<double>(V) / 1000.0) * size_factor(m) * std::sqrt(static_cast<double>(q));
}

struct PenaltyKey {
    uint64_t m, q, v;
    bool operator==(const PenaltyKey&) const = default;
};
struct PenaltyKeyHash {
    std::size_t operator()(const PenaltyKey& k) const noexcept {
        uint64_t h = k.m * 0x9E3779B97F4A7C15ull;
        h ^= k.q + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= k.v + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

// Keyed default penalties of one call. With a bound, storing the entry that makes the map hold
// bound + 1 entries drops all of them; without one the map keeps every key.
class PenaltyMemo {
public:
    explicit PenaltyMemo(std::size_t bound) : bound_(bound) {}

    double alpha(const double* y, std::size_t m, std::size_t q) {
        const PenaltyKey key{m, q, variance_key(target_variance(y, m))};
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        const double a = keyed_ridge_alpha(m, q, key.v);
        map_.emplace(key, a);
        if (bound_ != 0 && map_.size() > bound_) map_.clear();
        return a;
    }

private:
    std::size_t bound_;  // 0: no bound
    std::unordered_map<PenaltyKey, double, PenaltyKeyHash> map_;
};

// ---------------------------------------------------------------------------------------------
// General inverse and Cholesky solvers
// ---------------------------------------------------------------------------------------------

// Scratch of the inverse solver, sized once per call for its largest fit.
struct InverseWorkspace {
    std::vector<double> X, y, yhat, A, inv, M, beta, pred;
    std::vector<std::size_t> perm;
};

// Coefficients of the design of order k on the past window w (p values; the design is in
// ws.X / ws.y, m >= q) through the general inverse: A = XᵀX (+ alpha on every diagonal element
// when `penalise`), beta = (A⁻¹Xᵀ) y. False when A is singular or a coefficient is not finite.
// Every sum of a product runs in index order: XᵀX over the design rows, A⁻¹Xᵀ over the columns
// of A⁻¹, the last product over the observations.
template <bool V = false>
inline bool inverse_coefficients(InverseWorkspace& ws, const double* w, std::size_t p, std::size_t k, bool penalise,
                                 double alpha) noexcept {
    const std::size_t m = p - k, q = k + 1;
    const double* X = ws.X.data();
    double* A = ws.A.data();
    std::fill(A, A + q * q, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        const double* r = X + j * q;
        for (std::size_t a = 0; a < q; ++a) add_scaled<V>(A + a * q + a, r + a, r[a], q - a);
    }
    for (std::size_t a = 0; a < q; ++a)
        for (std::size_t b = 0; b < a; ++b) A[a * q + b] = A[b * q + a];
    if (penalise)
        for (std::size_t a = 0; a < q; ++a) A[a * q + a] += alpha;
    if (!lu_inverse_rows<V>(A, ws.inv.data(), ws.perm.data(), q)) return false;
    const double* inv = ws.inv.data();
    double* M = ws.M.data();  // q x m; column 0 of Xᵀ is ones, column l (l >= 1) is w[k-l .. k-l+m)
    for (std::size_t a = 0; a < q; ++a) {
        double* row = M + a * m;
        const double first = 0.0 + inv[a * q];
        for (std::size_t j = 0; j < m; ++j) row[j] = first;
        for (std::size_t l = 1; l < q; ++l) add_scaled<V>(row, w + (k - l), inv[a * q + l], m);
    }
    double* beta = ws.beta.data();
    for (std::size_t a = 0; a < q; ++a) {
        double acc = 0.0;
        for (std::size_t j = 0; j < m; ++j) acc += M[a * m + j] * ws.y[j];
        beta[a] = acc;
    }
    return all_finite(beta, q);
}

// Row stride of a Cholesky factor of up to q columns: q rounded up to whole groups of four.
inline std::size_t factor_stride(std::size_t q) noexcept { return (q + 3) / 4 * 4; }

// Factorises the leading q x q block of the symmetric matrix G (upper triangle read, row
// stride ld) with alpha added to its diagonal: G + alpha I = Uᵀ U, U upper triangular with row
// stride lu >= factor_stride(q). False when the matrix is not positive definite (a pivot that is
// not > 0, NaN included). Element (i, j) receives its subtractions in the order of the columns
// before it, as in the textbook recurrence; the updates run row-wise over contiguous memory. The
// four-lane loops run over whole groups of four of each padded row: the entries left of the
// diagonal and right of column q are scratch that nothing reads.
template <bool V = false>
inline bool cholesky_penalised(const double* G, std::size_t ld, std::size_t q, double alpha, double* U,
                               std::size_t lu) noexcept {
    for (std::size_t c = 0; c < q; ++c) {
        const double* g = G + c * ld;
        double* u = U + c * lu;
        for (std::size_t j = c; j < q; ++j) u[j] = g[j];
        u[c] += alpha;
    }
    if constexpr (V) {
        return detail::cholesky_rows_avx2(U, lu, q);
    } else {
        common::StopEvery stop(common::current_stop_token());  // as in the four-lane rows
        for (std::size_t c = 0; c < q; ++c) {
            if (stop.after((q - c) * (q - c) / 2 + 1)) return false;
            double* uc = U + c * lu;
            const double d2 = uc[c];
            if (!(d2 > 0.0)) return false;
            const double d = std::sqrt(d2);
            uc[c] = d;
            divide_all<V>(uc + c + 1, d, q - c - 1);
            for (std::size_t i = c + 1; i < q; ++i) sub_scaled<V>(U + i * lu + i, uc + i, uc[i], q - i);
        }
        return true;
    }
}

// Solves Uᵀ U beta = b (U of row stride lu): forward substitution Uᵀ z = b, then back
// substitution U beta = z.
template <bool V = false>
inline void cholesky_solve(const double* U, std::size_t lu, std::size_t q, const double* b, double* beta) noexcept {
    for (std::size_t i = 0; i < q; ++i) beta[i] = b[i];
    for (std::size_t c = 0; c < q; ++c) {
        const double* uc = U + c * lu;
        const double zc = beta[c] / uc[c];
        beta[c] = zc;
        sub_scaled<V>(beta + c + 1, uc + c + 1, zc, q - c - 1);
    }
    for (std::size_t c = q; c-- > 0;) {
        const double bc = beta[c] / U[c * lu + c];
        beta[c] = bc;
        for (std::size_t i = 0; i < c; ++i) beta[i] -= U[i * lu + c] * bc;
    }
}

// beta of (G + alpha I) beta = b through the Cholesky factor U (row stride lu, room for
// lu x lu values); false when not positive definite.
template <bool V>
inline bool solve_penalised_t(const double* G, std::size_t ld, std::size_t q, double alpha, const double* b, double* U,
                              std::size_t lu, double* beta) noexcept {
    if (!cholesky_penalised<V>(G, ld, q, alpha, U, lu)) return false;
    cholesky_solve<V>(U, lu, q, b, beta);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The inverse forms (ordinary and ridge)
// ---------------------------------------------------------------------------------------------

enum class PenaltyRule { None, Given, Default };

// The row loop of an inverse form; it ends early, before a row or an order, once the call's stop token is set.
struct InverseRows {
    const LaggedPlan& pl;
    std::size_t kfit;
    PenaltyRule rule;
    double given_alpha;
    InverseWorkspace& ws;

    template <bool V>
    void run(const double* s, Matrix<double>& out) {
        const std::size_t p = pl.p, f = pl.f, x = pl.x;
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t t = pl.first_row; t < pl.n; ++t) {
            if (stop.stop_requested()) return;  // the caller drops the result
            const double* v = s + (t + 1 - p - f);
            double* row = out.row_ptr(t);
            for (std::size_t k = 1; k <= kfit; ++k) {
                // one order of a long window is a fit of some m q² terms: a look per order
                if (k > 1 && stop.stop_requested()) return;
                const std::size_t m = p - k, q = k + 1;
                build_lagged_design(ws.X.data(), ws.y.data(), v, p, k);
                double alpha = 0.0;
                if (rule == PenaltyRule::Given) alpha = given_alpha;
                else if (rule == PenaltyRule::Default) alpha = default_ridge_alpha(ws.y.data(), m, q);
                // Both halves use the model fitted on the past window; fitting it once gives the
                // values a second fit would.
                if (!inverse_coefficients<V>(ws, v, p, k, rule != PenaltyRule::None, alpha)) continue;
                fitted_values<V>(v, p, k, ws.beta.data(), ws.yhat.data());
                row[k - 1] = window_r2(ws.y.data(), ws.yhat.data(), m);
                if (f >= 1) {
                    predict_future<V>(v, p, f, k, ws.beta.data(), ws.pred.data());
                    row[x + k - 1] = window_r2(v + p, ws.pred.data(), f);
                }
            }
        }
    }
};

__attribute__((target("avx2"), flatten)) inline void inverse_rows_avx2(InverseRows& rows, const double* s,
                                                                      Matrix<double>& out) {
    rows.run<true>(s, out);
}

// Ordinary (PenaltyRule::None), or ridge with a given or the exact default penalty. Orders with
// fewer observations than coefficients, and k >= p, have no fit.
inline Result<Matrix<double>> rolling_inverse_form(const double* s, std::size_t n, uint64_t p_in, uint64_t f_in,
                                                   PenaltyRule rule, double given_alpha) {
    ZB_TRY(const LaggedPlan pl, plan_call(n, p_in, f_in));
    Matrix<double> out = make_result(pl);
    if (!pl.compute) return out;
    const std::size_t p = pl.p, f = pl.f, x = pl.x;
    // Fittable orders: k < p and p - k >= k + 1, i.e. k <= (p - 1) / 2.
    std::size_t kfit = (p - 1) / 2;
    if (kfit > x) kfit = x;
    if (kfit == 0) return out;
    std::size_t max_design = 0;
    for (std::size_t k = 1; k <= kfit; ++k) {
        const std::size_t d = (p - k) * (k + 1);  // <= p * p / 2, and p <= n
        if (d > max_design) max_design = d;
    }
    const std::size_t qmax = kfit + 1;
    InverseWorkspace ws;
    ws.X.assign(max_design, 0.0);
    ws.y.assign(p, 0.0);
    ws.yhat.assign(p, 0.0);
    ws.A.assign(qmax * qmax, 0.0);
    ws.inv.assign(qmax * qmax, 0.0);
    ws.M.assign(max_design, 0.0);
    ws.beta.assign(qmax, 0.0);
    ws.pred.assign(f, 0.0);
    ws.perm.assign(qmax, 0);
    InverseRows rows{pl, kfit, rule, given_alpha, ws};
    if (common::cpu_has_avx2()) inverse_rows_avx2(rows, s, out);
    else rows.run<false>(s, out);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::lagged
