// Forward and backward time-window statistics over (possibly irregular) tick times.
//
// Forward: the window of point i is [s_i, e_i) with s_i = i (including the point) or i + 1, and
// e_i found by an end pointer that never moves back and passes k while t_k - t_i <= w ("skew":
// t_k <= t_i + w). Backward: earlier points k < j with t_k >= t_j - w, plus j when included.
//
// Running sums keep their non-finite terms apart (counts of +inf, -inf and NaN terms beside the
// sum of the finite ones), so a NaN or an infinity only ever affects the windows that hold it,
// and excluding a non-finite current value gives the statistic of the remaining values.
// NaN values never enter the sorted buffers of "median" and "rank".
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"

namespace zb::pandas_ext {

enum class WinStat { Sum, Mean, Count, Max, Min, Std, Median, Rank, Skew, Last, First, TrendTime, TrendOneton };

inline std::optional<WinStat> parse_win_stat(const std::string& s, bool backward) {
    if (s == "sum") return WinStat::Sum;
    if (s == "mean") return WinStat::Mean;
    if (s == "count") return WinStat::Count;
    if (s == "max") return WinStat::Max;
    if (s == "min") return WinStat::Min;
    if (s == "std") return WinStat::Std;
    if (s == "median") return WinStat::Median;
    if (s == "rank") return WinStat::Rank;
    if (s == "skew") return WinStat::Skew;
    if (s == "last") return WinStat::Last;
    if (s == "trend_time") return WinStat::TrendTime;
    if (s == "trend_oneton") return WinStat::TrendOneton;
    if (backward && s == "first") return WinStat::First;
    return std::nullopt;
}

namespace win_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A running sum whose non-finite terms are counted instead of added: adding and removing terms
// in any order gives the IEEE sum of the terms present. The finite part carries a compensation
// term (Neumaier), so it does not drift over a long pass of additions and removals.
struct Acc {
    double fin = 0.0, comp = 0.0;
    uint64_t pinf = 0, ninf = 0, nan = 0;

