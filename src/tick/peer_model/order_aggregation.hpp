// Orders rebuilt from their trade fills, and their grouping by total volume. Python-free.
//
// The aggregation is generic in two ways:
//  - the time type: `times` may be any indexable sequence (a view, a vector) of float or integer
//    times; the order keeps the element type as its last time;
//  - the side rule: which identifier(s) a trade feeds, the key an identifier is held under, and
//    the side value stored on the order. Two rules are provided: `SideColumnRule` (each trade
//    feeds its ask id as a sell fill, then its bid id as a buy fill; key = id; side byte 1/0) and
//    `FlagKeyedRule` (the trade's flag picks the id column; key = (id, flag); side = the flag).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"
#include "tick/peer_model/peer_model.hpp"

namespace zb::orders {

using peer::VolumeGroup;

template <class Time, class Side>
struct OrderAggregate {
    int64_t id = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
    Side side{};
    Time last_time{};
};

enum class SideClass { Buy, Sell, Neither };

// Trade i first offers ask_order[i] as a sell fill (side 0), then bid_order[i] as a buy fill
// (side 1). An id names one order whichever column it occurs in.
template <class Ids = ArrayView1<int64_t>>
struct SideColumnRule {
    using Side = uint8_t;
    using Key = int64_t;
    struct Hash {
        std::size_t operator()(Key k) const noexcept { return std::hash<int64_t>{}(k); }
    };
    Ids ask_order;
    Ids bid_order;

    template <class F>
    void for_each_fill(std::size_t i, F&& f) const {
        auto ii = static_cast<std::ptrdiff_t>(i);
        f(static_cast<int64_t>(ask_order[ii]), Side{0});
        f(static_cast<int64_t>(bid_order[ii]), Side{1});
    }
    static Key key(int64_t id, Side) noexcept { return id; }
    static SideClass classify(Side s) noexcept { return s == 1 ? SideClass::Buy : SideClass::Sell; }
};

// The trade's flag picks the column: bid_order[i] when flag[i] is 66, ask_order[i] otherwise.
// The key is (id, flag), so the same id under two flags names two orders.
template <class Ids = ArrayView1<int64_t>, class Flags = ArrayView1<int32_t>>
struct FlagKeyedRule {
    using Side = int32_t;
    using Key = std::pair<int64_t, int32_t>;
    struct Hash {
        std::size_t operator()(const Key& k) const noexcept {
            uint64_t h = static_cast<uint64_t>(k.first) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<uint64_t>(static_cast<uint32_t>(k.second)) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
            return static_cast<std::size_t>(h);
        }
    };
    Ids ask_order;
    Ids bid_order;
    Flags flag;

    template <class F>
    void for_each_fill(std::size_t i, F&& f) const {
        auto ii = static_cast<std::ptrdiff_t>(i);
        int32_t fl = static_cast<int32_t>(flag[ii]);
        f(static_cast<int64_t>(fl == peer::kBuyFlag ? bid_order[ii] : ask_order[ii]), fl);
    }
    static Key key(int64_t id, Side s) noexcept { return {id, s}; }
    static SideClass classify(Side s) noexcept {
        return s == peer::kBuyFlag ? SideClass::Buy : (s == peer::kSellFlag ? SideClass::Sell : SideClass::Neither);
    }
};

// Orders in first-seen order (or, after `group_orders_by_volume`, in sorted order) and the map
// from key to position in `orders`.
template <class Rule, class Time>
struct OrderTable {
    using Order = OrderAggregate<Time, typename Rule::Side>;
    std::vector<Order> orders;
    std::unordered_map<typename Rule::Key, std::size_t, typename Rule::Hash> index;
};

// The later of two times: a NaN last time is replaced by t, a NaN t leaves the last time.
template <class Time>
inline Time later_time(Time last, Time t) noexcept {
    if constexpr (std::is_floating_point_v<Time>) {
        if (std::isnan(t)) return last;
        if (std::isnan(last)) return t;
    }
    return t > last ? t : last;
}

template <class Seq>
using elem_t = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<const Seq&>()[0])>>;

