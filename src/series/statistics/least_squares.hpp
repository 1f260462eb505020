// Ordinary least squares with an intercept, solved through the normal equations with a
// Doolittle LU factorisation without pivoting. Python-free.
#pragma once
#include <cmath>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/lu_no_pivot.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::stats {

// Rows added to the normal equations between two looks at the call's stop token.
inline constexpr std::size_t kOlsRowsPerPoll = 1024;

// Coefficients (intercept first) from the rows `rows` of x and y (all rows when rows is null).
// The call's stop token is polled per block of rows.
inline Result<std::vector<double>> ols_beta(const ArrayView2<double>& x, const ArrayView1<double>& y,
                                            const std::vector<std::size_t>* rows) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t p = static_cast<std::size_t>(x.cols);
    // One more unknown than x has columns, for the intercept.
    const std::size_t m = p + 1;
    const std::size_t n = rows ? rows->size() : static_cast<std::size_t>(x.rows);
    // A is stored row by row as m x m; d is reused as the design row of each observation.
    std::vector<double> A(m * m, 0.0), b(m, 0.0), d(m);
    // A = D^T D and b = D^T y, accumulated over the rows in order.
    for (std::size_t r0 = 0; r0 < n; r0 += kOlsRowsPerPoll) {
        if (stop.stop_requested()) return common::stopped();
        // Comparing the remaining count avoids overflow in r0 + kOlsRowsPerPoll and trims the last
        // block: 2500 rows give blocks ending at 1024, 2048 and 2500.
        const std::size_t r1 = n - r0 > kOlsRowsPerPoll ? r0 + kOlsRowsPerPoll : n;
        for (std::size_t r = r0; r < r1; ++r) {
            // With a row list, r counts list entries and i is the row in x and y, so both must be
            // read through i.
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(rows ? (*rows)[r] : r);
            d[0] = 1.0;
            for (std::size_t j = 0; j < p; ++j) d[j + 1] = x(i, static_cast<std::ptrdiff_t>(j));
            const double yi = y[i];
            for (std::size_t a = 0; a < m; ++a) {
                for (std::size_t c = 0; c < m; ++c) A[a * m + c] += d[a] * d[c];
                b[a] += d[a] * yi;
            }
        }
    }
    // For x = 1, 2, 3 and y = 2, 4, 6, A is [[3, 6], [6, 14]] and b is [12, 28]. Eliminating with
    // factor 2 leaves 2 * slope = 4, so the slope is 2 and the intercept (12 - 6 * 2) / 3 = 0.
    return lu_solve_no_pivot(A, b, m);
}

// Column j pairs with beta[j + 1], so beta needs at least x.cols + 1 entries.
inline double predict_row(const ArrayView2<double>& x, std::ptrdiff_t i, const std::vector<double>& beta) {
    double f = beta[0] * 1.0;
    for (std::ptrdiff_t j = 0; j < x.cols; ++j) f += x(i, j) * beta[static_cast<std::size_t>(j) + 1];
    return f;
}

inline Result<void> check_xy(const ArrayView2<double>& x, const ArrayView1<double>& y) {
    // ols_beta indexes y by the rows of x, so a shorter y would be read past its end.
    if (y.len != x.rows)
        return value_error("y 的长度 (" + std::to_string(y.len) + ") 必须等于 x 的行数 (" + std::to_string(x.rows) + ")");
    return {};
}

inline Result<std::vector<double>> ols(const ArrayView2<double>& x, const ArrayView1<double>& y, bool calculate_r2) {
    ZB_CHECK(check_xy(x, y));
    // The mean below divides by y.len. Without R², empty input still goes on to the solver.
    if (calculate_r2 && y.len == 0) return value_error("y 为空时无法计算 R²");
    ZB_TRY(std::vector<double> beta, ols_beta(x, y, nullptr));
    if (calculate_r2) {
        double sum = 0.0;
        for (std::ptrdiff_t i = 0; i < y.len; ++i) sum += y[i];
        const double mean = sum / static_cast<double>(y.len);
        double ss_tot = 0.0, ss_res = 0.0;
        for (std::ptrdiff_t i = 0; i < y.len; ++i) {
            const double dv = y[i] - mean;
            ss_tot += dv * dv;
        }
        for (std::ptrdiff_t i = 0; i < y.len; ++i) {
            const double e = y[i] - predict_row(x, i, beta);
            ss_res += e * e;
        }
        // Appended only after the residual loop, as the slot behind the coefficients. When y is
        // constant and ss_tot is 0, the result is NaN for a perfect fit and -inf otherwise.
        beta.push_back(1.0 - ss_res / ss_tot);
    }
    return beta;
}

inline Result<std::vector<double>> ols_predict(const ArrayView2<double>& x, const ArrayView1<double>& y,
                                               const ArrayView2<double>& x_pred) {
    ZB_CHECK(check_xy(x, y));
    // beta is sized by the columns of x, while predict_row walks those of x_pred; more columns
    // there would read beyond beta.
    if (x_pred.cols != x.cols)
        return value_error("x_pred 的列数 (" + std::to_string(x_pred.cols) + ") 必须等于 x 的列数 (" +
                           std::to_string(x.cols) + ")");
    ZB_TRY(const std::vector<double> beta, ols_beta(x, y, nullptr));
    std::vector<double> out(static_cast<std::size_t>(x_pred.rows));
    for (std::ptrdiff_t i = 0; i < x_pred.rows; ++i) out[static_cast<std::size_t>(i)] = predict_row(x_pred, i, beta);
    return out;
}

inline Result<std::vector<double>> ols_residuals(const ArrayView2<double>& x, const ArrayView1<double>& y) {
    if (y.len < x.rows)
        return value_error("y 的长度 (" + std::to_string(y.len) + ") 不能小于 x 的行数 (" + std::to_string(x.rows) + ")");
    const std::size_t n = static_cast<std::size_t>(x.rows);
    // Rows left out of the fit are never written later, so this fill is their final value.
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    std::vector<std::size_t> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        // Only NaN makes a row incomplete; an infinite value stays in the fit. The column scan
        // ends at the first NaN.
        bool complete = !std::isnan(y[ii]);
        for (std::ptrdiff_t j = 0; complete && j < x.cols; ++j) complete = !std::isnan(x(ii, j));
        if (complete) rows.push_back(i);
    }
    // With nothing to fit, the all-NaN result is returned before the solver sees an all-zero
    // matrix.
    if (rows.empty()) return out;
    ZB_TRY(const std::vector<double> beta, ols_beta(x, y, &rows));
    // The list holds original row numbers, so residuals land beside their observations. For points
    // (1, 1), (2, 3), (3, 2) the fit is 1 + 0.5x, giving -0.5, 1 and -0.5.
    for (std::size_t i : rows) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        out[i] = y[ii] - predict_row(x, ii, beta);
    }
    return out;
}

}  // namespace zb::stats