    void add_finite(double x) noexcept {
        const double s = fin + x;
        if (std::fabs(fin) >= std::fabs(x)) comp += (fin - s) + x;
        else comp += (x - s) + fin;
        fin = s;
    }
    void add(double x) noexcept {
        if (std::isfinite(x)) add_finite(x);
        else if (std::isnan(x)) ++nan;
        else if (x > 0) ++pinf;
        else ++ninf;
    }
    void remove(double x) noexcept {
        if (std::isfinite(x)) add_finite(-x);
        else if (std::isnan(x)) --nan;
        else if (x > 0) --pinf;
        else --ninf;
    }
    double value() const noexcept {
        if (nan > 0 || (pinf > 0 && ninf > 0)) return kNaN;
        if (pinf > 0) return kInf;
        if (ninf > 0) return -kInf;
        return fin + comp;
    }
    // The finite part overflowed: subtracting from it no longer gives the window's sum.
    bool spoiled() const noexcept { return !std::isfinite(fin) || !std::isfinite(comp); }
    void clear() noexcept { *this = Acc{}; }
};

// f(k) for k in [a, b), looking at the stop token before each `every` points. False when it was
// set (the run is incomplete).
template <class F>
bool points_or_stop(std::size_t a, std::size_t b, const common::StopToken& stop, std::size_t every, F&& f) {
    for (std::size_t k0 = a; k0 < b; k0 += every) {
        if (stop.stop_requested()) return false;
        const std::size_t k1 = b - k0 < every ? b : k0 + every;
        for (std::size_t k = k0; k < k1; ++k) f(k);
    }
    return true;
}

// Moves the window [lo, hi) of `st` to [new_lo, new_hi) (both bounds never move back). A window
// that every old point leaves starts afresh; a finite part spoiled by an overflow is rebuilt.
template <class St>
void slide(St& st, std::size_t& lo, std::size_t& hi, std::size_t new_lo, std::size_t new_hi) {
    if (new_lo >= hi) {
        st.clear();
        lo = hi = new_lo;
    } else {
        for (std::size_t k = lo; k < new_lo; ++k) st.remove(k);
        lo = new_lo;
        if (st.spoiled()) {
            st.clear();
            for (std::size_t k = lo; k < hi; ++k) st.add(k);
        }
    }
    for (std::size_t k = hi; k < new_hi; ++k) st.add(k);
    hi = new_hi;
}

// slide() with the same steps in the same order, for a move of many points (a window's first fill, a
// gap in the times): it looks at the stop token every St::kPointsPerStopPoll points. False when it
// was set (the state then holds a part of the window, and the caller drops the call).
struct SlidBounds {
    std::size_t lo, hi;
    bool done;
};

template <class St>
[[gnu::noinline]] SlidBounds slide_many(St& st, std::size_t lo, std::size_t hi, std::size_t new_lo, std::size_t new_hi,
                                        const common::StopToken& stop) {
    constexpr std::size_t every = St::kPointsPerStopPoll;
    if (new_lo >= hi) {
        st.clear();
        lo = hi = new_lo;
    } else {
        if (!points_or_stop(lo, new_lo, stop, every, [&](std::size_t k) { st.remove(k); })) return {lo, hi, false};
        lo = new_lo;
        if (st.spoiled()) {
            st.clear();
            if (!points_or_stop(lo, hi, stop, every, [&](std::size_t k) { st.add(k); })) return {lo, hi, false};
        }
    }
    if (!points_or_stop(hi, new_hi, stop, every, [&](std::size_t k) { st.add(k); })) return {lo, hi, false};
    return {lo, new_hi, true};
}

template <class St>
inline bool slide_or_stop(St& st, std::size_t& lo, std::size_t& hi, std::size_t new_lo, std::size_t new_hi,
                          const common::StopToken& stop) {
    // the usual row: a point or two in, a point or two out
    if ((new_lo - lo) + (new_hi - hi) <= St::kPointsPerStopPoll) [[likely]] {
        slide(st, lo, hi, new_lo, new_hi);
        return true;
    }
    const SlidBounds b = slide_many(st, lo, hi, new_lo, new_hi, stop);
    lo = b.lo;
    hi = b.hi;
    return b.done;
}

// Points a state whose steps take constant time adds or removes between two looks at the stop
// token, in a move of many points.
inline constexpr std::size_t kCheapPointsPerStopPoll = std::size_t{1} << 16;

// Running moments of the values (and times, for the trend) of the window.
struct MomentState {
    static constexpr std::size_t kPointsPerStopPoll = kCheapPointsPerStopPoll;
    const double* t;
    const double* v;
    bool cubes = false, trend = false;
    // Times enter as t - t0, t0 the first finite time since the window last emptied: the trend
    // is unchanged and the cancellation in the time variance much smaller.
    double t0 = 0.0;
    bool rebase = true;
    Acc s1, s2, s3, st, stt, stv;

    void add(std::size_t k) noexcept {
        const double x = v[k];
        if (trend && rebase && std::isfinite(t[k])) {
            t0 = t[k];
            rebase = false;
        }
        s1.add(x);
        s2.add(x * x);
        if (cubes) s3.add(x * x * x);
        if (trend) {
            const double u = t[k] - t0;
            st.add(u);
            stt.add(u * u);
            stv.add(u * x);
        }
    }
    void remove(std::size_t k) noexcept {
        const double x = v[k];
        s1.remove(x);
        s2.remove(x * x);
        if (cubes) s3.remove(x * x * x);
        if (trend) {
            const double u = t[k] - t0;
            st.remove(u);
            stt.remove(u * u);
            stv.remove(u * x);
        }
    }
    bool spoiled() const noexcept {
        return s1.spoiled() || s2.spoiled() || s3.spoiled() || st.spoiled() || stt.spoiled() || stv.spoiled();
    }
    void clear() noexcept {
        s1.clear(), s2.clear(), s3.clear(), st.clear(), stt.clear(), stv.clear();
        rebase = true;
    }
};

// Sorted buffer of the window's non-NaN values. A step moves up to the whole buffer: a window's
// first fill of hundreds of thousands of points takes seconds, so it looks at the stop token often.
struct SortedState {
    static constexpr std::size_t kPointsPerStopPoll = 64;
    const double* v;
    std::vector<double> b;

