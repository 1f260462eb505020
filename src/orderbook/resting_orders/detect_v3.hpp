// Indexed detection (third generation): the price-anchored rules, with the vertical mean read
// from a per-side cumulative price index (two binary searches and a difference of running sums)
// and the horizontal reference taken as the side's total minus the tested volume.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "orderbook/resting_orders/records.hpp"
#include "orderbook/resting_orders/detect_v2.hpp"

namespace zb::allo {

struct CumulativePriceIndex {
    struct Entry {
        std::vector<uint64_t> positions;  // snapshot index of each appearance, non-decreasing
        std::vector<double> cumulative;   // running volume sums
    };
    std::unordered_map<int64_t, Entry> entries;
    uint64_t window = 0;
};

inline CumulativePriceIndex build_cumulative_price_index(const std::vector<BookSnapshot>& snaps, bool is_bid,
                                                         uint64_t window) {
    CumulativePriceIndex idx;
    for_each_price_appearance(snaps, is_bid, [&](int64_t key, uint64_t z, double v) {
        auto& e = idx.entries[key];
        e.positions.push_back(z);
        e.cumulative.push_back(v);
    });
    for (auto& kv : idx.entries) {
        auto& c = kv.second.cumulative;
        for (std::size_t j = 1; j < c.size(); ++j) c[j] = c[j - 1] + c[j];
    }
    idx.window = window;
    return idx;
}

// Mean volume of the key's appearances at snapshot indices z − window .. z − 1 (0.0 if none).
inline double windowed_mean_volume(const CumulativePriceIndex& idx, int64_t key, uint64_t z) {
    if (idx.entries.empty()) return 0.0;
    auto it = idx.entries.find(key);
    if (it == idx.entries.end()) return 0.0;
    const auto& pos = it->second.positions;
    const auto& cum = it->second.cumulative;
    const uint64_t lo = z >= idx.window ? z - idx.window : 0;
    const std::size_t t = static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), z) - pos.begin());
    if (t == 0) return 0.0;
    const std::size_t v = static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), lo) - pos.begin());
    if (v == t) return 0.0;
    const double sum = v > 0 ? cum[t - 1] - cum[v - 1] : cum[t - 1];
    return sum / static_cast<double>(t - v);
}

// The other levels' volume of each level as the side's total minus the level's own.
inline std::array<double, kLevels> other_volumes_from_total(const BookSnapshot& snap, bool is_bid) {
    double total = snap.side(is_bid, 0).volume;
    for (int j = 1; j < kLevels; ++j) total += snap.side(is_bid, j).volume;
    std::array<double, kLevels> s;
    for (int i = 0; i < kLevels; ++i) s[static_cast<std::size_t>(i)] = total - snap.side(is_bid, i).volume;
    return s;
}

namespace detail {

inline TriggerFlags index_flags(const std::vector<BookSnapshot>& snaps, double k1, double k2, uint64_t window) {
    return anchored_trigger_flags(snaps, k1, k2, window, other_volumes_from_total, [&](bool is_bid) {
        return [idx = build_cumulative_price_index(snaps, is_bid, window)](int64_t key, uint64_t z) {
            return windowed_mean_volume(idx, key, z);
        };
    });
}

}  // namespace detail

inline std::vector<AnchoredEvent> detect_indexed_events(const std::vector<BookSnapshot>& snaps, double k1, double k2,
                                                        uint64_t window, double decay) {
    if (static_cast<uint64_t>(snaps.size()) <= window) return {};
    return run_anchored(snaps, detail::index_flags(snaps, k1, k2, window), decay);
}

}  // namespace zb::allo
