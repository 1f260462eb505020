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

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::ts {

inline constexpr double kHalfNaN = std::numeric_limits<double>::quiet_NaN();

// Direction code from the exact bytes of the string: "pos" up, "neg" down, anything else 0.
inline int half_direction_code(std::string_view d) noexcept {
    if (d == "pos") return 1;
    if (d == "neg") return -1;
    return 0;
}

inline bool half_finite(double p) noexcept { return std::isfinite(p); }

// Inputs shared by the members: seconds, prices (borrowed, read at indexes < n only), window.
// With time stamps that are finite and non-decreasing, every member's window ends move forward
// with the trade, so the ends and the largest and smallest finite price of every window are
// found in one sliding pass (`win`). Otherwise each trade walks its own window.
struct HalfWindows {
    std::vector<std::size_t> end;  // one past the window of trade i
    std::vector<double> hi, lo;    // extremes of the finite prices in it; NaN when there is none
};

struct HalfMoveInput {
    std::vector<double> t;         // times[k] / 1e9
    ArrayView1<double> prices;     // at least t.size() elements
    double tw = 0.0;
    int dir = 0;
    const HalfWindows* win = nullptr;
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
// Sliding windows over sorted time stamps
// ---------------------------------------------------------------------------------------------

inline bool half_times_sorted(const std::vector<double>& t) noexcept {
    for (std::size_t k = 0; k < t.size(); ++k)
        if (!std::isfinite(t[k]) || (k > 0 && t[k] < t[k - 1])) return false;
    return true;
}

// Which window a member uses: from the trade itself up to the first later trade past the window
// (plain member), later trades while within the window (fast member), or the super member's
// table (the first j >= i outside the window) with the later trades of it.
enum class HalfWindowKind { FromSelfUntilPast, LaterWhileWithin, TableWhileWithin, EnergyEndTrade };

// Ends of every window for sorted times (two pointers; the same ends as the per-trade walks,
// because rounding of t[k] - t[i] is monotone in both stamps).
inline std::vector<std::size_t> half_sorted_ends(const std::vector<double>& t, double tw, HalfWindowKind kind) {
    const std::size_t n = t.size();
    std::vector<std::size_t> end(n);
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case HalfWindowKind::FromSelfUntilPast:
                if (e < i) e = i;
                while (e < n && !(t[e] - t[i] > tw)) ++e;
                break;
            case HalfWindowKind::LaterWhileWithin:
                if (e < i + 1) e = i + 1;
                while (e < n && t[e] - t[i] <= tw) ++e;
                break;
            case HalfWindowKind::TableWhileWithin:
                if (e < i) e = i;
                while (e < n && t[e] - t[i] <= tw) ++e;
                break;
            case HalfWindowKind::EnergyEndTrade:  // the first later trade not below the window
                if (e < i + 1) e = i + 1;
                while (e < n && t[e] - t[i] < tw) ++e;
                break;
        }
        end[i] = e < n ? e : n;
    }
    return end;
}

// Largest and smallest finite price over [first(i), end[i]) for i in [from, to), with monotone
// queues; first(i) and end[i] never move back.
inline void half_sliding_extremes(ArrayView1<double> pr, const std::vector<std::size_t>& end, bool include_self,
                                  std::size_t from, std::size_t to, std::vector<double>& hi, std::vector<double>& lo) {
    std::vector<std::size_t> qmax, qmin;
    std::size_t hmax = 0, hmin = 0, next = from;  // next: the first index not yet queued
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t first = include_self ? i : i + 1;
        if (next < first) next = first;
        while (next < end[i]) {
            const double p = pr[static_cast<std::ptrdiff_t>(next)];
            if (half_finite(p)) {
                while (qmax.size() > hmax && pr[static_cast<std::ptrdiff_t>(qmax.back())] <= p) qmax.pop_back();
                qmax.push_back(next);
                while (qmin.size() > hmin && pr[static_cast<std::ptrdiff_t>(qmin.back())] >= p) qmin.pop_back();
                qmin.push_back(next);
            }
            ++next;
        }
        while (hmax < qmax.size() && qmax[hmax] < first) ++hmax;
        while (hmin < qmin.size() && qmin[hmin] < first) ++hmin;
        if (hmax < qmax.size()) {
            hi[i] = pr[static_cast<std::ptrdiff_t>(qmax[hmax])];
            lo[i] = pr[static_cast<std::ptrdiff_t>(qmin[hmin])];
        } else {
            hi[i] = lo[i] = kHalfNaN;
        }
        // keep the queues' storage bounded by the window
        if (hmax > 4096 && hmax * 2 > qmax.size()) {
            qmax.erase(qmax.begin(), qmax.begin() + static_cast<std::ptrdiff_t>(hmax));
            hmax = 0;
        }
        if (hmin > 4096 && hmin * 2 > qmin.size()) {
            qmin.erase(qmin.begin(), qmin.begin() + static_cast<std::ptrdiff_t>(hmin));
            hmin = 0;
        }
    }
}

