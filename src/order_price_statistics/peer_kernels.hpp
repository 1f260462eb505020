// The two per-record peer kernels of the volume-peer statistics, shared by the trade, order and
// bucketed variants. Python-free.
//
// Within a group, the candidate peers of a record are kept in time order once per group (entries
// ordered by (time, local position)). The k nearest peers by |t_r - t_q| are then a window around
// the record's place in that list, read outward by merging its two sides: distances computed as
// |t_r - t_q| grow monotonically away from the record on either side, so the merge yields the
// pairs in ascending distance (peers at equal distance in an unspecified but fixed order). Only
// the nearest max-k peers are read, never more than half of them plus one.
//  - two_pass_group: the full-order kernel -- gates "group >= min_count, peers >= min_count,
//    level k >= min_count", mean nearest first, population deviation in a second pass.
//  - one_pass_group: the partial-selection kernel -- gates "group >= min_count, candidate list
//    holds more than min_count entries, peers >= min_count, level k >= min_count", running sums
//    S and Q shared by the levels, deviation sqrt(max(Q/k - mean^2, 0)) with NaN counted as 0.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/views.hpp"
#include "order_price_statistics/peer_model.hpp"

namespace zb::peer {

struct SideEntry {
    double time;
    uint64_t local;
    double price;
};

inline bool entry_less(const SideEntry& a, const SideEntry& b) noexcept {
    if (total_less(a.time, b.time)) return true;
    if (total_less(b.time, a.time)) return false;
    return a.local < b.local;
}

// Working storage reused across the groups of one call.
struct PeerWorkspace {
    std::vector<SideEntry> buy, sell, all;
    std::vector<double> near;  // prices of the nearest peers, nearest first
};

inline void fill_entries(const VolumeGroup<double>& g, const std::vector<uint64_t>& positions,
                         std::vector<SideEntry>& out) {
    out.clear();
    out.reserve(positions.size());
    for (uint64_t a : positions) out.push_back({g.times[a], a, g.prices[a]});
    std::sort(out.begin(), out.end(), entry_less);
}

inline void fill_all_entries(const VolumeGroup<double>& g, std::vector<SideEntry>& out) {
    out.clear();
    out.reserve(g.size());
    for (uint64_t a = 0; a < g.size(); ++a) out.push_back({g.times[a], a, g.prices[a]});
    std::sort(out.begin(), out.end(), entry_less);
}

// Number of entries of `list` other than the record's own (local position `a`, time `t`).
inline std::size_t peers_in(const std::vector<SideEntry>& list, double t, uint64_t a, bool& has_self) {
    SideEntry key{t, a, 0.0};
    auto it = std::lower_bound(list.begin(), list.end(), key, entry_less);
    has_self = it != list.end() && it->local == a;
    return list.size() - (has_self ? 1 : 0);
}

// Appends to `out` the prices of the K nearest entries of `list` to time t, nearest first,
// leaving out the entry with local position `a`. K must not exceed the number of such entries.
inline void gather_nearest(const std::vector<SideEntry>& list, double t, uint64_t a, std::size_t K,
                           std::vector<double>& out) {
    out.clear();
    if (K == 0) return;
    out.reserve(K);
    SideEntry key{t, a, 0.0};
    const auto pos = static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), key, entry_less) - list.begin());
    std::size_t left = pos;  // next candidate on the left is left - 1
    std::size_t right = pos;
    const std::size_t size = list.size();
    while (out.size() < K) {
        while (right < size && list[right].local == a) ++right;
        while (left > 0 && list[left - 1].local == a) --left;
        const bool has_left = left > 0;
        const bool has_right = right < size;
        if (!has_left && !has_right) break;
        bool take_left;
        if (!has_right) take_left = true;
        else if (!has_left) take_left = false;
        else {
            const double dl = std::fabs(t - list[left - 1].time);
            const double dr = std::fabs(t - list[right].time);
            take_left = !(dr < dl);
        }
        if (take_left) out.push_back(list[--left].price);
        else out.push_back(list[right++].price);
    }
}

// Kept levels of a record with n peers: k_j >= min_count, in column order (k non-decreasing).
struct KeptLevels {
    std::array<uint64_t, kLevels> k{};
    std::array<std::size_t, kLevels> col{};
    std::size_t count = 0;
    uint64_t max_k() const noexcept { return count ? k[count - 1] : 0; }
};

inline KeptLevels kept_levels(uint64_t n, uint64_t min_count) noexcept {
    KeptLevels kl;
    for (std::size_t j = 0; j < kLevels; ++j) {
        uint64_t k = nearest_k_count(kLevelFractions[j], n);
        if (k < min_count) continue;
        kl.k[kl.count] = k;
        kl.col[kl.count] = j;
        ++kl.count;
    }
    return kl;
}

