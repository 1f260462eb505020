// Python entry of the 50-neighbour order gap and percentile statistics.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"
#include "tick/gap_percentile/order_gap_percentile_v3.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

// Computes order statistics from a capped set of time neighbours and returns one row of 27 cells
// per trade. The call goes from OrderArgs::read through order_gap_percentile_v3 to to_result, and
// a null return ends it early when reading or computing fails. Here min_count is compared with the
// size of the volume group alone, not with the number of neighbours found, so values above 50
// still give filled rows in large groups.
ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v3, 6,
            "计算订单时间间隔和价格分位数的超高性能版本V3\n"
            "\n"
            "由 ask_order（卖单）和 bid_order（买单）两列重建订单（总量、成交量加权均价、最后成交时间，时间取整数纳秒），按订单总量精确分组；每个订单在组内按时间从自身位置向两侧交替各取一个，最多取 50 个邻居订单，计算时间间隔统计与自身均价在邻居最低价格中的分位。\n"
            "\n"
            "参数:\n"
            "  volume: float64 数组，成交量\n"
            "  exchtime: float64 数组，成交时间（纳秒）\n"
            "  price: float64 数组，成交价\n"
            "  flag: int32 数组（不读取）\n"
            "  ask_order, bid_order: int64 数组，卖单与买单编号，0 表示无\n"
            "  min_count: 组内订单数下限，默认 100\n"
            "  use_flag: \"same\" 同向、\"diff\" 反向、其他（默认 \"ignore\"）全部订单\n"
            "\n"
            "返回:\n"
            "  (ndarray (n, 27), list[str]): 每笔成交所属订单的 27 列结果与列名\n"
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
            "错误:\n"
            "  ValueError \"输入数组不能为空\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或参数类型不符（None 亦然）；OverflowError：min_count 为负\n"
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
            "  >>> arr, names = calculate_order_time_gap_and_price_percentile_ultra_sorted_v3(\n"
            "  ...     vol, t, px, fl, ask, bid, min_count=2)\n"
            "  >>> arr.shape, arr[0, :3]\n"
            "  ((8, 27), array([0., 0., 0.]))",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    // Holds the arguments for the whole call; the lambda below refers to it and does not own a
    // copy.
    OrderArgs a;
    // Has to come first, since min_count and use_flag take their final values here; on failure the
    // pending Python exception travels out with the null return.
    if (!a.read(call)) return nullptr;
    // The computation polls a stop token between its stages, per group and at intervals inside a
    // group, which is what lets a long run end early.
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_v3(a.inputs(), a.min_count, a.use_flag); });
    // A stopped or failed run carries no matrix, so r may be dereferenced only past this line.
    if (!r) return nullptr;
    // Gives up the contents of r to avoid copying the matrix, so this must remain its last use.
    return zb::gap::to_result(std::move(*r));
}
