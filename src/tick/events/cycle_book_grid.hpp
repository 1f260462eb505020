// The two inputs of the price-cycle analysis: the order book merged from per-level bid and ask
// rows, and the price grid. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/sorting.hpp"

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
    while (a < na || b < nb) {
        int64_t t;
        if (a < na && b < nb) t = std::min(ask.time[a], bid.time[b]);
        else t = a < na ? ask.time[a] : bid.time[b];
        BookSnapshot snap;
        snap.bids = collect(bid, b, nb, t);
        snap.asks = collect(ask, a, na, t);
        snap.timestamp = t;
        out.push_back(std::move(snap));
    }
    return out;
}

// Trade prices rounded to the tick (half away from zero), sorted, near duplicates removed.
// NaN prices are left out.
inline std::vector<double> trade_price_grid(ArrayView1<double> prices, double tick) {
    std::vector<double> g;
    for (std::ptrdiff_t i = 0; i < prices.len; ++i)
        if (!std::isnan(prices[i])) g.push_back(prices[i]);
    if (g.empty()) return g;
    if (tick > 0)
        for (double& p : g) p = std::round(p / tick) * tick;
    if (g.size() == 1) return g;
    std::sort(g.begin(), g.end());
    std::vector<double> out{g[0]};
    const double tol = tick / 10;
    for (std::size_t i = 1; i < g.size(); ++i)
        if (std::fabs(g[i] - out.back()) > tol) out.push_back(g[i]);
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
