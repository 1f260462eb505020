// The 21 features of one resting-order event, for the three generations:
//   Level   — the event is tied to a level index (first generation);
//   Price   — the event follows its price across levels (second generation);
//   Indexed — as Price, with time selections by binary search and its own details for M17, M22
//             and three sums that start from +0.0 (third generation).
// Time selections come from a selector: ScanSelect tests every record of the day (any order),
// RangeSelect binary-searches time vectors that are in non-decreasing order.
// M20/M21 walk the later snapshots of every ally trade, so one event that spans the day costs its
// trades times the snapshots: that walk looks at the call's stop token every ~2^16 snapshots read,
// and a stopped event returns a part of its row (the caller stops).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stop_token.hpp"
#include "orderbook/resting_orders/records.hpp"

namespace zb::allo {

// Turns one event and the day's snapshots and trades into a fixed row of numbers. The function at
// the end asks a selector for the records inside the closed interval [t0, t1], splits the trades
// by flag into two lists, and fills the row block by block; the volume ahead of the order is
// summed once and used again by later ratios. Selectors hand back positions, not records, so a
// selector must be built over the same vectors that are passed next to it. The generation is a
// compile-time choice made separately from the selector.
enum class Gen { Level, Price, Indexed };

// What the features read of an event.
struct EventView {
    // start and end are positions in the snapshot vector and are used as indices without a bounds
    // check; t0 and t1 are the times that drive the selections.
    std::size_t start;
    std::size_t end;
    int64_t t0;
    int64_t t1;
    // Read for the Level generation alone; the others find the order by price, so the 0 stored for
    // an event closed by absence does no harm there.
    int level;
    double price;
    double peak;
    bool is_bid;
};

// The sums start at −0.0 because that is the exact identity of floating-point addition: adding x
// gives x, even for x = −0.0. count tells "no trades" apart from "trades with zero volume".
struct Surround {
    std::size_t count = 0;
    double volume = -0.0;
    double turnover = -0.0;
};

class ScanSelect {
public:
    ScanSelect(const std::vector<BookSnapshot>& s, const std::vector<TradeRecord>& t) : snaps_(s), trades_(t) {}
    // Both ends are inclusive, and lo > hi gives an empty list.
    std::vector<std::size_t> snaps_in(int64_t lo, int64_t hi) const {
        std::vector<std::size_t> out;
        for (std::size_t j = 0; j < snaps_.size(); ++j)
            if (snaps_[j].exchtime >= lo && snaps_[j].exchtime <= hi) out.push_back(j);
        return out;
    }
    std::vector<std::size_t> trades_in(int64_t lo, int64_t hi) const { return trades_in_time_range(trades_, lo, hi); }
    // Trades with t0 − 300 s <= t < t0 or t1 < t <= t1 + 300 s, in input order.
    Surround surround(int64_t t0, int64_t t1) const {
        Surround u;
        // The comparisons with t0 and t1 are strict, so a trade at exactly t0 or t1 belongs to the
        // event and not to its surroundings.
        const int64_t lo = sat_add(t0, -kAround), hi = sat_add(t1, kAround);
        for (const TradeRecord& r : trades_)
            if ((r.exchtime >= lo && r.exchtime < t0) || (r.exchtime > t1 && r.exchtime <= hi)) {
                ++u.count;
                u.volume += r.volume;
                u.turnover += r.turnover;
            }
        return u;
    }
    // Calls f(j) for every snapshot strictly later than t, in input order.
    template <class F>
    void later_snaps(int64_t t, F&& f) const {
        for (std::size_t j = 0; j < snaps_.size(); ++j)
            if (snaps_[j].exchtime > t) f(j);
    }

private:
    // Held by reference: both vectors must outlive the selector.
    const std::vector<BookSnapshot>& snaps_;
    const std::vector<TradeRecord>& trades_;
};

// Requires both time vectors in non-decreasing order.
class RangeSelect {
public:
    // Entry j of each time vector must be the time of record j, since positions found in the times
    // are used to index the records. The trades are held by reference and must outlive the
    // selector.
    RangeSelect(const std::vector<TradeRecord>& t, std::vector<int64_t> snap_times, std::vector<int64_t> trade_times)
        : trades_(t), st_(std::move(snap_times)), tt_(std::move(trade_times)) {}
    // first gives the position of the first time >= a, after that of the first time > b. For times
    // 10, 20, 20, 30, first(20) = 1 and after(20) = 3, so range(20, 20) yields positions 1 and 2.
    static std::size_t first(const std::vector<int64_t>& x, int64_t a) {
        return static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), a) - x.begin());
    }
    static std::size_t after(const std::vector<int64_t>& x, int64_t b) {
        return static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), b) - x.begin());
    }
    static std::vector<std::size_t> range(const std::vector<int64_t>& x, int64_t lo, int64_t hi) {
        std::vector<std::size_t> out;
        std::size_t a = first(x, lo), b = after(x, hi);
        for (std::size_t j = a; j < b; ++j) out.push_back(j);
        return out;
    }
    std::vector<std::size_t> snaps_in(int64_t lo, int64_t hi) const { return range(st_, lo, hi); }
    std::vector<std::size_t> trades_in(int64_t lo, int64_t hi) const { return range(tt_, lo, hi); }
    Surround surround(int64_t t0, int64_t t1) const {
        Surround u;
        // Adds the half-open position range [a, b).
        auto add = [&](std::size_t a, std::size_t b) {
            for (std::size_t j = a; j < b; ++j) {
                ++u.count;
                u.volume += trades_[j].volume;
                u.turnover += trades_[j].turnover;
            }
        };
        // [t0 − 300 s, t0 − 1] and [t1 + 1, t1 + 300 s], taken as counts so that no bound wraps.
        std::size_t a = first(tt_, sat_add(t0, -kAround)), b = first(tt_, t0);
        // Earlier trades are added before later ones, the order a scan of sorted trades meets them
        // in, so the floating-point sums round alike.
        if (a < b) add(a, b);
        std::size_t c = after(tt_, t1), d = after(tt_, sat_add(t1, kAround));
        if (c < d) add(c, d);
        return u;
    }
    template <class F>
    void later_snaps(int64_t t, F&& f) const {
        for (std::size_t j = after(st_, t); j < st_.size(); ++j) f(j);
    }

