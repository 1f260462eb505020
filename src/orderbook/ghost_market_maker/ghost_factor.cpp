// Python entry of the ghost market-maker factor.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "orderbook/ghost_market_maker/ghost_factor.hpp"

using namespace zb::py;

// Binds the factor computation to Python. The volume matrix and the window are read from the call,
// the header-only routine runs through ret_interruptible, and its double goes back as a Python
// float.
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
            "    因子值，衡量买卖盘口的量子纠缠程度\n"
            "\n"
            "计算方式：对十档买卖量取 ln(V + 1) 并逐行差分，用最后 window 个差分行求 20×20 样本协方差 C（有特征值不大于 1e-10 时\n"
            "对角线加 1e-8）；因子 = logdet(去掉买卖交叉协方差的分块对角矩阵) - logdet(C)（logdet 只累加大于 1e-10 的特征值的对数）。\n"
            "买卖两侧独立变动时接近 0，联动越强越大。在调用线程上计算。\n"
            "\n"
            "参数类型:\n"
            "  bid_ask_volumes: 二维 float64 数组 (n, 20)，行为快照（最早的在前），任意步长\n"
            "  window: 非负 int；n <= window 时结果为 0.0\n"
            "\n"
            "返回（类型）:\n"
            "  float；量不变时为 0.0\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数据必须是20列（10档买量+10档卖量），当前为<k>列\"\n"
            "  TypeError：bid_ask_volumes 不是二维 float64 数组或 window 不是整数；OverflowError：window 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.random.default_rng(1).uniform(100, 1000, size=(40, 20))\n"
            "  >>> round(calculate_ghost_market_maker_factor_native(volumes, 30), 4)\n"
            "  7.8283\n"
            "  >>> calculate_ghost_market_maker_factor_native(np.full((40, 20), 500.0), 30)\n"
            "  0.0",
            "bid_ask_volumes", "window") {
    ArrayRef<double, 2> volumes;
    uint64_t window = 0;
    // The || chain stops at the first argument that does not convert, so window is not read once
    // the matrix has been refused; nullptr is the C API's sign of a raised exception.
    if (!call.arg<kind::F64Arr2>(0, volumes) || !call.arg<kind::U64>(1, window)) return nullptr;
    // With 40 rows and a window of 30 the routine reads rows 9 to 39, which give 30 differences. A
    // window of 1 returns NaN, because the covariance divisor window - 1 is then zero.
    return ret_interruptible([&] { return zb::ghost::ghost_market_maker_factor(volumes.view2(), window); },
                             [](double v) { return to_py(v); });
}
