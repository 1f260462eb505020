// The rolling driver of the Cholesky ridge forms (fast and vectorised): one workspace per call,
// the penalised normal equations of every order solved by a Cholesky factorisation and two
// triangular solves. Python-free.
//
// XᵀX and Xᵀy of order k hold the products of the observations i = k .. p-1 of the past window
// (regressors (1, w[i-1], ..., w[i-k]), target w[i]). The sums of order k are the leading block of
// those of order k + 1 plus observation i = k, so a row accumulates the sums of its largest order
// once and walks the orders downwards, adding one observation per order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "series/lagged_regression/lagged_regression.hpp"
#include "series/lagged_regression/ridge_simd_kernels.hpp"

namespace zb::lagged {

enum class CholeskyPenalty { Given, Exact, Keyed };

// Design, targets and fitted values of the current fit, and the sums and factor of a row.
struct LaggedDesignWorkspace {
    std::vector<double> X, y, yhat;   // largest design of the call, its targets and fitted values
    std::vector<double> G, b;         // (kmax + 1)² sums XᵀX (upper triangle used) and Xᵀy
    std::vector<double> U, beta;      // Cholesky factor and coefficients
    std::vector<double> pred;         // f predictions
    std::vector<double> rw;           // the past window reversed
};

// Adds observation i with lags 1 .. k to the leading (k + 1) block of the sums (upper triangle).
// `rw` is the past window reversed (rw[j] = w[p-1-j]), so lag c of observation i, w[i-c], is
// rw[p-1-i+c] and the lags of one observation lie in increasing memory order.
template <bool V>
inline void add_observation(double* G, double* b, std::size_t ld, const double* rw, std::size_t p, std::size_t i,
                            std::size_t k) noexcept {
    const double* r = rw + (p - 1 - i);  // r[c] = w[i - c]
    const double y = r[0];
    G[0] += 1.0;
    for (std::size_t c = 1; c <= k; ++c) G[c] += r[c];
    b[0] += y;
    for (std::size_t a = 1; a <= k; ++a) {
        const double ra = r[a];
        add_scaled<V>(G + a * ld + a, r + a, ra, k + 1 - a);
        b[a] += ra * y;
    }
}

// One call of a Cholesky form: its plan, penalty rule, workspace and memo.
class CholeskyForm {
public:
    CholeskyForm(const LaggedPlan& pl, CholeskyPenalty rule, double given_alpha, bool vector, std::size_t memo_bound)
        : pl_(pl), rule_(rule), alpha_(given_alpha), vector_(vector), memo_(memo_bound) {}

    // Sizes the workspace for the largest design of the call (kmax >= 1).
    Result<Unit> allocate() {
        const std::size_t p = pl_.p, kmax = pl_.kmax, ld = kmax + 1;
        std::size_t max_design = 0;
        for (std::size_t k = 1; k <= kmax; ++k) {
            const std::size_t d = (p - k) * (k + 1);  // <= p (x + 1) <= n * 2x: fits
            if (d > max_design) max_design = d;
        }
        ZB_TRY(const std::size_t gram, common::checked_square_f64(ld));
        ZB_TRY(const std::size_t factor, common::checked_square_f64(factor_stride(ld)));
        if (vector_) {  // the design rows are read only by the four-lane fitted values
            ws_.X.assign(max_design, 0.0);
            ws_.y.assign(p, 0.0);
        }
        ws_.yhat.assign(p, 0.0);
        ws_.G.assign(gram, 0.0);
        ws_.U.assign(factor, 0.0);
        ws_.b.assign(ld, 0.0);
        ws_.beta.assign(ld, 0.0);
        ws_.pred.assign(pl_.f, 0.0);
        ws_.rw.assign(p, 0.0);
        return Unit{};
    }

