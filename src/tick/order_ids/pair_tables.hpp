// Trade tables of one day, the per-order summaries of its active orders, the day's reference
// values, the pairing of today's orders with yesterday's by order id, and the sets of orders that
// trade at the same time. Python-free; shared by every order-pair function.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"

namespace zb::pairs {

// The one conversion of a float to an integer used throughout: truncation toward zero,
// saturation at the type's bounds, NaN -> 0 (flags, ids, pairing bounds, box indices).
template <class I>
inline I to_integer(double x) noexcept {
    return zb::common::saturate_cast<I>(x);
}

inline constexpr int32_t kBuyFlag = 66;
inline constexpr int32_t kSellFlag = 83;

struct PairTradeRecord {
    double time = 0.0;
    double price = 0.0;
    double volume = 0.0;
    double amount = 0.0;
    int32_t flag = 0;
    int64_t buy_order_id = 0;
    int64_t sell_order_id = 0;
};

struct PairTradeTable {
    std::vector<double> times, prices, volumes, amounts;
    std::vector<int32_t> flags;
    std::vector<int64_t> buy_order_ids, sell_order_ids;
    std::size_t size() const noexcept { return times.size(); }
};

struct ActiveOrderSummary {
    std::vector<int64_t> counterparty_ids;
    std::vector<double> trade_times, trade_prices, trade_volumes;
    std::vector<int32_t> trade_flags;
    int64_t order_id = 0;
    double amount_sum = 0.0;
    double volume_sum = 0.0;
    double vwap = 0.0;
    double start_time = 0.0;
    double end_time = 0.0;
    double mid_time = 0.0;
    uint64_t trade_count = 0;
    bool is_buy = false;
};

// Summaries in the order their ids first appear, with an index from id to position.
struct ActiveOrderTable {
    std::vector<ActiveOrderSummary> orders;
    std::unordered_map<int64_t, std::size_t> index;
    const ActiveOrderSummary* find(int64_t id) const {
        auto it = index.find(id);
        return it == index.end() ? nullptr : &orders[it->second];
    }
};

struct DayReference {
    double first_time = 0.0;
    double last_time = 0.0;
    double mean_price = 0.0;
    double price_range = 0.0;
};

struct OrderPair {
    int64_t today_id = 0;
    int64_t yesterday_id = 0;
};

// The orders of a day ordered by start time (NaN last, then id), so that the ids of the orders whose
// active span touches a given order's can be listed for it on demand. Listing them per order only
// when asked keeps memory linear in the number of orders even on days where many spans overlap.
struct ConcurrentOrderSets {
    std::vector<std::size_t> order;  // positions in the order table, by start time
    std::vector<std::size_t> rank;   // position in the order table -> index in `order`
};

inline std::vector<PairTradeRecord> read_pair_trades(const ArrayView2<double>& a) {
    std::vector<PairTradeRecord> out;
    out.reserve(static_cast<std::size_t>(a.rows));
    for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
        PairTradeRecord r;
        r.time = a(i, 0);
        r.price = a(i, 1);
        r.volume = a(i, 2);
        r.amount = a(i, 3);
        r.flag = to_integer<int32_t>(a(i, 4));
        r.buy_order_id = to_integer<int64_t>(a(i, 5));
        r.sell_order_id = to_integer<int64_t>(a(i, 6));
        out.push_back(r);
    }
    return out;
}

// Stable sort by time; NaN times go last (total order), equal times keep their row order.
inline PairTradeTable build_pair_trade_table(std::vector<PairTradeRecord> recs) {
    auto by_time = [](const PairTradeRecord& a, const PairTradeRecord& b) { return zb::nan_last_less(a.time, b.time); };
    if (!std::is_sorted(recs.begin(), recs.end(), by_time))  // a day usually comes in time order
        zb::stable_sort_by_key(recs.begin(), recs.end(), [](const PairTradeRecord& r) { return r.time; });
    PairTradeTable t;
    const std::size_t n = recs.size();
    t.times.resize(n);
    t.prices.resize(n);
    t.volumes.resize(n);
    t.amounts.resize(n);
    t.flags.resize(n);
    t.buy_order_ids.resize(n);
    t.sell_order_ids.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        t.times[i] = recs[i].time;
        t.prices[i] = recs[i].price;
        t.volumes[i] = recs[i].volume;
        t.amounts[i] = recs[i].amount;
        t.flags[i] = recs[i].flag;
        t.buy_order_ids[i] = recs[i].buy_order_id;
        t.sell_order_ids[i] = recs[i].sell_order_id;
    }
    return t;
}

