// Price-anchored detection of large resting orders (second generation). An open event is found
// by its price key at whatever level the price stands; the vertical test compares a level with
// the earlier volumes seen at the same price. The trigger rules and the open-event scan are shared
// with the indexed detection, which differs only in how the two references of the trigger tests
// are computed.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/records.hpp"

namespace zb::allo {

struct AnchoredEvent {
    uint64_t mode;
    uint64_t side;
    uint64_t start;
    uint64_t end;
    int64_t start_time;
    int64_t end_time;
    double price;
    double peak;
    double start_volume;
    uint64_t level;
    uint8_t is_bid;
};

inline EventView view_of(const AnchoredEvent& e) {
    return {static_cast<std::size_t>(e.start), static_cast<std::size_t>(e.end), e.start_time, e.end_time,
            static_cast<int>(e.level), e.price, e.peak, e.is_bid != 0};
}

// Feature rows of the events, grouped by combination number mode × 3 + side; `sel` selects the
// snapshots and trades of each event.
template <Gen G, class Sel>
inline std::vector<std::vector<FeatureRow>> anchored_groups(const std::vector<AnchoredEvent>& events,
                                                            const std::vector<BookSnapshot>& snaps,
                                                            const std::vector<TradeRecord>& trades, const Sel& sel) {
    std::vector<std::vector<FeatureRow>> groups(9);
    const common::StopToken stop = common::current_stop_token();
    for (const auto& e : events) {
        if (stop.stop_requested()) break;  // a stopped call's groups are dropped
        groups[e.mode * 3 + e.side].push_back(event_features<G>(view_of(e), snaps, trades, sel));
    }
    return groups;
}

// Trigger flags of snapshots window..n−1, per side and level: bit 0 horizontal, bit 1 vertical.
struct TriggerFlags {
    std::size_t first = 0;
    std::vector<uint8_t> bid, ask;  // (n − first) × 10
    uint8_t get(bool is_bid, std::size_t z, int i) const noexcept {
        return (is_bid ? bid : ask)[(z - first) * kLevels + static_cast<std::size_t>(i)];
    }
};

// One entry per level (of one side) with volume above 1e-9: (snapshot index, volume).
using PriceHistory = std::unordered_map<int64_t, std::vector<std::pair<uint64_t, double>>>;

// visit(key, z, volume) for each level of one side with volume above 1e-9, in snapshot then
// level order.
template <class Visit>
void for_each_price_appearance(const std::vector<BookSnapshot>& snaps, bool is_bid, Visit&& visit) {
    for (std::size_t z = 0; z < snaps.size(); ++z)
        for (int i = 0; i < kLevels; ++i) {
            const Level& l = snaps[z].side(is_bid, i);
            if (l.volume > 1e-9) visit(price_key(l.price), static_cast<uint64_t>(z), l.volume);
        }
}

inline PriceHistory build_price_history(const std::vector<BookSnapshot>& snaps, bool is_bid) {
    PriceHistory h;
    for_each_price_appearance(snaps, is_bid, [&](int64_t key, uint64_t z, double v) { h[key].emplace_back(z, v); });
    return h;
}

// Trigger flags of snapshots window..n−1 under the price-anchored rules: level i of snapshot z
// sets bit 0 when its volume v exceeds k1 × s with s > 1e-9, s the volume of the side's other
// levels, and bit 1 when v exceeds k2 × m with m > 1e-9, m the mean volume seen at its price in
// snapshots z − window .. z − 1 (0.0 when none). The generations differ only in how they compute
// s and m, each with its own rounding, so each passes its own: other_volumes(snapshot, is_bid)
// gives the ten s of a snapshot's side, make_window_mean(is_bid) a side's m(key, z).
template <class OtherVolumes, class MakeWindowMean>
TriggerFlags anchored_trigger_flags(const std::vector<BookSnapshot>& snaps, double k1, double k2, uint64_t window,
                                    OtherVolumes&& other_volumes, MakeWindowMean&& make_window_mean) {
    TriggerFlags f;
    f.first = static_cast<std::size_t>(window);
    const std::size_t n = snaps.size(), rows = n - f.first;
    f.bid.assign(rows * kLevels, 0);
    f.ask.assign(rows * kLevels, 0);
    // A snapshot's window means read up to `window` entries a level: the token is looked at every
    // ~2^16 reads, and a stopped call returns the flags partly set (the caller stops).
    const common::StopToken stop = common::current_stop_token();
    const std::size_t per_snap = static_cast<std::size_t>(kLevels) * (f.first + static_cast<std::size_t>(kLevels));
    std::size_t work = 0;
    for (int side = 0; side < 2; ++side) {
        const bool is_bid = side == 0;
        const auto window_mean = make_window_mean(is_bid);
        for (std::size_t z = f.first; z < n; ++z) {
            work += per_snap;
            if (work >= (std::size_t{1} << 16)) {
                if (stop.stop_requested()) return f;
                work = 0;
            }
            const std::array<double, kLevels> s = other_volumes(snaps[z], is_bid);
            for (int i = 0; i < kLevels; ++i) {
                const Level& l = snaps[z].side(is_bid, i);
                const double si = s[static_cast<std::size_t>(i)];
                uint8_t bits = (si > 1e-9 && l.volume > k1 * si) ? 1 : 0;
                const double mean = window_mean(price_key(l.price), static_cast<uint64_t>(z));
                if (mean > 1e-9 && l.volume > k2 * mean) bits |= 2;
                (is_bid ? f.bid : f.ask)[(z - f.first) * kLevels + static_cast<std::size_t>(i)] = bits;
            }
        }
    }
    return f;
}

// The other levels' volume of each level, summed afresh in level order.
inline std::array<double, kLevels> other_volumes_summed(const BookSnapshot& snap, bool is_bid) {
    std::array<double, kLevels> s;
    for (int i = 0; i < kLevels; ++i) {
        double t = -0.0;
        for (int j = 0; j < kLevels; ++j)
            if (j != i) t += snap.side(is_bid, j).volume;
        s[static_cast<std::size_t>(i)] = t;
    }
    return s;
}

// Mean volume of the key's history entries at snapshot indices z − window .. z − 1 (0.0 if none),
// summed in snapshot order. Entries are in snapshot order: those before z − window are skipped in
// one search, then the window's entries are added in order. Needs z ≥ window.
inline double history_window_mean(const PriceHistory& hist, int64_t key, uint64_t z, uint64_t window) {
    auto it = hist.find(key);
    if (it == hist.end()) return 0.0;
    const auto& e = it->second;
    auto p = std::lower_bound(e.begin(), e.end(), z - window,
                              [](const std::pair<uint64_t, double>& a, uint64_t b) { return a.first < b; });
    std::size_t c = 0;
    double sv = -0.0;
    for (; p != e.end() && p->first < z; ++p) {
        ++c;
        sv += p->second;
    }
    return c > 0 ? sv / static_cast<double>(c) : 0.0;
}

namespace detail {

inline TriggerFlags history_flags(const std::vector<BookSnapshot>& snaps, double k1, double k2, uint64_t window) {
    return anchored_trigger_flags(snaps, k1, k2, window, other_volumes_summed, [&](bool is_bid) {
        return [hist = build_price_history(snaps, is_bid), window](int64_t key, uint64_t z) {
            return history_window_mean(hist, key, z, window);
        };
    });
}

struct Active {
    int64_t key;
    uint64_t start;
    double start_volume;
    double peak;
};

inline bool sort_less(const AnchoredEvent& a, const AnchoredEvent& b) {
    if (a.mode != b.mode) return a.mode < b.mode;
    if (a.side != b.side) return a.side < b.side;
    if (a.start != b.start) return a.start < b.start;
    const double ra = std::round(a.price * 10000.0), rb = std::round(b.price * 10000.0);
    if (std::isnan(ra)) return false;  // NaN keys sort after every number
    if (std::isnan(rb)) return true;
    return ra < rb;
}

}  // namespace detail

// Runs the nine combinations over precomputed trigger flags and sorts the events.
inline std::vector<AnchoredEvent> run_anchored(const std::vector<BookSnapshot>& snaps, const TriggerFlags& f,
                                               double decay) {
    std::vector<AnchoredEvent> out;
    const std::size_t n = snaps.size();
    for (uint64_t m = 0; m < 3; ++m)
        for (uint64_t s = 0; s < 3; ++s) {
            std::vector<detail::Active> open[2];  // insertion-ordered open keys: bid, ask
            auto close = [&](const detail::Active& a, bool is_bid, std::size_t z, double price, uint64_t level) {
                out.push_back({m, s, a.start, z, snaps[a.start].exchtime, snaps[z].exchtime, price, a.peak,
                               a.start_volume, level, static_cast<uint8_t>(is_bid ? 1 : 0)});
            };
            auto pass = [&](std::size_t z, bool is_bid) {
                auto& act = open[is_bid ? 0 : 1];
                for (int i = 0; i < kLevels; ++i) {
                    const Level& l = snaps[z].side(is_bid, i);
                    const int64_t key = price_key(l.price);
                    auto it = std::find_if(act.begin(), act.end(), [&](const detail::Active& a) { return a.key == key; });
                    if (it != act.end()) {
                        if (l.volume > it->peak) it->peak = l.volume;
                        if (it->start_volume * decay > l.volume) {
                            close(*it, is_bid, z, l.price, static_cast<uint64_t>(i));
                            act.erase(it);
                        }
                        continue;
                    }
                    const uint8_t bits = f.get(is_bid, z, i);
                    const bool trig = m == 0 ? (bits & 1) != 0 : (m == 1 ? (bits & 2) != 0 : bits != 0);
                    if (trig) act.push_back({key, z, l.volume, l.volume});
                }
                // Absence: open keys whose price stands at none of the ten levels.
                std::vector<detail::Active> kept;
                for (const auto& a : act) {
                    const double q = key_price(a.key);
                    bool seen = false;
                    for (int j = 0; j < kLevels && !seen; ++j)
                        if (std::fabs(snaps[z].side(is_bid, j).price - q) < 1e-9) seen = true;
                    if (seen) kept.push_back(a);
                    else close(a, is_bid, z, q, 0);
                }
                act.swap(kept);
            };
            for (std::size_t z = f.first; z < n; ++z) {
                if (s == 0 || s == 2) pass(z, true);
                if (s == 1 || s == 2) pass(z, false);
            }
            for (int b = 0; b < 2; ++b)
                for (const auto& a : open[b]) close(a, b == 0, n - 1, key_price(a.key), 0);
        }
    std::stable_sort(out.begin(), out.end(), detail::sort_less);
    return out;
}

inline std::vector<AnchoredEvent> detect_anchored_events(const std::vector<BookSnapshot>& snaps, double k1, double k2,
                                                         uint64_t window, double decay) {
    if (static_cast<uint64_t>(snaps.size()) <= window) return {};  // n < window + 1, without wrapping
    return run_anchored(snaps, detail::history_flags(snaps, k1, k2, window), decay);
}

}  // namespace zb::allo
