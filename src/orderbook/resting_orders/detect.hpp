// Level-anchored detection of large resting orders (first generation). An event is tied to a
// (side, level index) slot; its volume is followed at that level, its price anywhere on the side.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stop_token.hpp"
#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/records.hpp"

namespace zb::allo {

// Finds large resting orders in a series of ten-level snapshots and reports each as an event bound
// to one side and level. Trigger flags are computed once for all snapshots, then each mode and
// side combination scans them with its own slots and passes finished events to a callback that
// tags them. The single-combination function wraps the general one and drops the tags. Both stages
// return early with partial data when a stop is requested, so the caller must check for the stop
// and discard the result.
struct AlaEvent {
    uint64_t start;
    uint64_t end;
    int64_t start_time;
    int64_t end_time;
    uint64_t level;
    // Price at the trigger snapshot; it stays fixed while the event lives.
    double price;
    double peak;
    uint8_t is_bid;
};

// mode and side are positions in the lists given to the detector, not codes with a meaning of
// their own.
struct TaggedAlaEvent {
    uint64_t mode;
    uint64_t side;
    AlaEvent ev;
};

namespace detail {

// Trigger flags of every examined snapshot (rows window..n−1), 10 levels per side.
struct LevelFlags {
    std::size_t first = 0;                // = window
    std::vector<uint8_t> bh, bv, ah, av;  // (n − first) × 10 each
};

inline LevelFlags level_flags(const std::vector<BookSnapshot>& snaps, double k1, double k2, uint64_t window) {
    LevelFlags f;
    const std::size_t n = snaps.size();
    f.first = static_cast<std::size_t>(window);  // window < n here
    const std::size_t rows = n - f.first;
    f.bh.assign(rows * kLevels, 0);
    f.bv.assign(rows * kLevels, 0);
    f.ah.assign(rows * kLevels, 0);
    f.av.assign(rows * kLevels, 0);
    const double wd = static_cast<double>(window);
    // A snapshot reads its window's volumes at every level: the token is looked at every ~2^16 reads.
    const common::StopToken stop = common::current_stop_token();
    // With a window of 100 a snapshot counts as 2 * 10 * 110 = 2200 reads, so the token is looked
    // at on every 30th snapshot.
    const std::size_t per_snap = 2 * static_cast<std::size_t>(kLevels) * (f.first + static_cast<std::size_t>(kLevels));
    std::size_t work = 0;
    for (std::size_t i = f.first; i < n; ++i) {
        work += per_snap;
        if (work >= (std::size_t{1} << 16)) {
            if (stop.stop_requested()) return f;  // flags partly set: the caller stops
            work = 0;
        }
        const std::size_t r = (i - f.first) * kLevels;
        for (int side = 0; side < 2; ++side) {
            const bool is_bid = side == 0;
            for (int k = 0; k < kLevels; ++k) {
                const double v = snaps[i].side(is_bid, k).volume;
                double s = -0.0;
                for (int j = 0; j < kLevels; ++j)
                    if (j != k) s += snaps[i].side(is_bid, j).volume;
                // Moving mean of the window snapshots strictly before i, summed afresh.
                double a = -0.0;
                for (std::size_t p = i - f.first; p < i; ++p) a += snaps[p].side(is_bid, k).volume;
                // A window of 0 makes this 0 / 0, a NaN that fails both comparisons below, so no
                // vertical flag is set.
                a /= wd;
                // With k1 = 2 and nine other levels of 100 each, the volume must exceed 1800. The
                // lower bound on s keeps a lone order on an otherwise empty side from triggering.
                const uint8_t h = (v > k1 * s && s > 1e-9) ? 1 : 0;
                const uint8_t vt = (v > k2 * a && a > 1e-9) ? 1 : 0;
                (is_bid ? f.bh : f.ah)[r + static_cast<std::size_t>(k)] = h;
                (is_bid ? f.bv : f.av)[r + static_cast<std::size_t>(k)] = vt;
            }
        }
    }
    return f;
}

// State of one side and level during a scan. The other fields mean something only while active is
// true.
struct Slot {
    bool active = false;
    uint64_t start = 0;
    double start_volume = 0.0;
    double peak = 0.0;
    double anchor = 0.0;
};

// Scan of one (mode, side) combination over the precomputed flags.
template <class Emit>
void run_combination(const std::vector<BookSnapshot>& snaps, const LevelFlags& f, const std::string& mode,
                     const std::string& side, double decay, Emit&& emit) {
    const bool use_bid = side == "bid" || side == "both";
    const bool use_ask = side == "ask" || side == "both";
    if (!use_bid && !use_ask) return;
    // Any text other than the first two selects the rule that accepts either flag.
    const int rule = mode == "horizontal" ? 0 : (mode == "vertical" ? 1 : 2);
    const std::size_t n = snaps.size();
    Slot slots[2][kLevels];
    // Opening returns at once, so an event cannot end in its own start snapshot. A slot closed in
    // this step can reopen at the next snapshot at the earliest.
    auto step = [&](std::size_t i, int k, bool is_bid) {
        const std::size_t r = (i - f.first) * kLevels + static_cast<std::size_t>(k);
        const bool h = (is_bid ? f.bh : f.ah)[r] != 0, vt = (is_bid ? f.bv : f.av)[r] != 0;
        const bool trig = rule == 0 ? h : (rule == 1 ? vt : (h || vt));
        const Level& lv = snaps[i].side(is_bid, k);
        Slot& sl = slots[is_bid ? 0 : 1][k];
        if (trig && !sl.active) {
            sl = {true, i, lv.volume, lv.volume, lv.price};
            return;
        }
        if (!sl.active) return;
        // Raised before the end tests, so the closing snapshot's volume also counts towards the
        // peak.
        if (lv.volume > sl.peak) sl.peak = lv.volume;
        // The anchor price may sit at any level of the side. The negated comparison makes a NaN
        // price count as a match.
        bool present = false;
        for (int j = 0; j < kLevels && !present; ++j)
            if (!(std::fabs(snaps[i].side(is_bid, j).price - sl.anchor) > 1e-9)) present = true;
        // A start of 2000 with decay 0.5 holds down to exactly 1000 and ends at 800. A NaN volume
        // counts as sustained.
        const bool sustained = !(sl.start_volume * decay > lv.volume);
        if (present && sustained) return;
        emit(AlaEvent{sl.start, i, snaps[sl.start].exchtime, snaps[i].exchtime, static_cast<uint64_t>(k), sl.anchor,
                      sl.peak, static_cast<uint8_t>(is_bid ? 1 : 0)});
        sl.active = false;
    };
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = f.first; i < n; ++i) {
        // Looks at the token once per 4096 snapshots.
        if (((i - f.first) & 0xFFF) == 0xFFF && stop.stop_requested()) return;  // the caller stops
        for (int k = 0; k < kLevels; ++k) {
            if (use_bid) step(i, k, true);
            if (use_ask) step(i, k, false);
        }
    }
    // Events still open after the last snapshot are closed there, in level order with bid before
    // ask.
    for (int k = 0; k < kLevels; ++k)
        for (int s = 0; s < 2; ++s) {
            if ((s == 0 && !use_bid) || (s == 1 && !use_ask)) continue;
            const Slot& sl = slots[s][k];
            if (!sl.active) continue;
            emit(AlaEvent{sl.start, n - 1, snaps[sl.start].exchtime, snaps[n - 1].exchtime, static_cast<uint64_t>(k),
                          sl.anchor, sl.peak, static_cast<uint8_t>(s == 0 ? 1 : 0)});
        }
}

}  // namespace detail