// Needs at least one row.
inline DayReference compute_day_reference(const PairTradeTable& t) {
    DayReference r;
    const std::size_t n = t.size();
    r.first_time = t.times[0];
    r.last_time = t.times[n - 1];
    double s = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double p : t.prices) {
        s += p;
        if (!std::isnan(p)) {
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
    }
    r.mean_price = s / static_cast<double>(n);
    r.price_range = hi - lo;  // all NaN: -inf - inf
    return r;
}

inline ActiveOrderTable aggregate_active_orders(const std::vector<PairTradeRecord>& recs) {
    ActiveOrderTable tab;
    const common::StopToken stop = common::current_stop_token();
    std::size_t seen = 0;
    for (const auto& r : recs) {
        if (seen++ % 4096 == 0 && stop.stop_requested()) return tab;  // the caller drops a stopped call's table
        const bool buy = r.flag == kBuyFlag;
        const int64_t key = buy ? r.buy_order_id : r.sell_order_id;
        const int64_t other = buy ? r.sell_order_id : r.buy_order_id;
        auto [it, fresh] = tab.index.try_emplace(key, tab.orders.size());
        if (fresh) {
            ActiveOrderSummary s;
            s.order_id = key;
            s.is_buy = buy;
            s.start_time = r.time;
            s.end_time = r.time;
            tab.orders.push_back(std::move(s));
        }
        auto& s = tab.orders[it->second];
        s.counterparty_ids.push_back(other);
        s.trade_times.push_back(r.time);
        s.trade_prices.push_back(r.price);
        s.trade_volumes.push_back(r.volume);
        s.trade_flags.push_back(r.flag);
        s.amount_sum += r.amount;
        s.volume_sum += r.volume;
        if (!std::isnan(r.time)) {
            if (std::isnan(s.end_time) || r.time > s.end_time) s.end_time = r.time;
            if (std::isnan(s.start_time) || r.time < s.start_time) s.start_time = r.time;
        }
        s.trade_count += 1;
    }
    for (auto& s : tab.orders) {
        s.vwap = s.amount_sum / s.volume_sum;
        s.mid_time = (s.start_time + s.end_time) / 2.0;
    }
    return tab;
}

// Every order of the day, whichever side its id stands on in a trade: each trade is counted for
// its buy order and for its sell order (twice for one order when both ids are equal). The side
// is decided afterwards by which flag carried the larger traded value.
using DirectionFreeOrderTable = ActiveOrderTable;

inline DirectionFreeOrderTable aggregate_orders_direction_free(const std::vector<PairTradeRecord>& recs) {
    DirectionFreeOrderTable tab;
    auto add = [&tab](const PairTradeRecord& r, int64_t key, int64_t other, bool buy) {
        auto [it, fresh] = tab.index.try_emplace(key, tab.orders.size());
        if (fresh) {
            ActiveOrderSummary s;
            s.order_id = key;
            s.is_buy = buy;
            s.start_time = r.time;
            s.end_time = r.time;
            tab.orders.push_back(std::move(s));
        }
        auto& s = tab.orders[it->second];
        s.counterparty_ids.push_back(other);
        s.trade_times.push_back(r.time);
        s.trade_prices.push_back(r.price);
        s.trade_volumes.push_back(r.volume);
        s.trade_flags.push_back(r.flag);
        s.amount_sum += r.amount;
        s.volume_sum += r.volume;
        s.trade_count += 1;
        if (!std::isnan(r.time)) {
            if (std::isnan(s.end_time) || r.time > s.end_time) s.end_time = r.time;
            if (std::isnan(s.start_time) || r.time < s.start_time) s.start_time = r.time;
        }
    };
    const common::StopToken stop = common::current_stop_token();
    std::size_t seen = 0;
    for (const auto& r : recs) {
        if (seen++ % 4096 == 0 && stop.stop_requested()) return tab;  // the caller drops a stopped call's table
        add(r, r.buy_order_id, r.sell_order_id, true);
        add(r, r.sell_order_id, r.buy_order_id, false);
    }
    for (auto& s : tab.orders) {
        s.vwap = s.amount_sum / s.volume_sum;
        s.mid_time = (s.start_time + s.end_time) * 0.5;
        double b = 0.0, sl = 0.0;
        for (std::size_t i = 0; i < s.trade_flags.size(); ++i) {
            if (s.trade_flags[i] == kBuyFlag) b += s.trade_volumes[i] * s.trade_prices[i];
            else if (s.trade_flags[i] == kSellFlag) sl += s.trade_volumes[i] * s.trade_prices[i];
        }
        s.is_buy = b >= sl;
    }
    return tab;
}

