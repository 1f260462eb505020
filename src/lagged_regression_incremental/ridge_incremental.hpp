// Incremental ridge lagged regression: per lag order the sums XᵀX and Xᵀy of the lagged design
// on the current past window, moved from row to row by removing the oldest observation and
// adding the newest. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"
#include "common/checked.hpp"
#include "lagged_regression/lagged_regression.hpp"

namespace zb::lagged {

enum class SlideStatus { Ok, NotReady, ShortWindow };

// The sums of one lag order k over its own copy of the past window (p values).
class IncrementalRidgeState {
public:
    IncrementalRidgeState(std::size_t p, std::size_t k)
        : p_(p), order_(k), q_(k + 1), window_(p, 0.0), xtx_(q_ * q_, 0.0), xty_(q_, 0.0) {}

    std::size_t order() const noexcept { return order_; }
    bool ready() const noexcept { return ready_; }
    const double* window() const noexcept { return window_.data(); }

    // Recomputes the sums from the p values of w.
    void rebuild(const double* w) noexcept {
        std::copy(w, w + p_, window_.begin());
        std::fill(xtx_.begin(), xtx_.end(), 0.0);
        std::fill(xty_.begin(), xty_.end(), 0.0);
        const std::size_t k = order_, m = p_ - k;
        for (std::size_t j = 0; j < m; ++j) accumulate(window_.data() + j, 1.0);
        ready_ = true;
    }

    // Removes the oldest observation, appends `value` to the window and adds the newest one.
    SlideStatus slide(double value) noexcept {
        if (!ready_) return SlideStatus::NotReady;
        const std::size_t k = order_;
        accumulate(window_.data(), -1.0);  // r = (1, window[k-1], ..., window[0]), y = window[k]
        std::memmove(window_.data(), window_.data() + 1, (p_ - 1) * sizeof(double));
        window_[p_ - 1] = value;
        if (p_ < k + 1) return SlideStatus::ShortWindow;
        accumulate(window_.data() + (p_ - 1 - k), 1.0);  // r = (1, window[p-2], ..., window[p-1-k])
        return SlideStatus::Ok;
    }

    // True when every diagonal element of XᵀX and every element of Xᵀy is finite.
    bool sums_finite() const noexcept {
        for (std::size_t a = 0; a < q_; ++a)
            if (!std::isfinite(xtx_[a * q_ + a]) || !std::isfinite(xty_[a])) return false;
        return true;
    }

    // beta of (XᵀX + alpha I) beta = Xᵀy by Cholesky; false when not positive definite.
    bool solve(double alpha, double* U, double* beta) const noexcept {
        if (!cholesky_penalised(xtx_.data(), q_, q_, alpha, U)) return false;
        cholesky_solve(U, q_, xty_.data(), beta);
        return true;
    }

private:
    // Adds (sign +1) or subtracts (sign -1) the observation whose oldest lag is obs[0]:
    // r = (1, obs[k-1], ..., obs[0]), y = obs[k]. Products are rounded before each update.
    void accumulate(const double* obs, double sign) noexcept {
        const std::size_t k = order_, q = q_;
        const double y = obs[k];
        for (std::size_t a = 0; a < q; ++a) {
            const double ra = a == 0 ? 1.0 : obs[k - a];
            double* row = xtx_.data() + a * q;
            for (std::size_t c = 0; c < q; ++c) {
                const double rc = c == 0 ? 1.0 : obs[k - c];
                if (sign > 0) row[c] += ra * rc;
                else row[c] -= ra * rc;
            }
        }
        for (std::size_t a = 0; a < q; ++a) {
            const double ra = a == 0 ? 1.0 : obs[k - a];
            if (sign > 0) xty_[a] += ra * y;
            else xty_[a] -= ra * y;
        }
    }

    std::size_t p_, order_, q_;
    std::vector<double> window_;
    std::vector<double> xtx_;  // q x q, both triangles
    std::vector<double> xty_;
    bool ready_ = false;
};

// Given penalty, or the keyed default penalty behind a memo without bound.
inline Result<Matrix<double>> rolling_incremental_form(const double* s, std::size_t n, uint64_t p_in, uint64_t f_in,
                                                       std::optional<double> given_alpha) {
    ZB_TRY(const LaggedPlan pl, plan_call(n, p_in, f_in));
    Matrix<double> out = make_result(pl);
    if (!pl.compute || pl.kmax == 0) return out;
    const std::size_t p = pl.p, f = pl.f, x = pl.x, kmax = pl.kmax, qmax = kmax + 1;
    // Orders k >= p (f <= 1 only) have no observation and no state; their cells stay NaN.
    // States: p window values and a q x q block plus q sums each.
    std::size_t total = 0;
    for (std::size_t k = 1; k <= kmax; ++k) {
        auto q2 = common::mul_size(k + 1, k + 2);
        std::optional<std::size_t> t2 = q2 ? common::add_size(*q2, p) : std::nullopt;
        std::optional<std::size_t> t3 = t2 ? common::add_size(total, *t2) : std::nullopt;
        if (!t3 || *t3 > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double))
            return memory_error("所需内存过大：past_periods 过大，无法为每个滞后阶数分配状态");
        total = *t3;
    }
    ZB_TRY(const std::size_t lsize, common::checked_square_f64(qmax));
    std::vector<IncrementalRidgeState> states;
    states.reserve(kmax);
    for (std::size_t k = 1; k <= kmax; ++k) states.emplace_back(p, k);
    std::vector<double> U(lsize), beta(qmax), yhat(p), pred(f);
    std::vector<bool> tainted(kmax, false);
    PenaltyMemo memo(0);
    // Position just past the latest non-finite value seen so far (0: none).
    std::size_t bad_end = 0;
    for (std::size_t i = 0; i + 1 < p; ++i)  // the first past window but its newest value
        if (!std::isfinite(s[i])) bad_end = i + 1;
    for (std::size_t t = pl.first_row; t < n; ++t) {
        const std::size_t start = t + 1 - p - f;  // first value of the past window
        const double* v = s + start;
        const double newest = v[p - 1];
        if (!std::isfinite(newest)) bad_end = start + p;
        const bool past_finite = bad_end <= start;
        double* row = out.row_ptr(t);
        for (std::size_t k = 1; k <= kmax; ++k) {
            IncrementalRidgeState& st = states[k - 1];
            if (!st.ready()) {
                st.rebuild(v);
            } else if (tainted[k - 1]) {
                // Sums that took in a non-finite value are rebuilt once the window is finite again.
                if (past_finite) st.rebuild(v);
            } else if (st.slide(newest) != SlideStatus::Ok) {
                st.rebuild(v);
            }
            tainted[k - 1] = !past_finite || !st.sums_finite();
            if (tainted[k - 1]) continue;  // the window holds a non-finite value: no fit
            const std::size_t m = p - k, q = k + 1;
            const double* w = st.window();
            const double alpha = given_alpha ? *given_alpha : memo.alpha(v + k, m, q);
            if (!st.solve(alpha, U.data(), beta.data())) continue;
            fitted_values(w, p, k, beta.data(), yhat.data());
            row[k - 1] = window_r2(w + k, yhat.data(), m);
            if (f >= 1) {
                // The state's window equals the row's past window, so v serves as window ++ u.
                predict_future(v, p, f, k, beta.data(), pred.data());
                row[x + k - 1] = window_r2(v + p, pred.data(), f);
            }
        }
    }
    return out;
}

}  // namespace zb::lagged
