// Order gap and percentile rows with orders grouped by bucketed total volume. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/peer_model/bucketed_orders.hpp"
#include "tick/gap_percentile/group_rows.hpp"
#include "tick/gap_percentile/order_gap_percentile.hpp"

namespace zb::gap {

// Rows indexed by table position: the orders' total volumes are bucketed, the orders sorted by
// (bucketed volume, last time) and cut where the bucketed volume leaves the group's first value
// by more than the machine epsilon. Non-finite total volumes cannot be bucketed.
template <class Rule>
Result<std::vector<GapPercentileRow>> bucketed_order_rows(const orders::OrderTable<Rule, double>& table,
                                                          PeerFilter filter, uint64_t min_count, uint64_t num_buckets) {
    std::vector<GapPercentileRow> rows(table.orders.size(), nan_row());
    ZB_CHECK(peer::for_each_bucketed_order_group(table, num_buckets, [&](const VolumeGroup<double>& g) {
        fill_group_rows(g, filter, min_count, [&](uint64_t o) { return rows[o].data(); });
    }));
    return rows;
}

// Flag-keyed orders (the flag chooses the identifier column; key (identifier, flag)).
inline Result<NamedMatrix> order_gap_percentile_bucketed(const OrderInputs& in, uint64_t min_count,
                                                         const std::string& use_flag, uint64_t num_buckets) {
    ZB_CHECK(check_order_lengths(in, true));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders_by_flag(in.volume, t, in.price, in.flag, in.ask_order, in.bid_order, n);
    ZB_TRY(auto rows, bucketed_order_rows(table, parse_peer_filter(use_flag), min_count, num_buckets));
    return trade_rows_by_flag(in, table, rows);
}

// Side-column orders of both identifier columns; `flag` is not read.
inline Result<NamedMatrix> order_gap_percentile_v2_bucketed(const OrderInputs& in, uint64_t min_count,
                                                            const std::string& use_flag, uint64_t num_buckets) {
    ZB_CHECK(check_order_lengths(in, false));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    ZB_TRY(auto rows, bucketed_order_rows(table, parse_peer_filter(use_flag), min_count, num_buckets));
    return trade_rows_by_column(in, table, rows);
}

}  // namespace zb::gap
