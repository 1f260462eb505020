// Orders of an aggregated table grouped by bucketed total volume and last time. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/peer_model/peer_model.hpp"
#include "tick/peer_model/bucketing.hpp"

namespace zb::peer {

// Buckets the orders' total volumes, sorts the orders by (bucketed volume, last time), cuts the
// groups, and calls `each(g)` for every group in sorted order. Each group's volume is the bucketed
// volume of its first order, its indices are the orders' table positions. Non-finite total
// volumes cannot be bucketed.
template <class Rule, class Each>
Result<void> for_each_bucketed_order_group(const orders::OrderTable<Rule, double>& table, uint64_t num_buckets,
                                           Each&& each) {
    const std::size_t no = table.orders.size();
    std::vector<double> vols(no), last(no);
    for (std::size_t o = 0; o < no; ++o) {
        vols[o] = table.orders[o].total_volume;
        last[o] = table.orders[o].last_time;
        if (!std::isfinite(vols[o])) return value_error("订单总量含有非有限值（NaN 或 inf），无法分桶");
    }
    const std::vector<double> bucketed = bucket_volumes(vols, no, num_buckets);
    const BucketGrouping bg = group_by_bucket(bucketed, last);
    VolumeGroup<double> g;
    for (const auto& [start, end] : bg.groups) {
        g = VolumeGroup<double>{};
        g.volume = bucketed[bg.order[start]];
        for (std::size_t p = start; p < end; ++p) {
            const std::size_t o = bg.order[p];
            const auto& od = table.orders[o];
            orders::add_group_member(g, static_cast<uint64_t>(o), od.last_time, od.vwap, od.side,
                                     Rule::classify(od.side));
        }
        each(g);
    }
    return Result<void>{};
}

}  // namespace zb::peer
