// Python entries of the bucketed volume-peer statistics over trades and over orders.
#include "tick/volume_peers/entry_common.hpp"
#include "tick/volume_peers/bucketed_stats.hpp"

using namespace zb::py;
using zb::peer::entry::OrderArgs;
using zb::peer::entry::TradeArgs;
using zb::peer::entry::stats_tuple;

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed, 4, "", "volume", "exchtime", "price", "flag",
            "min_count", "use_flag", "num_buckets") {
    TradeArgs a;
    if (!a.parse(call, true)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets, false); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed_v3, 4,
            "优化版本：极致性能的分桶统计计算函数（V3）\n\n"
            "针对13万数据量快速完成的极致优化版本\n"
            "核心思路：预排序 + 批量处理，避免对每个记录单独排序\n\n"
            "🚀 核心优化：\n"
            "==================\n"
            "- 在volume组级别预排序时间索引\n"
            "- 使用二分查找定位邻近记录\n"
            "- 批量计算所有百分比档位\n"
            "- 部分排序（只排序需要的元素）",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag", "num_buckets") {
    TradeArgs a;
    if (!a.parse(call, true)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::trade_stats_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets, true); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v2_bucketed, 6, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag", "num_buckets") {
    OrderArgs a;
    if (!a.parse(call, true)) return nullptr;
    auto r = run_interruptible([&] { return zb::peer::order_stats_v2_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}
