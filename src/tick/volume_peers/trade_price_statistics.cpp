// Python entries of the volume-peer price statistics over trades, and of the side-split order
// statistics.
#include "tick/volume_peers/entry_common.hpp"

using namespace zb::py;
using zb::peer::entry::OrderArgs;
using zb::peer::entry::TradeArgs;
using zb::peer::entry::stats_tuple;

// Peers come from one run of consecutive rows with equal volume, so input that isn't sorted by
// volume splits what should be one group: volumes 100, 200, 100 make three groups of one. In the
// docstring example, row 0 belongs to the run of six 100.0 rows. With "ignore" its peers are rows
// 1 to 5, the nearest in time is row 1, and the first three levels take that single price, 10.1.
// The example passes min_count=1 because under the default of 10 its groups of 6 and 4 are both
// too small and every cell would be NaN.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume, 4, "计算同体量同方向成交的价格统计指标（参考形式）\n"
            "\n"
            "同体量成交价格统计：对每笔成交（订单版本为每个订单），在成交量相同（分桶版本为同一成交量桶）的同伴中按 use_flag 选取\n"
            "同方向（\"same\"）、反方向（\"diff\"）或全部（\"ignore\"），按时间距离由近到远取最近的 1%、2%、3%、4%、5%、10%、20%、30%、\n"
            "40%、50%，给出这些同伴成交价（订单为 VWAP）的均值与总体标准差，共 20 列；组或同伴少于 min_count 时为 NaN。\n"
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
            "参数:\n"
            "  volume: 一维 float64 数组 (n,)，成交量\n"
            "  exchtime: 一维 int64 数组 (n,)，成交时间（纳秒）\n"
            "  price: 一维 float64 数组 (n,)，成交价\n"
            "  flag: 一维 int32 数组 (n,)，66 主动买、83 主动卖\n"
            "  min_count: 非负 int，组大小与同伴数的下限，默认 10\n"
            "  use_flag: str，\"same\"（默认）、\"diff\" 或 \"ignore\"\n"
            "\n"
            "返回:\n"
            "  tuple (means, stds, names)：均值与标准差均为 float64 数组 (n, 10)，names 为 20 个列名（价格均值_1% … 价格标准差_50%）；\n"
            "  不够同伴的单元为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；\"<数组> 的长度 (k) 小于 volume 的长度 (n)\"\n"
            "  ValueError \"volume 含有非有限值（NaN 或 inf），无法分桶\"（分桶版本）\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或参数类型不符；OverflowError：min_count 为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0] * 6 + [200.0] * 4)                  # 已按成交量排序\n"
            "  >>> t = np.arange(10, dtype=np.int64) * 1_000_000_000\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.3, 10.0, 10.2, 10.1, 10.4])\n"
            "  >>> fl = np.array([66, 83, 66, 66, 83, 66, 66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume(\n"
            "  ...     vol, t, px, fl, min_count=1, use_flag=\"ignore\")\n"
            "  >>> means.shape, names[0], names[10]\n"
            "  ((10, 10), '价格均值_1%', '价格标准差_1%')\n"
            "  >>> np.round(means[0, :3], 4)\n"
            "  array([10.1, 10.1, 10.1])", "volume", "exchtime", "price", "flag", "min_count",
            "use_flag") {
    TradeArgs a;
    // Parsing comes first because the calculation reads its inputs, min_count and use_flag from
    // this object. A null return tells Python that the call raised, so a failed parse has to leave
    // its exception set.
    if (!a.parse(call, false)) return nullptr;
    // The lambda captures by reference, so the parsed arguments must stay alive until this call
    // returns. Ctrl-C is noticed cooperatively: the group kernels check the stop token at members
    // 0, 256, 512 and so on within each group, and return early with the remaining rows unwritten.
    // Work added between two checks therefore lengthens the wait before an interrupt takes effect.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_plain(a.inputs(), a.min_count, a.use_flag); });
    // An empty result has nothing to dereference, so this test must stay ahead of the line that
    // reads *r. It also keeps matrices that a stopped kernel left half filled from reaching the
    // caller as if they were complete.
    if (!r) return nullptr;
    // The result is given up here, so r must not be read afterwards. Callers unpack the tuple by
    // position as means, stds, names. Both matrices have ten columns in the same level order, so
    // column j of the means is named by names[j] and column j of the deviations by names[10 + j].
    return stats_tuple(std::move(*r));
}

