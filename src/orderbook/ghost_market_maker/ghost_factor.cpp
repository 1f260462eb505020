// Python entry of the ghost market-maker factor.
#include "binding/binding.hpp"
#include "orderbook/ghost_market_maker/ghost_factor.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_ghost_market_maker_factor_native, 2,
            "计算幽灵做市商因子（Ghost Market Maker's Regret）\n"
            "\n"
            "核心逻辑：强制割裂买卖两侧的联动，测量盘口僵硬度\n"
            "通过计算买卖盘口之间的\"量子纠缠程度\"来识别变盘信号\n"
            "\n"
            "参数:\n"
            "    bid_ask_volumes: 买卖盘量矩阵 (n_samples, 20)\n"
            "                     前10列为买方量(bid_vol1-10)，后10列为卖方量(ask_vol1-10)\n"
            "    window: 计算协方差的窗口大小\n"
            "\n"
            "返回:\n"
            "    因子值，衡量买卖盘口的量子纠缠程度",
            "bid_ask_volumes", "window") {
    ArrayRef<double, 2> volumes;
    uint64_t window = 0;
    if (!call.arg<kind::F64Arr2>(0, volumes) || !call.arg<kind::U64>(1, window)) return nullptr;
    return ret(zb::ghost::ghost_market_maker_factor(volumes.view2(), window), [](double v) { return to_py(v); });
}
