// Python entry of the side-column order gap and percentile statistics, grouped by exact volume.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2, 6, "", "volume", "exchtime", "price",
            "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_by_column(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}