    void add(std::size_t k) {
        const double x = v[k];
        if (std::isnan(x)) return;
        b.insert(std::lower_bound(b.begin(), b.end(), x), x);
    }
    void remove(std::size_t k) noexcept {
        const double x = v[k];
        if (std::isnan(x)) return;
        auto it = std::lower_bound(b.begin(), b.end(), x);
        if (it != b.end() && *it == x) b.erase(it);
    }
    bool spoiled() const noexcept { return false; }
    void clear() noexcept { b.clear(); }
};

// Monotonic deque of indices. Forward rule: an entering value removes the back entries it is
// >= (max) or <= (min) of; a NaN is kept and stops the removal. Backward rule (`skip_nan`): NaN
// values are left out and only strictly smaller (larger) back entries are removed, so the front
// is the first occurrence of the extreme of the window's non-NaN values.
struct DequeState {
    static constexpr std::size_t kPointsPerStopPoll = kCheapPointsPerStopPoll;
    const double* v;
    bool is_max = true, skip_nan = false;
    std::vector<std::size_t> q;
    std::size_t head = 0;

    bool empty() const noexcept { return head == q.size(); }
    void add(std::size_t k) {
        const double x = v[k];
        if (skip_nan) {
            if (std::isnan(x)) return;
            while (!empty() && (is_max ? x > v[q.back()] : x < v[q.back()])) q.pop_back();
        } else {
            while (!empty() && (is_max ? x >= v[q.back()] : x <= v[q.back()])) q.pop_back();
        }
        q.push_back(k);
    }
    void remove(std::size_t k) noexcept {
        if (!empty() && q[head] == k) ++head;
    }
    bool spoiled() const noexcept { return false; }
    void clear() noexcept {
        q.clear();
        head = 0;
    }
};

struct SumState {
    static constexpr std::size_t kPointsPerStopPoll = kCheapPointsPerStopPoll;
    const double* v;
    Acc s;
    void add(std::size_t k) noexcept { s.add(v[k]); }
    void remove(std::size_t k) noexcept { s.remove(v[k]); }
    bool spoiled() const noexcept { return s.spoiled(); }
    void clear() noexcept { s.clear(); }
};

struct NoState {
    static constexpr std::size_t kPointsPerStopPoll = kCheapPointsPerStopPoll;
    void add(std::size_t) noexcept {}
    void remove(std::size_t) noexcept {}
    bool spoiled() const noexcept { return false; }
    void clear() noexcept {}
};

inline double first_finite(const double* t, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(t[k])) return t[k];
    return 0.0;
}

inline double median_of_sorted(const std::vector<double>& b) noexcept {
    const std::size_t m = b.size();
    if (m == 0) return kNaN;
    if (m % 2 == 1) return b[m / 2];
    return (b[m / 2 - 1] + b[m / 2]) * 0.5;
}

// Forward rank: tie-averaged position of x among the sorted values, entries within 1e-10 of x
// tying with it.
inline double forward_rank(const std::vector<double>& b, double x) noexcept {
    const std::size_t m = b.size();
    if (std::isnan(x) || m <= 1) return kNaN;
    const std::size_t p = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), x) - b.begin());
    if (p >= m || b[p] != x) return kNaN;  // x is not in the window's values
    auto close = [x](double y) { return y == x || std::fabs(y - x) < 1e-10; };
    std::size_t J = p, K = p;
    while (J > 0 && close(b[J - 1])) --J;
    while (K + 1 < m && close(b[K + 1])) ++K;
    return (static_cast<double>(J + K) * 0.5) / static_cast<double>(m - 1);
}

// Backward rank: position of the last value <= x (0 when none is), or the insertion point when x
// is not among the values, over m - 1.
inline double backward_rank(const std::vector<double>& b, double x) noexcept {
    const std::size_t m = b.size();
    if (std::isnan(x) || m <= 1) return kNaN;
    const std::size_t ub = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), x) - b.begin());
    const std::size_t p = ub == 0 ? 0 : ub - 1;
    if (b[p] == x) return static_cast<double>(p) / static_cast<double>(m - 1);
    return static_cast<double>(p + (x > b[p] ? 1 : 0)) / static_cast<double>(m - 1);
}

