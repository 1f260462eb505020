// Half-move timing: for every trade, the time the price takes to cover half of the move that
// follows it within a time window. Four members share the pieces below: the seconds conversion,
// the time limit, the direction code and the extreme target. Python-free.
//
// Times arrive in nanoseconds and are converted once to seconds; every difference, the window
// and every result are in seconds. Trades are walked in index order; no ordering is assumed.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"

namespace zb::ts {

inline constexpr double kHalfNaN = std::numeric_limits<double>::quiet_NaN();

// The time limit of one call, measured from the call's start with a monotonic clock as whole
// seconds plus nanoseconds / 1e9. A check fires when the elapsed time is strictly greater than the
// limit, so a negative limit fires at the first check.
class CallDeadline {
public:
    CallDeadline() noexcept : start_(std::chrono::steady_clock::now()) {}
    void set_limit(std::optional<double> limit) noexcept { limit_ = limit; }
    bool expired() const noexcept {
        if (!limit_) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                            .count();
        const double elapsed = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
        return elapsed > *limit_;
    }
    bool limited() const noexcept { return limit_.has_value(); }

private:
    std::chrono::steady_clock::time_point start_;
    std::optional<double> limit_;
};

// Direction code from the exact bytes of the string: "pos" up, "neg" down, anything else 0.
inline int half_direction_code(std::string_view d) noexcept {
    if (d == "pos") return 1;
    if (d == "neg") return -1;
    return 0;
}

inline bool half_finite(double p) noexcept { return std::isfinite(p); }

// Inputs shared by the members: seconds, prices (borrowed, read at indexes < n only), window.
struct HalfMoveInput {
    std::vector<double> t;         // times[k] / 1e9
    ArrayView1<double> prices;     // at least t.size() elements
    double tw = 0.0;
    int dir = 0;
    std::size_t n() const noexcept { return t.size(); }
};

// `prices` must cover every trade of `times`; nothing is ever read past the end of either.
inline Result<Unit> check_half_move_lengths(std::size_t n_times, std::size_t n_prices) {
    if (n_prices < n_times)
        return value_error("prices 的长度 (" + std::to_string(n_prices) + ") 小于 times 的长度 (" +
                           std::to_string(n_times) + ")");
    return Unit{};
}

inline std::vector<double> half_seconds(ArrayView1<double> times) {
    std::vector<double> t(times.size());
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = times[static_cast<std::ptrdiff_t>(k)] / 1e9;
    return t;
}

// Outcome of the extreme target of one trade.
struct HalfTarget {
    enum Kind { Nan, Stay, Search } kind = Stay;
    int sign = 1;     // +1 up, -1 down
    double h = 0.0;   // ext * 0.5 * sign
    bool reached(double r) const noexcept { return sign > 0 ? r >= h : r <= h; }
};

// Running largest rise and largest fall of the relative changes of a window, both from 0.
struct RiseFall {
    double rise = 0.0;
    double fall = 0.0;
    void add(double r) noexcept {
        if (r > rise) rise = r;
        if (-r > fall) fall = -r;
    }
    HalfTarget target(int dir) const noexcept {
        HalfTarget out;
        double ext = 0.0;
        if (dir > 0) {
            if (!(rise > 0.0)) return {HalfTarget::Nan};
            out.sign = 1;
            ext = rise;
        } else if (dir < 0) {
            if (!(fall > 0.0)) return {HalfTarget::Nan};
            out.sign = -1;
            ext = fall;
        } else {
            out.sign = rise > fall ? 1 : -1;  // a tie goes down
            ext = rise > fall ? rise : fall;
            if (ext <= 0.0) return {HalfTarget::Stay};
        }
        out.kind = HalfTarget::Search;
        out.h = ext * 0.5 * static_cast<double>(out.sign);
        return out;
    }
};

// Relative change of the fast and super members: (p - p0) * u with u = 1/p0, or 0 when p0 is 0.
inline double half_scale(double p0) noexcept { return p0 == 0.0 ? 0.0 : 1.0 / p0; }

// A list of n NaN: what every member returns when its time limit runs out.
inline std::vector<double> half_timed_out(std::size_t n) { return std::vector<double>(n, kHalfNaN); }

// ---------------------------------------------------------------------------------------------
// find_half_energy_time
// ---------------------------------------------------------------------------------------------

inline double half_energy_one(const HalfMoveInput& in, std::size_t i) noexcept {
    const std::size_t n = in.n();
    const auto& t = in.t;
    const auto& pr = in.prices;
    const double p0 = pr[static_cast<std::ptrdiff_t>(i)];
    if (!half_finite(p0)) return kHalfNaN;
    if (i + 1 == n) return 0.0;
    // End trade: the first later trade not below the window (NaN counts as not below) whose
    // price is finite.
    std::size_t end = n;
    for (std::size_t k = i + 1; k < n; ++k) {
        if (t[k] - t[i] < in.tw) continue;
        if (half_finite(pr[static_cast<std::ptrdiff_t>(k)])) {
            end = k;
            break;
        }
    }
    if (end == n) return 0.0;
    const double delta = pr[static_cast<std::ptrdiff_t>(end)] - p0;
    if (in.dir > 0 && delta <= 0.0) return 0.0;
    if (in.dir < 0 && delta >= 0.0) return 0.0;
    const double energy = std::fabs(delta) / p0;
    if (energy <= 0.0) return 0.0;
    const double half = energy * 0.5;
    for (std::size_t k = i + 1; k < n; ++k) {
        const double dt = t[k] - t[i];
        if (dt > in.tw) break;
        const double p = pr[static_cast<std::ptrdiff_t>(k)];
        if (!half_finite(p)) continue;
        if (std::fabs(p - p0) / p0 >= half) return dt;
    }
    return in.tw;
}

// ---------------------------------------------------------------------------------------------
// find_half_extreme_time: window from the trade itself, linear first crossing
// ---------------------------------------------------------------------------------------------

inline double half_extreme_one(const HalfMoveInput& in, std::size_t i) noexcept {
    const std::size_t n = in.n();
    const auto& t = in.t;
    const auto& pr = in.prices;
    const double p0 = pr[static_cast<std::ptrdiff_t>(i)];
    if (!half_finite(p0)) return kHalfNaN;
    std::size_t e = i;  // one past the window
    RiseFall rf;
    for (; e < n; ++e) {
        if (t[e] - t[i] > in.tw) break;
        const double p = pr[static_cast<std::ptrdiff_t>(e)];
        if (half_finite(p)) rf.add((p - p0) / p0);
    }
    const HalfTarget tg = rf.target(in.dir);
    if (tg.kind == HalfTarget::Nan) return kHalfNaN;
    if (tg.kind == HalfTarget::Stay) return in.tw;
    for (std::size_t k = i; k < e; ++k) {
        const double p = pr[static_cast<std::ptrdiff_t>(k)];
        if (half_finite(p) && tg.reached((p - p0) / p0)) return t[k] - t[i];
    }
    return in.tw;
}

// ---------------------------------------------------------------------------------------------
// Later-trade window of the fast and super members, and their binary crossing search
// ---------------------------------------------------------------------------------------------

// One past the last later trade k = i+1, i+2, ... with t[k] - t[i] <= tw (a NaN difference ends it).
inline std::size_t half_fast_window_end(const HalfMoveInput& in, std::size_t i) noexcept {
    std::size_t k = i + 1;
    while (k < in.n() && in.t[k] - in.t[i] <= in.tw) ++k;
    return k;
}

// Extreme target over the later trades [i+1, e) with the (p - p0) * u relative change.
inline HalfTarget half_scaled_target(const HalfMoveInput& in, std::size_t i, std::size_t e, double p0,
                                     double u) noexcept {
    RiseFall rf;
    for (std::size_t k = i + 1; k < e; ++k) {
        const double p = in.prices[static_cast<std::ptrdiff_t>(k)];
        if (half_finite(p)) rf.add((p - p0) * u);
    }
    return rf.target(in.dir);
}

// Binary search for a crossing in [i+1, e) as if the window were monotone. A probe at a
// non-finite price moves right, or left when `nonfinite_left` is set. Returns e when none.
inline std::size_t half_binary_crossing(const HalfMoveInput& in, std::size_t i, std::size_t e, double p0, double u,
                                        const HalfTarget& tg, bool nonfinite_left) noexcept {
    std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(i) + 1, hi = static_cast<std::ptrdiff_t>(e) - 1;
    std::size_t found = e;
    while (lo <= hi) {
        const std::ptrdiff_t mid = lo + (hi - lo) / 2;
        const double p = in.prices[mid];
        if (!half_finite(p)) {
            if (nonfinite_left) hi = mid - 1;
            else lo = mid + 1;
        } else if (tg.reached((p - p0) * u)) {
            found = static_cast<std::size_t>(mid);
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return found;
}

inline double half_fast_one(const HalfMoveInput& in, std::size_t i) noexcept {
    const double p0 = in.prices[static_cast<std::ptrdiff_t>(i)];
    if (!half_finite(p0)) return kHalfNaN;
    const std::size_t e = half_fast_window_end(in, i);
    if (e <= i + 1) return in.tw;
    const double u = half_scale(p0);
    const HalfTarget tg = half_scaled_target(in, i, e, p0, u);
    if (tg.kind == HalfTarget::Nan) return kHalfNaN;
    if (tg.kind == HalfTarget::Stay) return in.tw;
    const std::size_t c = half_binary_crossing(in, i, e, p0, u, tg, false);
    return c < e ? in.t[c] - in.t[i] : in.tw;
}

// The super member's rule for trade i over its precomputed window end (one past the window).
inline double half_super_one(const HalfMoveInput& in, std::size_t i, std::size_t e) noexcept {
    const double p0 = in.prices[static_cast<std::ptrdiff_t>(i)];
    if (!half_finite(p0)) return kHalfNaN;
    if (e <= i + 1) return in.tw;
    const double u = half_scale(p0);
    const HalfTarget tg = half_scaled_target(in, i, e, p0, u);
    if (tg.kind == HalfTarget::Nan) return kHalfNaN;
    if (tg.kind == HalfTarget::Stay) return in.tw;
    std::size_t c = half_binary_crossing(in, i, e, p0, u, tg, tg.sign < 0);
    if (c >= e) {
        for (std::size_t k = i + 1; k < e; ++k) {
            const double p = in.prices[static_cast<std::ptrdiff_t>(k)];
            if (half_finite(p) && tg.reached((p - p0) * u)) {
                c = k;
                break;
            }
        }
    }
    return c < e ? in.t[c] - in.t[i] : in.tw;
}

// ---------------------------------------------------------------------------------------------
// The calling-thread members: result filled with tw, a check every `every` trades
// ---------------------------------------------------------------------------------------------

template <class One>
std::vector<double> half_serial_run(ArrayView1<double> times, ArrayView1<double> prices, double tw, int dir,
                                    const CallDeadline& deadline, std::size_t every, One&& one) {
    HalfMoveInput in;
    in.t = half_seconds(times);
    in.prices = prices;
    in.tw = tw;
    in.dir = dir;
    const std::size_t n = in.n();
    std::vector<double> res(n, tw);
    if (deadline.expired()) return half_timed_out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % every == 0 && deadline.expired()) return half_timed_out(n);
        res[i] = one(in, i);
    }
    if (deadline.expired()) return half_timed_out(n);
    return res;
}

}  // namespace zb::ts
