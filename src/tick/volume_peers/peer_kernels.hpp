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
#include <limits>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"
#include "tick/peer_model/peer_model.hpp"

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

// A time-ordered candidate list in columns, with a sentinel of time -inf before the first entry
// and one of time +inf after the last, so that the outward merge needs no bounds tests.
struct SortedSide {
    std::vector<double> time;    // size + 2, sentinels at both ends
    std::vector<double> price;   // size + 2
    std::vector<uint64_t> local;  // size + 2
    bool finite = true;          // every entry time finite: the sentinel merge is safe
    std::size_t size() const noexcept { return time.size() - 2; }

    void assign(const std::vector<SideEntry>& e) {
        const std::size_t n = e.size();
        time.resize(n + 2);
        price.resize(n + 2);
        local.resize(n + 2);
        time[0] = -std::numeric_limits<double>::infinity();
        time[n + 1] = std::numeric_limits<double>::infinity();
        price[0] = price[n + 1] = std::numeric_limits<double>::quiet_NaN();
        local[0] = local[n + 1] = UINT64_MAX;
        finite = true;
        for (std::size_t i = 0; i < n; ++i) {
            time[i + 1] = e[i].time;
            price[i + 1] = e[i].price;
            local[i + 1] = e[i].local;
            finite = finite && std::isfinite(e[i].time);
        }
    }
    // Index (1-based, sentinels excluded) of the first entry not below (t, a).
    std::size_t lower_bound(double t, uint64_t a) const noexcept {
        std::size_t lo = 1, hi = size() + 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const bool less = total_less(time[mid], t) || (!total_less(t, time[mid]) && local[mid] < a);
            if (less) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
};

// Scratch of the outward merge: distances and prices of the two runs, each padded with +inf.
struct MergeScratch {
    std::vector<double> dl, pl, dr, pr;
};

// Number of left-run elements among the first d merged ones; a left element goes first on a tie
// (dl <= dr). Requires d <= na + nb and finite distances.
inline std::size_t merge_split(const double* dl, std::size_t na, const double* dr, std::size_t nb,
                               std::size_t d) noexcept {
    std::size_t lo = d > nb ? d - nb : 0;
    std::size_t hi = d < na ? d : na;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (dl[mid] <= dr[d - mid - 1]) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Writes to `out` the prices of the K nearest entries of `side` to time t, nearest first,
// leaving out the entry with local position `a`; K must not exceed the number of such entries.
// The list is read as two runs moving away from the record and merged by distance |t - time|
// (a tie takes the earlier entry). With finite times the merge is cut into independent stretches
// at merge-path split points, which run side by side; the result is the same merge.
inline void gather_nearest(const SortedSide& side, double t, uint64_t a, std::size_t K, std::vector<double>& out,
                           MergeScratch& ms) {
    out.resize(K);
    if (K == 0) return;
    const std::size_t pos = side.lower_bound(t, a);
    std::size_t l = pos - 1;                               // next candidate on the left
    std::size_t r = pos + (side.local[pos] == a ? 1 : 0);  // next candidate on the right
    const double* T = side.time.data();
    const double* P = side.price.data();
    double* o = out.data();
    if (side.finite && std::isfinite(t)) {
        // how many of the K nearest lie on each side: a merge-path split read straight from the list
        std::size_t na, nb;
        {
            const std::size_t avail_l = l;
            const std::size_t avail_r = side.size() + 1 - r;
            std::size_t lo = K > avail_r ? K - avail_r : 0;
            std::size_t hi = K < avail_l ? K : avail_l;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (std::fabs(t - T[l - mid]) <= std::fabs(t - T[r + (K - mid - 1)])) lo = mid + 1;
                else hi = mid;
            }
            na = lo;
            nb = K - lo;
        }
        ms.dl.resize(na + 1);
        ms.pl.resize(na + 1);
        ms.dr.resize(nb + 1);
        ms.pr.resize(nb + 1);
        double* DL = ms.dl.data();
        double* PL = ms.pl.data();
        double* DR = ms.dr.data();
        double* PR = ms.pr.data();
        for (std::size_t i = 0; i < na; ++i) {
            DL[i] = std::fabs(t - T[l - i]);
            PL[i] = P[l - i];
        }
        for (std::size_t j = 0; j < nb; ++j) {
            DR[j] = std::fabs(t - T[r + j]);
            PR[j] = P[r + j];
        }
        DL[na] = DR[nb] = std::numeric_limits<double>::infinity();
        // four stretches side by side, each a chain of its own; pointers chosen without branches
        const std::size_t len = K / 4;
        const double* pl0[4];
        const double* pr0[4];
        const double* dl0[4];
        const double* dr0[4];
        for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t d = q * len;
            const std::size_t i = merge_split(DL, na, DR, nb, d);
            dl0[q] = DL + i;
            pl0[q] = PL + i;
            dr0[q] = DR + (d - i);
            pr0[q] = PR + (d - i);
        }
        const double *a0 = dl0[0], *a1 = dl0[1], *a2 = dl0[2], *a3 = dl0[3];
        const double *b0 = dr0[0], *b1 = dr0[1], *b2 = dr0[2], *b3 = dr0[3];
        const double *x0 = pl0[0], *x1 = pl0[1], *x2 = pl0[2], *x3 = pl0[3];
        const double *y0 = pr0[0], *y1 = pr0[1], *y2 = pr0[2], *y3 = pr0[3];
        double* o0 = o;
        double* o1 = o + len;
        double* o2 = o + 2 * len;
        double* o3 = o + 3 * len;
#define ZB_MERGE_STEP(A, B, X, Y, O)                                                            \
    {                                                                                           \
        const std::uintptr_t u = static_cast<std::uintptr_t>(!(*B < *A));                      \
        const std::uintptr_t mask = 0 - u;                                                      \
        const std::uintptr_t src = (reinterpret_cast<std::uintptr_t>(X) & mask) |               \
                                   (reinterpret_cast<std::uintptr_t>(Y) & ~mask);               \
        *O++ = *reinterpret_cast<const double*>(src);                                           \
        A += u;                                                                                 \
        X += u;                                                                                 \
        B += 1 - u;                                                                             \
        Y += 1 - u;                                                                             \
    }
        for (std::size_t step = 0; step < len; ++step) {
            ZB_MERGE_STEP(a0, b0, x0, y0, o0)
            ZB_MERGE_STEP(a1, b1, x1, y1, o1)
            ZB_MERGE_STEP(a2, b2, x2, y2, o2)
            ZB_MERGE_STEP(a3, b3, x3, y3, o3)
        }
        for (std::size_t c = 4 * len; c < K; ++c) ZB_MERGE_STEP(a3, b3, x3, y3, o3)
#undef ZB_MERGE_STEP
        return;
    }
    // NaN times: the plain merge with explicit bounds
    const std::size_t end = side.size() + 1;
    std::size_t c = 0;
    while (c < K && (l > 0 || r < end)) {
        bool take_left;
        if (l == 0) take_left = false;
        else if (r >= end) take_left = true;
        else take_left = !(std::fabs(t - T[r]) < std::fabs(t - T[l]));
        o[c++] = take_left ? P[l--] : P[r++];
    }
    out.resize(c);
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
    // second pass: each level's squares accumulate nearest first in a register of its own, four
    // levels side by side (a block short of four repeats its first level; the copy is dropped)
    const double* xp = x.data();
    for (std::size_t end = kl.count; end > 0;) {
        const std::size_t t0 = end >= 4 ? end - 4 : 0;
        std::size_t lane[4];
        for (std::size_t u = 0; u < 4; ++u) {
            const std::size_t back = 3 - u;  // lane 3 is the block's last level
            lane[u] = end - 1 >= back + t0 ? end - 1 - back : t0;
        }
        const double m0 = mean[lane[0]], m1 = mean[lane[1]], m2 = mean[lane[2]], m3 = mean[lane[3]];
        const std::size_t k0 = kl.k[lane[0]], k1 = kl.k[lane[1]], k2 = kl.k[lane[2]], k3 = kl.k[lane[3]];
        double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
        std::size_t q = 0;
        for (; q < k0; ++q) {
            const double v = xp[q];
            const double d0 = v - m0, d1 = v - m1, d2 = v - m2, d3 = v - m3;
            c0 += d0 * d0;
            c1 += d1 * d1;
            c2 += d2 * d2;
            c3 += d3 * d3;
        }
        for (; q < k1; ++q) {
            const double v = xp[q];
            const double d1 = v - m1, d2 = v - m2, d3 = v - m3;
            c1 += d1 * d1;
            c2 += d2 * d2;
            c3 += d3 * d3;
        }
        for (; q < k2; ++q) {
            const double v = xp[q];
            const double d2 = v - m2, d3 = v - m3;
            c2 += d2 * d2;
            c3 += d3 * d3;
        }
        for (; q < k3; ++q) {
            const double d3 = xp[q] - m3;
            c3 += d3 * d3;
        }
        acc[lane[0]] = c0;
        acc[lane[1]] = c1;
        acc[lane[2]] = c2;
        acc[lane[3]] = c3;
        end = t0;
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

// Working storage reused across the groups of one call.
struct PeerWorkspace {
    std::vector<SideEntry> buy, sell, all;
    SortedSide sbuy, ssell, sall;
    std::vector<double> near;  // prices of the nearest peers, nearest first
    MergeScratch merge;
};

// Number of entries of `side` other than the record's own (local position `a`, time `t`).
inline std::size_t peers_in(const SortedSide& side, double t, uint64_t a) noexcept {
    const std::size_t pos = side.lower_bound(t, a);
    return side.size() - (side.local[pos] == a ? 1 : 0);
}

inline void prepare_sides(const VolumeGroup<double>& g, bool all, PeerWorkspace& ws) {
    if (all) {
        fill_all_entries(g, ws.all);
        ws.sall.assign(ws.all);
    } else {
        fill_entries(g, g.buy_positions, ws.buy);
        fill_entries(g, g.sell_positions, ws.sell);
        ws.sbuy.assign(ws.buy);
        ws.ssell.assign(ws.sell);
    }
}

// The group kernels look at the call's stop token once per this many members.
inline constexpr uint64_t kStopPollMembers = 256;

// Full-order kernel over one group; writes rows g.indices[a] of `out`.
inline void two_pass_group(const VolumeGroup<double>& g, PeerFilter f, uint64_t min_count, SideField sf,
                           PeerWorkspace& ws, PeerPriceStats& out) {
    if (f == PeerFilter::Off) return;
    if (static_cast<uint64_t>(g.size()) < min_count) return;
    prepare_sides(g, f == PeerFilter::All, ws);
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t a = 0; a < g.size(); ++a) {
        if ((a & (kStopPollMembers - 1)) == 0 && stop.stop_requested()) return;
        const SortedSide* side;
        if (f == PeerFilter::All) side = &ws.sall;
        else {
            const bool buy = member_is_buy(g, a, sf);
            side = ((f == PeerFilter::Same) == buy) ? &ws.sbuy : &ws.ssell;
        }
        const double t = g.times[a];
        const std::size_t n = peers_in(*side, t, a);
        if (static_cast<uint64_t>(n) < min_count) continue;
        const KeptLevels kl = kept_levels(n, min_count);
        if (kl.count == 0) continue;
        gather_nearest(*side, t, a, static_cast<std::size_t>(kl.max_k()), ws.near, ws.merge);
        const uint64_t row = g.indices[a];
        two_pass_levels(ws.near, kl, out.means.row_ptr(row), out.stds.row_ptr(row));
    }
}

// Partial-selection kernel over one group (Same or Diff only); writes rows g.indices[a].
inline void one_pass_group(const VolumeGroup<double>& g, PeerFilter f, uint64_t min_count, SideField sf,
                           PeerWorkspace& ws, PeerPriceStats& out) {
    if (f != PeerFilter::Same && f != PeerFilter::Diff) return;
    if (static_cast<uint64_t>(g.size()) < min_count) return;
    prepare_sides(g, false, ws);
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t a = 0; a < g.size(); ++a) {
        if ((a & (kStopPollMembers - 1)) == 0 && stop.stop_requested()) return;
        const bool buy = member_is_buy(g, a, sf);
        const SortedSide& side = ((f == PeerFilter::Same) == buy) ? ws.sbuy : ws.ssell;
        // the candidate list, the record's own entry included where it holds it
        if (!more_than(side.size(), min_count)) continue;
        const double t = g.times[a];
        const std::size_t h = peers_in(side, t, a);
        if (static_cast<uint64_t>(h) < min_count) continue;
        const KeptLevels kl = kept_levels(h, min_count);
        if (kl.count == 0) continue;
        gather_nearest(side, t, a, static_cast<std::size_t>(kl.max_k()), ws.near, ws.merge);
        const uint64_t row = g.indices[a];
        one_pass_levels(ws.near, kl, out.means.row_ptr(row), out.stds.row_ptr(row));
    }
}

}  // namespace zb::peer
