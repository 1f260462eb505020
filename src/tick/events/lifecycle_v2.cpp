// Python entry of the second limit-order lifecycle reconstruction (same computation).
#include "tick/events/lifecycle_py.hpp"

ZB_FUNCTION(reconstruct_limit_order_lifecycle_v2, 2,
            "限价单生命周期重建：将逐笔成交与盘口快照匹配，以订单编号为示踪，跟踪每个快照每一档上已挂着的订单，"
            "直到该档被成交穿过。\n\n"
            "参数:\n  ticks_array: float64 二维数组，至少 7 列: exchtime, price, volume, turnover, "
            "flag（66 主买，83 主卖，32 撤单）, ask_order, bid_order\n"
            "  snaps_array: float64 二维数组，至少 41 列: exchtime, bid_prc1-10, bid_vol1-10, ask_prc1-10, ask_vol1-10\n\n"
            "返回:\n  numpy.ndarray: (N_snaps × 20, 15)，每个（快照, 档位, 方向）一行，列为 timestamp, "
            "side_flag（0 买，1 卖）, level_index（1-10）, vol_sum, vol_mean, vol_std, vol_skew, "
            "vol_autocorr（滞后 1）, vol_trend, id_count, id_span, id_mean_diff, id_std_diff, id_skew_diff, id_trend",
            "ticks_array", "snaps_array") {
    return zb::lifecycle::reconstruct(call, "ticks_array需要至少7列 (exchtime, price, volume, turnover, flag, ask_order, bid_order)");
}
