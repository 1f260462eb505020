// Python entries of the bucketed volume-peer statistics over trades and over orders.
#include "tick/volume_peers/entry_common.hpp"
#include "tick/volume_peers/bucketed_stats.hpp"

using namespace zb::py;
using zb::peer::entry::OrderArgs;
using zb::peer::entry::TradeArgs;
using zb::peer::entry::stats_tuple;

// Exposes three bucketed peer statistics to Python: the mean and population standard deviation of
// the prices nearest in time within a volume bucket, for trades or for rebuilt orders. The entries
// share one path: an argument struct parses the call and holds the arrays, run_interruptible
// executes a function of bucketed_stats.hpp on views of them, and stats_tuple converts the Result
// for Python. The bodies of the two trade entries differ only in the v3 switch, while the order
// entry hands back order rows copied onto trades. Parsing has to come first, because the views are
// taken from the parsed arrays.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed, 4,
            "分桶的同体量成交价格统计：先把成交量分入 num_buckets 个等宽桶，成交按（桶成交量, 时间）排序后同桶的成交为一组；对每笔成交按 use_flag 选取组内同方向、反方向或全部（\"same\"、\"diff\" 以外的文本）的其他成交，按时间距离取最近 1% 至 50% 的同伴，给出其成交价的均值与总体标准差。结果按输入顺序，每笔成交一行。\n"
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
            "参数:\n"
            "  volume: 一维 float64 C 连续数组，成交量（分组键）；n = len(volume)\n"
            "  exchtime: 一维 int64 C 连续数组，成交时间（纳秒）\n"
            "  price: 一维 float64 C 连续数组，成交价\n"
            "  flag: 一维 int32 C 连续数组，66 主动买、83 主动卖（其他值不属于任一方向）\n"
            "  min_count: 非负 int，最少数量门槛，默认 10\n"
            "  use_flag: str，\"same\" 同方向、\"diff\" 反方向、\"ignore\" 全部，默认 \"same\"\n"
            "  num_buckets: 非负 int，成交量桶数，默认 20\n"
            "\n"
            "返回:\n"
            "  tuple (means, stds, names)：float64 矩阵 (n, 10) 的价格均值与总体标准差，第 i 行属于第 i 笔成交（输入顺序），\n"
            "  第 j 列为最近 1%、2%、3%、4%、5%、10%、20%、30%、40%、50% 的同伴；names 为 20 个列名（\"价格均值_1%\" … \"价格标准差_50%\"）；\n"
            "  未通过门槛或未选同伴的格为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；其他数组比 volume 短时 ValueError\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count、num_buckets 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.full(5, 100.0); t = np.array([0, 1, 3, 7, 15], dtype=np.int64) * 1_000_000_000\n"
            "  >>> price = np.array([10.0, 10.2, 10.4, 10.6, 10.8]); flag = np.full(5, 66, dtype=np.int32)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_bucketed(vol, t, price, flag, min_count=1)\n"
            "  >>> means[:, [0, 9]], stds[:, 9]      # 最近 1%、50% 同伴的价格均值；50% 的标准差\n"
            "  (array([[10.2, 10.3],\n"
            "         [10. , 10.2],\n"
            "         [10.2, 10.1],\n"
            "         [10.4, 10.3],\n"
            "         [10.6, 10.5]]), array([0.1, 0.2, 0.1, 0.1, 0.1]))\n"
            "  >>> names[0], names[10]\n"
            "  ('价格均值_1%', '价格标准差_1%')",
            "volume", "exchtime", "price", "flag",
            "min_count", "use_flag", "num_buckets") {
    // Starts with the defaults min_count 10, use_flag "same" and num_buckets 20; parse overwrites
    // just those the caller passed. It owns the array references, so it has to stay in scope until
    // the computation has finished.
    TradeArgs a;
    // The true makes parse read num_buckets from position 6, after the six arguments that it
    // shares with the unbucketed form. A null return is the CPython signal that an exception is
    // set, so nothing may run on a partly filled struct after a failed parse.
    if (!a.parse(call, true)) return nullptr;
    // The lambda captures by reference, which works because the call finishes before a goes out of
    // scope. The final false selects the reference algorithm: times divided by 1e9, two_pass_group
    // as kernel, and any use_flag text other than "same" or "diff" compared against all peers.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets, false); });
    // There are two layers of failure. An empty outer value means that the run itself was broken
    // off, for example by Ctrl-C, and there is no Result to look at; errors about the data sit
    // inside the Result and are passed on by the next line.
    if (!r) return nullptr;
    // Moved, so the two n by 10 matrices are handed on without a copy. In the help text's example
    // the trade at 3 s has four peers, at distances 2, 3, 4 and 12 s; the 50% level takes ceil(0.5
    // * 4) = 2 of them, priced 10.2 and 10.0, which gives mean 10.1 and deviation 0.1.
    return stats_tuple(std::move(*r));
}