private:
    const std::vector<TradeRecord>& trades_;
    std::vector<int64_t> st_, tt_;
};

namespace detail {

// Volume flicker of a series: changes per second, halved when the series is not steady.
inline double flicker(const std::vector<double>& v, double dur) {
    // Two values are the least that give a change to count and a nonzero m − 1 below.
    const std::size_t m = v.size();
    if (m < 2) return 0.0;
    double sum = -0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(m);
    double ss = -0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double sd = std::sqrt(ss / static_cast<double>(m - 1));
    // A step counts when it exceeds a tenth of the mean. For 100, 105, 130 the mean is about 111.7
    // and the threshold 11.2, so one step counts; sd is about 16.1, below 22.3, so over 2 s the
    // result is the full 0.5.
    const double thr = 0.1 * mean;
    std::size_t c = 0;
    for (std::size_t k = 1; k < m; ++k)
        if (std::fabs(v[k] - v[k - 1]) > thr) ++c;
    const double rate = dur > 1e-9 ? static_cast<double>(c) / dur : 0.0;
    return sd < 0.2 * mean ? rate : 0.5 * rate;
}

}  // namespace detail

// Row columns follow the order of the blocks, not the M numbers. A stop during M20/M21 returns
// with columns 18 to 20 still 0.0.
template <Gen G, class Sel>
FeatureRow event_features(const EventView& ev, const std::vector<BookSnapshot>& snaps,
                          const std::vector<TradeRecord>& trades, const Sel& sel) {
    FeatureRow row{};
    row.fill(0.0);
    const std::vector<std::size_t> S = sel.snaps_in(ev.t0, ev.t1);
    // Also guards the divisions by Nd below.
    if (S.empty()) return row;
    const std::size_t N = S.size();
    const double Nd = static_cast<double>(N);
    const double P = ev.price, K = ev.peak;
    const bool bid = ev.is_bid;
    const int k = ev.level;
    const double D = seconds_between(ev.t1, ev.t0);
    // The start value shows in the sign of a zero: with nothing ahead of the order front gives
    // −0.0, and a sum of those stays −0.0 from −0.0 but becomes +0.0 from +0.0.
    constexpr double kStart = (G == Gen::Indexed) ? 0.0 : -0.0;

    const std::vector<std::size_t> T = sel.trades_in(ev.t0, ev.t1);
    // Trades with neither flag enter neither list, yet they stay in T and so count in M16 and M22.
    const int32_t ally_flag = bid ? 66 : 83, opp_flag = bid ? 83 : 66;
    std::vector<std::size_t> ally, opp;
    for (std::size_t i : T) {
        if (trades[i].flag == ally_flag) ally.push_back(i);
        else if (trades[i].flag == opp_flag) opp.push_back(i);
    }

    // Volume in front of the order in one snapshot.
    auto front = [&](const BookSnapshot& s) {
        double f = -0.0;
        if constexpr (G == Gen::Level) {
            for (int j = 0; j < k; ++j) f += s.side(bid, j).volume;
        } else {
            // Levels are picked by price, not position, and the order's own level is left out: for
            // a bid at 10.00 with levels 10.02, 10.01, 10.00, the first two volumes are summed.
            for (int j = 0; j < kLevels; ++j) {
                const Level& l = s.side(bid, j);
                if (bid ? (l.price > P + 1e-9) : (l.price < P - 1e-9)) f += l.volume;
            }
        }
        return f;
    };

    // M1
    {
        double o = -0.0;
        for (std::size_t j : S) {
            double t = -0.0;
            for (int l = 0; l < 5; ++l) t += snaps[j].side(!bid, l).volume;
            o += t / 5.0;
        }
        const double a = o / Nd;
        // Peak against the mean volume of a level among the opposite side's first five: 1000
        // against 200 gives 5.
        row[0] = a > 1e-9 ? K / a : 0.0;
    }
    // M3
    {
        std::vector<double> v;
        v.reserve(N);
        for (std::size_t j : S) {
            if constexpr (G == Gen::Level) {
                v.push_back(snaps[j].side(bid, k).volume);
            } else {
                // A snapshot without the price adds no value, so v can be shorter than N and
                // neighbours in v may be several snapshots apart.
                for (int l = 0; l < kLevels; ++l) {
                    const Level& lv = snaps[j].side(bid, l);
                    if (std::fabs(lv.price - P) < 1e-9) {
                        v.push_back(lv.volume);
                        break;
                    }
                }
            }
        }
        row[1] = detail::flicker(v, D);
    }
    // M7
    {
        // The full duration stands when the price is never at the best level of its side;
        // otherwise the time to the first such snapshot replaces it.
        row[2] = D;
        for (std::size_t j : S)
            if (std::fabs(snaps[j].side(bid, 0).price - P) < 1e-9) {
                row[2] = seconds_between(snaps[j].exchtime, ev.t0);
                break;
            }
    }
    // M8 and M19
    double a_sum = kStart;
    for (std::size_t j : S) a_sum += front(snaps[j]);
    row[3] = K > 1e-9 ? (a_sum / Nd) / K : 0.0;
    row[17] = row[3];
    // M9
    {
        double s = kStart;
        for (std::size_t i : ally) s += trades[i].volume;
        row[4] = s;
    }
    // M10
    {
        auto depth = [&](std::size_t j) {
            double d = -0.0;
            for (int l = 0; l < kLevels; ++l) d += snaps[j].side(bid, l).volume;
            return d;
        };
        // Compares the two end snapshots by index. A fall from 500 to 400 gives 0.2, growth is
        // clipped to 0, and an empty starting side leaves 0.0.
        const double b0 = depth(ev.start), b1 = depth(ev.end);
        if (b0 > 1e-9) {
            const double diff = b0 - b1;
            row[5] = (diff > 0.0 ? diff : 0.0) / b0;
        }
    }
    // M11a..M14a, M11b..M14b
    {
        auto qo = compute_trade_quartet(trades, opp, ev.t0, ev.t1);
        auto qa = compute_trade_quartet(trades, ally, ev.t0, ev.t1);
        // Columns 6 to 9 take the opposite trades, 10 to 13 the ally trades.
        for (int j = 0; j < 4; ++j) {
            row[static_cast<std::size_t>(6 + j)] = qo[static_cast<std::size_t>(j)];
            row[static_cast<std::size_t>(10 + j)] = qa[static_cast<std::size_t>(j)];
        }
    }
    // M15 and M16
    auto through = [&](std::size_t i) { return bid ? trades[i].price > P : trades[i].price < P; };
    bool m16 = true;
    // The baseline is up to 100 snapshots before the event: start 250 uses 150..249, start 30 uses
    // 0..29.
    const std::size_t base = ev.start >= 100 ? ev.start - 100 : 0;
    if constexpr (G == Gen::Level) {
        // Level 0 has no levels ahead, and kd would be a zero divisor, so both ratios are set to
        // the neutral 1.0.
        if (k == 0) {
            row[14] = 1.0;
            row[15] = 1.0;
            m16 = false;
        } else {
            const double kd = static_cast<double>(k);
            double e = -0.0;
            for (std::size_t j : S) e += front(snaps[j]) / kd;
            const double evm = e / Nd;
            if (ev.start == base) {
                row[14] = evm > 1e-9 ? evm / evm : 1.0;
            } else {
                double b = -0.0;
                for (std::size_t j = base; j < ev.start; ++j) b += front(snaps[j]) / kd;
                const double bl = b / static_cast<double>(ev.start - base);
                row[14] = bl > 1e-9 ? evm / bl : 1.0;
            }
        }
    } else {
        // Reuses the sum from M8. Without earlier snapshots pre equals in, which makes the ratio
        // 1.
        const double in = a_sum / Nd;
        double pre = in;
        if (ev.start > base) {
            double b = kStart;
            for (std::size_t j = base; j < ev.start; ++j) b += front(snaps[j]);
            pre = b / static_cast<double>(ev.start - base);
        }
        row[14] = pre > 1e-9 ? in / pre : 1.0;
    }
    if (m16) {
        std::size_t c_in = 0, c_pre = 0;
        for (std::size_t i : T)
            if (through(i)) ++c_in;
        // This range includes t0, so a trade at exactly t0 counts on both sides of the ratio. With
        // 12 such trades in a 60 s event and 30 before it, the rates are 0.2 and 0.1 and the
        // result is 2.
        for (std::size_t i : sel.trades_in(sat_add(ev.t0, -kAround), ev.t0))
            if (through(i)) ++c_pre;
        const double r_in = D > 1e-9 ? static_cast<double>(c_in) / D : 0.0;
        const double r_pre = static_cast<double>(c_pre) / 300.0;
        row[15] = r_pre > 1e-9 ? r_in / r_pre : 1.0;
    }
    // M17
    if (N > 1) {
        // Distance from the opposite best price to the order. A shrinking gap counts as positive:
        // for a bid at 10.00, an ask going from 10.05 to 10.03 in 2 s adds 0.01.
        auto gap = [&](std::size_t j) { return bid ? snaps[j].ask(0).price - P : P - snaps[j].bid(0).price; };
        double s = -0.0;
        std::size_t entered = 0;
        for (std::size_t q = 0; q + 1 < N; ++q) {
            const double dt = seconds_between(snaps[S[q + 1]].exchtime, snaps[S[q]].exchtime);
            if (dt > 1e-9) {
                s += (gap(S[q]) - gap(S[q + 1])) / dt;
                ++entered;
            } else if constexpr (G != Gen::Indexed) {
                // Leaves the value alone but turns a sum of −0.0 into +0.0.
                s += 0.0;
            }
        }
        // Pairs without elapsed time are left out of the Indexed divisor but kept in the other:
        // four snapshots, two of them at the same time, divide by 2 here and by 3 below.
        if constexpr (G == Gen::Indexed) row[16] = entered > 0 ? s / static_cast<double>(entered) : 0.0;
        else row[16] = s / static_cast<double>(N - 1);
    }
    // M20 and M21
    {
        const common::StopToken stop = common::current_stop_token();
        std::size_t walked = 0;  // snapshots read since the last look at the token (at most)
        double num = 0.0, den = 0.0, total = 0.0;
        for (std::size_t i : ally) {
            if (walked >= (std::size_t{1} << 16)) {
                if (stop.stop_requested()) return row;
                walked = 0;
            }
            walked += snaps.size();
            const double pa = trades[i].price;
            bool have = false;
            std::size_t prev = 0;
            auto visit = [&](std::size_t w, bool last, int64_t next_t) {
                const BookSnapshot& s = snaps[w];
                const double mid = (s.bid(0).price + s.ask(0).price) * 0.5;
                // The last snapshot has no successor to measure to, so it takes a fixed weight in
                // the share and zero seconds in the total.
                const double wn = last ? 1e9 : time_diff(next_t, s.exchtime);
                const double us = last ? 0.0 : seconds_between(next_t, s.exchtime);
                den += wn;
                if (bid ? (mid > pa) : (mid < pa)) num += wn;
                const double g = bid ? pa - mid : mid - pa;
                // Adds the relative move against the trade times its seconds: a bid-side trade at
                // 10.00 with mid 9.90 for 5 s adds 0.05. Favourable moves add 0.
                total += us * ((g > 0.0 ? g : 0.0) / pa);
            };
            sel.later_snaps(trades[i].exchtime, [&](std::size_t j) {
                // Each snapshot is weighted by the time to the next one, so it is held back one
                // step and visited when its successor arrives.
                if (have) visit(prev, false, snaps[j].exchtime);
                prev = j;
                have = true;
            });
            if (have) visit(prev, true, 0);
        }
        row[18] = den > 1e-9 ? num / den : 0.5;
        row[19] = total;
    }
    // M22
    {
        double tv = -0.0, vol = -0.0;
        for (std::size_t i : T) {
            vol += trades[i].volume;
            tv += trades[i].turnover;
        }
        const double vin = vol > 1e-9 ? tv / vol : 0.0;
        const Surround u = sel.surround(ev.t0, ev.t1);
        // With no volume around the event, Indexed falls back to vin and yields 0. The others
        // leave 0.0 when there are no trades, but yield vin itself when trades exist with
        // negligible volume.
        if constexpr (G == Gen::Indexed) {
            const double vout = u.volume > 1e-9 ? u.turnover / u.volume : vin;
            row[20] = vin - vout;
        } else if (u.count > 0) {
            const double vout = u.volume > 1e-9 ? u.turnover / u.volume : 0.0;
            row[20] = vin - vout;
        }
    }
    return row;
}

}  // namespace zb::allo