// Rise and fall of a window from its extremes: the relative change is monotone in the price
// (non-decreasing for p0 > 0, non-increasing for p0 < 0), so its largest and smallest values sit
// at the two extreme prices and the running rise/fall over them equals the one over the window.
template <class Rel>
inline RiseFall half_rise_fall_from(const HalfWindows& w, std::size_t i, Rel&& rel) noexcept {
    RiseFall rf;
    if (!std::isnan(w.hi[i])) {
        rf.add(rel(w.hi[i]));
        rf.add(rel(w.lo[i]));
    }
    return rf;
}

// Windows of a calling-thread member, when the times allow the sliding pass.
inline bool half_prepare_windows(HalfMoveInput& in, HalfWindows& w, HalfWindowKind kind) {
    if (!half_times_sorted(in.t)) return false;
    w.end = half_sorted_ends(in.t, in.tw, kind);
    if (kind == HalfWindowKind::EnergyEndTrade) {
        // end trade: the first trade from there on with a finite price (n when none)
        std::size_t next_finite = in.n();
        std::vector<std::size_t> nf(in.n() + 1, in.n());
        for (std::size_t k = in.n(); k-- > 0;) {
            if (half_finite(in.prices[static_cast<std::ptrdiff_t>(k)])) next_finite = k;
            nf[k] = next_finite;
        }
        for (auto& e : w.end) e = nf[e];
        in.win = &w;
        return true;
    }
    w.hi.assign(in.n(), kHalfNaN);
    w.lo.assign(in.n(), kHalfNaN);
    half_sliding_extremes(in.prices, w.end, kind == HalfWindowKind::FromSelfUntilPast, 0, in.n(), w.hi, w.lo);
    in.win = &w;
    return true;
}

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
    if (in.win) {
        end = in.win->end[i];
    } else {
        for (std::size_t k = i + 1; k < n; ++k) {
            if (t[k] - t[i] < in.tw) continue;
            if (half_finite(pr[static_cast<std::ptrdiff_t>(k)])) {
                end = k;
                break;
            }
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
    if (in.win) {
        e = in.win->end[i];
        rf = half_rise_fall_from(*in.win, i, [p0](double p) { return (p - p0) / p0; });
    } else {
        for (; e < n; ++e) {
            if (t[e] - t[i] > in.tw) break;
            const double p = pr[static_cast<std::ptrdiff_t>(e)];
            if (half_finite(p)) rf.add((p - p0) / p0);
        }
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
    if (in.win) return half_rise_fall_from(*in.win, i, [p0, u](double p) { return (p - p0) * u; }).target(in.dir);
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
    const std::size_t e = in.win ? in.win->end[i] : half_fast_window_end(in, i);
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
                                    const common::Deadline& deadline, std::size_t every,
                                    std::optional<HalfWindowKind> kind, One&& one) {
    HalfMoveInput in;
    in.t = half_seconds(times);
    in.prices = prices;
    in.tw = tw;
    in.dir = dir;
    const std::size_t n = in.n();
    std::vector<double> res(n, tw);
    if (deadline.expired()) return half_timed_out(n);
    HalfWindows windows;
    if (kind) half_prepare_windows(in, windows, *kind);
    const common::StopToken stop = common::current_stop_token();  // a stopped call's result is dropped
    for (std::size_t i = 0; i < n; ++i) {
        if (i % every == 0 && (deadline.expired() || stop.stop_requested())) return half_timed_out(n);
        res[i] = one(in, i);
    }
    if (deadline.expired()) return half_timed_out(n);
    return res;
}

}  // namespace zb::ts