// Shares the grouping code with the entry above and changes three things inside
// trade_stats_bucketed: times are multiplied by 1e-9 instead of divided by 1e9, one_pass_group
// replaces two_pass_group, and "ignore" or an unknown use_flag yields NaN in every cell instead of
// using all peers. A caller that switches between the two entries therefore gets different results
// for "ignore", not just different rounding.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed_v3, 4,
            "优化版本：极致性能的分桶统计计算函数（V3）\n\n"
            "针对13万数据量快速完成的极致优化版本\n"
            "核心思路：预排序 + 批量处理，避免对每个记录单独排序\n\n"
            "🚀 核心优化：\n"
            "==================\n"
            "- 在volume组级别预排序时间索引\n"
            "- 使用二分查找定位邻近记录\n"
            "- 批量计算所有百分比档位\n"
            "- 部分排序（只排序需要的元素）"
            "\n"
            "\n"
            "成交量分入 num_buckets 个等宽桶（不同成交量不超过 num_buckets 个时原样使用），成交按（桶成交量, 时间）排序后同桶的成交为一组；每笔成交按 use_flag（\"same\" 同方向、\"diff\" 反方向，其他文本结果全为 NaN）取组内其他成交，只选出最近的一半同伴再排序，给出最近 1% 至 50% 同伴成交价的均值与总体标准差（一遍累计）；时间按 exchtime × 1e-9 秒。\n"
            "\n"
            "参数:\n"
            "  volume: 一维 float64 C 连续数组，成交量；n = len(volume)\n"
            "  exchtime: 一维 int64 C 连续数组，成交时间（纳秒）\n"
            "  price: 一维 float64 C 连续数组，成交价\n"
            "  flag: 一维 int32 C 连续数组，66 主动买、83 主动卖\n"
            "  min_count: 非负 int，最少数量门槛，默认 10\n"
            "  use_flag: str，\"same\" 或 \"diff\"，默认 \"same\"\n"
            "  num_buckets: 非负 int，成交量桶数，默认 20\n"
            "\n"
            "返回:\n"
            "  tuple (means, stds, names)：float64 矩阵 (n, 10) 的价格均值与总体标准差，第 i 行属于第 i 笔成交（输入顺序），\n"
            "  第 j 列为最近 1%、2%、3%、4%、5%、10%、20%、30%、40%、50% 的同伴；names 为 20 个列名（\"价格均值_1%\" … \"价格标准差_50%\"）；\n"
            "  未通过门槛或未选同伴的格为 NaN\n"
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
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count、num_buckets 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.full(5, 100.0); t = np.array([0, 1, 3, 7, 15], dtype=np.int64) * 1_000_000_000\n"
            "  >>> price = np.array([10.0, 10.2, 10.4, 10.6, 10.8]); flag = np.full(5, 66, dtype=np.int32)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_bucketed_v3(vol, t, price, flag, min_count=1)\n"
            "  >>> means[:, [0, 9]], stds[:, 9]      # 最近 1%、50% 同伴的价格均值；50% 的标准差\n"
            "  (array([[10.2, 10.3],\n"
            "         [10. , 10.2],\n"
            "         [10.2, 10.1],\n"
            "         [10.4, 10.3],\n"
            "         [10.6, 10.5]]), array([0.1, 0.2, 0.1, 0.1, 0.1]))\n"
            "  >>> names[0], names[10]\n"
            "  ('价格均值_1%', '价格标准差_1%')",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag", "num_buckets") {
    // The same struct as in the reference entry, so both accept the same arguments in the same
    // positions and with the same defaults.
    TradeArgs a;
    // Contiguity is tested after all conversions, so a wrong dtype in a later array is reported
    // before a non-contiguous earlier one.
    if (!a.parse(call, true)) return nullptr;
    // The final true is the v3 switch. With the default min_count of 10 the small levels need
    // large buckets: the 1% level fills from 901 peers, where ceil(9.01) = 10, while the 50% level
    // already fills from 19, where ceil(9.5) = 10.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets, true); });
    // Must precede the dereference below, since an interrupted run leaves nothing to unpack.
    if (!r) return nullptr;
    // A ValueError from the length or finiteness checks is still inside the Result here and is
    // raised during this conversion.
    return stats_tuple(std::move(*r));
}

