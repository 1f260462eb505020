// Order gap and percentile rows from at most 50 time neighbours per order, on integer
// nanosecond times. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/gap_percentile/gap_percentile_row.hpp"
#include "tick/gap_percentile/group_rows.hpp"
#include "tick/gap_percentile/order_gap_percentile.hpp"

namespace zb::gap {

// Rates orders against others of the same volume that lie close in time. Trade times become
// integer nanoseconds, trades are aggregated into orders and orders are grouped by volume;
// collect_time_neighbours then walks outward from an order's place in its group and fills a reused
// buffer. The neighbours are sorted by distance, converted to seconds and reduced to one row per
// order, and the order rows are finally spread over the trades. The walk relies on group times
// being ascending. Rows start as NaN and stay so for orders that are skipped.
inline constexpr LevelFractions kV3GapLevels = {0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};
// Caps accepted neighbours, not visited members: candidates refused by the side filter do not
// count towards it.
inline constexpr std::size_t kV3MaxNeighbours = 50;

// Takes the shared names and overwrites those whose meaning differs here; the labels must stay in
// step with the ten fractions of kV3GapLevels.
inline std::vector<std::string> v3_gap_percentile_names() {
    static const char* const labels[10] = {"1%", "2%", "5%", "10%", "15%", "20%", "25%", "30%", "40%", "50%"};
    std::vector<std::string> names = gap_percentile_names();
    // Index 0 keeps its shared name, so the ten averages fill positions 1 to 10; 0.01 at j = 0
    // becomes the "1%" name at position 1.
    for (std::size_t j = 0; j < 10; ++j) names[1 + j] = std::string("平均时间间隔_") + labels[j];
    names[21] = "价格分位数_100%";
    return names;
}

// float64 nanoseconds -> signed 64-bit, the fraction dropped; NaN gives 0, out-of-range values
// saturate.
inline int64_t saturating_ns(double x) noexcept {
    // Must precede the cast, because converting NaN to an integer is undefined in C++.
    if (std::isnan(x)) return 0;
    // The bound is 2^63, which a double holds exactly, while the largest int64 is not
    // representable; hence >= here, and a strict < for the lower bound, where -2^63 is itself a
    // valid value.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// |a - b| as an unsigned count: exact for every pair of signed 64-bit values.
inline uint64_t ns_distance(int64_t a, int64_t b) noexcept {
    // Subtracting after the conversion avoids signed overflow, and unsigned wraparound still gives
    // the true distance: for 5 and -3 the result is 8.
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Distance stays in whole nanoseconds until after sorting, so close times are not merged by
// rounding to double.
struct NsNeighbour {
    uint64_t distance;
    double price;
};

// Neighbours of member a (time list 0..m-1 ascending by time): from the last member of a's time,
// alternately one step below and one step above, at most 50, keeping candidates other than a.
template <class InCandidates>
void collect_time_neighbours(const VolumeGroup<int64_t>& g, std::size_t a, InCandidates&& in_c,
                             std::vector<NsNeighbour>& out) {
    out.clear();
    const std::size_t m = g.size();
    const int64_t t = g.times[a];
    // Since times[a] is itself in the list, upper_bound returns at least position 1 and the
    // subtraction cannot wrap. The times must be ascending for the search to hold.
    const std::size_t last_equal =
        static_cast<std::size_t>(std::upper_bound(g.times.begin(), g.times.end(), t) - g.times.begin()) - 1;
    // Left is decremented before its visit and right incremented after it, so last_equal is
    // visited once, by the right side. With times 0, 1, 1, 2, 9 and a = 1 the walk starts at 2 and
    // visits 1 (a itself, skipped), 2, 0, 3, 4.
    std::size_t left = last_equal, right = last_equal;
    auto visit = [&](std::size_t c) {
        if (c != a && in_c(c)) out.push_back({ns_distance(t, g.times[c]), g.prices[c]});
    };
    for (;;) {
        if (left > 0) visit(--left);
        // The size is tested again between the two visits because the left one may just have added
        // the 50th neighbour.
        if (right < m && out.size() < kV3MaxNeighbours) visit(right++);
        if (out.size() >= kV3MaxNeighbours || (left == 0 && right == m)) break;
    }
}

inline Result<NamedMatrix> order_gap_percentile_v3(const OrderInputs& in, uint64_t min_count,
                                                   const std::string& use_flag) {
    // Comes before the loops because they index the other columns up to the length of volume.
    ZB_CHECK(check_order_lengths(in, false));
    const std::size_t n = in.volume.size();
    std::vector<int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = saturating_ns(in.exchtime[static_cast<std::ptrdiff_t>(i)]);
    const common::StopToken stop = common::current_stop_token();
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    if (stop.stop_requested()) return common::stopped();
    const auto groups = orders::group_orders_by_volume(table);
    if (stop.stop_requested()) return common::stopped();
    const PeerFilter filter = parse_peer_filter(use_flag);
    // One row per order, not per trade; the early exits below rely on this NaN start.
    std::vector<GapPercentileRow> rows(table.orders.size(), nan_row());
    std::vector<NsNeighbour> nb;
    std::vector<PeerGap> pairs;
    std::vector<double> gap_buf, price_buf;
    for (const auto& g : groups) {
        const std::size_t m = g.size();
        // Leaves the whole group at NaN; the test counts orders of both sides, whatever the
        // filter.
        if (static_cast<uint64_t>(m) < min_count) continue;
        if (stop.stop_requested()) return common::stopped();
        std::vector<uint8_t> buy(m, 0);
        // Turns the list of buy positions into a flag per member, so the side test in the walk
        // takes constant time.
        for (uint64_t a : g.buy_positions) buy[a] = 1;
        const std::size_t n_buy = g.buy_positions.size(), n_sell = g.sell_positions.size();
        for (std::size_t a = 0; a < m; ++a) {
            if (a % kStopPollMembers == 0 && stop.stop_requested()) return common::stopped();
            // The side a neighbour must have: for a buy order (1) Diff gives 0 and Same gives 1.
            // With All the value is not used.
            const uint8_t want = filter == PeerFilter::Diff ? static_cast<uint8_t>(1 - buy[a]) : buy[a];
            const std::size_t c_size = filter == PeerFilter::All ? m : (want ? n_buy : n_sell);
            // For All and Same the count includes the order itself, so 2 means one real peer; for
            // Diff it counts the opposite side alone.
            if (c_size < 2) continue;
            if (filter == PeerFilter::All) collect_time_neighbours(g, a, [](std::size_t) { return true; }, nb);
            else collect_time_neighbours(g, a, [&](std::size_t c) { return buy[c] == want; }, nb);
            // The alternating walk does not yield ascending distances: with times 0, 5, 6, 20 the
            // order at 5 collects 5, 1, 15, which becomes 1, 5, 15. Equal distances end up in no
            // fixed order.
            std::sort(nb.begin(), nb.end(),
                      [](const NsNeighbour& x, const NsNeighbour& y) { return x.distance < y.distance; });
            pairs.resize(nb.size());
            for (std::size_t j = 0; j < nb.size(); ++j) pairs[j] = {static_cast<double>(nb[j].distance) / 1e9, nb[j].price};
            // Position a counts within the group, while g.indices[a] is the order's place in the
            // table, which is how rows is indexed.
            fill_gap_percentile_row(rows[g.indices[a]].data(), pairs.data(), pairs.size(), g.prices[a], kV3GapLevels,
                                    gap_buf, price_buf);
        }
    }
    return trade_rows_by_column(in, table, rows, v3_gap_percentile_names(), true);
}

}  // namespace zb::gap