// Scaled correlation of the values with 1..m (the Pearson correlation times sqrt(m)).
template <class V>
double trend_oneton(std::size_t m, V value_at) noexcept {
    if (m <= 1) return kNaN;
    double p = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        const double x = value_at(r);
        p += static_cast<double>(r + 1) * x;
        s1 += x;
        s2 += x * x;
    }
    const double md = static_cast<double>(m);
    const double q = (md * md - 1.0) / 12.0;
    if (!(q > 0.0)) return kNaN;
    const double mean = s1 / md;
    const double d = s2 - mean * md * mean;
    if (!(d > 0.0)) return kNaN;
    return (p + (md + 1.0) * (-0.5) * md * mean) / (std::sqrt(d) * std::sqrt(q));
}

}  // namespace win_detail

// Rows between two looks at the call's stop token in the walks below that scan their windows (every
// row where a row scans all earlier points). A stopped walk ends early; the caller drops its result.
// The statistics that slide in constant time per row look every kRowsPerSlideStopPoll rows: they
// run watched only on long inputs. The scanning walks also look once the windows of the rows since
// the last look hold kWindowPointsPerStopPoll points together (wide windows: a few rows).
inline constexpr std::size_t kRowsPerStopPoll = 1024;
inline constexpr std::size_t kRowsPerSlideStopPoll = std::size_t{1} << 16;
inline constexpr std::size_t kWindowPointsPerStopPoll = std::size_t{1} << 24;

