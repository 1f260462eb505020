// The two inputs of the price-cycle analysis: the order book merged from per-level bid and ask
// rows, and the price grid. Python-free.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::cycle {

struct BookLevel {
    double price;
    double volume;
    int32_t number;
};

struct BookSnapshot {
    std::vector<BookLevel> bids;
    std::vector<BookLevel> asks;
    int64_t timestamp;
};

struct SideRows {
    ArrayView1<int64_t> time;
    ArrayView1<double> price, volume;
    ArrayView1<int32_t> number;
};

// One linear merge: a snapshot per distinct head time holding exactly the rows stamped with it.
// Looks at the call's stop token every kStopEveryWork rows; a stopped merge returns the snapshots
// it has (the caller stops).
inline std::vector<BookSnapshot> merge_book_snapshots(const SideRows& ask, const SideRows& bid) {
    std::vector<BookSnapshot> out;
    std::ptrdiff_t a = 0, b = 0;
    const std::ptrdiff_t na = ask.time.len, nb = bid.time.len;
    auto collect = [](const SideRows& s, std::ptrdiff_t& cur, std::ptrdiff_t n, int64_t t) {
        std::vector<BookLevel> levels;
        levels.reserve(10);
        while (cur < n && s.time[cur] == t) {
            levels.push_back({s.price[cur], s.volume[cur], s.number[cur]});
            ++cur;
        }
        if (levels.size() > 1)
            stable_sort_by_key(levels.begin(), levels.end(), [](const BookLevel& l) { return static_cast<double>(l.number); });
        return levels;
    };
    common::StopEvery stop(common::current_stop_token());
    while (a < na || b < nb) {
        int64_t t;
        if (a < na && b < nb) t = std::min(ask.time[a], bid.time[b]);
        else t = a < na ? ask.time[a] : bid.time[b];
        BookSnapshot snap;
        snap.bids = collect(bid, b, nb, t);
        snap.asks = collect(ask, a, na, t);
        snap.timestamp = t;
        const std::size_t rows = snap.bids.size() + snap.asks.size();
        out.push_back(std::move(snap));
        if (stop.after(rows)) return out;
    }
    return out;
}

namespace detail {
// A double's bits as an unsigned key in the order of the values, -0.0 just below +0.0 (no NaN).
inline uint64_t ordered_key(double x) {
    const uint64_t u = std::bit_cast<uint64_t>(x);
    return (u >> 63) ? ~u : u | (uint64_t{1} << 63);
}
inline double key_value(uint64_t k) {
    return std::bit_cast<double>((k >> 63) ? k & ~(uint64_t{1} << 63) : ~k);
}
}  // namespace detail

// Trade prices rounded to the tick (half away from zero), sorted, near duplicates removed.
// NaN prices are left out. The passes look at the call's stop token every kStopEveryWork prices
// and the sort is the stoppable one (on keys whose equal values are identical, so its order is the
// one ascending order); a stopped call gets a part-built grid (the caller stops).
inline std::vector<double> trade_price_grid(ArrayView1<double> prices, double tick) {
    constexpr std::ptrdiff_t kPiece = static_cast<std::ptrdiff_t>(common::kStopEveryWork);
    const common::StopToken stop = common::current_stop_token();
    std::vector<uint64_t> keys;
    for (std::ptrdiff_t i0 = 0; i0 < prices.len; i0 += kPiece) {
        if (stop.stop_requested()) return {};
        const std::ptrdiff_t i1 = prices.len - i0 > kPiece ? i0 + kPiece : prices.len;
        for (std::ptrdiff_t i = i0; i < i1; ++i) {
            const double p = prices[i];
            if (std::isnan(p)) continue;
            keys.push_back(detail::ordered_key(tick > 0 ? std::round(p / tick) * tick : p));
        }
    }
    if (keys.empty()) return {};
    if (keys.size() == 1) return {detail::key_value(keys[0])};
    common::sort_or_stop(keys.begin(), keys.end());
    if (stop.stop_requested()) return {};
    std::vector<double> out{detail::key_value(keys[0])};
    const double tol = tick / 10;
    for (std::size_t i0 = 1; i0 < keys.size(); i0 += common::kStopEveryWork) {
        if (stop.stop_requested()) return out;
        const std::size_t i1 = keys.size() - i0 > common::kStopEveryWork ? i0 + common::kStopEveryWork : keys.size();
        for (std::size_t i = i0; i < i1; ++i) {
            const double g = detail::key_value(keys[i]);
            if (std::fabs(g - out.back()) > tol) out.push_back(g);
        }
    }
    return out;
}

constexpr std::size_t kMaxLadder = 1000000;

// A ladder of prices from floor(lo / tick) * tick upward by repeated addition of the tick while
// the value stays <= hi. A tick <= 0 or NaN gives an empty ladder.
inline Result<std::vector<double>> tick_ladder_grid(ArrayView1<double> prices, double tick) {
    std::vector<double> g;
    if (!(tick > 0)) return g;
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::ptrdiff_t i = 0; i < prices.len; ++i) {
        const double p = prices[i];
        if (std::isnan(p)) continue;
        if (p < lo) lo = p;
        if (p > hi) hi = p;
    }
    double v = std::floor(lo / tick) * tick;
    if (!(v <= hi)) return g;
    g.push_back(v);
    for (;;) {
        const double next = v + tick;
        if (!(next <= hi)) break;
        if (next == v)
            return value_error("价格网格无法生成: tick 相对价格太小，价格加上 tick 后不再变化");
        if (g.size() >= kMaxLadder)
            return value_error("价格网格过大: 超过 1000000 个价格，请增大 tick 或传入 price_grid_opt");
        g.push_back(next);
        v = next;
    }
    return g;
}

}  // namespace zb::cycle
