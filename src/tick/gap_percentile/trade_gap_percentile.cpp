// Python entry of the per-trade time-gap and price-percentile statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/trade_gap_percentile.hpp"

using namespace zb::py;

// Computes gap and percentile statistics trade by trade, without rebuilding orders. The arguments
// are read and checked for contiguity, the first lambda computes the matrix and the second turns
// it into Python objects. Peers come from consecutive trades of equal volume, so the input order
// matters: volumes 100, 200, 100 form three runs of one trade each, while 100, 100, 200 put the
// first two together. Sorting by volume beforehand therefore changes the result.
ZB_FUNCTION(calculate_trade_time_gap_and_price_percentile_ultra_sorted, 4, "成交时间间隔与价格分位（按成交计算）\n"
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
            "  flag: 一维 int32 数组 (n,)，66 主动买、83 主动卖（use_flag 按它区分方向）\n"
            "  min_count: 非负 int，组大小与同伴数的下限，默认 100\n"
            "  use_flag: str，\"same\" 同向、\"diff\" 反向、其他（默认 \"ignore\"）全部\n"
            "\n"
            "返回:\n"
            "  tuple (ndarray (n, 22), list[str])：每笔成交的 22 列结果（float64，不够同伴时为 NaN）与 22 个列名\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或参数类型不符（None 亦然）；OverflowError：min_count 为负\n"
            "  ValueError \"<数组> 的长度 (k) 小于 volume 的长度 (n)\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0, 100.0, 100.0, 100.0, 100.0, 200.0, 200.0, 200.0])      # 按成交量排好序\n"
            "  >>> t = np.arange(8) * 1e9\n"
            "  >>> px = np.array([10.0, 10.1, 10.0, 9.9, 10.2, 10.3, 10.1, 10.0])\n"
            "  >>> fl = np.array([66, 83, 66, 83, 66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> arr, names = calculate_trade_time_gap_and_price_percentile_ultra_sorted(vol, t, px, fl, min_count=2)\n"
            "  >>> arr.shape, names[0]\n"
            "  ((8, 22), '最近时间间隔')\n"
            "  >>> arr[:3, 0]                     # 与最近同量成交的时间间隔（秒）\n"
            "  array([1., 1., 1.])", "volume", "exchtime", "price",
            "flag", "min_count", "use_flag") {
    // These must outlive the computation, because the views passed on below are taken from them.
    ArrayRef<double, 1> volume, exchtime, price;
    ArrayRef<int32_t, 1> flag;
    // Defaults for omitted options; they have to agree with the values given in the docstring.
    uint64_t min_count = 100;
    std::string use_flag = "ignore";
    // Positions 0 to 3 are required and 4 and 5 optional. The || chain stops at the first failure,
    // so no further argument is converted while an exception is pending. NoneIs::Value makes an
    // explicit None go through the ordinary type check, where it is an error and does not select
    // the default.
    if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::F64Arr1>(1, exchtime) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
        !call.opt<kind::U64>(4, min_count, NoneIs::Value) || !call.opt<kind::Str>(5, use_flag, NoneIs::Value))
        return nullptr;
    // Tested after the types are known and before a view is taken; a strided slice such as x[::2]
    // is turned away here with a TypeError and is not copied.
    if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous())
        return not_contiguous();
    // Computing and building Python objects are kept in separate callables, so the first one has
    // to stay free of Python calls.
    return ret_interruptible(
        [&] {
            // The lengths are compared inside this call, not here, and a mismatch comes back as an
            // error in the result. In the docstring example the first five trades share volume 100
            // and lie one second apart, so their nearest gap is 1.0.
            return zb::gap::trade_gap_percentile(volume.view(), exchtime.view(), price.view(), flag.view(), min_count,
                                                 use_flag);
        },
        [](auto&& v) { return named_matrix(std::move(v)); });
}