    // Every order of one row: v is the row's combined window, out its 2x result cells.
    template <bool V>
    void row(const double* v, double* out) {
        const std::size_t p = pl_.p, f = pl_.f, x = pl_.x, kmax = pl_.kmax, ld = kmax + 1;
        double* G = ws_.G.data();
        double* b = ws_.b.data();
        std::fill(ws_.G.begin(), ws_.G.end(), 0.0);
        std::fill(ws_.b.begin(), ws_.b.end(), 0.0);
        for (std::size_t j = 0; j < p; ++j) ws_.rw[j] = v[p - 1 - j];
        // A long window's sums and fits are some p kmax² terms: a look every ~2^16 terms of the sums
        // and per order; the caller drops the row that is left unfinished.
        common::StopEvery stop(stop_);
        const std::size_t terms = ld * (ld + 1) / 2;
        for (std::size_t i = p - 1; i >= kmax; --i) {
            add_observation<V>(G, b, ld, ws_.rw.data(), p, i, kmax);
            if (stop.after(terms)) return;
            if (i == kmax) break;
        }
        for (std::size_t k = kmax; k >= 1; --k) {
            if (k < kmax && stop_.stop_requested()) return;
            if (k < kmax) add_observation<V>(G, b, ld, ws_.rw.data(), p, k, k);
            fit_order<V>(v, out, k);
            if (k == 1) break;
        }
        (void)x;
        (void)f;
    }

private:
    template <bool V>
    void fit_order(const double* v, double* out, std::size_t k) {
        const std::size_t p = pl_.p, f = pl_.f, x = pl_.x, ld = pl_.kmax + 1;
        const std::size_t m = p - k, q = k + 1;
        const double* y = v + k;  // the targets w[k .. p-1]
        double alpha = alpha_;
        if (rule_ == CholeskyPenalty::Exact) alpha = default_ridge_alpha(y, m, q);
        else if (rule_ == CholeskyPenalty::Keyed) alpha = memo_.alpha(y, m, q);
        if (!solve_penalised_t<V>(ws_.G.data(), ld, q, alpha, ws_.b.data(), ws_.U.data(), factor_stride(ld), ws_.beta.data()))
            return;
        const double* beta = ws_.beta.data();
        if (vector_ && q >= 4) {
            // Fitted values as four-lane dot products of the design rows with beta (the vector road
            // or its twin with the same bits).
            build_lagged_design(ws_.X.data(), ws_.y.data(), v, p, k);
            for (std::size_t j = 0; j < m; ++j) ws_.yhat[j] = lanes_dot(ws_.X.data() + j * q, beta, q);
        } else {
            // The plain sum of each row from -0.0 equals beta_0 + beta_1 X_j[1] + ...
            fitted_values<V>(v, p, k, beta, ws_.yhat.data());
        }
        out[k - 1] = window_r2_dispatch(y, ws_.yhat.data(), m, vector_);
        if (f >= 1) {
            predict_future<V>(v, p, f, k, beta, ws_.pred.data());
            out[x + k - 1] = window_r2_dispatch(v + p, ws_.pred.data(), f, vector_);
        }
    }

    const LaggedPlan& pl_;
    CholeskyPenalty rule_;
    double alpha_;
    bool vector_;
    common::StopToken stop_ = common::current_stop_token();
    PenaltyMemo memo_;
    LaggedDesignWorkspace ws_;
};

__attribute__((target("avx2"), flatten)) inline void cholesky_rows_avx2(CholeskyForm& form, const double* s,
                                                                       Matrix<double>& out, const LaggedPlan& pl) {
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = pl.first_row; t < pl.n; ++t) {
        if (stop.stop_requested()) return;  // the caller drops the result
        form.row<true>(s + (t + 1 - pl.p - pl.f), out.row_ptr(t));
    }
}

inline Result<Matrix<double>> rolling_cholesky_form(const double* s, std::size_t n, uint64_t p_in, uint64_t f_in,
                                                    CholeskyPenalty rule, double given_alpha, bool vector,
                                                    std::size_t memo_bound, bool four_lane_loops = true) {
    ZB_TRY(const LaggedPlan pl, plan_call(n, p_in, f_in));
    Matrix<double> out = make_result(pl);
    if (!pl.compute || pl.kmax == 0) return out;
    CholeskyForm form(pl, rule, given_alpha, vector, memo_bound);
    ZB_CHECK(form.allocate());
    if (four_lane_loops && common::cpu_has_avx2()) {
        cholesky_rows_avx2(form, s, out, pl);
    } else {
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t t = pl.first_row; t < n; ++t) {
            if (stop.stop_requested()) break;
            form.row<false>(s + (t + 1 - pl.p - pl.f), out.row_ptr(t));
        }
    }
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::lagged
