// Python entries of the volume-peer price statistics over trades, and of the side-split order
// statistics.
#include "tick/volume_peers/entry_common.hpp"

using namespace zb::py;
using zb::peer::entry::OrderArgs;
using zb::peer::entry::TradeArgs;
using zb::peer::entry::stats_tuple;

ZB_FUNCTION(calculate_trade_price_statistics_by_volume, 4, "", "volume", "exchtime", "price", "flag", "min_count",
            "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_plain(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

#define ZB_PEER_OPT_DESC(TITLE)                                                                              \
    TITLE "\n\n"                                                                                             \
          "对每笔成交，在与其成交量相同的连续成交中按 use_flag 选取同方向（same）、反方向（diff）或全部（ignore）" \
          "的其他成交，按时间距离由近到远排序，给出最近 1%、2%、3%、4%、5%、10%、20%、30%、40%、50% 的成交价格" \
          "均值与总体标准差。use_flag 为其他文本时结果全为 NaN。\n\n"                                       \
          "参数:\n  volume: float64 数组，成交量（按成交量排序后传入）\n  exchtime: int64 数组，纳秒时间戳\n"         \
          "  price: float64 数组，成交价格\n  flag: int32 数组，66 主动买、83 主动卖\n"                             \
          "  min_count: 最少数量门槛，默认 10\n  use_flag: \"same\"、\"diff\" 或 \"ignore\"，默认 \"same\"\n\n"      \
          "返回:\n  (均值矩阵 (n, 10), 标准差矩阵 (n, 10), 20 个列名)\n\n"                                            \
          "示例:\n  >>> means, stds, names = f(volume, exchtime, price, flag, 10, \"same\")"

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_optimized, 4,
            ZB_PEER_OPT_DESC("优化版本的计算同体量同方向成交的价格统计指标"), "volume", "exchtime", "price", "flag",
            "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_optimized(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_ultra_fast, 4,
            ZB_PEER_OPT_DESC("超级优化版本：极致性能的统计计算函数") "\n\n目标：13 万条记录在 1 秒内完成。",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_optimized(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v3, 4,
            "终极优化版本：极致性能的统计计算函数（V3）\n\n"
            "与同体量连续成交中同方向（same）或反方向（diff）的其他成交比较，只选取时间上最近的一半并排序，"
            "用累计和一次求出各档位（1% 至 50%）的价格均值与总体标准差；时间为 exchtime × 1e-9 秒。"
            "use_flag 为 \"same\"、\"diff\" 以外的文本（包括 \"ignore\"）时结果全为 NaN。目标：13 万条记录在 1 秒内完成。\n\n"
            "参数:\n  volume: float64 数组\n  exchtime: int64 数组（纳秒）\n  price: float64 数组\n"
            "  flag: int32 数组（66 买、83 卖）\n  min_count: 默认 10\n  use_flag: 默认 \"same\"\n\n"
            "返回:\n  (均值矩阵 (n, 10), 标准差矩阵 (n, 10), 20 个列名)\n\n"
            "示例:\n  >>> means, stds, names = calculate_trade_price_statistics_by_volume_v3(v, t, p, f)",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_v3(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v2, 6, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.parse(call, false)) return nullptr;
    return ret_interruptible([&] { return zb::peer::order_split_stats(a.inputs(), a.min_count, a.use_flag); },
                             [](zb::peer::OrderSplitStats&& s) {
        return tuple_steal({array(std::move(s.buy_means)), array(std::move(s.sell_means)),
                            array(std::move(s.buy_stds)), array(std::move(s.sell_stds)),
                            list(zb::peer::volume_peer_stat_names())});
    });
}
