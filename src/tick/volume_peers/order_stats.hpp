// Volume-peer statistics of orders rebuilt from their fills: one row per order in sorted order
// (total volume, then last time), VWAPs as prices, partial-selection kernel. Python-free.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/volume_peers/peer_kernels.hpp"
#include "tick/volume_peers/trade_stats.hpp"

namespace zb::peer {

// Rebuilds orders from their fills and compares each order's VWAP with those of orders of equal
// total volume that are nearest in time. The input views pass the length check, then
// order_level_stats aggregates, groups and runs the one-pass kernel, giving one row per order plus
// a side byte. order_split_stats builds on that result and deals the rows out to buy and sell
// matrices. The views own nothing, so the arrays behind them must outlive the call.
struct OrderInputs {
    ArrayView1<double> volume;
    ArrayView1<int64_t> exchtime;
    ArrayView1<double> price;
    ArrayView1<int64_t> ask_order;
    ArrayView1<int64_t> bid_order;
};

inline Result<void> check_order_inputs(const OrderInputs& in) {
    // Lengths are measured against volume, which sets the number of fills read; flag is absent
    // because OrderInputs does not carry it.
    return check_lengths(in.volume.size(), {{"exchtime", in.exchtime.size()},
                                            {"price", in.price.size()},
                                            {"ask_order", in.ask_order.size()},
                                            {"bid_order", in.bid_order.size()}});
}

struct OrderLevelStats {
    PeerPriceStats stats;           // rows = orders in sorted order
    std::vector<uint8_t> is_buy;    // side byte per sorted position
};

// "same" and "diff" exactly; every other text, "ignore" included, computes nothing.
inline Result<OrderLevelStats> order_level_stats(const OrderInputs& in, uint64_t min_count,
                                                 std::string_view use_flag) {
    ZB_CHECK(check_order_inputs(in));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds(in.exchtime, n, TimeScale::DivideBy1e9);
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    const auto groups = orders::group_orders_by_volume(table);
    OrderLevelStats r{nan_stats(table.orders.size()), {}};
    r.is_buy.reserve(table.orders.size());
    // Entry g must describe the order in row g, since order_split_stats reads both with one index.
    for (const auto& o : table.orders) r.is_buy.push_back(o.side);
    const PeerFilter f = map_use_flag(use_flag, PeerFilter::Off, PeerFilter::Off);
    PeerWorkspace ws;
    // Runs even when the filter is Off: the rows stay NaN, but the row count and side bytes are
    // still needed by callers.
    for (const auto& g : groups) one_pass_group(g, f, min_count, SideField::OrderSide, ws, r.stats);
    return r;
}

struct OrderSplitStats {
    Matrix<double> buy_means, sell_means, buy_stds, sell_stds;
};

inline Result<OrderSplitStats> order_split_stats(const OrderInputs& in, uint64_t min_count,
                                                 std::string_view use_flag) {
    ZB_TRY(OrderLevelStats r, order_level_stats(in, min_count, use_flag));
    std::size_t nb = 0;
    // Adds 1 for each buy; every other side byte counts as a sell, matching the test in the copy
    // loop.
    for (uint8_t b : r.is_buy) nb += b == 1;
    const std::size_t ns = r.is_buy.size() - nb;
    // A side without orders gets shape (0, 0), not zero rows of kLevels columns.
    auto shaped = [](std::size_t rows) { return rows ? Matrix<double>(rows, kLevels) : Matrix<double>(0, 0); };
    OrderSplitStats s{shaped(nb), shaped(ns), shaped(nb), shaped(ns)};
    std::size_t bi = 0, si = 0;
    for (std::size_t g = 0; g < r.is_buy.size(); ++g) {
        const bool buy = r.is_buy[g] == 1;
        Matrix<double>& m = buy ? s.buy_means : s.sell_means;
        Matrix<double>& d = buy ? s.buy_stds : s.sell_stds;
        // Separate counters keep the sorted order within each side: side bytes 1, 0, 1 go to buy
        // row 0, sell row 0 and buy row 1.
        const std::size_t row = buy ? bi++ : si++;
        std::copy(r.stats.means.row_ptr(g), r.stats.means.row_ptr(g) + kLevels, m.row_ptr(row));
        std::copy(r.stats.stds.row_ptr(g), r.stats.stds.row_ptr(g) + kLevels, d.row_ptr(row));
    }
    return s;
}

}  // namespace zb::peer
