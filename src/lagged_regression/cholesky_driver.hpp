// The rolling driver of the Cholesky ridge forms (fast and vectorised): one workspace per call,
// the penalised normal equations of every order solved by a Cholesky factorisation and two
// triangular solves. Python-free.
//
// XᵀX and Xᵀy of order k hold the products of the observations i = k .. p-1 of the past window
// (regressors (1, w[i-1], ..., w[i-k]), target w[i]). The sums of order k are the leading block of
// those of order k + 1 plus observation i = k, so a row accumulates the sums of its largest order
// once and walks the orders downwards, adding one observation per order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"
#include "common/checked.hpp"
#include "lagged_regression/lagged_regression.hpp"
#include "lagged_regression_simd/simd_kernels.hpp"

namespace zb::lagged {

enum class CholeskyPenalty { Given, Exact, Keyed };

// Design, targets and fitted values of the current fit, and the sums and factor of a row.
struct LaggedDesignWorkspace {
    std::vector<double> X, y, yhat;   // largest design of the call, its targets and fitted values
    std::vector<double> G, b;         // (kmax + 1)² sums XᵀX (upper triangle used) and Xᵀy
    std::vector<double> U, beta;      // Cholesky factor and coefficients
    std::vector<double> pred;         // f predictions
};

// Adds observation i with lags 1 .. k to the leading (k + 1) block of the sums (upper triangle).
inline void add_observation(double* G, double* b, std::size_t ld, const double* w, std::size_t i,
                            std::size_t k) noexcept {
    const double y = w[i];
    G[0] += 1.0;
    for (std::size_t c = 1; c <= k; ++c) G[c] += w[i - c];
    b[0] += y;
    for (std::size_t a = 1; a <= k; ++a) {
        const double ra = w[i - a];
        double* g = G + a * ld;
        for (std::size_t c = a; c <= k; ++c) g[c] += ra * w[i - c];
        b[a] += ra * y;
    }
}

inline Result<Matrix<double>> rolling_cholesky_form(const double* s, std::size_t n, uint64_t p_in, uint64_t f_in,
                                                    CholeskyPenalty rule, double given_alpha, bool vector,
                                                    std::size_t memo_bound) {
    ZB_TRY(const LaggedPlan pl, plan_call(n, p_in, f_in));
    Matrix<double> out = make_result(pl);
    if (!pl.compute || pl.kmax == 0) return out;
    const std::size_t p = pl.p, f = pl.f, x = pl.x, kmax = pl.kmax, ld = kmax + 1;
    std::size_t max_design = 0;
    for (std::size_t k = 1; k <= kmax; ++k) {
        const std::size_t d = (p - k) * (k + 1);  // <= p (x + 1) <= n * 2x: fits
        if (d > max_design) max_design = d;
    }
    ZB_TRY(const std::size_t gram, common::checked_square_f64(ld));
    LaggedDesignWorkspace ws;
    if (vector) {  // the design rows are read only by the four-lane fitted values
        ws.X.assign(max_design, 0.0);
        ws.y.assign(p, 0.0);
    }
    ws.yhat.assign(p, 0.0);
    ws.G.assign(gram, 0.0);
    ws.U.assign(gram, 0.0);
    ws.b.assign(ld, 0.0);
    ws.beta.assign(ld, 0.0);
    ws.pred.assign(f, 0.0);
    PenaltyMemo memo(memo_bound);
    double* G = ws.G.data();
    double* b = ws.b.data();
    for (std::size_t t = pl.first_row; t < n; ++t) {
        const double* v = s + (t + 1 - p - f);
        double* row = out.row_ptr(t);
        std::fill(ws.G.begin(), ws.G.end(), 0.0);
        std::fill(ws.b.begin(), ws.b.end(), 0.0);
        for (std::size_t i = p - 1; i >= kmax; --i) {
            add_observation(G, b, ld, v, i, kmax);
            if (i == kmax) break;
        }
        for (std::size_t k = kmax; k >= 1; --k) {
            if (k < kmax) add_observation(G, b, ld, v, k, k);
            const std::size_t m = p - k, q = k + 1;
            const double* y = v + k;  // the targets w[k .. p-1]
            double alpha = given_alpha;
            if (rule == CholeskyPenalty::Exact) alpha = default_ridge_alpha(y, m, q);
            else if (rule == CholeskyPenalty::Keyed) alpha = memo.alpha(y, m, q);
            if (cholesky_penalised(G, ld, q, alpha, ws.U.data())) {
                cholesky_solve(ws.U.data(), q, b, ws.beta.data());
                if (vector && q >= 4) {
                    // Fitted values as four-lane dot products of the design rows with beta.
                    build_lagged_design(ws.X.data(), ws.y.data(), v, p, k);
                    for (std::size_t j = 0; j < m; ++j)
                        ws.yhat[j] = simd_dot_f64x4(ws.X.data() + j * q, ws.beta.data(), q);
                } else {
                    // The plain sum of each row from -0.0 equals beta_0 + beta_1 X_j[1] + ...
                    fitted_values(v, p, k, ws.beta.data(), ws.yhat.data());
                }
                row[k - 1] = window_r2_dispatch(y, ws.yhat.data(), m, vector);
                if (f >= 1) {
                    predict_future(v, p, f, k, ws.beta.data(), ws.pred.data());
                    row[x + k - 1] = window_r2_dispatch(v + p, ws.pred.data(), f, vector);
                }
            }
            if (k == 1) break;
        }
    }
    return out;
}

}  // namespace zb::lagged