// Forward statistics; t and v hold n values each.
inline std::vector<double> window_stat_forward(const double* t, const double* v, std::size_t n, double w,
                                               WinStat stat, bool include) {
    using namespace win_detail;
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> out(n, kNaN);
    const bool rank = stat == WinStat::Rank;
    const bool sum_test = stat == WinStat::Skew;
    // Range statistics use [i, e_i); the others W_i = [s_i, e_i).
    const bool from_i = rank || stat == WinStat::Sum || stat == WinStat::Mean || stat == WinStat::Count;
    const bool inc = rank ? true : include;

    std::size_t e = 0;  // end pointer
    auto advance = [&](std::size_t i) {
        std::size_t k = std::max(e, inc ? i : i + 1);
        if (sum_test) {
            while (k < n && t[k] <= t[i] + w) ++k;
        } else {
            while (k < n && (t[k] - t[i]) <= w) ++k;
        }
        e = k;
    };
    std::size_t lo = 0, hi = 0;
    // `scans`: the statistics that scan their windows look at the stop token every kRowsPerStopPoll
    // rows or kWindowPointsPerStopPoll window points, and within a move of many points (a sorted
    // window's first fill); the others every kRowsPerSlideStopPoll rows, in blocks with the look
    // between them, so the walk over a block is the plain loop.
    auto run_scans = [&](auto& st, auto&& value) {
        for (std::size_t i = 0, rows = 0, points = 0; i < n; ++i) {
            if (rows == 0 || rows == kRowsPerStopPoll || points >= kWindowPointsPerStopPoll) {
                if (stop.stop_requested()) return;
                rows = points = 0;
            }
            ++rows;
            advance(i);
            const std::size_t s = (from_i || inc) ? i : i + 1;
            if (!slide_or_stop(st, lo, hi, s, e, stop)) return;
            out[i] = value(i, hi - lo);
            points += hi - lo;
        }
    };
    auto run = [&](auto& st, auto&& value) {
        common::blocks_or_stop(n, stop, [&](std::size_t b, std::size_t end) {
            for (std::size_t i = b; i < end; ++i) {
                advance(i);
                const std::size_t s = (from_i || inc) ? i : i + 1;
                slide(st, lo, hi, s, e);
                out[i] = value(i, hi - lo);
            }
        }, kRowsPerSlideStopPoll);
    };

    switch (stat) {
        case WinStat::Sum:
        case WinStat::Mean: {
            SumState st{v, {}};
            run(st, [&](std::size_t i, std::size_t m) {
                if (m == 0) return kNaN;
                if (include) return stat == WinStat::Sum ? st.s.value() : st.s.value() / static_cast<double>(m);
                Acc rest = st.s;
                rest.remove(v[i]);
                if (stat == WinStat::Sum) return rest.value();
                if (m == 1) return kNaN;
                return rest.value() / static_cast<double>(m - 1);
            });
            break;
        }
        case WinStat::Count: {
            NoState st;
            run(st, [&](std::size_t, std::size_t m) {
                if (m == 0) return kNaN;
                return static_cast<double>(include ? m : m - 1);
            });
            break;
        }
        case WinStat::Max:
        case WinStat::Min: {
            DequeState st{v, stat == WinStat::Max, false, {}, 0};
            run(st, [&](std::size_t, std::size_t m) { return m == 0 || st.empty() ? kNaN : v[st.q[st.head]]; });
            break;
        }
        case WinStat::Std: {
            MomentState st{t, v};
            run(st, [&](std::size_t, std::size_t m) {
                if (m <= 1) return kNaN;
                const double md = static_cast<double>(m);
                const double s1 = st.s1.value(), s2 = st.s2.value();
                const double var = (s2 - (s1 / md) * s1) / (md - 1.0);
                if (var <= 0.0) return kNaN;
                return std::sqrt(var);
            });
            break;
        }
        case WinStat::Median: {
            SortedState st{v, {}};
            run_scans(st, [&](std::size_t, std::size_t) { return median_of_sorted(st.b); });
            break;
        }
        case WinStat::Rank: {
            SortedState st{v, {}};
            run_scans(st, [&](std::size_t i, std::size_t) { return forward_rank(st.b, v[i]); });
            break;
        }
        case WinStat::Skew: {
            MomentState st{t, v, true, false};
            run(st, [&](std::size_t, std::size_t m) {
                if (m <= 2) return kNaN;
                const double md = static_cast<double>(m);
                const double s1 = st.s1.value(), s2 = st.s2.value(), s3 = st.s3.value();
                const double d = s1 / md;
                const double var = (s2 - d * 2.0 * s1 + d * d * md) / md;
                if (!(var > 0.0)) return kNaN;
                const double sd = std::sqrt(var);
                return (3.0 * d * d * s1 + (s3 - 3.0 * d * s2) - d * d * md * d) / md / (sd * sd * sd);
            });
            break;
        }
        case WinStat::Last: {
            NoState st;
            run(st, [&](std::size_t, std::size_t m) { return m == 0 ? kNaN : v[hi - 1]; });
            break;
        }
        case WinStat::TrendTime: {
            MomentState st{t, v, false, true};
            run(st, [&](std::size_t, std::size_t m) {
                if (m <= 1) return kNaN;
                // Keep the time shift within about one window span of the window: rebuild the
                // sums from the window when the window has moved further (amortised O(1)).
                const double first = t[lo], span = t[hi - 1] - t[lo];
                if (std::isfinite(first) && std::isfinite(span) && std::fabs(first - st.t0) > std::fabs(span)) {
                    st.clear();
                    for (std::size_t k = lo; k < hi; ++k) st.add(k);
                }
                const double md = static_cast<double>(m);
                const double sv = st.s1.value(), svv = st.s2.value();
                const double ts = st.st.value(), tt = st.stt.value(), tv = st.stv.value();
                const double a = tt - ts * ts / md;
                const double b = svv - sv * sv / md;
                if (!(a > 0.0) || !(b > 0.0)) return kNaN;
                return (tv - sv * ts / md) / (std::sqrt(b) * std::sqrt(a));
            });
            break;
        }
        case WinStat::TrendOneton: {
            NoState st;
            run_scans(st, [&](std::size_t, std::size_t m) {
                const std::size_t base = lo;
                return trend_oneton(m, [&](std::size_t r) { return v[base + r]; });
            });
            break;
        }
        case WinStat::First:
            break;  // not a forward statistic (refused by the name check)
    }
    return out;
}