// Computes on orders but answers per trade, so the output has n rows however many orders were
// rebuilt, and trades filling the same bid order repeat the same row. In the help text's example
// each order has one fill, so its VWAP is the trade price. The first trade belongs to bid order 11
// at 0 s; its two nearest same-side orders are at 1 s and 3 s, priced 10.2 and 10.4, hence the
// 10.3 in the 50% column.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v2_bucketed, 6,
            "分桶的按订单同体量价格统计：订单由 ask_order、bid_order 重建（同 calculate_trade_price_statistics_by_volume_v2），订单总量分入 num_buckets 个等宽桶，同桶的订单为一组；对每个订单按 use_flag 选取同方向、反方向或全部（\"same\"、\"diff\" 以外的文本）的订单，按最后成交时间的距离取最近 1% 至 50%，给出其 VWAP 的均值与总体标准差。每笔成交一行：有买单时取买单的结果，只有卖单时取卖单的，都没有时为 NaN。\n"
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
            "参数:\n"
            "  volume: 一维 float64 C 连续数组，成交量；n = len(volume)\n"
            "  exchtime: 一维 int64 C 连续数组，成交时间（纳秒）\n"
            "  price: 一维 float64 C 连续数组，成交价\n"
            "  flag: 一维 int32 C 连续数组（不读取，但须给出）\n"
            "  ask_order, bid_order: 一维 int64 C 连续数组，卖单与买单编号，0 表示无；订单的方向取其编号首次出现的列\n"
            "  min_count: 非负 int，最少数量门槛，默认 10\n"
            "  use_flag: str，\"same\" 同方向、\"diff\" 反方向的订单，默认 \"same\"，其他文本取全部\n"
            "  num_buckets: 非负 int，成交量桶数，默认 20\n"
            "\n"
            "返回:\n"
            "  tuple (means, stds, names)：float64 矩阵 (n, 10)，第 i 行属于第 i 笔成交；names 为 20 个列名；未通过门槛的格为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；其他数组比 volume 短时 ValueError\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count、num_buckets 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.full(5, 100.0); t = np.array([0, 1, 3, 7, 15], dtype=np.int64) * 1_000_000_000\n"
            "  >>> price = np.array([10.0, 10.2, 10.4, 10.6, 10.8]); flag = np.full(5, 66, dtype=np.int32)\n"
            "  >>> ask = np.array([21, 22, 23, 24, 25], dtype=np.int64); bid = np.array([11, 12, 13, 14, 15], dtype=np.int64)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_v2_bucketed(vol, t, price, flag, ask, bid, min_count=1)\n"
            "  >>> means[:, 9]\n"
            "  array([10.3, 10.2, 10.1, 10.3, 10.5])",
            "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag", "num_buckets") {
    // Adds the two order id arrays to the trade arguments, which shifts min_count, use_flag and
    // num_buckets to positions 6, 7 and 8.
    OrderArgs a;
    // flag must convert and be contiguous like the other arrays, although inputs() leaves it out;
    // callers can thus pass the same leading arguments as for the trade entries.
    if (!a.parse(call, true)) return nullptr;
    // There is no v3 switch for orders: this path uses two_pass_group throughout, and texts other
    // than "same" and "diff" select all peers. Sides come from the rebuilt orders, not from flag.
    auto r = run_interruptible([&] { return zb::peer::order_stats_v2_bucketed(a.inputs(), a.min_count, a.use_flag, a.num_buckets); });
    // Reached without a Result when the run was interrupted; data errors take the path below.
    if (!r) return nullptr;
    // The matrices keep n rows even when no trade has an order id; such rows are simply NaN.
    return stats_tuple(std::move(*r));
}
