// Shannon entropy of the traded volume among order ids, cumulative and over a following time
// window, and its change at each new running high or low of the price. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"

namespace zb::seq {

// Summed volume per order id, with the plain total of every volume added. Ids are numbered
// densely in order of first appearance (EntropyRows::dense), so the rows 0..=e hold exactly the
// ids below seen[e] and the distribution is a flat vector visited in that order.
struct OrderVolumeDistribution {
    std::vector<double> volumes;
    std::size_t used = 0;  // ids present: volumes[0, used)
    double total = 0.0;
    bool empty = true;
    void add(std::size_t id, double v) {
        if (id >= volumes.size()) volumes.resize(id + 1, 0.0);
        if (id >= used) used = id + 1;
        volumes[id] += v;
        total += v;
        empty = false;
    }
    void copy_from(const OrderVolumeDistribution& o) {
        if (volumes.size() < o.used) volumes.resize(o.used, 0.0);
        std::copy(o.volumes.begin(), o.volumes.begin() + static_cast<std::ptrdiff_t>(o.used), volumes.begin());
        std::fill(volumes.begin() + static_cast<std::ptrdiff_t>(o.used), volumes.end(), 0.0);
        used = o.used;
        total = o.total;
        empty = o.empty;
    }
    double entropy() const {
        if (!(total > 0) || empty) return 0.0;
        double h = 0.0;
        for (std::size_t k = 0; k < used; ++k) {
            const double v = volumes[k];
            if (v > 0) {
                const double p = v / total;
                h -= p * std::log(p);
            }
        }
        return h;
    }
};

// Rows between two polls of the call's stop token.
inline constexpr std::ptrdiff_t kEntropyRowBlock = 1 << 16;

// Rows of one call: whole seconds (saturating), dense ids and volumes. Numbering the ids stops
// early, at a block of rows, once the call's stop token is set (the caller drops the call then).
struct EntropyRows {
    std::vector<int64_t> sec;
    std::vector<std::size_t> dense;
    ArrayView1<double> volume;
    int64_t window = 0;
    std::ptrdiff_t n = 0;

