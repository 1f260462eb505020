// Order contamination: the trades of small orders take the id of the nearest big-order trade
// within a time window. One core (order totals, big-order selection, nearest-big-trade rule)
// for the single, parallel and bilateral forms. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"

namespace zb::contamination {

inline int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline uint64_t distance(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

inline int64_t window_ns(double seconds) { return common::saturate_cast<int64_t>(seconds * 1e9); }

using Totals = std::unordered_map<int64_t, int64_t>;

inline Totals order_totals(ArrayView1<int64_t> ids, ArrayView1<int64_t> volume, std::size_t lo, std::size_t hi) {
    Totals t;
    t.reserve((hi - lo) / 4);
    for (std::size_t i = lo; i < hi; ++i) {
        auto& v = t[ids[static_cast<std::ptrdiff_t>(i)]];
        v = sat_add(v, volume[static_cast<std::ptrdiff_t>(i)]);
    }
    return t;
}

// k = ceil(X * frac) clamped to [1, X], frac = clamp(p / 100, 0.01, 1) with NaN giving 1.
inline uint64_t big_order_count(double top_percentile, uint64_t x) {
    double frac = top_percentile / 100;
    if (std::isnan(frac) || frac > 1.0) frac = 1.0;
    if (frac < 0.01) frac = 0.01;
    uint64_t k = common::saturate_cast<uint64_t>(std::ceil(static_cast<double>(x) * frac));
    if (k < 1) k = 1;
    if (k > x) k = x;
    return k;
}

// The k-th largest total (by selection).
inline int64_t threshold_of(const Totals& totals, double top_percentile) {
    std::vector<int64_t> v;
    v.reserve(totals.size());
    for (const auto& [id, t] : totals) v.push_back(t);
    if (v.empty()) return 0;
    const uint64_t k = big_order_count(top_percentile, v.size());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end(), std::greater<int64_t>());
    return v[k - 1];
}

// Positions and times of the big trades, in trade order.
struct BigTrades {
    std::vector<std::size_t> pos;
    std::vector<int64_t> time;
    std::vector<unsigned char> flag;  // per trade
};

inline BigTrades big_trades(ArrayView1<int64_t> time, ArrayView1<int64_t> ids, const Totals& totals, int64_t thr) {
    BigTrades b;
    const std::size_t n = static_cast<std::size_t>(time.len);
    b.flag.assign(n, 0);
    if (n >= 10) {
        b.pos.reserve(n / 10);
        b.time.reserve(n / 10);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (totals.at(ids[static_cast<std::ptrdiff_t>(i)]) >= thr) {
            b.flag[i] = 1;
            b.pos.push_back(i);
            b.time.push_back(time[static_cast<std::ptrdiff_t>(i)]);
        }
    }
    return b;
}

// Index into `big` of the nearest big trade to t within [t - w, t + w] (earliest on ties), or -1.
// `first` is where the scan starts; it stops at the first big time beyond t + w.
inline std::ptrdiff_t nearest_from(const std::vector<int64_t>& big, std::size_t first, int64_t t, int64_t w) {
    if (w < 0) return -1;
    const int64_t lo = sat_sub(t, w), hi = sat_add(t, w);
    uint64_t best = std::numeric_limits<int64_t>::max();
    std::ptrdiff_t win = -1;
    for (std::size_t j = first; j < big.size(); ++j) {
        const int64_t bt = big[j];
        if (bt > hi) break;
        if (bt < lo) continue;
        const uint64_t d = distance(t, bt);
        if (d < best && d <= static_cast<uint64_t>(w)) {
            best = d;
            win = static_cast<std::ptrdiff_t>(j);
        }
    }
    return win;
}

// Nearest with a binary-search start (big times ascending).
inline std::ptrdiff_t nearest(const std::vector<int64_t>& big, int64_t t, int64_t w) {
    if (w < 0) return -1;
    const int64_t lo = sat_sub(t, w);
    const auto first = static_cast<std::size_t>(std::lower_bound(big.begin(), big.end(), lo) - big.begin());
    return nearest_from(big, first, t, w);
}

// Trades between two looks at the call's stop token.
inline constexpr std::size_t kStopPollTrades = 1024;

inline std::vector<int64_t> contaminate(ArrayView1<int64_t> time, ArrayView1<int64_t> ids, ArrayView1<int64_t> volume,
                                        double top_percentile, int64_t w) {
    const std::size_t n = static_cast<std::size_t>(time.len);
    std::vector<int64_t> out = ids.to_vector();
    if (n == 0) return out;
    const Totals totals = order_totals(ids, volume, 0, n);
    const BigTrades big = big_trades(time, ids, totals, threshold_of(totals, top_percentile));
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kStopPollTrades == 0 && stop.stop_requested()) return out;  // a stopped call's result is dropped
        if (big.flag[i]) continue;
        const std::ptrdiff_t j = nearest(big.time, time[static_cast<std::ptrdiff_t>(i)], w);
        if (j >= 0) out[i] = ids[static_cast<std::ptrdiff_t>(big.pos[static_cast<std::size_t>(j)])];
    }
    return out;
}

struct BilateralResult {
    std::vector<int64_t> bid, ask;
};

inline BilateralResult contaminate_bilateral(ArrayView1<int64_t> time, ArrayView1<int64_t> bid, ArrayView1<int64_t> ask,
                                             ArrayView1<int64_t> volume, double top_percentile, int64_t w) {
    const std::size_t n = static_cast<std::size_t>(time.len);
    BilateralResult r{bid.to_vector(), ask.to_vector()};
    if (n == 0) return r;
    Totals bt, at;
    bt.reserve(n / 4);
    at.reserve(n / 4);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kStopPollTrades == 0 && stop.stop_requested()) return r;  // a stopped call's result is dropped
        const auto ii = static_cast<std::ptrdiff_t>(i);
        auto& b = bt[bid[ii]];
        b = sat_add(b, volume[ii]);
        auto& a = at[ask[ii]];
        a = sat_add(a, volume[ii]);
    }
    const BigTrades bbig = big_trades(time, bid, bt, threshold_of(bt, top_percentile));
    const BigTrades abig = big_trades(time, ask, at, threshold_of(at, top_percentile));
    if (stop.stop_requested()) return r;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kStopPollTrades == 0 && stop.stop_requested()) return r;  // a stopped call's result is dropped
        const int64_t t = time[static_cast<std::ptrdiff_t>(i)];
        if (!abig.flag[i]) {
            const std::ptrdiff_t j = nearest(bbig.time, t, w);
            if (j >= 0) r.ask[i] = bid[static_cast<std::ptrdiff_t>(bbig.pos[static_cast<std::size_t>(j)])];
        }
        if (!bbig.flag[i]) {
            const std::ptrdiff_t j = nearest(abig.time, t, w);
            if (j >= 0) r.bid[i] = ask[static_cast<std::ptrdiff_t>(abig.pos[static_cast<std::size_t>(j)])];
        }
    }
    return r;
}

}  // namespace zb::contamination
