// Order neighbourhood analysis: for every order id, the orders whose ids lie in a window around
// it, split by side, described in 18 numbers. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checked.hpp"
#include "core/deadline.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"
#include "tick/order_ids/order_contamination.hpp"
#include "core/centered_sums.hpp"
#include "core/views.hpp"

namespace zb::neighborhood {

struct alignas(32) NeighborhoodOrder {
    int64_t id;
    float total_volume;
    int64_t last_time;
    uint8_t side;
};

using Row = std::array<double, 18>;

inline std::vector<std::string> order_neighborhood_column_names() {
    return {"订单编号", "订单类型", "同向成交量比", "异向成交量比", "同向均量比", "异向均量比", "总成交量比",
            "总均量比", "同向邻居数", "异向邻居数", "同向时差总和", "异向时差总和", "同向时差均值", "异向时差均值",
            "同向时差量相关", "异向时差量相关", "同向时间量相关", "异向时间量相关"};
}

inline std::vector<NeighborhoodOrder> build_neighborhood_orders(const std::vector<int64_t>& ask,
                                                                const std::vector<int64_t>& bid,
                                                                const std::vector<double>& volume,
                                                                const std::vector<int64_t>& time) {
    struct Acc {
        float vol;
        int64_t last;
        uint8_t side;
    };
    std::unordered_map<int64_t, Acc> map;
    map.reserve(ask.size() / 10);
    auto add = [&](int64_t id, std::size_t i, uint8_t side) {
        if (id == 0) return;
        const float v = static_cast<float>(volume[i]);
        auto [it, fresh] = map.try_emplace(id, Acc{v, time[i], side});
        if (!fresh) {
            it->second.vol += v;
            if (time[i] > it->second.last) it->second.last = time[i];
        }
    };
    for (std::size_t i = 0; i < ask.size(); ++i) {
        add(ask[i], i, 1);
        add(bid[i], i, 0);
    }
    std::vector<NeighborhoodOrder> out;
    out.reserve(map.size());
    for (const auto& [id, a] : map) out.push_back({id, a.vol, a.last, a.side});
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return out;
}

// Orders ascending by id (ids are distinct, so this is the order std::sort gives): LSD radix
// passes of 16 bits on the id with its sign bit flipped, skipping the passes whose digit is the
// same for every order.
inline void sort_by_id(std::vector<NeighborhoodOrder>& v) {
    const std::size_t n = v.size();
    if (n < 2) return;
    auto key = [](const NeighborhoodOrder& o) { return static_cast<uint64_t>(o.id) ^ (uint64_t{1} << 63); };
    std::vector<NeighborhoodOrder> tmp(n);
    std::vector<std::size_t> count(1 << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (const auto& o : v) ++count[(key(o) >> shift) & 0xffff];
        if (count[(key(v[0]) >> shift) & 0xffff] == n) continue;
        std::size_t sum = 0;
        for (auto& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        for (const auto& o : v) tmp[count[(key(o) >> shift) & 0xffff]++] = o;
        v.swap(tmp);
    }
}

// build_neighborhood_orders on an open-addressing table (id 0, never an order, marks an empty
// slot): the same per-id sums in the same trade order, so the same orders to the bit.
inline std::vector<NeighborhoodOrder> build_neighborhood_orders_flat(const std::vector<int64_t>& ask,
                                                                     const std::vector<int64_t>& bid,
                                                                     const std::vector<double>& volume,
                                                                     const std::vector<int64_t>& time) {
    struct Slot {
        int64_t id;
        std::size_t order;
    };
    std::size_t cap = 16;
    while (cap < 4 * ask.size()) cap *= 2;  // at most 2 n ids: the table stays at most half full
    std::vector<Slot> slots(cap, Slot{0, 0});
    std::vector<NeighborhoodOrder> out;
    out.reserve(2 * ask.size());
    const std::size_t mask = cap - 1;
    auto add = [&](int64_t id, std::size_t i, uint8_t side) {
        if (id == 0) return;
        uint64_t h = static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
        for (std::size_t q = static_cast<std::size_t>(h) & mask;; q = (q + 1) & mask) {
            Slot& sl = slots[q];
            if (sl.id == id) {
                NeighborhoodOrder& o = out[sl.order];
                o.total_volume += static_cast<float>(volume[i]);
                if (time[i] > o.last_time) o.last_time = time[i];
                return;
            }
            if (sl.id == 0) {
                sl = Slot{id, out.size()};
                out.push_back({id, static_cast<float>(volume[i]), time[i], side});
                return;
            }
        }
    };
    for (std::size_t i = 0; i < ask.size(); ++i) {
        add(ask[i], i, 1);
        add(bid[i], i, 0);
    }
    sort_by_id(out);
    return out;
}

enum class WindowKind { Fixed, Percentage, None };

// Kept out of line so that every caller runs the same instructions: which NaN an operation on two
// NaNs returns (their sign and payload, as after inf - inf in a volume sum) depends on the operand
// order the compiler picks, which inlining can change from caller to caller.
[[gnu::noinline]] inline double correlation(const double* x, const double* y, std::size_t c) {
    const auto s = common::centered_sums(x, y, c);
    const double a = std::sqrt(s.sxx), b = std::sqrt(s.syy);
    if (a < 1e-15 || b < 1e-15) return 0.0;
    return s.sxy / (a * b);
}

// Neighbour count, total volume and total distance of one side (same side, opposite side).
struct SideTotals {
    double count = 0, vol = 0, dist = 0;
};

// Columns 2 to 13 of a row from the two sides' totals; `inv` is 1 / the order's own volume when
// `has_inv`. Out of line for the reason `correlation` is.
[[gnu::noinline]] inline void put_side_totals(Row& row, const SideTotals& S, const SideTotals& P, bool has_inv,
                                              double inv) {
    if (has_inv) {
        row[2] = S.vol * inv;
        row[3] = P.vol * inv;
        row[4] = S.count > 0 ? (S.vol / S.count) * inv : 0.0;
        row[5] = P.count > 0 ? (P.vol / P.count) * inv : 0.0;
        row[6] = (S.vol + P.vol) * inv;
        row[7] = S.count + P.count > 0 ? ((S.vol + P.vol) / (S.count + P.count)) * inv : 0.0;
    }
    row[8] = S.count;
    row[9] = P.count;
    row[10] = S.dist * 1e-9;
    row[11] = P.dist * 1e-9;
    row[12] = S.count > 0 ? (S.dist / S.count) * 1e-9 : 0.0;
    row[13] = P.count > 0 ? (P.dist / P.count) * 1e-9 : 0.0;
}

inline Row compute_neighborhood_row(const std::vector<NeighborhoodOrder>& t, std::size_t k,
                                    const std::vector<uint32_t>& same, const std::vector<uint32_t>& opposite) {
    const auto& o = t[k];
    Row row{};
    row[0] = static_cast<double>(o.id);
    row[1] = static_cast<double>(o.side);
    if (same.empty() && opposite.empty()) return row;
    const double own = static_cast<double>(o.total_volume);
    const bool has_inv = own > 0;
    const double inv = has_inv ? 1.0 / own : 0.0;
    auto sums = [&](const std::vector<uint32_t>& list) {
        SideTotals s;
        s.count = static_cast<double>(list.size());
        for (uint32_t j : list) {
            s.vol += static_cast<double>(t[j].total_volume);
            s.dist += static_cast<double>(contamination::distance(t[j].last_time, o.last_time));
        }
        return s;
    };
    const SideTotals S = sums(same), P = sums(opposite);
    put_side_totals(row, S, P, has_inv, inv);
    auto corr_pair = [&](const std::vector<uint32_t>& list, bool by_distance) {
        const std::size_t c = list.size();
        if (c < 2) return 0.0;
        double bx[128], by[128];
        std::vector<double> hx, hy;
        double *x = bx, *y = by;
        if (c > 128) {
            hx.resize(c);
            hy.resize(c);
            x = hx.data();
            y = hy.data();
        }
        for (std::size_t i = 0; i < c; ++i) {
            const auto& n = t[list[i]];
            x[i] = by_distance ? static_cast<double>(contamination::distance(n.last_time, o.last_time))
                               : static_cast<double>(n.last_time) / 1e9;
            y[i] = static_cast<double>(n.total_volume);
        }
        return correlation(x, y, c);
    };
    row[14] = corr_pair(same, true);
    row[15] = corr_pair(opposite, true);
    row[16] = corr_pair(same, false);
    row[17] = corr_pair(opposite, false);
    return row;
}

// Positions [first, last) of the table rows whose ids lie in order k's window (the order itself
// included); an empty range when the window has none.
inline std::pair<std::size_t, std::size_t> neighbor_range(const std::vector<NeighborhoodOrder>& t, std::size_t k,
                                                          WindowKind kind, int64_t fixed_range,
                                                          double percentage_range) {
    const auto& o = t[k];
    int64_t r;
    if (kind == WindowKind::Fixed) {
        r = fixed_range;
    } else if (kind == WindowKind::Percentage) {
        const int64_t h = common::saturate_cast<int64_t>(std::fabs(static_cast<double>(o.id) * percentage_range / 100));
        r = h < 2 ? 1 : h;
    } else {
        return {0, 0};
    }
    const int64_t lo = contamination::sat_sub(o.id, r), hi = contamination::sat_add(o.id, r);
    if (lo > hi) return {0, 0};
    auto first = std::lower_bound(t.begin(), t.end(), lo, [](const auto& x, int64_t v) { return x.id < v; });
    auto last = std::upper_bound(t.begin(), t.end(), hi, [](int64_t v, const auto& x) { return v < x.id; });
    if (last <= first) return {0, 0};
    return {static_cast<std::size_t>(first - t.begin()), static_cast<std::size_t>(last - t.begin())};
}

inline void collect_order_neighbors(const std::vector<NeighborhoodOrder>& t, std::size_t k, WindowKind kind,
                                    int64_t fixed_range, double percentage_range, std::vector<uint32_t>& same,
                                    std::vector<uint32_t>& opposite) {
    same.clear();
    opposite.clear();
    const auto& o = t[k];
    const auto [first, last] = neighbor_range(t, k, kind, fixed_range, percentage_range);
    for (std::size_t pos = first; pos < last; ++pos) {
        if (pos == k) continue;
        (t[pos].side == o.side ? same : opposite).push_back(static_cast<uint32_t>(pos));
    }
}

// Per-thread buffers of one order's neighbours, side by side (0: same side, 1: opposite), grown
// as needed and reused from order to order.
struct NeighborScratch {
    std::vector<double> dist[2], time[2], vol[2];
    void fit(int s, std::size_t c) {
        if (dist[s].size() < c) {
            dist[s].resize(c);
            time[s].resize(c);
            vol[s].resize(c);
        }
    }
};

// collect_order_neighbors then compute_neighborhood_row, with each neighbour's values read once
// into the scratch buffers instead of index lists: the sums and correlations take the same
// values in the same (table) order, so the row has the same bits.
inline Row neighborhood_row_direct(const std::vector<NeighborhoodOrder>& t, std::size_t k, WindowKind kind,
                                   int64_t fixed_range, double percentage_range, NeighborScratch& sc) {
    const auto& o = t[k];
    Row row{};
    row[0] = static_cast<double>(o.id);
    row[1] = static_cast<double>(o.side);
    const auto [first, last] = neighbor_range(t, k, kind, fixed_range, percentage_range);
    std::size_t count[2] = {0, 0};
    for (std::size_t pos = first; pos < last; ++pos) count[t[pos].side == o.side ? 0 : 1] += pos != k;
    if (count[0] == 0 && count[1] == 0) return row;
    sc.fit(0, count[0]);
    sc.fit(1, count[1]);
    double* xd[2] = {sc.dist[0].data(), sc.dist[1].data()};
    double* xt[2] = {sc.time[0].data(), sc.time[1].data()};
    double* y[2] = {sc.vol[0].data(), sc.vol[1].data()};
    std::size_t at[2] = {0, 0};
    for (std::size_t pos = first; pos < last; ++pos) {
        if (pos == k) continue;
        const auto& n = t[pos];
        const int s = n.side == o.side ? 0 : 1;
        const std::size_t q = at[s]++;
        y[s][q] = static_cast<double>(n.total_volume);
        xd[s][q] = static_cast<double>(contamination::distance(n.last_time, o.last_time));
        xt[s][q] = static_cast<double>(n.last_time) / 1e9;
    }
    const double own = static_cast<double>(o.total_volume);
    const bool has_inv = own > 0;
    const double inv = has_inv ? 1.0 / own : 0.0;
    struct Side {
        double count = 0, vol = 0, dist = 0, corr_dist = 0, corr_time = 0;
    };
    auto side = [&](int s) {
        Side r;
        const std::size_t c = count[s];
        r.count = static_cast<double>(c);
        for (std::size_t i = 0; i < c; ++i) {
            r.vol += y[s][i];
            r.dist += xd[s][i];
        }
        if (c >= 2) {
            r.corr_dist = correlation(xd[s], y[s], c);
            r.corr_time = correlation(xt[s], y[s], c);
        }
        return r;
    };
    const Side S = side(0), P = side(1);
    put_side_totals(row, {S.count, S.vol, S.dist}, {P.count, P.vol, P.dist}, has_inv, inv);
    row[14] = S.corr_dist;
    row[15] = P.corr_dist;
    row[16] = S.corr_time;
    row[17] = P.corr_time;
    return row;
}

struct Options {
    WindowKind kind = WindowKind::Fixed;
    int64_t fixed_range = 1000;
    double percentage_range = 10.0;
    uint64_t num_threads = 8;
    std::optional<uint64_t> timeout_ms;
    // The hash-map table build and the row that reads each neighbour once per use: the reference
    // the tests hold the default road to, bit for bit.
    bool reference_road = false;
};

// The rows in table order (18 columns), or nullopt when the time limit passed.
inline std::optional<zb::Matrix<double>> analyze(const std::vector<int64_t>& ask, const std::vector<int64_t>& bid,
                                               const std::vector<double>& volume, const std::vector<int64_t>& time,
                                               const Options& opt) {
    // The limit in milliseconds, as seconds on the call's deadline.
    const common::Deadline deadline(opt.timeout_ms ? std::optional<double>(static_cast<double>(*opt.timeout_ms) / 1000.0)
                                                   : std::nullopt);
    auto passed = [&] { return deadline.expired(); };
    // Ctrl-C: the call's stop token ends the row pass like the time limit (no result).
    const common::StopToken cancel = common::current_stop_token();
    std::optional<zb::Matrix<double>> result;
    auto work = [&] {
        const auto table = opt.reference_road ? build_neighborhood_orders(ask, bid, volume, time)
                                              : build_neighborhood_orders_flat(ask, bid, volume, time);
        const std::size_t m = table.size();
        if (m == 0) {
            result.emplace(0, 18);
            return;
        }
        if (passed()) return;
        // Each order's row is formed right after its neighbour lists are collected, so only one
        // order's lists per thread exist at a time: a percentage window can hold nearly the whole
        // table, and keeping every order's lists would take memory quadratic in the order count.
        zb::Matrix<double> rows(m, 18);
        std::atomic<bool> stop{false};
        common::parallel_for_ranges(0, m, [&](std::size_t lo, std::size_t hi) {
            std::vector<uint32_t> same, opposite;
            NeighborScratch scratch;
            for (std::size_t k = lo; k < hi; ++k) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (k % 100 == 0 && (passed() || cancel.stop_requested())) {
                    stop.store(true);
                    return;
                }
                if (!opt.reference_road) {
                    const Row row = neighborhood_row_direct(table, k, opt.kind, opt.fixed_range,
                                                            opt.percentage_range, scratch);
                    std::copy(row.begin(), row.end(), rows.row_ptr(k));
                    continue;
                }
                collect_order_neighbors(table, k, opt.kind, opt.fixed_range, opt.percentage_range, same, opposite);
                const Row row = compute_neighborhood_row(table, k, same, opposite);
                std::copy(row.begin(), row.end(), rows.row_ptr(k));
            }
        });
        if (stop.load() || passed() || cancel.stop_requested()) return;
        result = std::move(rows);
    };
    if (opt.num_threads >= 2) {
        auto built = common::try_build_pool(opt.num_threads);
        if (!built.ok()) built = common::try_build_pool(0);
        if (built.ok()) {
            built.pool->run(work);
            return result;
        }
        // even a default pool could not start: run on the calling thread
    }
    {
        auto single = common::try_build_pool(1);
        if (single.ok()) single.pool->run(work);
        else work();
    }
    return result;
}

}  // namespace zb::neighborhood
