// Python entry of the per-trade time-gap and price-percentile statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/trade_gap_percentile.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_trade_time_gap_and_price_percentile_ultra_sorted, 4,
            "成交时间间隔与价格分位数：不重建订单，以每笔成交为单位。输入顺序中成交量完全相同的连续成交为一组（调用者按成交量排序后即每个成交量一组），每笔成交以组内其他成交为同伴（use_flag 选择同向、反向或全部），计算到同伴的时间间隔统计与自身价格在同伴最低价格中的分位。\n"
            "\n"
            "同族函数的区别:\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted：按 flag 取订单编号（66 取 bid_order，其他取 ask_order），(编号, flag) 为键；按总量精确分组，同伴全部参与\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted_v2：由 ask_order、bid_order 两列重建订单（一笔成交可属于卖单与买单两个订单，flag 不读取），有买单时取买单的结果\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted_v6：订单与结果同 _v2，组内先按时间排序，再由近及远收集同伴，省去每个订单各自的排序\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted_v3：订单同 _v2，时间取整数纳秒，每个订单只取时间上相邻的至多 50 个同伴，时间间隔档为 1%、2%、5%、10%、15%、20%、25%、30%、40%、50%，\n"
            "    末列名为 \"价格分位数_100%\"；结果与其他形式不同，组很大、只需近邻时用它\n"
            "  calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed / calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed：分别同 calculate_order_time_gap_and_price_percentile_ultra_sorted / _v2，但把订单总量分入 num_buckets 个等宽成交量桶，同桶的订单为一组\n"
            "  calculate_trade_time_gap_and_price_percentile_ultra_sorted：不重建订单，以成交为单位，同伴为输入顺序中成交量完全相同的连续成交，返回 22 列\n"
            "  按 flag 区分订单时用 calculate_order_time_gap_and_price_percentile_ultra_sorted，按买卖单编号时用 _v2（或 _v6），成交量相近即可比较时用带 _bucketed 的形式。\n"
            "\n"
            "参数:\n"
            "  volume: 一维 float64 C 连续数组，成交量；n = len(volume)\n"
            "  exchtime: 一维 float64 C 连续数组，成交时间（纳秒），按 exchtime / 1e9 换算为秒\n"
            "  price: 一维 float64 C 连续数组，成交价\n"
            "  flag: 一维 int32 C 连续数组，66 主买、83 主卖，用于 use_flag\n"
            "  min_count: 非负 int，组大小与同伴数的下限，默认 100\n"
            "  use_flag: str，\"same\" 只取同向成交、\"diff\" 只取反向成交、其他（默认 \"ignore\"）取组内全部成交\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (n, 22)，第 i 行属于第 i 笔成交，和 22 个列名：最近时间间隔（秒）、\n"
            "  平均时间间隔_1%、2%、3%、4%、5%、10%、20%、30%、40%、50%（最近 k = ⌈比例 × 同伴数⌉ 个间隔的均值）、平均时间间隔_全部、\n"
            "  价格分位数_10% … 价格分位数_全部（自身价格在最低 S = ⌈比例 × 同伴数⌉ 个同伴价格中的位置 / S，0 到 1）；\n"
            "  组或同伴少于 min_count 的成交整行为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；其他数组比 volume 短时 ValueError（如 \"price 的长度 (2) 小于 volume 的长度 (4)\"）\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0, 100.0, 100.0, 200.0]); t = np.array([0.0, 1e9, 3e9, 4e9])\n"
            "  >>> price = np.array([10.0, 10.2, 10.1, 10.0]); flag = np.array([66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> m, names = calculate_trade_time_gap_and_price_percentile_ultra_sorted(vol, t, price, flag, min_count=1)\n"
            "  >>> m.shape, names[0]\n"
            "  ((4, 22), '最近时间间隔')\n"
            "  >>> m[:, [0, 11, 21]]             # 最近间隔、平均间隔、全部同伴中的价格分位\n"
            "  array([[1. , 2. , 0. ],\n"
            "         [1. , 1.5, 1. ],\n"
            "         [2. , 2.5, 0.5],\n"
            "         [nan, nan, nan]])",
            "volume", "exchtime", "price", "flag", "min_count", "use_flag") {
    ArrayRef<double, 1> volume, exchtime, price;
    ArrayRef<int32_t, 1> flag;
    uint64_t min_count = 100;
    std::string use_flag = "ignore";
    if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::F64Arr1>(1, exchtime) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
        !call.opt<kind::U64>(4, min_count, NoneIs::Value) || !call.opt<kind::Str>(5, use_flag, NoneIs::Value))
        return nullptr;
    if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous())
        return not_contiguous();
    return ret_interruptible(
        [&] {
            return zb::gap::trade_gap_percentile(volume.view(), exchtime.view(), price.view(), flag.view(), min_count,
                                                 use_flag);
        },
        [](auto&& v) { return named_matrix(std::move(v)); });
}
