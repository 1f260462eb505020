// The 16 metrics comparing a today order with its yesterday pair.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tick/order_ids/pair_tables.hpp"

namespace zb::pairs {

// Bundles the per-day inputs of the metrics. It holds references and owns nothing, so the four
// objects must outlive it. They must also come from the same day, and sets must be built from this
// very orders table, because it is looked up by order position.
struct DayContext {
    const PairTradeTable& table;
    const DayReference& ref;
    const ActiveOrderTable& orders;
    const ConcurrentOrderSets& sets;
};

// Trades with x < time <= x + 10.
inline Span after_window(const std::vector<double>& times, double x) {
    const std::size_t a = count_less_equal(times, x), b = count_less_equal(times, x + 10.0);
    // The larger bound is taken so that end cannot fall below begin, which would make the span's
    // size meaningless.
    return {a, std::max(a, b)};
}
// Trades with x - 10 <= time < x.
inline Span before_window(const std::vector<double>& times, double x) {
    const std::size_t a = count_less(times, x - 10.0), b = count_less(times, x);
    return {a, std::max(a, b)};
}

// Largest relative distance of the window's prices from ref, signed by where the window ends. With
// ref 10 and prices 10.2, 9.9, 10.1 the result is +0.02; were the last price 9.9 it would be
// -0.02. A last price equal to ref also takes the minus sign. No trades gives 0.
inline double price_impact_after(const PairTradeTable& d, double x, double ref) {
    const Span w = after_window(d.times, x);
    if (w.size() == 0) return 0.0;
    double m = 0.0;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        const double v = std::fabs((d.prices[i] - ref) / ref);
        // A NaN distance fails this comparison and leaves the maximum as it was.
        if (v > m) m = v;
    }
    return ref < d.prices[w.end - 1] ? m : -m;
}

// Relative gap between the order's vwap and the price of the later trade nearest to end_time + 10.
// For an end at 100 and trades at 104, 113 and 125 the distances are 6, 3 and 15, so the trade at
// 113 is used.
inline double horizon_price_move(const PairTradeTable& d, const ActiveOrderSummary& o) {
    if (std::isnan(o.end_time)) return 0.0;  // no time is greater than NaN
    const std::size_t n = d.size();
    const std::size_t s = count_less_equal(d.times, o.end_time);
    if (s >= n || std::isnan(d.times[s])) return 0.0;  // NaN times sort last and follow nothing
    const double target = o.end_time + 10.0, stop = o.end_time + 20.0;
    std::size_t k = s;
    double best = std::fabs(d.times[s] - target);
    for (std::size_t i = s; i < n; ++i) {
        const double dist = std::fabs(d.times[i] - target);
        // The strict comparison keeps the earlier trade when two are equally near.
        if (dist < best) {
            best = dist;
            k = i;
        }
        // Times ascend, so trades past the stop are farther away still. The first trade after the
        // order is a candidate however late it comes, because k starts there.
        if (d.times[i] > stop) break;
    }
    return (d.prices[k] - o.vwap) / o.vwap;
}

inline double buy_amount_ratio_before(const PairTradeTable& d, double x) {
    const Span w = before_window(d.times, x);
    double total = 0.0, buy = 0.0;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        total += d.amounts[i];
        if (d.flags[i] == kBuyFlag) buy += d.amounts[i];
    }
    // 0.5 is the neutral share for a window with no trades or no positive turnover; the negated
    // test also catches a NaN total.
    if (w.size() == 0 || !(total > 0.0)) return 0.5;
    return buy / total;
}

// Price spread of the window as a share of the day's range: prices from 10.0 to 10.3 on a day with
// range 0.6 give 0.5. A zero range returns early to avoid dividing by it.
inline double price_radiation_after(const PairTradeTable& d, double x, double range) {
    if (range == 0.0) return 0.0;
    const Span w = after_window(d.times, x);
    if (w.size() == 0) return 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = w.begin; i < w.end; ++i) {
        const double p = d.prices[i];
        if (!std::isnan(p)) {
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
    }
    return (hi - lo) / range;
}

// Pearson correlation between the rank of the wanted side's trades, 1 to m, and their order ids.
// Ids 101, 103, 102 give sxy = 1 and sxx = syy = 2, hence 0.5.
inline double order_id_trend_after(const PairTradeTable& d, double x, bool buy_side) {
    const Span w = after_window(d.times, x);
    const int32_t want = buy_side ? kBuyFlag : kSellFlag;
    const auto& ids = buy_side ? d.buy_order_ids : d.sell_order_ids;
    std::size_t m = 0;
    double s = 0.0;
    for (std::size_t i = w.begin; i < w.end; ++i)
        if (d.flags[i] == want) {
            ++m;
            s += static_cast<double>(ids[i]);
        }
    if (m < 2) return 0.0;
    const double mean = s / static_cast<double>(m);
    // The mean of the ranks 1 to m, 2.5 for four trades.
    const double c = (static_cast<double>(m) + 1.0) / 2.0;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    std::size_t k = 0;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        if (d.flags[i] != want) continue;
        // The rank advances on matching trades alone, so trades of the other side leave no gaps.
        const double di = static_cast<double>(++k) - c, dv = static_cast<double>(ids[i]) - mean;
        sxy += di * dv;
        sxx += di * di;
        syy += dv * dv;
    }
    // Identical ids have no variance, and the trend is then 0 instead of 0/0.
    if (sxx == 0.0 || syy == 0.0) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Mean counterparty id: the ids summed in wrapping 64-bit arithmetic (done unsigned).
