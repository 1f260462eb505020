// Python entry of the order-level volume-peer statistics: one row per order, sorted order.
#include "tick/volume_peers/entry_common.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_order_level, 6,
            "计算订单聚合后的VWAP价格统计指标（订单级别输出版本）\n\n"
            "按 ask_order / bid_order 把成交聚合为订单（总量、VWAP、最后成交时间），按订单总量分组，"
            "对每个订单在同组同方向（same）或反方向（diff）的订单中按最后成交时间的距离取最近的 1% 至 50%，"
            "给出其 VWAP 的均值与总体标准差。每个订单一行，按（订单总量，最后成交时间）升序排列；"
            "use_flag 为其他文本（包括 \"ignore\"）时结果全为 NaN。\n\n"
            "参数:\n  volume, exchtime (int64 纳秒), price, flag (int32，不读取), ask_order, bid_order (int64，0 表示无)\n"
            "  min_count: 默认 10\n  use_flag: 默认 \"same\"\n\n"
            "返回:\n  (均值矩阵 (订单数, 10), 标准差矩阵 (订单数, 10), 20 个列名)\n\n"
            "示例:\n  >>> means, stds, names = calculate_trade_price_statistics_by_volume_order_level(v, t, p, f, a, b)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    zb::peer::entry::OrderArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto ran = run_interruptible([&] { return zb::peer::order_level_stats(a.inputs(), a.min_count, a.use_flag); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    return zb::peer::entry::stats_tuple(std::move(r.value().stats), true);
}
