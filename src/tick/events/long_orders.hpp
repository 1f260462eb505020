// Long orders: orders whose trades carry several time stamps or interleave with other orders'
// trades, and the volume other orders trade inside their row span. Python-free. The passes look at
// the call's stop token per order and per block of rows, inside one order too: an order may hold
// most of the day's trades.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <optional>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"

namespace zb::long_orders {

struct LongOrderRecord {
    int64_t order_id;
    uint64_t first_row;
    uint64_t last_row;
    double own_volume;
    int64_t duration;
    uint64_t trade_count;
    double other_volume;  // of the other orders' rows in [first_row, last_row]
    double ratio;
};

struct LongOrderResult {
    std::vector<double> series[3];  // time-long, count-long, both-long ratios
    double totals[3] = {0.0, 0.0, 0.0};
};

struct Rows {
    ArrayView1<int64_t> time, order;
    ArrayView1<double> volume;
};

// Rows (or trades of one order) between two looks at the call's stop token.
inline constexpr std::size_t kRowsPerStopCheck = common::kStopEveryWork;

// The volume of the other orders' rows in [first, last], summed in row order; false once the call's
// stop token is set. The sum lives in a local of each block's loop: kept in memory (as a variable the
// block's caller reads), every step would wait for its store.
inline bool other_volume(const Rows& r, int64_t id, uint64_t first, uint64_t last, const common::StopToken& stop,
                         double& out) {
    double s = 0.0;
    const bool done = common::blocks_or_stop(static_cast<std::size_t>(last - first + 1), stop,
                                             [&](std::size_t a, std::size_t b) {
                                                 double acc = s;
                                                 for (uint64_t i = first + a; i < first + b; ++i)
                                                     if (r.order[static_cast<std::ptrdiff_t>(i)] != id)
                                                         acc += r.volume[static_cast<std::ptrdiff_t>(i)];
                                                 s = acc;
                                             },
                                             kRowsPerStopCheck);
    out = s;
    return done;
}

// Whether time(0), ..., time(c - 1) hold two distinct values (c >= 1), looked at in blocks between
// looks at the call's stop token; empty when it was set.
template <class Time>
std::optional<bool> several_times(std::size_t c, const common::StopToken& stop, Time time) {
    const int64_t t0 = time(0);
    bool several = false;
    for (std::size_t a = 0; a < c && !several; a += kRowsPerStopCheck) {
        if (stop.stop_requested()) return std::nullopt;
        const std::size_t b = c - a < kRowsPerStopCheck ? c : a + kRowsPerStopCheck;
        for (std::size_t i = a; i < b; ++i)
            if (time(i) != t0) {
                several = true;
                break;
            }
    }
    return several;
}

inline double ratio_of(double other, double own) { return own > 0 ? other / own : 0.0; }

// Keeps all records (m = 0 or ratio >= 1), none (ratio <= 0), or the ceil(ratio * m) largest by key
// after a stable descending sort (NaN keeps none).
template <class Key>
std::vector<LongOrderRecord> select_top_orders(std::vector<LongOrderRecord> recs, double top_ratio, Key key) {
    if (recs.empty() || top_ratio >= 1) return recs;
    if (top_ratio <= 0) return {};
    std::stable_sort(recs.begin(), recs.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
    const uint64_t k = std::min<uint64_t>(common::saturate_cast<uint64_t>(std::ceil(top_ratio * static_cast<double>(recs.size()))),
                                          recs.size());
    recs.resize(static_cast<std::size_t>(k));
    return recs;
}

struct OrderEntry {
    int64_t id;
    uint64_t first_row, last_row;
    double own_volume;
    std::vector<int64_t> times;
};

inline Result<LongOrderResult> analyze_long_orders(const Rows& r, double top_ratio) {
    const common::StopToken stop = common::current_stop_token();
    const std::ptrdiff_t n = r.time.len;
    std::unordered_map<int64_t, std::size_t> index;
    std::vector<OrderEntry> entries;  // in order of first occurrence
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (i % static_cast<std::ptrdiff_t>(kRowsPerStopCheck) == 0 && stop.stop_requested()) return common::stopped();
        const int64_t id = r.order[i];
        auto [it, fresh] = index.try_emplace(id, entries.size());
        if (fresh) {
            entries.push_back({id, static_cast<uint64_t>(i), static_cast<uint64_t>(i), r.volume[i], {}});
        } else {
            auto& e = entries[it->second];
            e.last_row = static_cast<uint64_t>(i);
            e.own_volume += r.volume[i];
        }
        entries[it->second].times.push_back(r.time[i]);
    }
    std::vector<LongOrderRecord> lists[3];
    for (const auto& e : entries) {
        if (stop.stop_requested()) return common::stopped();
        if (e.first_row == e.last_row) continue;
        const uint64_t c = e.times.size();
        const auto several = several_times(e.times.size(), stop, [&](std::size_t i) { return e.times[i]; });
        if (!several) return common::stopped();
        const bool by_time = *several;
        const bool by_count = e.last_row - e.first_row > c - 1;
        if (!by_time && !by_count) continue;
        double other = 0.0;
        if (!other_volume(r, e.id, e.first_row, e.last_row, stop, other)) return common::stopped();
        int64_t lo = e.times[0], hi = e.times[0];
        if (!common::blocks_or_stop(e.times.size(), stop,
                                    [&](std::size_t a, std::size_t b) {
                                        int64_t l = lo, h = hi;
                                        for (std::size_t i = a; i < b; ++i) {
                                            l = std::min(l, e.times[i]);
                                            h = std::max(h, e.times[i]);
                                        }
                                        lo = l;
                                        hi = h;
                                    },
                                    kRowsPerStopCheck))
            return common::stopped();
        const LongOrderRecord rec{e.id, e.first_row, e.last_row, e.own_volume, hi - lo, c,
                                  other, ratio_of(other, e.own_volume)};
        if (by_time) lists[0].push_back(rec);
        if (by_count) lists[1].push_back(rec);
        if (by_time && by_count) lists[2].push_back(rec);
    }
    LongOrderResult out;
    for (int g = 0; g < 3; ++g) {
        auto selected = g == 1 ? select_top_orders(std::move(lists[g]), top_ratio, [](const auto& x) { return x.trade_count; })
                               : select_top_orders(std::move(lists[g]), top_ratio, [](const auto& x) { return x.duration; });
        double own = 0.0, other = 0.0;
        for (const auto& rec : selected) {
            if (stop.stop_requested()) return common::stopped();
            out.series[g].push_back(rec.ratio);
            own += rec.own_volume;
            other += rec.other_volume;
        }
        out.totals[g] = ratio_of(other, own);
    }
    return out;
}

// The second form: a table of row lists, every long order kept.
inline Result<LongOrderResult> analyze_long_orders_rows(const Rows& r) {
    const common::StopToken stop = common::current_stop_token();
    const std::ptrdiff_t n = r.time.len;
    std::unordered_map<int64_t, std::size_t> index;
    std::vector<std::pair<int64_t, std::vector<uint64_t>>> table;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (i % static_cast<std::ptrdiff_t>(kRowsPerStopCheck) == 0 && stop.stop_requested()) return common::stopped();
        auto [it, fresh] = index.try_emplace(r.order[i], table.size());
        if (fresh) table.push_back({r.order[i], {}});
        table[it->second].second.push_back(static_cast<uint64_t>(i));
    }
    LongOrderResult out;
    double own_sum[3] = {0, 0, 0}, other_sum[3] = {0, 0, 0};
    for (const auto& [id, rows] : table) {
        if (stop.stop_requested()) return common::stopped();
        if (rows.size() < 2) continue;
        const auto several = several_times(rows.size(), stop,
                                           [&](std::size_t k) { return r.time[static_cast<std::ptrdiff_t>(rows[k])]; });
        if (!several) return common::stopped();
        const uint64_t first = rows.front(), last = rows.back(), c = rows.size();
        const bool by_time = *several, by_count = last - first > c - 1;
        if (!by_time && !by_count) continue;
        double own = 0.0;
        if (!common::blocks_or_stop(rows.size(), stop,
                                    [&](std::size_t a, std::size_t b) {
                                        double acc = own;
                                        for (std::size_t k = a; k < b; ++k)
                                            acc += r.volume[static_cast<std::ptrdiff_t>(rows[k])];
                                        own = acc;
                                    },
                                    kRowsPerStopCheck))
            return common::stopped();
        double other = 0.0;
        if (!other_volume(r, id, first, last, stop, other)) return common::stopped();
        const double ratio = ratio_of(other, own);
        const bool in[3] = {by_time, by_count, by_time && by_count};
        for (int g = 0; g < 3; ++g)
            if (in[g]) {
                out.series[g].push_back(ratio);
                own_sum[g] += own;
                other_sum[g] += other;
            }
    }
    for (int g = 0; g < 3; ++g) out.totals[g] = ratio_of(other_sum[g], own_sum[g]);
    return out;
}

}  // namespace zb::long_orders
