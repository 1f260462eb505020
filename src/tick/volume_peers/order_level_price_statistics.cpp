// Python entry of the order-level volume-peer statistics: one row per order, sorted order.
#include "tick/volume_peers/entry_common.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_trade_price_statistics_by_volume_order_level, 6,
            "计算订单聚合后的VWAP价格统计指标（订单级别输出版本）\n\n"
            "按 ask_order / bid_order 把成交聚合为订单（总量、VWAP、最后成交时间），按订单总量分组，"
            "对每个订单在同组同方向（same）或反方向（diff）的订单中按最后成交时间的距离取最近的 1% 至 50%，"
            "给出其 VWAP 的均值与总体标准差。每个订单一行，按（订单总量，最后成交时间）升序排列；"
            "use_flag 为其他文本（包括 \"ignore\"）时结果全为 NaN。\n\n"
            "参数:\n  volume: float64 成交量\n  exchtime: int64 成交时间（纳秒）\n  price: float64 成交价\n  flag: int32（不读取）\n"
            "  ask_order, bid_order: int64 卖单与买单编号，0 表示无\n"
            "  min_count: 默认 10\n  use_flag: 默认 \"same\"\n\n"
            "返回:\n  (均值矩阵 (订单数, 10), 标准差矩阵 (订单数, 10), 20 个列名)：float64，行的顺序同上；未通过门槛的格为 NaN"
            "\n"
            "\n"
            "门槛: 组内成员数、同伴数与每档取用的个数 k = ⌈比例 × 同伴数⌉ 都须不少于 min_count，否则为 NaN（如 min_count 为 10、同伴 100 个时只有 10% 至 50% 档有值）。\n"
            "\n"
            "同族函数的区别（都按成交量分组、按时间距离取最近的同伴，列名相同）:\n"
            "  calculate_trade_price_statistics_by_volume：基准形式；组为输入顺序中成交量相同的连续成交，同伴全部按距离排序，标准差两遍计算；\n"
            "    use_flag 为 \"same\"、\"diff\" 以外的文本时取全部同伴\n"
            "  calculate_trade_price_statistics_by_volume_optimized / calculate_trade_price_statistics_by_volume_ultra_fast：两个名字同一行为，数值与基准相同；只认 \"same\"、\"diff\"、\"ignore\"，其他文本结果全为 NaN\n"
            "  calculate_trade_price_statistics_by_volume_v3：只选出最近的一半同伴再排序，标准差由累计和一遍求出，时间按 exchtime × 1e-9；\"ignore\" 也得到全 NaN；\n"
            "    数值与基准只差舍入\n"
            "  calculate_trade_price_statistics_by_volume_bucketed / calculate_trade_price_statistics_by_volume_bucketed_v3：先把成交量分入 num_buckets 个等宽桶（不同成交量不超过 num_buckets 个时原样使用），\n"
            "    同桶成交为一组，不要求输入按成交量排序；算法分别同基准与 _v3\n"
            "  calculate_trade_price_statistics_by_volume_v2：按 ask_order、bid_order 把成交重建为订单（总量、VWAP、最后成交时间），总量相同的订单为一组，比较同伴订单的 VWAP；\n"
            "    买单与卖单分别返回，每个订单一行\n"
            "  calculate_trade_price_statistics_by_volume_order_level：订单计算同 _v2，所有订单在一张表中，每个订单一行\n"
            "  calculate_trade_price_statistics_by_volume_v2_bucketed：订单同 _v2，按订单总量分桶分组，每笔成交一行（有买单时取买单的结果，否则取卖单的）\n"
            "  成交已按成交量排序时用基准形式（或更快的 _v3）；成交量相近即可比较时用 _bucketed；按订单比较时用 _v2、_order_level 或 _v2_bucketed。\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；其他数组比 volume 短时 ValueError\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.full(5, 100.0); t = np.array([0, 1, 3, 7, 15], dtype=np.int64) * 1_000_000_000\n"
            "  >>> price = np.array([10.0, 10.2, 10.4, 10.6, 10.8]); flag = np.full(5, 66, dtype=np.int32)\n"
            "  >>> ask = np.array([21, 22, 23, 24, 25], dtype=np.int64); bid = np.array([11, 12, 13, 14, 15], dtype=np.int64)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_order_level(vol, t, price, flag, ask, bid, min_count=1)\n"
            "  >>> means.shape                       # 5 个卖单与 5 个买单\n"
            "  (10, 10)\n"
            "  >>> means[:4, 9]                      # 同一时间的卖单与买单相邻\n"
            "  array([10.3, 10.3, 10.2, 10.2])",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    zb::peer::entry::OrderArgs a;
    if (!a.parse(call, false)) return nullptr;
    auto ran = run_interruptible([&] { return zb::peer::order_level_stats(a.inputs(), a.min_count, a.use_flag); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    return zb::peer::entry::stats_tuple(std::move(r.value().stats), true);
}
