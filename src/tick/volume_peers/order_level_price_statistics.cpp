// Python entry of the order-level volume-peer statistics: one row per order, sorted order.
#include "tick/volume_peers/entry_common.hpp"

using namespace zb::py;

// Gives Python the VWAP peer statistics of rebuilt orders, one row per order, so the result
// generally has a different number of rows than the input. The call is parsed into OrderArgs,
// order_level_stats runs under run_interruptible, and just the statistics part of its result is
// turned into a tuple. The side bytes computed along the way are not returned, so a caller cannot
// tell buy rows from sell rows by this output alone.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_order_level, 6,
            "计算订单聚合后的VWAP价格统计指标（订单级别输出版本）\n"
            "\n"
            "按 ask_order / bid_order 把成交聚合为订单（总量、VWAP、最后成交时间），按订单总量分组，对每个订单在同组同方向（same）或反方向（diff）的订单中按最后成交时间的距离取最近的 1% 至 50%，给出其 VWAP 的均值与总体标准差。每个订单一行，按（订单总量，最后成交时间）升序排列；use_flag 为其他文本（包括 \"ignore\"）时结果全为 NaN。\n"
            "\n"
            "参数:\n"
            "  volume, exchtime (int64 纳秒), price, flag (int32，不读取), ask_order, bid_order (int64，0 表示无)\n"
            "  min_count: 默认 10\n"
            "  use_flag: 默认 \"same\"\n"
            "\n"
            "返回:\n"
            "  (均值矩阵 (订单数, 10), 标准差矩阵 (订单数, 10), 20 个列名)\n"
            "\n"
            "同族函数的区别（列与列名都相同）:\n"
            "  calculate_trade_price_statistics_by_volume：参考形式；同伴为输入顺序中成交量相同的连续一段（先按成交量排序）\n"
            "  _optimized / _ultra_fast：两个名字同一行为，结果与参考形式相同而更快；只认 \"same\"、\"diff\"、\"ignore\"，其他文本全为 NaN\n"
            "  _v3：只对最近的一半同伴做部分选择并一次求和，最快，结果与参考形式只差舍入；只认 \"same\"、\"diff\"\n"
            "  _bucketed / _bucketed_v3：先把成交量分成 num_buckets 个桶再分组（前者同参考形式的算法，后者同 _v3）\n"
            "  _v2：由 ask_order / bid_order 重建订单（总量、VWAP、最后成交时间），按订单总量分组，买单与卖单分开返回\n"
            "  _order_level：同 _v2 的订单与统计，每个订单一行、不分方向\n"
            "  _v2_bucketed：_v2 的订单按成交量桶分组，结果按成交给出\n"
            "  成交数据用参考形式或 _optimized（要最快用 _v3）；按订单看用 _v2 或 _order_level；成交量离散时用分桶版本\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；\"<数组> 的长度 (k) 小于 volume 的长度 (n)\"\n"
            "  ValueError \"volume 含有非有限值（NaN 或 inf），无法分桶\"（分桶版本）\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或参数类型不符；OverflowError：min_count 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0] * 6 + [200.0] * 4)                  # 已按成交量排序\n"
            "  >>> t = np.arange(10, dtype=np.int64) * 1_000_000_000\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.3, 10.0, 10.2, 10.1, 10.4])\n"
            "  >>> fl = np.array([66, 83, 66, 66, 83, 66, 66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> ask = np.arange(101, 111, dtype=np.int64)\n"
            "  >>> bid = np.arange(1, 11, dtype=np.int64)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_order_level(\n"
            "  ...     vol, t, px, fl, ask, bid, min_count=1, use_flag=\"diff\")\n"
            "  >>> means.shape                    # 20 个订单（10 个买单、10 个卖单）\n"
            "  (20, 10)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    zb::peer::entry::OrderArgs a;
    // False because this entry groups by exact total volume and has no num_buckets argument; the
    // struct's default of 20 stays unused.
    if (!a.parse(call, false)) return nullptr;
    auto ran = run_interruptible([&] { return zb::peer::order_level_stats(a.inputs(), a.min_count, a.use_flag); });
    if (!ran) return nullptr;
    // A reference into ran, which must therefore outlive the move at the end.
    auto& r = *ran;
    // Unpacked by hand, unlike in the bucketed entries, because the value here is an
    // OrderLevelStats and stats_tuple accepts only PeerPriceStats.
    if (!r.ok()) return raise(r.error());
    // The true turns matrices without rows into shape (0, 0) instead of (0, 10), which happens
    // when no order was rebuilt, as when all ids are 0.
    return zb::peer::entry::stats_tuple(std::move(r.value().stats), true);
}