inline std::vector<TaggedAlaEvent> detect_ala_events_all_combinations(const std::vector<BookSnapshot>& snaps,
                                                                      const std::vector<std::string>& modes,
                                                                      const std::vector<std::string>& sides,
                                                                      double k1, double k2, uint64_t window,
                                                                      double decay) {
    std::vector<TaggedAlaEvent> out;
    // The vertical mean needs window earlier snapshots, so at least window + 1 are required. This
    // test also upholds the precondition of level_flags.
    if (static_cast<uint64_t>(snaps.size()) <= window) return out;  // n < window + 1, without wrapping
    const detail::LevelFlags f = detail::level_flags(snaps, k1, k2, window);
    for (std::size_t mi = 0; mi < modes.size(); ++mi)
        for (std::size_t si = 0; si < sides.size(); ++si)
            detail::run_combination(snaps, f, modes[mi], sides[si], decay,
                                    [&](const AlaEvent& e) { out.push_back({mi, si, e}); });
    return out;
}

inline std::vector<AlaEvent> detect_ala_events(const std::vector<BookSnapshot>& snaps, const std::string& mode,
                                               const std::string& side, double k1, double k2, uint64_t window,
                                               double decay) {
    std::vector<AlaEvent> out;
    // One-element lists make both tags 0, so nothing is lost by dropping them.
    for (auto& t : detect_ala_events_all_combinations(snaps, {mode}, {side}, k1, k2, window, decay))
        out.push_back(t.ev);
    return out;
}

inline EventView view_of(const AlaEvent& e) {
    return {static_cast<std::size_t>(e.start), static_cast<std::size_t>(e.end), e.start_time, e.end_time,
            static_cast<int>(e.level), e.price, e.peak, e.is_bid != 0};
}

}  // namespace zb::allo
