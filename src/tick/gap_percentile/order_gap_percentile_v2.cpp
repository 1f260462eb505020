// Python entry of the side-column order gap and percentile statistics, grouped by exact volume.
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/order_args.hpp"

using namespace zb::py;
using zb::gap::OrderArgs;

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2, 6,
            "订单时间间隔与价格分位数（两列订单）：由 ask_order（卖单）、bid_order（买单）两列重建订单（总量、成交量加权均价 VWAP、最后成交时间），按订单总量精确分组；每个订单以组内其他订单为同伴，计算时间间隔统计与自身 VWAP 在同伴最低价格中的分位。每笔成交先取卖单、再以买单（若有）覆盖，买单标识表示取自哪一列。\n"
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
            "  flag: 一维 int32 C 连续数组，66 主买、83 主卖（本函数不读取，但须给出）\n"
            "  ask_order, bid_order: 一维 int64 C 连续数组，卖单与买单编号，0 表示无\n"
            "  min_count: 非负 int，组内订单数与同伴数的下限，默认 100\n"
            "  use_flag: str，\"same\" 只取同向订单、\"diff\" 只取反向订单、其他（默认 \"ignore\"）取组内全部订单\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (n, 27)，第 i 行为第 i 笔成交所属订单的结果，和 27 个列名。列为 最近时间间隔（秒）、\n"
            "  平均时间间隔_1%、2%、3%、4%、5%、10%、20%、30%、40%、50%（最近 k = ⌈比例 × 同伴数⌉ 个间隔的均值）、平均时间间隔_全部、价格分位数_10% … 价格分位数_全部\n"
            "  （自身 VWAP 在最低 S = ⌈比例 × 同伴数⌉ 个同伴价格中的位置 / S，0 到 1）、订单编号、买单标识、订单总量、订单时间（秒）、订单价格。\n"
            "  组或同伴少于 min_count 的订单前 22 列为 NaN（后 5 列照填）；不属于任何订单的成交整行为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组不能为空\"；其他数组比 volume 短时 ValueError（如 \"exchtime 的长度 (2) 小于 volume 的长度 (4)\"）\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，参数传 None；OverflowError: min_count 为负\n"
            "\n"
            "示例:\n"
            "  >>> vol = np.array([100.0, 100.0, 100.0, 200.0]); t = np.array([0.0, 1e9, 3e9, 4e9])\n"
            "  >>> price = np.array([10.0, 10.2, 10.1, 10.0]); flag = np.array([66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> ask = np.array([0, 21, 0, 22], dtype=np.int64); bid = np.array([11, 0, 12, 0], dtype=np.int64)\n"
            "  >>> m, names = calculate_order_time_gap_and_price_percentile_ultra_sorted_v2(vol, t, price, flag, ask, bid, min_count=1)\n"
            "  >>> m.shape, names[21]\n"
            "  ((4, 27), '价格分位数_全部')\n"
            "  >>> m[:, [0, 11, 21, 22, 23]]      # 最近间隔、平均间隔、全部同伴中的价格分位、订单编号、买单标识\n"
            "  array([[ 1. ,  2. ,  0. , 11. ,  1. ],\n"
            "         [ 1. ,  1.5,  1. , 21. ,  0. ],\n"
            "         [ 2. ,  2.5,  0.5, 12. ,  1. ],\n"
            "         [ nan,  nan,  nan, 22. ,  0. ]])",
            "volume", "exchtime", "price",
            "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    auto r = run_interruptible([&] { return zb::gap::order_gap_percentile_by_column(a.inputs(), a.min_count, a.use_flag); });
    if (!r) return nullptr;
    return zb::gap::to_result(std::move(*r));
}
