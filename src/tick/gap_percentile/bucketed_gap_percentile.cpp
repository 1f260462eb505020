// Python entries of the bucketed order gap and percentile statistics.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"
#include "tick/gap_percentile/bucketed_gap_percentile.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed, 6, "", "volume", "exchtime", "price",
            "flag", "ask_order", "bid_order", "min_count", "use_flag", "num_buckets") {
    OrderArgs a;
    // Passing true also reads argument 8, num_buckets; on false the Python exception is already
    // set.
    if (!a.read(call, true)) return nullptr;
    // A trade of flag 66 takes the row of order (bid_order, 66); a chosen identifier of 0 leaves
    // its 27 cells NaN.
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets); });
    if (!r) return nullptr;
    // A failed length check or bucketing arrives here as an error inside the Result, apart from
    // the empty r above.
    return zb::gap::to_result(std::move(*r));
}

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed, 6, "", "volume", "exchtime",
            "price", "flag", "ask_order", "bid_order", "min_count", "use_flag", "num_buckets") {
    OrderArgs a;
    if (!a.read(call, true)) return nullptr;
    // flag must still convert to a contiguous int32 array, though neither its values nor its
    // length matter.
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_v2_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}
