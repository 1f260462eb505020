// Passive-order features between consecutive market snapshots: the resting orders the interval's
// trades executed against, in up to fifteen series of seven statistics each. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/stop_token.hpp"
#include "tick/order_ids/passive_series_stats.hpp"

namespace zb::passive {

// Parallel columns, one trade per index. `times` sets the number of trades and must ascend for the
// interval search; the other columns must be at least as long.
struct TradeColumns {
    std::vector<int64_t> times;
    std::vector<int32_t> flags;
    std::vector<int64_t> bid, ask, volumes;
};

// Where an order last stood on the passive side within one interval. `index` counts from the start
// of the whole trade table, not of the interval, because the neighbour windows reach beyond it;
// `is_bid` is true when the id came from the bid column.
struct LastPassiveTrade {
    uint64_t index;
    bool is_bid;
};

// The order here must match the order of the push calls in passive_order_features. Column = 7 *
// prefix + suffix, so bid_order_volume_std is 4 * 7 + 1 = 29. With the direction block off, the
// flag ratios start at column 63 instead of 84.
inline std::vector<std::string> passive_order_feature_names(bool direction, bool flag) {
    std::vector<std::string> prefixes = {"passive_all_order",       "passive_bid_order",       "passive_ask_order",
                                         "order_volume",            "bid_order_volume",        "ask_order_volume",
                                         "passive_all_order_dedup", "passive_bid_order_dedup", "passive_ask_order_dedup"};
    if (direction)
        for (const char* p : {"direction_ratio_all", "direction_ratio_bid", "direction_ratio_ask"}) prefixes.push_back(p);
    if (flag)
        for (const char* p : {"flag_ratio_all", "flag_ratio_bid", "flag_ratio_ask"}) prefixes.push_back(p);
    std::vector<std::string> names;
    for (const auto& p : prefixes)
        for (const char* s : {"_mean", "_std", "_skew", "_kurtosis", "_autocorr", "_trend", "_lz_complexity"})
            names.push_back(p + s);
    return names;
}

// Walks from the back, keeps an id when first met, then reverses, so ids stand in the order of
// their last occurrence: 21, 12, 21, 23 gives 12, 21, 23.
inline std::vector<int64_t> unique_keep_last(const std::vector<int64_t>& ids) {
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> out;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (seen.insert(*it).second) out.push_back(*it);
    std::reverse(out.begin(), out.end());
    return out;
}

// Running counts of the codes 66 and 83 over the whole flag sequence: the neighbour windows of
// passive trades (whose own code is 66 or 83) are counted in constant time, with the same integers
// as a scan of the window.
struct FlagCounts {
    // c66[i] is the number of 66s before position i, so a window [lo, hi) holds c66[hi] - c66[lo].
    // Flags 66, 83, 66 give 0, 1, 1, 2, and [1, 3) holds 2 - 1 = 1. The extra element makes hi =
    // size valid.
    std::vector<uint32_t> c66, c83;
    explicit FlagCounts(const std::vector<int32_t>& flags) : c66(flags.size() + 1, 0), c83(flags.size() + 1, 0) {
        for (std::size_t i = 0; i < flags.size(); ++i) {
            c66[i + 1] = c66[i] + (flags[i] == 66);
            c83[i + 1] = c83[i] + (flags[i] == 83);
        }
    }
};

// Ratio of the neighbours of each id's last passive trade that match it: by direction (a code of
// 83 against a bid-side trade) or by equal code.
inline std::vector<double> ratio_series(const std::vector<int64_t>& ids,
                                        const std::unordered_map<int64_t, LastPassiveTrade>& last,
                                        const std::vector<int32_t>& flags, const FlagCounts& fc, bool by_direction) {
    // May end up shorter than `ids`, since ids without a neighbour are skipped. An id listed
    // several times contributes its ratio each time.
    std::vector<double> out;
    if (ids.empty() || last.empty()) return out;
    const std::size_t nf = flags.size();
    for (int64_t id : ids) {
        // Throws if the id is absent, so `last` must cover all of `ids`; the caller fills both in
        // the same loop.
        const LastPassiveTrade& lp = last.at(id);
        const std::size_t k = static_cast<std::size_t>(lp.index);
        // Up to 50 trades before k, k itself and 49 after, cut at the ends of the flags: k = 10 in
        // a long table gives [0, 60), that is 59 neighbours.
        const std::size_t lo = k >= 50 ? k - 50 : 0, hi = std::min(k + 50, nf);
        if (hi <= lo || (hi - lo == 1 && k >= lo && k < hi)) continue;
        const bool self_in = k >= lo && k < hi;
        const std::size_t count = (hi - lo) - (self_in ? 1 : 0);
        if (count == 0) continue;
        const int32_t own = k < nf ? flags[k] : 0;
        const std::size_t n83 = fc.c83[hi] - fc.c83[lo] - (self_in && own == 83 ? 1 : 0);
        std::size_t hit;
        if (by_direction) {
            // For an ask-side trade every code other than 83 counts as a match, even one that is
            // neither 66 nor 83. Neighbours 66, 83, 66, 0 give 3/4 here but 2/4 by equal code.
            hit = lp.is_bid ? n83 : count - n83;
        } else if (own == 83) {
            hit = n83;
        } else {
            const std::size_t n66 = fc.c66[hi] - fc.c66[lo] - (self_in && own == 66 ? 1 : 0);
            hit = n66;
        }
        out.push_back(static_cast<double>(hit) / static_cast<double>(count));
    }
    return out;
}

inline std::vector<double> direction_ratio_series(const std::vector<int64_t>& ids,
                                                  const std::unordered_map<int64_t, LastPassiveTrade>& last,
                                                  const std::vector<int32_t>& flags, const FlagCounts& fc) {
    return ratio_series(ids, last, flags, fc, true);
}

inline std::vector<double> flag_ratio_series(const std::vector<int64_t>& ids,
                                             const std::unordered_map<int64_t, LastPassiveTrade>& last,
                                             const std::vector<int32_t>& flags, const FlagCounts& fc) {
    return ratio_series(ids, last, flags, fc, false);
}

// Volume per order, in order of each order's first passive trade in the interval.
struct OrderedVolumes {
    // Maps an id to its slot in `sums`; both grow together, so a new id's slot is the current size
    // of `sums`.
    std::unordered_map<int64_t, std::size_t> index;
    std::vector<int64_t> sums;
    void add(int64_t id, int64_t v) {
        auto [it, fresh] = index.try_emplace(id, sums.size());
        if (fresh) sums.push_back(0);
        int64_t& s = sums[it->second];
        // Saturates instead of wrapping. A sum can only overflow in the direction of v's sign, so
        // that sign picks the bound.
        if (__builtin_add_overflow(s, v, &s)) s = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    std::vector<double> values() const { return {sums.begin(), sums.end()}; }
};

// Integers beyond 2^53 are rounded here, so deduplication and volume sums are done on int64 first.
inline std::vector<double> as_double(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

inline std::vector<std::vector<double>> passive_order_features(const TradeColumns& tr, const std::vector<int64_t>& market,
                                                              bool direction, bool flag) {
    // Nine base series of seven statistics make 63; this must agree with the number of names.
    const std::size_t ncols = 63 + (direction ? 21 : 0) + (flag ? 21 : 0);
    std::vector<std::vector<double>> rows;
    if (market.size() < 2) return rows;
    const std::size_t n = tr.times.size();
    // Built once over all flags, so a window may reach into neighbouring intervals.
    const FlagCounts fc(tr.flags);
    // Both cursors only move forward, which makes the search linear over all intervals but
    // requires ascending trade and market times.
    std::size_t start = 0, end = 0;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 1; i < market.size(); ++i) {
        if (stop.stop_requested()) return rows;  // a stopped call's rows are dropped
        while (start < n && tr.times[start] <= market[i - 1]) ++start;
        // Trades at or before the first market time move `start` while `end` is still 0; without
        // this the second scan would begin behind the interval.
        end = std::max(end, start);
        while (end < n && tr.times[end] <= market[i]) ++end;
        std::vector<double> row;
        row.reserve(ncols);
        if (start >= end) {
            rows.emplace_back(ncols, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        std::vector<int64_t> all, bid, ask;
        OrderedVolumes vall, vbid, vask;
        // Shared by both sides: an id that was passive on bid and ask keeps only its latest trade,
        // and the bid and ask ratio series both use that one.
        std::unordered_map<int64_t, LastPassiveTrade> last;
        for (std::size_t k = start; k < end; ++k) {
            // one interval may hold most of the day's trades
            if (((k - start) & 0xFFFF) == 0xFFFF && stop.stop_requested()) return rows;
            const int32_t f = tr.flags[k];
            if (f == 66) {
                const int64_t id = tr.ask[k];
                all.push_back(id);
                ask.push_back(id);
                vall.add(id, tr.volumes[k]);
                vask.add(id, tr.volumes[k]);
                // Overwritten at each trade; k ascends, so the interval's last one remains.
                last[id] = {k, false};
            } else if (f == 83) {
                const int64_t id = tr.bid[k];
                all.push_back(id);
                bid.push_back(id);
                vall.add(id, tr.volumes[k]);
                vbid.add(id, tr.volumes[k]);
                last[id] = {k, true};
            }
        }
        // Appends seven values in the suffix order of the names. An empty series still appends
        // seven NaNs, so the columns stay aligned.
        auto push = [&](const std::vector<double>& s) {
            if (stop.stop_requested()) return;  // a stopped call's rows are dropped
            const SeriesStats st = compute_series_stats(s);
            for (double v : {st.mean, st.std, st.skew, st.kurtosis, st.autocorr, st.trend, st.lz_complexity}) row.push_back(v);
        };
        push(as_double(all));
        push(as_double(bid));
        push(as_double(ask));
        push(vall.values());
        push(vbid.values());
        push(vask.values());
        push(as_double(unique_keep_last(all)));
        push(as_double(unique_keep_last(bid)));
        push(as_double(unique_keep_last(ask)));
        if (direction) {
            // Takes the list with repeats, so an order weighs in once per passive trade.
            push(direction_ratio_series(all, last, tr.flags, fc));
            push(direction_ratio_series(bid, last, tr.flags, fc));
            push(direction_ratio_series(ask, last, tr.flags, fc));
        }
        if (flag) {
            push(flag_ratio_series(all, last, tr.flags, fc));
            push(flag_ratio_series(bid, last, tr.flags, fc));
            push(flag_ratio_series(ask, last, tr.flags, fc));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zb::passive
