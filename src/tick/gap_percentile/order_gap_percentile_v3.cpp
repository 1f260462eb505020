// Python entry of the 50-neighbour order gap and percentile statistics.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"
#include "tick/gap_percentile/order_gap_percentile_v3.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v3, 6,
            "计算订单时间间隔和价格分位数的超高性能版本V3\n\n"
            "由 ask_order（卖单）和 bid_order（买单）两列重建订单（总量、成交量加权均价、最后成交时间，"
            "时间取整数纳秒），按订单总量精确分组；每个订单在组内按时间从自身位置向两侧交替各取一个，"
            "最多取 50 个邻居订单，计算时间间隔统计与自身均价在邻居最低价格中的分位。\n\n"
            "参数:\n  volume: float64 数组，成交量\n  exchtime: float64 数组，成交时间（纳秒）\n"
            "  price: float64 数组，成交价\n  flag: int32 数组（不读取）\n"
            "  ask_order, bid_order: int64 数组，卖单与买单编号，0 表示无\n"
            "  min_count: 组内订单数下限，默认 100\n"
            "  use_flag: \"same\" 同向、\"diff\" 反向、其他（默认 \"ignore\"）全部订单\n\n"
            "返回:\n  (ndarray (n, 27), list[str]): 每笔成交所属订单的 27 列结果与列名\n\n"
            "示例:\n  >>> arr, names = calculate_order_time_gap_and_price_percentile_ultra_sorted_v3(\n"
            "  ...     volume, exchtime, price, flag, ask_order, bid_order, min_count=50)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_v3(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}