// Mean (nearest first) and two-pass population deviation of the first k_j prices of `x`.
inline void two_pass_levels(const std::vector<double>& x, const KeptLevels& kl, double* mrow, double* srow) {
    std::array<double, kLevels> mean{};
    std::array<double, kLevels> acc{};
    // prefix sums nearest first: the sum of the first k is exactly x_1 + ... + x_k in order
    double s = 0.0;
    std::size_t i = 0;
    for (std::size_t t = 0; t < kl.count; ++t) {
        for (; i < kl.k[t]; ++i) s += x[i];
        mean[t] = s / static_cast<double>(kl.k[t]);
    }
    // second pass: each level's squares accumulate nearest first, levels side by side
    std::size_t lo = 0;
    for (std::size_t t0 = 0; t0 < kl.count; ++t0) {
        const std::size_t hi = kl.k[t0];
        for (std::size_t q = lo; q < hi; ++q) {
            const double v = x[q];
            for (std::size_t t = t0; t < kl.count; ++t) {
                const double d = v - mean[t];
                acc[t] += d * d;
            }
        }
        lo = hi > lo ? hi : lo;
    }
    for (std::size_t t = 0; t < kl.count; ++t) {
        mrow[kl.col[t]] = mean[t];
        srow[kl.col[t]] = std::sqrt(acc[t] / static_cast<double>(kl.k[t]));
    }
}

// Running sums S and Q shared by the levels; deviation sqrt(max(Q/k - mean^2, 0)), NaN as 0.
inline void one_pass_levels(const std::vector<double>& x, const KeptLevels& kl, double* mrow, double* srow) {
    double S = 0.0, Q = 0.0;
    std::size_t cnt = 0;
    for (std::size_t t = 0; t < kl.count; ++t) {
        const std::size_t k = kl.k[t];
        for (; cnt < k; ++cnt) {
            S += x[cnt];
            Q += x[cnt] * x[cnt];
        }
        const double kd = static_cast<double>(k);
        const double mean = S / kd;
        double v = Q / kd - mean * mean;
        if (!(v > 0.0)) v = 0.0;
        mrow[kl.col[t]] = mean;
        srow[kl.col[t]] = std::sqrt(v);
    }
}

// Whether member a counts as a buyer when choosing its side (trades: flag 66; orders: side 1).
enum class SideField { TradeFlag, OrderSide };
inline bool member_is_buy(const VolumeGroup<double>& g, uint64_t a, SideField sf) noexcept {
    return sf == SideField::TradeFlag ? g.flags[a] == kBuyFlag : g.flags[a] == 1;
}

// Full-order kernel over one group; writes rows g.indices[a] of `out`.
inline void two_pass_group(const VolumeGroup<double>& g, PeerFilter f, uint64_t min_count, SideField sf,
                           PeerWorkspace& ws, PeerPriceStats& out) {
    if (f == PeerFilter::Off) return;
    if (static_cast<uint64_t>(g.size()) < min_count) return;
    if (f == PeerFilter::All) fill_all_entries(g, ws.all);
    else {
        fill_entries(g, g.buy_positions, ws.buy);
        fill_entries(g, g.sell_positions, ws.sell);
    }
    for (uint64_t a = 0; a < g.size(); ++a) {
        const std::vector<SideEntry>* list;
        if (f == PeerFilter::All) list = &ws.all;
        else {
            const bool buy = member_is_buy(g, a, sf);
            list = ((f == PeerFilter::Same) == buy) ? &ws.buy : &ws.sell;
        }
        const double t = g.times[a];
        bool has_self = false;
        const std::size_t n = peers_in(*list, t, a, has_self);
        if (static_cast<uint64_t>(n) < min_count) continue;
        const KeptLevels kl = kept_levels(n, min_count);
        if (kl.count == 0) continue;
        gather_nearest(*list, t, a, static_cast<std::size_t>(kl.max_k()), ws.near);
        const uint64_t row = g.indices[a];
        two_pass_levels(ws.near, kl, out.means.row_ptr(row), out.stds.row_ptr(row));
    }
}

// Partial-selection kernel over one group (Same or Diff only); writes rows g.indices[a].
inline void one_pass_group(const VolumeGroup<double>& g, PeerFilter f, uint64_t min_count, SideField sf,
                           PeerWorkspace& ws, PeerPriceStats& out) {
    if (f != PeerFilter::Same && f != PeerFilter::Diff) return;
    if (static_cast<uint64_t>(g.size()) < min_count) return;
    fill_entries(g, g.buy_positions, ws.buy);
    fill_entries(g, g.sell_positions, ws.sell);
    for (uint64_t a = 0; a < g.size(); ++a) {
        const bool buy = member_is_buy(g, a, sf);
        const std::vector<SideEntry>& list = ((f == PeerFilter::Same) == buy) ? ws.buy : ws.sell;
        if (!more_than(list.size(), min_count)) continue;
        const double t = g.times[a];
        bool has_self = false;
        std::size_t h = peers_in(list, t, a, has_self);
        if (f == PeerFilter::Diff) h = list.size();  // nothing is left out under Diff
        if (static_cast<uint64_t>(h) < min_count) continue;
        const KeptLevels kl = kept_levels(h, min_count);
        if (kl.count == 0) continue;
        gather_nearest(list, t, f == PeerFilter::Diff ? UINT64_MAX : a, static_cast<std::size_t>(kl.max_k()),
                       ws.near);
        const uint64_t row = g.indices[a];
        one_pass_levels(ws.near, kl, out.means.row_ptr(row), out.stds.row_ptr(row));
    }
}

}  // namespace zb::peer
