// Gap-percentile rows of every member of one volume group, against all of its peers.
//
// A member's row depends only on the multiset of its peers' gaps (summed nearest first) and on the
// multiset of its peers' prices, so each candidate list (all members, buy members, sell members)
// is ordered once per group: by time, for an outward walk from the member's own time that yields
// the gaps already ascending, and by price, for the position of the own price through two
// bisections. The walk visits only candidates, so a member costs O(peers) and a group of m
// members O(m^2), with the same cells as building and sorting each member's pair list.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/stop_token.hpp"
#include "tick/gap_percentile/gap_percentile_row.hpp"

namespace zb::gap {

using peer::PeerFilter;
using peer::VolumeGroup;

// Side class of a group member; also the index of its candidate list (2: every member).
enum : uint8_t { kSell = 0, kBuy = 1, kNeither = 2 };

namespace detail {

struct CandidateList {
    std::vector<std::size_t> by_time;  // local positions, ascending by time (NaN last)
    std::vector<double> times;         // their times, same order
    std::vector<double> prices;        // their prices, ascending (NaN last)
    bool finite_times = true;
    bool built = false;

    template <class Positions>
    void build(const VolumeGroup<double>& g, const Positions& members) {
        built = true;
        by_time.assign(members.begin(), members.end());
        std::sort(by_time.begin(), by_time.end(),
                  [&](std::size_t a, std::size_t b) { return total_less(g.times[a], g.times[b]); });
        times.resize(by_time.size());
        prices.resize(by_time.size());
        for (std::size_t i = 0; i < by_time.size(); ++i) {
            times[i] = g.times[by_time[i]];
            prices[i] = g.prices[by_time[i]];
            if (!std::isfinite(times[i])) finite_times = false;
        }
        std::sort(prices.begin(), prices.end(), TotalLess{});
    }
};

// Gaps of member `self` (time x) to every candidate but itself, ascending (NaN last), into
// `out`; `self_in` tells whether the member is among the candidates.
inline void collect_gaps(const CandidateList& c, std::size_t self, bool self_in, double x, std::vector<double>& out) {
    const std::size_t size = c.by_time.size();
    out.clear();
    if (c.finite_times && std::isfinite(x)) {
        // Outward walk from the first candidate at or after x: every candidate once, the nearer
        // of the two cursors first. For t >= x, t - x is exactly |x - t|.
        out.resize(size - (self_in ? 1 : 0));
        double* o = out.data();
        const double* T = c.times.data();
        std::size_t right = static_cast<std::size_t>(std::lower_bound(T, T + size, x) - T);
        std::size_t left = right;  // candidates below: positions [0, left)
        // The member's own gap, 0, is the smallest; dropping one candidate at time x (the member
        // or one of equal time) leaves exactly the peers' gaps.
        if (self_in) ++right;
        while (left > 0 && right < size) {
            const double dl = x - T[left - 1];
            const double dr = T[right] - x;
            const bool take_right = dr < dl;
            *o++ = take_right ? dr : dl;
            right += take_right;
            left -= !take_right;
        }
        while (left > 0) *o++ = x - T[--left];
        while (right < size) *o++ = T[right++] - x;
        return;
    }
    // Non-finite times: gaps sorted with NaN last.
    for (std::size_t i = 0; i < size; ++i)
        if (c.by_time[i] != self) out.push_back(std::fabs(x - c.times[i]));
    std::sort(out.begin(), out.end(), TotalLess{});
}

}  // namespace detail

// Group members between two looks at the call's stop token.
inline constexpr std::size_t kStopPollMembers = 64;

// Fills the rows of the members of a group that passes the size gate (m >= min_count): a member
// with at least `min_count` peers (and at least one) gets all 22 cells. `row_at(g.indices[a])`
// returns the 22 cells (a double*) of the member at local position a; `gap_levels` selects the
// fractions of cells 1 to 10. A member is a buyer when it is in the buy positions; any other
// member takes the sell members under Same and the buy members under Diff.
template <class RowAt>
void fill_group_rows(const VolumeGroup<double>& g, PeerFilter filter, uint64_t min_count, RowAt&& row_at,
                     const LevelFractions& gap_levels = kGapLevels) {
    const std::size_t m = g.size();
    if (static_cast<uint64_t>(m) < min_count) return;
    std::vector<uint8_t> sides(m, kNeither);
    for (uint64_t a : g.buy_positions) sides[a] = kBuy;
    for (uint64_t a : g.sell_positions) sides[a] = kSell;

    detail::CandidateList lists[3];  // kSell, kBuy, and every member
    auto list_for = [&](std::size_t which) -> const detail::CandidateList& {
        detail::CandidateList& c = lists[which];
        if (!c.built) {
            if (which == kBuy) c.build(g, g.buy_positions);
            else if (which == kSell) c.build(g, g.sell_positions);
            else {
                std::vector<std::size_t> all(m);
                std::iota(all.begin(), all.end(), std::size_t{0});
                c.build(g, all);
            }
        }
        return c;
    };
    std::vector<double> scratch;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t a = 0; a < m; ++a) {
        if (a % kStopPollMembers == 0 && stop.stop_requested()) return;  // a stopped call's rows are dropped
        const uint8_t side = sides[a];
        const bool buy = side == kBuy;
        std::size_t which;
        bool self_in;
        switch (filter) {
            case PeerFilter::Same:
                which = buy ? kBuy : kSell;
                self_in = side != kNeither;
                break;
            case PeerFilter::Diff:
                which = buy ? kSell : kBuy;
                self_in = false;
                break;
            default:
                which = 2;
                self_in = true;
                break;
        }
        const detail::CandidateList& c = list_for(which);
        const uint64_t n = static_cast<uint64_t>(c.by_time.size()) - (self_in ? 1 : 0);
        if (n < min_count || n == 0) continue;

        double* row = row_at(g.indices[a]);
        detail::collect_gaps(c, a, self_in, g.times[a], scratch);
        write_gap_cells(row, scratch.data(), n, gap_levels);

        const double own = g.prices[a];
        if (std::isnan(own)) {
            for (std::size_t j = 0; j < 10; ++j) row[12 + j] = kNaN;
            continue;
        }
        const double* begin = c.prices.data();
        const double* end = begin + c.prices.size();
        const uint64_t lt = static_cast<uint64_t>(std::lower_bound(begin, end, own, TotalLess{}) - begin);
        uint64_t le = static_cast<uint64_t>(std::upper_bound(begin, end, own, TotalLess{}) - begin);
        if (self_in) --le;  // the member's own price is among the candidates' but is no peer's
        for (std::size_t j = 0; j < 10; ++j)
            row[12 + j] = percentile_cell(lt, le, nearest_k_count(kPercentileLevels[j], n));
    }
}

}  // namespace zb::gap