// Every id of a table, ascending.
inline std::vector<int64_t> all_ids(const ActiveOrderTable& tab) {
    std::vector<int64_t> ids;
    ids.reserve(tab.orders.size());
    for (const auto& s : tab.orders) ids.push_back(s.order_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Ids of one side, ascending.
inline std::vector<int64_t> side_ids(const ActiveOrderTable& tab, bool buy) {
    std::vector<int64_t> ids;
    for (const auto& s : tab.orders)
        if (s.is_buy == buy) ids.push_back(s.order_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// |a - b| of two signed 64-bit integers, exact over the whole range.
inline uint64_t id_distance(int64_t a, int64_t b) noexcept {
    const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

inline std::vector<OrderPair> pair_orders_by_id(const std::vector<int64_t>& today, std::vector<int64_t> yesterday,
                                                double tol) {
    std::vector<OrderPair> out;
    if (yesterday.empty()) return out;
    std::sort(yesterday.begin(), yesterday.end());
    const common::StopToken stop = common::current_stop_token();
    std::size_t seen = 0;
    for (int64_t t : today) {
        if (seen++ % 256 == 0 && stop.stop_requested()) return out;  // a stopped call's pairs are dropped
        const double td = static_cast<double>(t);
        const int64_t lo = to_integer<int64_t>((1.0 - tol) * td);
        const int64_t hi = to_integer<int64_t>(td * (1.0 + tol));
        auto k = std::lower_bound(yesterday.begin(), yesterday.end(), lo);
        auto j = std::upper_bound(yesterday.begin(), yesterday.end(), hi);
        if (k >= j) continue;
        auto best = k;
        uint64_t bd = id_distance(t, *k);
        for (auto it = k + 1; it < j; ++it) {
            const uint64_t d = id_distance(t, *it);
            if (d < bd) {
                bd = d;
                best = it;
            }
        }
        out.push_back({t, *best});
    }
    return out;
}

inline ConcurrentOrderSets build_concurrent_order_sets(const ActiveOrderTable& tab) {
    const std::size_t n = tab.orders.size();
    ConcurrentOrderSets c;
    c.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) c.order[i] = i;
    std::sort(c.order.begin(), c.order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = tab.orders[a];
        const auto& y = tab.orders[b];
        if (zb::nan_last_less(x.start_time, y.start_time)) return true;
        if (zb::nan_last_less(y.start_time, x.start_time)) return false;
        return x.order_id < y.order_id;
    });
    c.rank.resize(n);
    for (std::size_t e = 0; e < n; ++e) c.rank[c.order[e]] = e;
    return c;
}

// Ascending ids of the orders whose span touches that of the order at position `pos`: walking back
// from it in start order until an order ends before it starts, and forward until one starts after
// it ends.
inline std::vector<int64_t> concurrent_ids(const ActiveOrderTable& tab, const ConcurrentOrderSets& c,
                                           std::size_t pos) {
    std::vector<int64_t> set;
    const std::size_t n = c.order.size();
    const std::size_t e = c.rank[pos];
    const auto& o = tab.orders[pos];
    for (std::size_t q = e; q-- > 0;) {
        const auto& p = tab.orders[c.order[q]];
        if (o.start_time > p.end_time) break;
        set.push_back(p.order_id);
    }
    for (std::size_t q = e + 1; q < n; ++q) {
        const auto& p = tab.orders[c.order[q]];
        if (p.start_time > o.end_time) break;
        set.push_back(p.order_id);
    }
    std::sort(set.begin(), set.end());
    return set;
}

// Positions [begin, end) of a window of a day's table.
struct Span {
    std::size_t begin = 0, end = 0;
    std::size_t size() const noexcept { return end - begin; }
};

// Window bounds over ascending times (NaN times last): the number of times < x, and <= x.
// A NaN x counts nothing.
inline std::size_t count_less(const std::vector<double>& t, double x) {
    return static_cast<std::size_t>(std::partition_point(t.begin(), t.end(), [x](double v) { return v < x; }) -
                                    t.begin());
}
inline std::size_t count_less_equal(const std::vector<double>& t, double x) {
    return static_cast<std::size_t>(std::partition_point(t.begin(), t.end(), [x](double v) { return v <= x; }) -
                                    t.begin());
}

}  // namespace zb::pairs
