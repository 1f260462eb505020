// Python entry of the second limit-order lifecycle reconstruction (same computation).
#include "tick/events/lifecycle_py.hpp"

// The shared reconstruct does the work: sweep fixes each snapshot's start tick and reference ids,
// then level_scans walks forward from there for each level. In the example below the tick at 100
// ties with the snapshot, so the start is tick 0 and the bid reference becomes 8. Bid level 1 at
// 10.00 passes over the 10.01 trade, takes ids 5 and 7 (both at most 8) with volumes 200 and 300,
// and stops at 9.99. That gives sum 500, mean 250, deviation 50, and id differences 3 and 1, hence
// span 2 and mean 2.
ZB_FUNCTION(reconstruct_limit_order_lifecycle_v2, 2,
            "限价单生命周期重建：将逐笔成交与盘口快照匹配，以订单编号为示踪，跟踪每个快照每一档上已挂着的订单，"
            "直到该档被成交穿过。\n"
            "与 reconstruct_limit_order_lifecycle 计算相同、结果逐值相同，只是 ticks_array 列数不足时的报错列出所需各列；"
            "两者任选，新代码用本函数。\n\n"
            "参数:\n  ticks_array: float64 二维数组 (N_ticks, ≥7)，按时间升序，至少 7 列: exchtime, price, volume, turnover, "
            "flag（66 主买，83 主卖，32 撤单）, ask_order, bid_order；多出的列不读\n"
            "  snaps_array: float64 二维数组 (N_snaps, ≥41)，按时间升序，至少 41 列: exchtime, bid_prc1-10, bid_vol1-10, "
            "ask_prc1-10, ask_vol1-10\n\n"
            "每个快照、每一档价格 P: 从快照时刻（含同一时刻）的逐笔起向后扫描，成交价等于 P、买档为主卖（83）且 bid_order、"
            "卖档为主买（66）且 ask_order 不大于快照时已出现过的最大订单编号（参考编号）的成交计入；"
            "买档遇到低于 P、卖档遇到高于 P 的成交价时停止（该档被穿过）。计算在释放解释器锁后进行。\n\n"
            "返回:\n  numpy.ndarray: float64 (N_snaps × 20, 15)，每个（快照, 档位, 方向）一行：每个快照先 10 个买档（1 档在前）、"
            "再 10 个卖档；列为 timestamp, side_flag（0 买，1 卖）, level_index（1-10）, vol_sum, vol_mean, vol_std, vol_skew, "
            "vol_autocorr（滞后 1）, vol_trend, id_count, id_span, id_mean_diff, id_std_diff, id_skew_diff, id_trend。\n"
            "  vol_* 为匹配成交量的统计（标准差与偏度按总体计），id_*_diff 为参考编号减被动方订单编号之差的统计，"
            "id_trend 为订单编号与序号 1..k 的相关系数；样本不足（标准差需 2 笔、偏度与自相关需 3 笔）或分母为 0 时为 NaN，"
            "没有匹配成交的行 vol_sum 与 id_count 为 0，其余统计为 NaN。snaps_array 为 0 行时结果为 (0, 15)\n\n"
            "错误:\n  ValueError \"ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)\"\n"
            "  ValueError \"snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)\"\n"
            "  TypeError: 参数不是 float64 二维数组\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> snaps = np.zeros((1, 41)); snaps[0, 0] = 100.0\n"
            "  >>> snaps[0, 1:11] = 10.0 - 0.01 * np.arange(10); snaps[0, 21:31] = 10.01 + 0.01 * np.arange(10)\n"
            "  >>> ticks = np.array([[100, 10.01, 100, 0, 66, 9, 8],     # 快照时刻的成交：参考编号 买 8、卖 9\n"
            "  ...                   [101, 10.00, 200, 0, 83, 12, 5],    # 买一 10.00 上挂着的买单 5、7 被主卖吃掉\n"
            "  ...                   [102, 10.00, 300, 0, 83, 13, 7],\n"
            "  ...                   [103, 9.99, 100, 0, 83, 14, 6]], dtype=float)   # 穿过买一\n"
            "  >>> r = reconstruct_limit_order_lifecycle_v2(ticks, snaps)\n"
            "  >>> r.shape\n"
            "  (20, 15)\n"
            "  >>> r[0, :6], r[0, 9:12]          # 买一: vol_sum, vol_mean, vol_std; id_count, id_span, id_mean_diff\n"
            "  (array([100.,   0.,   1., 500., 250.,  50.]), array([2., 2., 2.]))",
            "ticks_array", "snaps_array") {
    // Only this text differs from the first entry. It is raised before the snapshot width is
    // looked at, so it wins when both tables are too narrow. Its column order must stay in step
    // with the indices the scan reads: price 1, volume 2, flag 4, ask_order 5, bid_order 6.
    return zb::lifecycle::reconstruct(call, "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)");
}