// Visits trades 0..n-1 in input order; an id 0 is skipped. Every sequence must hold at least n
// elements (callers check lengths first). A later fill updates VWAP = (v*p + V*W) / (V + v),
// then the total volume V + v, then the last time.
template <class Rule, class Vol, class Times, class Price>
OrderTable<Rule, elem_t<Times>> aggregate_with(const Rule& rule, const Vol& volume, const Times& times,
                                               const Price& price, std::size_t n) {
    using Time = elem_t<Times>;
    OrderTable<Rule, Time> table;
    table.index.reserve(n / 2 + 1);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0 && stop.stop_requested()) return table;  // a stopped call's table is dropped
        auto ii = static_cast<std::ptrdiff_t>(i);
        const double v = static_cast<double>(volume[ii]);
        const double p = static_cast<double>(price[ii]);
        const Time t = times[ii];
        rule.for_each_fill(i, [&](int64_t id, typename Rule::Side side) {
            if (id == 0) return;
            auto [it, inserted] = table.index.try_emplace(Rule::key(id, side), table.orders.size());
            if (inserted) {
                table.orders.push_back({id, v, p, side, t});
                return;
            }
            auto& o = table.orders[it->second];
            const double V = o.total_volume;
            const double W = o.vwap;
            o.vwap = (v * p + V * W) / (V + v);
            o.total_volume = V + v;
            o.last_time = later_time(o.last_time, t);
        });
    }
    return table;
}

// Side-column aggregation of both id columns through one map.
template <class Vol, class Times, class Price, class Ids>
auto aggregate_orders(const Vol& volume, const Times& times, const Price& price, const Ids& ask_order,
                      const Ids& bid_order, std::size_t n) {
    return aggregate_with(SideColumnRule<Ids>{ask_order, bid_order}, volume, times, price, n);
}

// Flag-keyed aggregation: the flag chooses the column and is part of the key.
template <class Vol, class Times, class Price, class Flags, class Ids>
auto aggregate_orders_by_flag(const Vol& volume, const Times& times, const Price& price, const Flags& flag,
                              const Ids& ask_order, const Ids& bid_order, std::size_t n) {
    return aggregate_with(FlagKeyedRule<Ids, Flags>{ask_order, bid_order, flag}, volume, times, price, n);
}

// Appends one order to a group; its local position is the group's size before the append.
template <class Time, class Side>
inline void add_group_member(VolumeGroup<Time>& g, uint64_t sorted_position, Time last_time, double vwap, Side side,
                             SideClass cls) {
    const uint64_t local = g.indices.size();
    g.indices.push_back(sorted_position);
    g.times.push_back(last_time);
    g.prices.push_back(vwap);
    g.flags.push_back(static_cast<int32_t>(side));
    if (cls == SideClass::Buy) g.buy_positions.push_back(local);
    else if (cls == SideClass::Sell) g.sell_positions.push_back(local);
}

// Sorts the table in place ascending by (total volume, last time) -- NaN after every number, the
// sort not stable -- re-points the key map at the sorted positions, and cuts the sorted list into
// maximal runs of equal total volume (float64 equality, so each NaN-volume order is a group of
// its own, at the end). Groups come in ascending volume.
template <class Rule, class Time>
std::vector<VolumeGroup<Time>> group_orders_by_volume(OrderTable<Rule, Time>& table) {
    auto& orders = table.orders;
    std::sort(orders.begin(), orders.end(), [](const auto& a, const auto& b) {
        if (peer::key_less(a.total_volume, b.total_volume)) return true;
        if (peer::key_less(b.total_volume, a.total_volume)) return false;
        return peer::key_less(a.last_time, b.last_time);
    });
    for (std::size_t g = 0; g < orders.size(); ++g) table.index[Rule::key(orders[g].id, orders[g].side)] = g;

    std::vector<VolumeGroup<Time>> groups;
    std::size_t start = 0;
    while (start < orders.size()) {
        std::size_t end = start + 1;
        while (end < orders.size() && orders[end].total_volume == orders[start].total_volume) ++end;
        VolumeGroup<Time> grp;
        grp.volume = orders[start].total_volume;
        const std::size_t m = end - start;
        grp.indices.reserve(m);
        grp.times.reserve(m);
        grp.prices.reserve(m);
        grp.flags.reserve(m);
        for (std::size_t s = start; s < end; ++s) {
            const auto& o = orders[s];
            add_group_member(grp, static_cast<uint64_t>(s), o.last_time, o.vwap, o.side, Rule::classify(o.side));
        }
        groups.push_back(std::move(grp));
        start = end;
    }
    return groups;
}

}  // namespace zb::orders
