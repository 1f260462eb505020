// Ticks, window routines and the decision rules of the six agent kinds. Python-free.
//
// Window sums are answered from prefix sums with a proven rounding bound: a decision is taken from
// the prefix-sum interval only when every comparison it makes is settled by that interval, and
// otherwise (or when the window holds a non-finite term) the window is summed term by term in tick
// order, so the result is always the one of the plain linear pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agents/agent_types.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"

namespace zb::agents {

inline constexpr int32_t kBuy = 66;
inline constexpr int32_t kSell = 83;

struct MarketTick {
    int64_t timestamp = 0;
    double price = 0.0;
    double volume = 0.0;
    double amount = 0.0;
    int32_t flag = 0;
};

template <class TS, class F, class I>
Result<std::vector<MarketTick>> build_market_ticks(const TS& ts, std::size_t n, const F& prices, std::size_t np,
                                                   const F& volumes, std::size_t nv, const I& flags,
                                                   std::size_t nf) {
    if (n == 0) return value_error("市场数据为空");
    if (np != n || nv != n || nf != n)
        return value_error("市场数组长度不一致：timestamps/prices/volumes/flags 必须等长");
    const auto norm = normalize_timestamps_to_ns(ts, n);
    std::vector<MarketTick> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = prices[i], v = volumes[i];
        out[i] = MarketTick{norm[i], p, v, p * v, flags[i]};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Prefix sums with rounding bounds
// ---------------------------------------------------------------------------------------------

// Prefix sums of one series over the ticks that select it: the finite terms in extended precision,
// their magnitudes, the count of selected terms and the count of non-finite selected terms.
struct Prefix {
    std::vector<long double> sum, mag;
    std::vector<uint32_t> count, bad;
    void build(std::size_t n) {
        sum.assign(n + 1, 0.0L);
        mag.assign(n + 1, 0.0L);
        count.assign(n + 1, 0);
        bad.assign(n + 1, 0);
    }
    void step(std::size_t i, bool selected, double x) {
        sum[i + 1] = sum[i];
        mag[i + 1] = mag[i];
        count[i + 1] = count[i];
        bad[i + 1] = bad[i];
        if (!selected) return;
        ++count[i + 1];
        if (!std::isfinite(x)) {
            ++bad[i + 1];
            return;
        }
        sum[i + 1] += x;
        mag[i + 1] += std::fabs(x);
    }
};

// A closed interval that holds the value the linear pass gives; `exact` when lo == hi is that value.
struct Bound {
    double lo = 0.0, hi = 0.0;
};

// The interval of the linear sum over [s, e) of a prefix, or nullopt when only the linear pass
// can tell (non-finite terms, overflow).
inline std::optional<Bound> prefix_bound(const Prefix& p, std::size_t s, std::size_t e) {
    if (s >= e || p.count[e] == p.count[s]) return Bound{0.0, 0.0};
    if (p.bad[e] != p.bad[s]) return std::nullopt;
    const long double mag_e = p.mag[e];
    if (!(mag_e < 1e300L)) return std::nullopt;
    constexpr long double uL = 0x1p-63L;  // twice the extended unit roundoff
    constexpr long double u = 0x1p-52L;   // twice the double unit roundoff
    const long double d = p.sum[e] - p.sum[s];
    const long double m = static_cast<long double>(p.count[e] - p.count[s]);
    const long double prefix_err = 4.0L * static_cast<long double>(e + 2) * uL * mag_e;
    const long double window_mag = (p.mag[e] - p.mag[s]) * 1.01L + prefix_err;
    const long double linear_err = (m + 2.0L) * u * window_mag;
    const long double bound = prefix_err + linear_err + 2.0L * u * std::fabs(d);
    // Widened so that rounding d -/+ bound to double cannot move an end inwards.
    const long double wide = bound + 0x1p-50L * (bound + std::fabs(d)) + 1e-300L;
    return Bound{static_cast<double>(d - wide), static_cast<double>(d + wide)};
}

// Comparisons on intervals: settled results, or `unsure` raised.
struct IntervalOps {
    bool unsure = false;
    static bool nan(const Bound& a) { return std::isnan(a.lo) || std::isnan(a.hi); }
    bool gt(const Bound& a, const Bound& b) {  // a > b
        if (nan(a) || nan(b)) return unsure = true, false;
        if (a.lo > b.hi) return true;
        if (a.hi <= b.lo) return false;
        return unsure = true, false;
    }
    bool ge(const Bound& a, const Bound& b) {  // a >= b
        if (nan(a) || nan(b)) return unsure = true, false;
        if (a.lo >= b.hi) return true;
        if (a.hi < b.lo) return false;
        return unsure = true, false;
    }
    bool lt(const Bound& a, const Bound& b) { return gt(b, a); }
    bool le(const Bound& a, const Bound& b) { return ge(b, a); }
    static Bound k(double x) { return {x, x}; }
    Bound mul(const Bound& a, double f) {
        if (!std::isfinite(f) || nan(a)) return unsure = true, Bound{0.0, 0.0};
        double x = a.lo * f, y = a.hi * f;  // rounding is monotone
        if (x > y) std::swap(x, y);
        return {x, y};
    }
    Bound div(const Bound& a, const Bound& b) {  // b strictly positive here
        const double c[4] = {a.lo / b.lo, a.lo / b.hi, a.hi / b.lo, a.hi / b.hi};
        Bound r{c[0], c[0]};
        for (double v : c) {
            if (std::isnan(v)) return unsure = true, r;
            r.lo = std::min(r.lo, v);
            r.hi = std::max(r.hi, v);
        }
        return r;
    }
};

// Exact comparisons on the linear-pass values.
struct ExactOps {
    bool unsure = false;
    static bool gt(double a, double b) { return a > b; }
    static bool ge(double a, double b) { return a >= b; }
    static bool lt(double a, double b) { return a < b; }
    static bool le(double a, double b) { return a <= b; }
    static double k(double x) { return x; }
    static double mul(double a, double f) { return a * f; }
    static double div(double a, double b) { return a / b; }
};

// ---------------------------------------------------------------------------------------------
// Market: ticks with their prefix sums and window searches
// ---------------------------------------------------------------------------------------------

// A remembered window bound: on ticks in timestamp order the bound of a non-decreasing cut moves
// only forward, so it is advanced instead of searched.
struct Cursor {
    int64_t cut = kI64Min;
    std::size_t pos = 0;
    bool used = false;
};

class Market {
public:
    enum Need : unsigned { kFlow = 1, kVolume = 2 };

    Market(const std::vector<MarketTick>& ticks, unsigned need) : ticks_(ticks), n_(ticks.size()) {
        sorted_ = true;
        for (std::size_t i = 1; i < n_; ++i)
            if (ticks_[i].timestamp < ticks_[i - 1].timestamp) sorted_ = false;
        if (need & kFlow) {
            buy_amt_.build(n_);
            sell_amt_.build(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                buy_amt_.step(i, ticks_[i].flag == kBuy, ticks_[i].amount);
                sell_amt_.step(i, ticks_[i].flag == kSell, ticks_[i].amount);
            }
        }
        if (need & kVolume) {
            buy_vol_.build(n_);
            all_vol_.build(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                buy_vol_.step(i, ticks_[i].flag == kBuy, ticks_[i].volume);
                all_vol_.step(i, true, ticks_[i].volume);
            }
        }
    }

    const std::vector<MarketTick>& ticks() const { return ticks_; }
    std::size_t size() const { return n_; }
    int64_t ts(std::size_t i) const { return ticks_[i].timestamp; }

    // First position whose timestamp is >= cut.
    std::size_t lower(Cursor& c, int64_t cut) const {
        if (sorted_ && c.used && cut >= c.cut) {
            std::size_t p = c.pos;
            while (p < n_ && ticks_[p].timestamp < cut) ++p;
            work_ += p - c.pos;
            c.cut = cut;
            c.pos = p;
            return p;
        }
        const auto it = std::lower_bound(ticks_.begin(), ticks_.end(), cut,
                                         [](const MarketTick& t, int64_t v) { return t.timestamp < v; });
        c = Cursor{cut, static_cast<std::size_t>(it - ticks_.begin()), true};
        return c.pos;
    }
    // First position whose timestamp is > cut.
    std::size_t upper(Cursor& c, int64_t cut) const {
        if (sorted_ && c.used && cut >= c.cut) {
            std::size_t p = c.pos;
            while (p < n_ && ticks_[p].timestamp <= cut) ++p;
            work_ += p - c.pos;
            c.cut = cut;
            c.pos = p;
            return p;
        }
        const auto it = std::upper_bound(ticks_.begin(), ticks_.end(), cut,
                                         [](int64_t v, const MarketTick& t) { return v < t.timestamp; });
        c = Cursor{cut, static_cast<std::size_t>(it - ticks_.begin()), true};
        return c.pos;
    }

    // Linear sums over [s, e), in tick order, in runs of kStopEveryWork terms with a look at the
    // stop token after each: a window as long as the day is summed term by term on every tick
    // once it holds a non-finite term. A stopped sum returns what it has (the replay then ends).
    void flow_linear(std::size_t s, std::size_t e, double& buy, double& sell) const {
        buy = 0.0;
        sell = 0.0;
        for (std::size_t k0 = s; k0 < e;) {
            const std::size_t k1 = e - k0 > common::kStopEveryWork ? k0 + common::kStopEveryWork : e;
            for (std::size_t k = k0; k < k1; ++k) {
                if (ticks_[k].flag == kBuy) buy += ticks_[k].amount;
                else if (ticks_[k].flag == kSell) sell += ticks_[k].amount;
            }
            if (stop_after(k1 - k0)) return;
            k0 = k1;
        }
    }
    void volume_linear(std::size_t s, std::size_t e, double& buy, double& total) const {
        buy = 0.0;
        total = 0.0;
        for (std::size_t k0 = s; k0 < e;) {
            const std::size_t k1 = e - k0 > common::kStopEveryWork ? k0 + common::kStopEveryWork : e;
            for (std::size_t k = k0; k < k1; ++k) {
                if (ticks_[k].flag == kBuy) buy += ticks_[k].volume;
                total += ticks_[k].volume;
            }
            if (stop_after(k1 - k0)) return;
            k0 = k1;
        }
    }

    // The replay's look at the call's stop token: once per tick, counting the tick and the cursor
    // steps taken for it; the sums above count their terms. True once the call is stopped (the
    // caller drops its result).
    bool tick_done() const { return stop_after(1 + std::exchange(work_, 0)); }
    std::optional<Bound> buy_amount(std::size_t s, std::size_t e) const { return prefix_bound(buy_amt_, s, e); }
    std::optional<Bound> sell_amount(std::size_t s, std::size_t e) const { return prefix_bound(sell_amt_, s, e); }
    std::optional<Bound> buy_volume(std::size_t s, std::size_t e) const { return prefix_bound(buy_vol_, s, e); }
    std::optional<Bound> all_volume(std::size_t s, std::size_t e) const { return prefix_bound(all_vol_, s, e); }

private:
    const std::vector<MarketTick>& ticks_;
    std::size_t n_;
    bool sorted_ = true;
    Prefix buy_amt_, sell_amt_, buy_vol_, all_vol_;
    bool stop_after(std::size_t units) const {
        if (!stopped_ && stop_.after(units)) stopped_ = true;
        return stopped_;
    }
    mutable common::StopEvery stop_{common::current_stop_token()};
    mutable std::size_t work_ = 0;  // cursor steps since the last tick_done()
    mutable bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Window routines (plain forms; the rules below use the same bounds)
// ---------------------------------------------------------------------------------------------

inline std::size_t first_at_or_after(const std::vector<MarketTick>& t, int64_t cut) {
    return static_cast<std::size_t>(
        std::lower_bound(t.begin(), t.end(), cut, [](const MarketTick& a, int64_t v) { return a.timestamp < v; }) -
        t.begin());
}
inline std::size_t first_after(const std::vector<MarketTick>& t, int64_t cut) {
    return static_cast<std::size_t>(
        std::upper_bound(t.begin(), t.end(), cut, [](int64_t v, const MarketTick& a) { return v < a.timestamp; }) -
        t.begin());
}

inline double reference_price(const std::vector<MarketTick>& t, std::size_t index, int64_t window) {
    const std::size_t k = first_after(t, sat_sub(t[index].timestamp, window));
    return k > 0 ? t[k - 1].price : t[0].price;
}

// Per-agent window state: cursors of the reference tick and the window starts.
struct WindowState {
    Cursor ref, recent, previous;
};

inline double reference_price(const Market& m, WindowState& w, std::size_t index, int64_t window) {
    const std::size_t k = m.upper(w.ref, sat_sub(m.ts(index), window));
    return k > 0 ? m.ticks()[k - 1].price : m.ticks()[0].price;
}

// Bounds of the one-window flow: [start, index + 1), empty when the start lies past the tick.
inline std::pair<std::size_t, std::size_t> one_window(const Market& m, WindowState& w, std::size_t index,
                                                      int64_t window) {
    const int64_t wnd = window > 0 ? window : 0;
    const std::size_t s = m.lower(w.recent, sat_sub(m.ts(index), wnd));
    const std::size_t e = index + 1;
    return {std::min(s, e), e};
}

struct SplitBounds {
    std::size_t rs, re, ps, pe;
};
inline SplitBounds split_window(const Market& m, WindowState& w, std::size_t index, int64_t window) {
    const int64_t t = m.ts(index);
    const std::size_t rs = m.lower(w.recent, sat_sub(t, window));
    const std::size_t ps = m.lower(w.previous, sat_sub(t, sat_mul(window, 2)));
    const std::size_t re = index + 1;
    const std::size_t pe = std::min(re, rs);
    return {std::min(rs, re), re, std::min(ps, pe), pe};
}

// ---------------------------------------------------------------------------------------------
// Decision rules. Each returns 0 (none), kBuy or kSell.
// ---------------------------------------------------------------------------------------------

template <class Ops, class V>
int32_t follow_flow_rule(Ops& o, double change, const V& buy, const V& sell, double thr) {
    if (change < 0 && o.gt(sell, o.k(thr))) return kSell;
    if (change > 0 && o.gt(buy, o.k(thr))) return kBuy;
    return 0;
}
template <class Ops, class V>
int32_t bottom_fishing_rule(Ops& o, double change, const V& buy, const V& sell) {
    if (change < 0 && o.le(sell, o.k(1e-9))) return kBuy;
    if (change > 0 && o.le(buy, o.k(1e-9))) return kSell;
    return 0;
}
template <class Ops, class V>
int32_t acceleration_rule(Ops& o, double change, const V& rb, const V& rs, const V& pb, const V& ps, double thr,
                          double f) {
    if (o.gt(ps, o.k(1e-9)) && o.gt(rs, o.k(thr)) && change < 0 && o.ge(rs, o.mul(ps, f))) return kSell;
    if (o.gt(pb, o.k(1e-9)) && o.gt(rb, o.k(thr))) {
        if (change > 0 && o.ge(rb, o.mul(pb, f))) return kBuy;
        return 0;
    }
    return 0;
}
template <class Ops, class V>
int32_t exhaustion_rule(Ops& o, double change, const V& rb, const V& rs, const V& pb, const V& ps, double thr,
                        double d) {
    if (o.gt(ps, o.k(thr)) && change < 0 && o.le(rs, o.mul(ps, d))) return kBuy;
    if (o.gt(pb, o.k(thr))) {
        if (change > 0 && o.le(rb, o.mul(pb, d))) return kSell;
        return 0;
    }
    return 0;
}
template <class Ops, class V>
int32_t buy_ratio_rule(Ops& o, const V& buy, const V& total, double thr, bool allow_short) {
    V ratio = o.k(0.0);
    if (!o.lt(total, o.k(1e-10))) {
        if (o.unsure) return 0;
        ratio = o.div(buy, total);
    }
    if (o.gt(ratio, o.k(thr))) return kBuy;
    if (o.lt(ratio, o.k(1.0 - thr)) && allow_short) return kSell;
    return 0;
}

// One-window flow decision (follow-flow, bottom-fishing) at `index`.
template <class Rule>
int32_t decide_one_window(const Market& m, WindowState& w, std::size_t index, int64_t short_window, Rule rule) {
    const auto [s, e] = one_window(m, w, index, short_window);
    const auto buy = m.buy_amount(s, e), sell = m.sell_amount(s, e);
    if (buy && sell) {
        IntervalOps o;
        const int32_t r = rule(o, *buy, *sell);
        if (!o.unsure) return r;
    }
    double b, sl;
    m.flow_linear(s, e, b, sl);
    ExactOps x;
    return rule(x, b, sl);
}

template <class Rule>
int32_t decide_two_windows(const Market& m, WindowState& w, std::size_t index, int64_t short_window, Rule rule) {
    if (short_window <= 0) {
        ExactOps x;
        return rule(x, 0.0, 0.0, 0.0, 0.0);
    }
    const SplitBounds sb = split_window(m, w, index, short_window);
    const auto rb = m.buy_amount(sb.rs, sb.re), rs = m.sell_amount(sb.rs, sb.re);
    const auto pb = m.buy_amount(sb.ps, sb.pe), ps = m.sell_amount(sb.ps, sb.pe);
    if (rb && rs && pb && ps) {
        IntervalOps o;
        const int32_t r = rule(o, *rb, *rs, *pb, *ps);
        if (!o.unsure) return r;
    }
    double b1, s1, b2, s2;
    m.flow_linear(sb.rs, sb.re, b1, s1);
    m.flow_linear(sb.ps, sb.pe, b2, s2);
    ExactOps x;
    return rule(x, b1, s1, b2, s2);
}

}  // namespace zb::agents