inline double counterparty_mean(const ActiveOrderSummary& o) {
    uint64_t s = 0;
    for (int64_t id : o.counterparty_ids) s += static_cast<uint64_t>(id);
    // The sum is turned back to signed before dividing. An empty list gives 0/0, which is NaN.
    return static_cast<double>(static_cast<int64_t>(s)) / static_cast<double>(o.counterparty_ids.size());
}

// |A n B| / |A u B| over two ascending id vectors; 0 when both are empty.
inline double shadow_overlap(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    // Merging in one pass relies on both inputs being ascending. For {1, 3, 5} and {3, 5, 7},
    // common is 2, the union 4 and the result 0.5.
    std::size_t i = 0, j = 0, common = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) ++i;
        else if (b[j] < a[i]) ++j;
        else {
            ++common;
            ++i;
            ++j;
        }
    }
    const std::size_t uni = a.size() + b.size() - common;
    return uni == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(uni);
}

// The index is the distance of o from the start of the order vector, so o must be an element of
// c.orders.orders and not a copy.
inline std::vector<int64_t> concurrent_of(const DayContext& c, const ActiveOrderSummary& o) {
    return concurrent_ids(c.orders, c.sets, static_cast<std::size_t>(&o - c.orders.orders.data()));
}

// Entries are yesterday minus today, except m[6], an absolute difference, and m[9], an overlap
// ratio. The index of each entry is its place in pair_metric_names.
inline std::array<double, 16> compute_pair_metrics(const ActiveOrderSummary& t, const ActiveOrderSummary& y,
                                                   const DayContext& dt, const DayContext& dy) {
    auto position = [](const ActiveOrderSummary& o, const DayReference& r) {
        // Gives 0 at the day's first trade and 1 at its last. If both times coincide the division
        // is by zero and yields NaN or an infinity.
        return (o.mid_time - r.first_time) / (r.last_time - r.first_time);
    };
    auto signed_turnover = [](const ActiveOrderSummary& o) { return o.is_buy ? o.amount_sum : -o.amount_sum; };
    std::array<double, 16> m{};
    m[0] = position(y, dy.ref) - position(t, dt.ref);
    m[1] = y.amount_sum - t.amount_sum;
    // A yesterday sell of 800 against a today buy of 1000 gives -1800 here but -200 in m[1].
    m[2] = signed_turnover(y) - signed_turnover(t);
    m[3] = y.vwap / dy.ref.mean_price - t.vwap / dt.ref.mean_price;
    m[4] = price_impact_after(dy.table, y.end_time, y.vwap) - price_impact_after(dt.table, t.end_time, t.vwap);
    m[5] = horizon_price_move(dy.table, y) - horizon_price_move(dt.table, t);
    m[6] = std::fabs(buy_amount_ratio_before(dy.table, y.start_time) - buy_amount_ratio_before(dt.table, t.start_time));
    m[7] = y.amount_sum / static_cast<double>(y.trade_count) - t.amount_sum / static_cast<double>(t.trade_count);
    m[8] = (y.end_time - y.start_time) - (t.end_time - t.start_time);
    m[9] = shadow_overlap(concurrent_of(dt, t), concurrent_of(dy, y));
    m[10] = price_radiation_after(dy.table, y.end_time, dy.ref.price_range) -
            price_radiation_after(dt.table, t.end_time, dt.ref.price_range);
    m[11] = counterparty_mean(y) - counterparty_mean(t);
    // each order's buy-side and sell-side trends, taken once
    const double yb = order_id_trend_after(dy.table, y.end_time, true), ys = order_id_trend_after(dy.table, y.end_time, false);
    const double tb = order_id_trend_after(dt.table, t.end_time, true), ts = order_id_trend_after(dt.table, t.end_time, false);
    // Same and opposite are relative to each order's own side, so a pair of mixed sides compares a
    // buy trend with a sell trend.
    m[12] = (y.is_buy ? yb : ys) - (t.is_buy ? tb : ts);
    m[13] = (y.is_buy ? ys : yb) - (t.is_buy ? ts : tb);
    m[14] = yb - tb;
    m[15] = ys - ts;
    return m;
}

// One id name, 16 metric names and 16 with the abs_ prefix make 33. The base order must match the
// indices in compute_pair_metrics.
inline const std::vector<std::string>& pair_metric_names() {
    static const std::vector<std::string> names = [] {
        const char* base[16] = {"obs_displacement",       "turnover_diff",
                                "signed_turnover_diff",   "price_ratio_diff",
                                "impact1_diff",           "impact2_diff",
                                "buy_ratio_stability",    "avg_trade_amount_diff",
                                "trade_duration_diff",    "shadow_overlap",
                                "price_radiation_diff",   "counterparty_order_diff",
                                "same_direction_trend_diff", "opposite_direction_trend_diff",
                                "buy_order_trend_diff",   "sell_order_trend_diff"};
        std::vector<std::string> v{"today_order_id"};
        for (const char* b : base) v.emplace_back(b);
        for (const char* b : base) v.push_back(std::string("abs_") + b);
        return v;
    }();
    return names;
}

}  // namespace zb::pairs