// The own trade is never its own peer, which the "same" example shows. Rows 0, 2, 3 and 5 are the
// buys at volume 100, so row 0 has peers 2, 3 and 5, and the nearest, row 2, gives 10.2. Row 1 is
// a sell whose one peer is row 4, giving 10.0. Row 2 lies one second from row 3 and two from row
// 0, so it takes row 3's 10.1. A use_flag outside the three known words is not an error: no peers
// are chosen and the cells stay NaN.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_optimized, 4,
            "优化版本的计算同体量同方向成交的价格统计指标\n"
            "\n"
            "对每笔成交，在与其成交量相同的连续成交中按 use_flag 选取同方向（same）、反方向（diff）或全部（ignore）的其他成交，按时间距离由近到远排序，给出最近 1%、2%、3%、4%、5%、10%、20%、30%、40%、50% 的成交价格均值与总体标准差。use_flag 为其他文本时结果全为 NaN。\n"
            "\n"
            "参数:\n"
            "  volume: float64 数组，成交量（按成交量排序后传入）\n"
            "  exchtime: int64 数组，纳秒时间戳\n"
            "  price: float64 数组，成交价格\n"
            "  flag: int32 数组，66 主动买、83 主动卖\n"
            "  min_count: 最少数量门槛，默认 10\n"
            "  use_flag: \"same\"、\"diff\" 或 \"ignore\"，默认 \"same\"\n"
            "\n"
            "返回:\n"
            "  (均值矩阵 (n, 10), 标准差矩阵 (n, 10), 20 个列名)\n"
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
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_optimized(\n"
            "  ...     vol, t, px, fl, min_count=1, use_flag=\"same\")\n"
            "  >>> means.shape, names[0]\n"
            "  ((10, 10), '价格均值_1%')\n"
            "  >>> np.round(means[:3, 0], 4)\n"
            "  array([10.2, 10. , 10.1])", "volume", "exchtime", "price", "flag",
            "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    // This core is shared with the _ultra_fast entry, so a change to its results shows under both
    // names. It has to go on matching the reference form, as the docstring promises callers the
    // same numbers, only sooner.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_optimized(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

// A second public name for the calculation behind _optimized: the body makes the same calls with
// the same arguments, so the results are identical. Defaults, accepted words and error behaviour
// should be changed in both entries together, or the two names drift apart.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_ultra_fast, 4,
            "超级优化版本：极致性能的统计计算函数\n"
            "\n"
            "对每笔成交，在与其成交量相同的连续成交中按 use_flag 选取同方向（same）、反方向（diff）或全部（ignore）的其他成交，按时间距离由近到远排序，给出最近 1%、2%、3%、4%、5%、10%、20%、30%、40%、50% 的成交价格均值与总体标准差。use_flag 为其他文本时结果全为 NaN。\n"
            "\n"
            "参数:\n"
            "  volume: float64 数组，成交量（按成交量排序后传入）\n"
            "  exchtime: int64 数组，纳秒时间戳\n"
            "  price: float64 数组，成交价格\n"
            "  flag: int32 数组，66 主动买、83 主动卖\n"
            "  min_count: 最少数量门槛，默认 10\n"
            "  use_flag: \"same\"、\"diff\" 或 \"ignore\"，默认 \"same\"\n"
            "\n"
            "返回:\n"
            "  (均值矩阵 (n, 10), 标准差矩阵 (n, 10), 20 个列名)\n"
            "\n"
            "目标：13 万条记录在 1 秒内完成。\n"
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
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_ultra_fast(\n"
            "  ...     vol, t, px, fl, min_count=1, use_flag=\"same\")\n"
            "  >>> means.shape, names[0]\n"
            "  ((10, 10), '价格均值_1%')\n"
            "  >>> np.round(means[:3, 0], 4)\n"
            "  array([10.2, 10. , 10.1])",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    // The call goes to trade_stats_optimized on purpose, as there is no separate core for this
    // name. Only the docstring and the Python name differ from the _optimized entry.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_optimized(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

// Each level's deviation comes from running sums S and Q as sqrt(Q/k - mean^2), without a second
// pass over the prices. For row 0 of the example the two nearest "same" prices are 10.2 and 10.1:
// S = 20.3, Q = 206.05, so 103.025 - 103.0225 = 0.0025 and the deviation is 0.05. Subtracting two
// large, nearly equal numbers costs digits, hence the rounding differences from the reference
// form. Rounding can even push the difference below zero, so it is clamped to 0 before the root.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v3, 4,
            "终极优化版本：极致性能的统计计算函数（V3）\n"
            "\n"
            "与同体量连续成交中同方向（same）或反方向（diff）的其他成交比较，只选取时间上最近的一半并排序，用累计和一次求出各档位（1% 至 50%）的价格均值与总体标准差；时间为 exchtime × 1e-9 秒。use_flag 为 \"same\"、\"diff\" 以外的文本（包括 \"ignore\"）时结果全为 NaN。目标：13 万条记录在 1 秒内完成。\n"
            "\n"
            "参数:\n"
            "  volume: float64 数组\n"
            "  exchtime: int64 数组（纳秒）\n"
            "  price: float64 数组\n"
            "  flag: int32 数组（66 买、83 卖）\n"
            "  min_count: 默认 10\n"
            "  use_flag: 默认 \"same\"\n"
            "\n"
            "返回:\n"
            "  (均值矩阵 (n, 10), 标准差矩阵 (n, 10), 20 个列名)\n"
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
            "  >>> means, stds, names = calculate_trade_price_statistics_by_volume_v3(\n"
            "  ...     vol, t, px, fl, min_count=1, use_flag=\"same\")\n"
            "  >>> means.shape, names[0]\n"
            "  ((10, 10), '价格均值_1%')\n"
            "  >>> np.round(means[:3, 0], 4)\n"
            "  array([10.2, 10. , 10.1])",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag") {
    TradeArgs a;
    if (!a.parse(call, false)) return nullptr;
    // The one-pass kernel wants a candidate list longer than min_count, counting the trade's own
    // entry if it is there. Under "same" with min_count 10, 11 entries leave 10 peers and pass.
    // Under "diff" the own trade is not in the list, so exactly 10 opposite trades are not enough
    // and 11 are needed. "ignore" selects nothing here, unlike in _optimized.
    auto r = run_interruptible([&] { return zb::peer::trade_stats_v3(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return stats_tuple(std::move(*r));
}

// The rows of the result are orders, not trades, so they don't line up with the input arrays. A
// trade that carries both an ask and a bid number counts towards two orders. In the example all
// twenty numbers are distinct, so ten trades become ten buy and ten sell orders, hence two
// matrices of (10, 10). Under "diff" the order on the other side of the same trade is a valid
// peer, since only the order's own entry is left out: buy order 1 finds sell order 101 at time
// distance zero.
ZB_FUNCTION(calculate_trade_price_statistics_by_volume_v2, 6, "按订单计算同体量订单的 VWAP 统计指标（买卖分开）\n"
            "\n"
            "同体量成交价格统计：对每笔成交（订单版本为每个订单），在成交量相同（分桶版本为同一成交量桶）的同伴中按 use_flag 选取\n"
            "同方向（\"same\"）、反方向（\"diff\"）或全部（\"ignore\"），按时间距离由近到远取最近的 1%、2%、3%、4%、5%、10%、20%、30%、\n"
            "40%、50%，给出这些同伴成交价（订单为 VWAP）的均值与总体标准差，共 20 列；组或同伴少于 min_count 时为 NaN。\n"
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
            "参数:\n"
            "  volume: 一维 float64 数组 (n,)，成交量\n"
            "  exchtime: 一维 int64 数组 (n,)，成交时间（纳秒）\n"
            "  price: 一维 float64 数组 (n,)，成交价\n"
            "  flag: 一维 int32 数组 (n,)，66 主动买、83 主动卖\n"
            "  ask_order: 一维 int64 数组 (n,)，卖单编号（0 表示无）\n"
            "  bid_order: 一维 int64 数组 (n,)，买单编号（0 表示无）\n"
            "  min_count: 非负 int，组大小与同伴数的下限，默认 10\n"
            "  use_flag: str，\"same\"（默认）、\"diff\" 或 \"ignore\"\n"
            "\n"
            "返回:\n"
            "  tuple (buy_means, sell_means, buy_stds, sell_stds, names)：买单的均值 (买单数, 10)、卖单的均值 (卖单数, 10)、买单与卖单的\n"
            "  标准差，均为 float64，按 (订单总量, 最后成交时间) 排序；没有某一方的订单时该方为 (0, 0)；names 为 20 个列名\n"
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
            "  >>> buy_means, sell_means, buy_stds, sell_stds, names = calculate_trade_price_statistics_by_volume_v2(\n"
            "  ...     vol, t, px, fl, ask, bid, min_count=1, use_flag=\"diff\")\n"
            "  >>> buy_means.shape, sell_means.shape\n"
            "  ((10, 10), (10, 10))", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.parse(call, false)) return nullptr;
    // The work is split into two lambdas: the first yields plain C++ matrices and the second turns
    // them into Python objects. Keep Python calls out of the first, which runs the long,
    // interruptible calculation. Both use_flag and min_count are applied there, before buys and
    // sells are separated for the caller.
    return ret_interruptible([&] { return zb::peer::order_split_stats(a.inputs(), a.min_count, a.use_flag); },
                             [](zb::peer::OrderSplitStats&& s) {
        // The order of the five items is the public contract: both means come first, then both
        // deviations, each pair with buys before sells. One list of names serves both sides
        // because their columns are the same. The row counts of the two sides may differ, and a
        // side without orders is (0, 0), so callers can't rely on ten columns there.
        return tuple_steal({array(std::move(s.buy_means)), array(std::move(s.sell_means)),
                            array(std::move(s.buy_stds)), array(std::move(s.sell_stds)),
                            list(zb::peer::volume_peer_stat_names())});
    });
}
