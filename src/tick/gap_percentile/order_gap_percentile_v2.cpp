// Python entry of the side-column order gap and percentile statistics, grouped by exact volume.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

// Computes the gap and percentile matrix of orders rebuilt from the two id columns and returns it
// to Python with its column names. OrderArgs reads the call first, because its inputs, min_count
// and use_flag feed the computation. The work then runs inside run_interruptible, so that Ctrl-C
// can end it, and to_result turns the outcome into Python objects. A failure at either of the
// first two steps ends the call with a null return. The number after the function name counts the
// leading required parameters; min_count and use_flag after them may be left out.
ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2, 6, "订单时间间隔与价格分位（v2：两列编号重建订单）\n"
            "\n"
            "时间间隔与价格分位：按成交量完全相同（分桶版本为同一成交量桶）把订单分组，对每个订单取组内的同量同伴（use_flag 为\n"
            "\"same\" 时只取同方向，\"diff\" 只取反方向，其他文本全部），给出与同伴的时间间隔统计（最近间隔、最近 1%…的平均间隔等）\n"
            "和自身均价在同伴价格中的分位，共 22 列；订单函数另加 5 列订单信息（订单编号、买单标识、订单总量、订单时间、订单价格），\n"
            "每笔成交给出其所属订单的一行。组或同伴少于 min_count 时该行为 NaN。时间先除以 1e9 换成秒。\n"
            "\n"
            "同族函数的区别:\n"
            "  calculate_trade_time_gap_and_price_percentile_ultra_sorted：按成交而非订单计算，同伴为输入顺序中成交量相同的连续一段\n"
            "    （要每个成交量一组，先按成交量排序），22 列，不需要订单编号\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted：参考形式，按 flag 选订单编号（66 取 bid_order，其他取 ask_order），\n"
            "    (编号, flag) 为一个订单\n"
            "  _v2：订单由两列编号重建（每笔成交同时是 ask_order 卖单与 bid_order 买单的一次成交），不读 flag\n"
            "  _v3：同 _v2 的订单，但每个订单只取组内时间上最近的至多 50 个邻居订单\n"
            "  _v6：同 _v2 的订单，组内按时间排序后二分查找、由近及远收集同伴，结果与 _v2 相同而更快\n"
            "  _bucketed / _v2_bucketed：与参考形式 / _v2 相同，但按 num_buckets 个成交量桶分组而非精确成交量\n"
            "  要与按精确成交量的结果一致时用参考形式或 _v2（数据大时用 _v6）；成交量离散时用分桶版本\n"
            "\n"
            "参数:\n"
            "  volume: 一维 float64 数组 (n,)，成交量\n"
            "  exchtime: 一维 float64 数组 (n,)，成交时间（纳秒）\n"
            "  price: 一维 float64 数组 (n,)，成交价\n"
            "  flag: 一维 int32 数组 (n,)，66 主动买、83 主动卖（必须给出，但不读取）\n"
            "  ask_order: 一维 int64 数组 (n,)，卖单编号\n"
            "  bid_order: 一维 int64 数组 (n,)，买单编号\n"
            "  min_count: 非负 int，组大小与同伴数的下限，默认 100\n"
            "  use_flag: str，\"same\" 同向、\"diff\" 反向、其他（默认 \"ignore\"）全部\n"
            "\n"
            "返回:\n"
            "  tuple (ndarray (n, 27), list[str])：每笔成交所属订单的 27 列结果（float64，不够同伴时为 NaN）与 27 个列名\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或参数类型不符（None 亦然）；OverflowError：min_count 为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  ValueError \"<数组> 的长度 (k) 小于 volume 的长度 (n)\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0, 100.0, 200.0, 100.0, 200.0, 100.0, 200.0, 100.0])\n"
            "  >>> t = np.arange(8) * 1e9\n"
            "  >>> px = np.array([10.0, 10.1, 10.0, 9.9, 10.2, 10.3, 10.1, 10.0])\n"
            "  >>> fl = np.array([66, 83, 66, 83, 66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> ask = np.arange(101, 109, dtype=np.int64)\n"
            "  >>> bid = np.arange(1, 9, dtype=np.int64)\n"
            "  >>> arr, names = calculate_order_time_gap_and_price_percentile_ultra_sorted_v2(\n"
            "  ...     vol, t, px, fl, ask, bid, min_count=2)\n"
            "  >>> arr.shape, names[0], names[22]\n"
            "  ((8, 27), '最近时间间隔', '订单编号')\n"
            "  >>> arr[0, :3]\n"
            "  array([0., 0., 0.])", "volume", "exchtime", "price",
            "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    // Declared outside the lambda because the lambda captures it by reference; it has to stay
    // alive until run_interruptible has returned.
    OrderArgs a;
    // A null return tells the interpreter that an exception is set, so a failed read must leave
    // one behind. Nothing has been computed yet at this point.
    if (!a.read(call)) return nullptr;
    // The lambda takes its data from a, so read must have succeeded before it runs. In the
    // docstring example trade 0 belongs to sell order 101 and buy order 1, which share time 0 and
    // volume 100; they are peers at distance 0, hence the leading zero of arr[0].
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_by_column(a.inputs(), a.min_count, a.use_flag); });
    // An empty r has no matrix to dereference, so this test has to stay ahead of the next line.
    if (!r) return nullptr;
    // The move hands matrix and names over instead of copying n rows of 27 cells; r must not be
    // read after it.
    return zb::gap::to_result(std::move(*r));
}