namespace win_detail {

// Statistics computed from the collected values (and times) of one backward window.
inline double backward_skew(std::size_t m, const double* v) noexcept {
    if (m <= 2) return kNaN;
    const double md = static_cast<double>(m);
    double s = 0.0;
    for (std::size_t k = 0; k < m; ++k) s += v[k];
    const double d = s / md;
    double m2 = 0.0, m3 = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double x = v[k] - d;
        m2 += x * x;
        m3 += x * x * x;
    }
    if (!(m2 / md > 0.0)) return kNaN;
    const double h = std::sqrt(m2 / md);
    return m3 / md / (h * h * h);
}

inline double backward_trend_time(std::size_t m, const double* t, const double* v) noexcept {
    if (m <= 1) return kNaN;
    const double md = static_cast<double>(m);
    const double t0 = first_finite(t, m);  // times enter as t - t0, as in the forward sums
    double st = 0.0, sv = 0.0, stv = 0.0, stt = 0.0, svv = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double u = t[k] - t0;
        st += u;
        sv += v[k];
        stv += u * v[k];
        stt += u * u;
        svv += v[k] * v[k];
    }
    const double a = stt - st * st / md;
    if (!(a > 0.0)) return kNaN;
    const double b = svv - sv * sv / md;
    if (!(b > 0.0)) return kNaN;
    return (stv - st * sv / md) / (std::sqrt(b) * std::sqrt(a));
}

}  // namespace win_detail

