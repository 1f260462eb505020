// Python entries of the order-level time-gap and price-percentile statistics.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted, 6, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    // With the defaults, a group of 100 orders of equal volume passes the size gate, yet each
    // order has only 99 peers, below min_count, so cells 0 to 21 stay NaN while cells 22 to 26 are
    // still filled.
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_by_flag(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v6, 6,
            "V6版本：大数据优化的订单时间间隔和价格分位数计算\n"
            "核心优化：\n"
            "1. 使用预排序时间索引进行二分查找\n"
            "2. 线性搜索价格分位数避免排序开销\n"
            "3. 内存预分配减少动态分配\n"
            "4. 算法复杂度从O(n² log n)降低到O(n log n)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    // Both identifier columns share one order map, and the bid order's row is written last: a
    // trade with ask order 5 and bid order 9 ends with order 9's row and 1.0 in cell 23.
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_by_column(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}
