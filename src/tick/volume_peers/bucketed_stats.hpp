// Bucketed volume-peer statistics over trades and over orders. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/volume_peers/order_stats.hpp"
#include "tick/volume_peers/peer_kernels.hpp"
#include "tick/volume_peers/trade_stats.hpp"
#include "tick/peer_model/bucketed_orders.hpp"
#include "tick/peer_model/bucketing.hpp"

namespace zb::peer {

// Trades of each bucket group, in sorted order; indices hold the trades' input positions, which
// are the rows the kernels write.
inline Result<PeerPriceStats> trade_stats_bucketed(const TradeInputs& in, uint64_t min_count, std::string_view use_flag,
                                                   uint64_t num_buckets, bool v3) {
    // Runs before any indexing, because the loops below use volume's length for every array.
    ZB_CHECK(check_trade_inputs(in));
    const std::size_t n = in.volume.size();
    // Equal-width buckets need a finite minimum and maximum, and a NaN would also break the
    // ordering used for sorting, so one bad value rejects the whole input.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(in.volume[static_cast<std::ptrdiff_t>(i)]))
            return value_error("volume 含有非有限值（NaN 或 inf），无法分桶");
    // The two scalings can differ in the last bit, so each variant has to keep its own to
    // reproduce its results.
    const std::vector<double> t = seconds(in.exchtime, n, v3 ? TimeScale::TimesMinus9 : TimeScale::DivideBy1e9);
    // The last two arguments are the filters for "ignore" and for unknown text; "same" and "diff"
    // mean the same in both variants.
    const PeerFilter f = v3 ? map_use_flag(use_flag, PeerFilter::Off, PeerFilter::Off)
                            : map_use_flag(use_flag, PeerFilter::All, PeerFilter::All);
    // Filled with NaN up front, so a row that no kernel writes needs no further handling.
    PeerPriceStats out = nan_stats(n);
    // Placed after the checks, so invalid arrays still raise even when nothing is to be computed.
    if (f == PeerFilter::Off) return out;
    const std::vector<double> bucketed = bucket_volumes(in.volume, n, num_buckets);
    const BucketGrouping bg = group_by_bucket(bucketed, t);
    PeerWorkspace ws;
    VolumeGroup<double> g;
    for (const auto& [start, end] : bg.groups) {
        g = VolumeGroup<double>{};
        g.volume = bucketed[bg.order[start]];
        for (std::size_t p = start; p < end; ++p) {
            const std::size_t i = bg.order[p];
            const auto ii = static_cast<std::ptrdiff_t>(i);
            // Read before the push, so it is the trade's position within the group, starting at 0,
            // and not its input row.
            const uint64_t local = g.indices.size();
            g.indices.push_back(i);
            g.times.push_back(t[i]);
            g.prices.push_back(in.price[ii]);
            g.flags.push_back(in.flag[ii]);
            // A trade with any other flag joins neither side list but remains a group member and
            // counts towards the group's size.
            if (in.flag[ii] == kBuyFlag) g.buy_positions.push_back(local);
            else if (in.flag[ii] == kSellFlag) g.sell_positions.push_back(local);
        }
        if (v3) one_pass_group(g, f, min_count, SideField::TradeFlag, ws, out);
        else two_pass_group(g, f, min_count, SideField::TradeFlag, ws, out);
    }
    return out;
}

// Orders grouped by bucketed total volume and last time; full-order statistics of the VWAPs;
// every trade carries the row of its bid order, else of its ask order.
inline Result<PeerPriceStats> order_stats_v2_bucketed(const OrderInputs& in, uint64_t min_count,
                                                      std::string_view use_flag, uint64_t num_buckets) {
    ZB_CHECK(check_order_inputs(in));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds(in.exchtime, n, TimeScale::DivideBy1e9);
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    const std::size_t no = table.orders.size();
    const PeerFilter f = map_use_flag(use_flag, PeerFilter::All, PeerFilter::All);
    PeerPriceStats ord = nan_stats(no);
    PeerWorkspace ws;
    // Writes into ord by order, not by trade; the row numbers must match table.index, which
    // copy_row uses to find them again.
    ZB_CHECK(for_each_bucketed_order_group(table, num_buckets, [&](const VolumeGroup<double>& g) {
        two_pass_group(g, f, min_count, SideField::OrderSide, ws, ord);
    }));
    PeerPriceStats out = nan_stats(n);
    auto copy_row = [&](std::size_t i, int64_t id) {
        // Id 0 means that the trade has no order on this side, so the row keeps what it holds.
        if (id == 0) return;
        auto it = table.index.find(id);
        if (it == table.index.end()) return;
        const std::size_t o = it->second;
        std::copy(ord.means.row_ptr(o), ord.means.row_ptr(o) + kLevels, out.means.row_ptr(i));
        std::copy(ord.stds.row_ptr(o), ord.stds.row_ptr(o) + kLevels, out.stds.row_ptr(i));
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        // Ask first, bid second: the bid's row overwrites the ask's, even where the bid's cells
        // are NaN. With ask 21 and bid 11 the trade ends up with order 11's row; with bid 0 it
        // keeps that of order 21.
        copy_row(i, in.ask_order[ii]);
        copy_row(i, in.bid_order[ii]);
    }
    return out;
}

}  // namespace zb::peer
