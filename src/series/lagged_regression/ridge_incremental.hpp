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

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "series/lagged_regression/lagged_regression.hpp"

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
    template <bool V = false>
    void rebuild(const double* w) noexcept {
        std::copy(w, w + p_, window_.begin());
        std::fill(xtx_.begin(), xtx_.end(), 0.0);
        std::fill(xty_.begin(), xty_.end(), 0.0);
        const std::size_t k = order_, m = p_ - k;
        // some m q² terms for a long window: a look every ~2^16 of them; a stopped call drops what
        // it computed, and the sums left unfinished are never slid
        common::StopEvery stop(common::current_stop_token());
        for (std::size_t j = 0; j < m; ++j) {
            accumulate<V, true>(window_.data() + j);
            if (stop.after(q_ * q_)) {
                ready_ = false;
                return;
            }
        }
        ready_ = true;
    }

    // Removes the oldest observation, appends `value` to the window and adds the newest one.
    template <bool V = false>
    SlideStatus slide(double value) noexcept {
        if (!ready_) return SlideStatus::NotReady;
        const std::size_t k = order_;
        accumulate<V, false>(window_.data());  // r = (1, window[k-1], ..., window[0]), y = window[k]
        std::memmove(window_.data(), window_.data() + 1, (p_ - 1) * sizeof(double));
        window_[p_ - 1] = value;
        if (p_ < k + 1) return SlideStatus::ShortWindow;
        accumulate<V, true>(window_.data() + (p_ - 1 - k));  // r = (1, window[p-2], ..., window[p-1-k])
        return SlideStatus::Ok;
    }

    // True when every diagonal element of XᵀX and every element of Xᵀy is finite.
    bool sums_finite() const noexcept {
        for (std::size_t a = 0; a < q_; ++a)
            if (!std::isfinite(xtx_[a * q_ + a]) || !std::isfinite(xty_[a])) return false;
        return true;
    }

    // beta of (XᵀX + alpha I) beta = Xᵀy by Cholesky; false when not positive definite.
    template <bool V = false>
    // U has row stride lu >= factor_stride(q) and room for lu x lu values.
    bool solve(double alpha, double* U, std::size_t lu, double* beta) const noexcept {
        return solve_penalised_t<V>(xtx_.data(), q_, q_, alpha, xty_.data(), U, lu, beta);
    }

private:
    // Adds (Add) or subtracts the observation whose oldest lag is obs[0]:
    // r = (1, obs[k-1], ..., obs[0]), y = obs[k]. xtx[a][b] for a outer, b inner, then xty[a];
    // every product is rounded before its update.
    template <bool V, bool Add>
    void accumulate(const double* obs) noexcept {
        const std::size_t k = order_, q = q_;
        double* r = r_.data();
        r[0] = 1.0;
        for (std::size_t c = 1; c < q; ++c) r[c] = obs[k - c];
        const double y = obs[k];
        for (std::size_t a = 0; a < q; ++a) {
            if constexpr (Add) add_scaled<V>(xtx_.data() + a * q, r, r[a], q);
            else sub_scaled<V>(xtx_.data() + a * q, r, r[a], q);
        }
        // xty[a] +-= r_a * y (the product is the same rounded value as y * r_a).
        if constexpr (Add) add_scaled<V>(xty_.data(), r, y, q);
        else sub_scaled<V>(xty_.data(), r, y, q);
    }

    std::size_t p_, order_, q_;
    std::vector<double> window_;
    std::vector<double> xtx_;  // q x q, both triangles
    std::vector<double> xty_;
    std::vector<double> r_ = std::vector<double>(q_);  // regressors of the observation being moved
    bool ready_ = false;
};

// The row loop of one call over its states, memo and scratch.
struct IncrementalRun {
    const LaggedPlan& pl;
    std::vector<IncrementalRidgeState>& states;
    std::vector<bool>& tainted;
    PenaltyMemo& memo;
    std::optional<double> given_alpha;
    std::vector<double>& U;
    std::vector<double>& beta;
    std::vector<double>& yhat;
    std::vector<double>& pred;
    std::size_t bad_end;  // just past the latest non-finite value seen (0: none)

    template <bool V>
    void rows(const double* s, Matrix<double>& out) {
        const std::size_t p = pl.p, f = pl.f, x = pl.x, kmax = pl.kmax;
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t t = pl.first_row; t < pl.n; ++t) {
            if (stop.stop_requested()) return;  // the caller drops the result
            const std::size_t start = t + 1 - p - f;  // first value of the past window
            const double* v = s + start;
            const double newest = v[p - 1];
            if (!std::isfinite(newest)) bad_end = start + p;
            const bool past_finite = bad_end <= start;
            double* row = out.row_ptr(t);
            for (std::size_t k = 1; k <= kmax; ++k) {
                // a rebuild or solve of a long window's order is some m q² terms: a look per order
                if (k > 1 && stop.stop_requested()) return;
                IncrementalRidgeState& st = states[k - 1];
                if (!st.ready()) {
                    st.template rebuild<V>(v);
                } else if (tainted[k - 1]) {
                    // Sums that took in a non-finite value are rebuilt once the window is finite again.
                    if (past_finite) st.template rebuild<V>(v);
                } else if (st.template slide<V>(newest) != SlideStatus::Ok) {
                    st.template rebuild<V>(v);
                }
                tainted[k - 1] = !past_finite || !st.sums_finite();
                if (tainted[k - 1]) continue;  // the window holds a non-finite value: no fit
                const std::size_t m = p - k, q = k + 1;
                const double* w = st.window();
                const double alpha = given_alpha ? *given_alpha : memo.alpha(v + k, m, q);
                if (!st.template solve<V>(alpha, U.data(), factor_stride(kmax + 1), beta.data())) continue;
                fitted_values<V>(w, p, k, beta.data(), yhat.data());
                row[k - 1] = window_r2(w + k, yhat.data(), m);
                if (f >= 1) {
                    // The state's window equals the row's past window, so v serves as window ++ u.
                    predict_future<V>(v, p, f, k, beta.data(), pred.data());
                    row[x + k - 1] = window_r2(v + p, pred.data(), f);
                }
            }
        }
    }
};

__attribute__((target("avx2"), flatten)) inline void incremental_rows_avx2(IncrementalRun& run, const double* s,
                                                                          Matrix<double>& out) {
    run.rows<true>(s, out);
}

// Given penalty, or the keyed default penalty behind a memo without bound.
inline Result<Matrix<double>> rolling_incremental_form(const double* s, std::size_t n, uint64_t p_in, uint64_t f_in,
                                                       std::optional<double> given_alpha,
                                                       bool four_lane_loops = true) {
    ZB_TRY(const LaggedPlan pl, plan_call(n, p_in, f_in));
    Matrix<double> out = make_result(pl);
    if (!pl.compute || pl.kmax == 0) return out;
    const std::size_t p = pl.p, f = pl.f, kmax = pl.kmax, qmax = kmax + 1;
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
    ZB_TRY(const std::size_t lsize, common::checked_square_f64(factor_stride(qmax)));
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
    IncrementalRun run{pl, states, tainted, memo, given_alpha, U, beta, yhat, pred, bad_end};
    if (four_lane_loops && common::cpu_has_avx2()) incremental_rows_avx2(run, s, out);
    else run.rows<false>(s, out);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::lagged