    EntropyRows(ArrayView1<double> exchtime, ArrayView1<int64_t> order, ArrayView1<double> vol, double window_seconds,
                bool with_times = true)
        : volume(vol), window(common::saturate_cast<int64_t>(window_seconds)), n(order.len) {
        if (with_times) {
            sec.resize(static_cast<std::size_t>(n));
            for (std::ptrdiff_t i = 0; i < n; ++i)
                sec[static_cast<std::size_t>(i)] = common::saturate_cast<int64_t>(exchtime[i] / 1e9);
        }
        dense.resize(static_cast<std::size_t>(n));
        std::unordered_map<int64_t, std::size_t> ids;
        const common::StopToken stop = common::current_stop_token();
        for (std::ptrdiff_t b = 0; b < n; b += kEntropyRowBlock) {
            if (stop.stop_requested()) return;
            const std::ptrdiff_t end = std::min(n, b + kEntropyRowBlock);
            for (std::ptrdiff_t i = b; i < end; ++i)
                dense[static_cast<std::size_t>(i)] = ids.try_emplace(order[i], ids.size()).first->second;
        }
    }
    void add(OrderVolumeDistribution& d, std::ptrdiff_t i) const {
        d.add(dense[static_cast<std::size_t>(i)], volume[i]);
    }
    // Last row of the window after row i, scanning from k0. The bound saturates: a huge window
    // reaches the last row instead of wrapping around.
    std::ptrdiff_t window_end(std::ptrdiff_t i, std::ptrdiff_t k0) const {
        int64_t bound;
        if (__builtin_add_overflow(sec[static_cast<std::size_t>(i)], window, &bound))
            bound = window > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        std::ptrdiff_t k = k0;
        while (k < n) {
            if (sec[static_cast<std::size_t>(k)] > bound) return k - 1;
            ++k;
        }
        return std::max(k0, n) - 1;
    }
};

// Adds rows [from, to] to d, in blocks between which the call's stop token is polled. False
// when it was set (d is then partial and the caller drops the call).
inline bool add_rows(const EntropyRows& rows, OrderVolumeDistribution& d, std::ptrdiff_t from, std::ptrdiff_t to) {
    const common::StopToken stop = common::current_stop_token();
    for (std::ptrdiff_t b = from; b <= to; b += kEntropyRowBlock) {
        if (stop.stop_requested()) return false;
        const std::ptrdiff_t end = std::min(to, b + kEntropyRowBlock - 1);
        for (std::ptrdiff_t k = b; k <= end; ++k) rows.add(d, k);
    }
    return true;
}

// Both end early with 0 once the call's stop token is set (the caller drops the result then).
inline double base_entropy(const EntropyRows& rows, std::ptrdiff_t index) {
    if (common::current_stop_token().stop_requested()) return 0.0;
    OrderVolumeDistribution d;
    if (!add_rows(rows, d, 0, index)) return 0.0;
    return d.entropy();
}

inline double window_entropy(const EntropyRows& rows, std::ptrdiff_t index) {
    if (common::current_stop_token().stop_requested()) return 0.0;
    OrderVolumeDistribution d;
    if (!add_rows(rows, d, 0, index)) return 0.0;
    const std::ptrdiff_t e = rows.window_end(index, index + 1);
    if (e > index && !add_rows(rows, d, index + 1, e)) return 0.0;
    return d.entropy();
}

// Entropy change at each new running extreme: highs when `highs`, lows otherwise. With `top_k`
// only the top_k most extreme ones get values (recomputed from row 0). Ends early, at an
// extreme, once the call's stop token is set (the caller drops the result then).
inline std::vector<double> entropy_change(const EntropyRows& rows, ArrayView1<double> price, bool highs,
                                          std::optional<uint64_t> top_k) {
    const std::ptrdiff_t n = rows.n;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> result(static_cast<std::size_t>(n), nan);
    if (n == 0) return result;
    auto beyond = [&](double p, double extreme) { return highs ? p > extreme : p < extreme; };
    double extreme = highs ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::ptrdiff_t, double>> extremes;
    OrderVolumeDistribution base, window;
    std::ptrdiff_t e = 0;
    const common::StopToken stop = common::current_stop_token();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        rows.add(base, i);
        if (!beyond(price[i], extreme)) continue;
        if (stop.stop_requested()) return result;
        extreme = price[i];
        extremes.emplace_back(i, price[i]);
        if (top_k) continue;
        const double hb = base.entropy();
        e = rows.window_end(i, e + 1);
        if (e > i) {
            window.copy_from(base);
            for (std::ptrdiff_t k = i + 1; k <= e; ++k) rows.add(window, k);
            if (window.total > 0) result[static_cast<std::size_t>(i)] = window.entropy() - hb;
        }
    }
    if (top_k && *top_k != 0) {
        std::stable_sort(extremes.begin(), extremes.end(), [&](const auto& a, const auto& b) {
            return highs ? a.second > b.second : a.second < b.second;
        });
        const std::size_t take = std::min<uint64_t>(*top_k, extremes.size());
        std::fill(result.begin(), result.end(), nan);
        for (std::size_t s = 0; s < take; ++s) {
            if (stop.stop_requested()) return result;
            const std::ptrdiff_t j = extremes[s].first;
            OrderVolumeDistribution d;
            for (std::ptrdiff_t k = 0; k <= j; ++k) rows.add(d, k);
            const double hb = d.entropy();
            const std::ptrdiff_t ej = rows.window_end(j, j + 1);
            if (ej > j) {
                for (std::ptrdiff_t k = j + 1; k <= ej; ++k) rows.add(d, k);
                if (d.total > 0) result[static_cast<std::size_t>(j)] = d.entropy() - hb;
            }
        }
    }
    result[0] = nan;
    return result;
}

}  // namespace zb::seq