// Backward statistics; t and v hold n values each.
inline std::vector<double> window_stat_backward(const double* t, const double* v, std::size_t n, double w,
                                                WinStat stat, bool include) {
    using namespace win_detail;
    std::vector<double> out(n, kNaN);
    const common::StopToken stop = common::current_stop_token();

    // Sliding statistics: the earlier part of the window is [start, j); points join after their
    // own evaluation, and only when w >= 0.
    if (stat == WinStat::Sum || stat == WinStat::Mean || stat == WinStat::Count || stat == WinStat::Std ||
        stat == WinStat::First || stat == WinStat::Last) {
        const bool joins = w >= 0.0;
        MomentState st{t, v};
        std::size_t lo = 0, hi = 0;
        for (std::size_t j = 0, next_look = 0; j < n; ++j) {
            if (j == next_look) {  // a compare with a value kept in a register: no division per row
                if (stop.stop_requested()) return out;
                next_look += kRowsPerSlideStopPoll;
            }
            const double lb = t[j] - w;
            std::size_t start = lo;
            while (start < j && t[start] < lb) ++start;
            if (joins) slide(st, lo, hi, start, j);
            else lo = hi = start;  // nothing has joined
            const bool inc = include && t[j] >= lb;
            const std::size_t earlier = hi - lo;
            const std::size_t m = earlier + (inc ? 1 : 0);
            const double md = static_cast<double>(m);
            switch (stat) {
                case WinStat::Sum:
                case WinStat::Mean: {
                    if (m == 0) break;
                    Acc s = st.s1;
                    if (inc) s.add(v[j]);
                    out[j] = stat == WinStat::Sum ? s.value() : s.value() / md;
                    break;
                }
                case WinStat::Count: out[j] = md; break;
                case WinStat::Std: {
                    if (m <= 1) break;
                    Acc s1 = st.s1, s2 = st.s2;
                    if (inc) {
                        s1.add(v[j]);
                        s2.add(v[j] * v[j]);
                    }
                    const double a = s1.value(), b = s2.value();
                    const double var = (b - md * (a / md) * (a / md)) / (md - 1.0);
                    if (var > 0.0) out[j] = std::sqrt(var);
                    break;
                }
                case WinStat::First:
                    if (earlier > 0) out[j] = v[lo];
                    else if (inc) out[j] = v[j];
                    break;
                case WinStat::Last:
                    if (inc) out[j] = v[j];
                    else if (earlier > 0) out[j] = v[hi - 1];
                    break;
                default: break;
            }
        }
        return out;
    }

    // Scan statistics: earlier points qualify one by one (t_k >= t_j - w); "rank" always tests j
    // itself, the others only when including. With finite ascending times and a window that is a
    // number the qualifying earlier points are a suffix [lo, j), found by a pointer; otherwise
    // every earlier point is tested.
    const bool rank = stat == WinStat::Rank;
    bool ascending = !std::isnan(w);
    for (std::size_t k = 0; ascending && k < n; ++k)
        ascending = std::isfinite(t[k]) && (k == 0 || t[k - 1] <= t[k]);

    if (ascending) {
        std::size_t lo = 0, hi = 0, start = 0;
        SortedState sorted{v, {}};
        DequeState dq{v, stat == WinStat::Max, true, {}, 0};
        // Max and min take constant time a row; the others scan (or move) their window. A sorted
        // window that many points leave at once (a gap in the times) looks on the way.
        const bool scans_window = stat != WinStat::Max && stat != WinStat::Min;
        for (std::size_t j = 0, rows = 0, points = 0; j < n; ++j) {
            if (rows == 0 || rows == kRowsPerStopPoll || points >= kWindowPointsPerStopPoll) {
                if (stop.stop_requested()) return out;
                rows = points = 0;
            }
            ++rows;
            const double lb = t[j] - w;
            while (start < j && t[start] < lb) ++start;
            const bool inc = (rank || include) && t[j] >= lb;
            const std::size_t end = j + (inc ? 1 : 0);
            const std::size_t m = end - start;
            if (scans_window) points += m;
            switch (stat) {
                case WinStat::Max:
                case WinStat::Min:
                    slide(dq, lo, hi, start, end);
                    if (m > 0) out[j] = dq.empty() ? (stat == WinStat::Max ? -kInf : kInf) : v[dq.q[dq.head]];
                    break;
                case WinStat::Median:
                    if (!slide_or_stop(sorted, lo, hi, start, end, stop)) return out;
                    out[j] = median_of_sorted(sorted.b);
                    break;
                case WinStat::Rank:
                    if (!slide_or_stop(sorted, lo, hi, start, end, stop)) return out;
                    out[j] = backward_rank(sorted.b, v[j]);
                    break;
                case WinStat::Skew: out[j] = backward_skew(m, v + start); break;
                case WinStat::TrendTime: out[j] = backward_trend_time(m, t + start, v + start); break;
                case WinStat::TrendOneton:
                    out[j] = trend_oneton(m, [&](std::size_t r) { return v[start + r]; });
                    break;
                default: break;
            }
        }
        return out;
    }

    std::vector<double> cv, ct;
    std::vector<double> buf;
    for (std::size_t j = 0; j < n; ++j) {
        if (stop.stop_requested()) return out;
        const double lb = t[j] - w;
        cv.clear();
        ct.clear();
        for (std::size_t k = 0; k < j; ++k) {
            if (t[k] >= lb) {
                cv.push_back(v[k]);
                ct.push_back(t[k]);
            }
        }
        if ((rank || include) && t[j] >= lb) {
            cv.push_back(v[j]);
            ct.push_back(t[j]);
        }
        const std::size_t m = cv.size();
        switch (stat) {
            case WinStat::Max:
            case WinStat::Min: {
                if (m == 0) break;
                const bool mx = stat == WinStat::Max;
                double r = mx ? -kInf : kInf;
                for (double x : cv) {
                    if (std::isnan(x)) continue;
                    if (mx ? x > r : x < r) r = x;
                }
                out[j] = r;
                break;
            }
            case WinStat::Median:
            case WinStat::Rank: {
                buf.clear();
                for (double x : cv)
                    if (!std::isnan(x)) buf.push_back(x);
                std::sort(buf.begin(), buf.end());  // no NaN: `<` is a strict weak order here
                out[j] = rank ? backward_rank(buf, v[j]) : median_of_sorted(buf);
                break;
            }
            case WinStat::Skew: out[j] = backward_skew(m, cv.data()); break;
            case WinStat::TrendTime: out[j] = backward_trend_time(m, ct.data(), cv.data()); break;
            case WinStat::TrendOneton: out[j] = trend_oneton(m, [&](std::size_t r) { return cv[r]; }); break;
            default: break;
        }
    }
    return out;
}

}  // namespace zb::pandas_ext
