// Python entries of the rolling volatility and variation statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/statistics/rolling_volatility.hpp"

using namespace zb::py;

// Runs one rolling statistic of sub-sampled log returns for three Python entries that differ only
// in the statistic and the default min_periods. The arguments are parsed here, rolling_variation
// computes one value per input position, and the vector becomes a Python array. Negative counts
// fail during conversion, whereas zeros reach the computation: a zero interval is a ValueError,
// while a zero lookback or min_periods gives all NaN.
static PyObject* rolling_body(Call& call, zb::stats::RollingStat stat, uint64_t default_min_periods) {
    ArrayRef<double, 1> x;
    uint64_t lookback = 0, interval = 0, min_periods = default_min_periods;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, lookback) || !call.arg<kind::U64>(2, interval) ||
        !call.opt<kind::U64>(3, min_periods))
        return nullptr;
    return ret_interruptible([&] { return zb::stats::rolling_variation(x.view(), lookback, interval, min_periods, stat); },
               [](auto&& v) { return array(std::move(v)); });
}

// Samples are counted from the window start, so the current position may be left out: lookback 6
// with interval 2 uses i-5, i-3 and i-1, three samples and two returns.
ZB_FUNCTION(rolling_volatility, 3,
            "滚动波动率：对每个位置 i，从窗口起点 i-lookback+1 起每隔 interval 个位置取样（不超过 i），"
            "计算相邻样本的对数收益率的总体标准差（除以收益率个数）。\n\n"
            "参数:\n  prices: 一维 float64 价格数组\n  lookback: 窗口长度（正整数）\n"
            "  interval: 采样间隔（正整数）\n  min_periods: 窗口内最少样本数，默认 2\n\n"
            "返回:\n  一维 float64 数组，长度与 prices 相同；窗口未满、样本不足或窗口内有缺失/非正价格时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"interval 必须大于 0（采样间隔为 0 时窗口无法推进）\"\n"
            "  TypeError：prices 不是一维 float64 数组；OverflowError：lookback、interval 或 min_periods 为负（min_periods 为 None 时取默认值）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> rolling_volatility(np.array([1.0, 2.0, 4.0]), 3, 1)\n  array([nan, nan,  0.])",
            "prices", "lookback", "interval", "min_periods") {
    // Two samples are the least that give a return. With min_periods 1, a window of a single
    // sample yields 0.0 instead of NaN.
    return rolling_body(call, zb::stats::RollingStat::Volatility, 2);
}

// In the example the returns are about 0.6931, 0.4055 and 0.5108, with mean 0.5365 and deviation
// 0.1188, hence 0.2215.
ZB_FUNCTION(rolling_cv, 3,
            "滚动变异系数：按 rolling_volatility 的方式采样，返回对数收益率的总体标准差除以均值的绝对值；均值接近 0 时为 NaN。\n"
            "\n"
            "参数:\n"
            "  values: 一维 float64 数组\n"
            "  lookback: 窗口长度（正整数）\n"
            "  interval: 采样间隔（正整数）\n"
            "  min_periods: 窗口内最少样本数，默认 2\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度与 values 相同\n"
            "\n"
            "同族三个函数的区别（采样与窗口相同，只是统计量与 min_periods 默认值不同）:\n"
            "  rolling_volatility：对数收益率的总体标准差，min_periods 默认 2\n"
            "  rolling_cv：标准差除以均值的绝对值，min_periods 默认 2\n"
            "  rolling_qcv：四分位距除以中位数的绝对值，min_periods 默认 3；以分位数代替矩，受个别极端收益的影响较小\n"
            "\n"
            "错误:\n"
            "  ValueError \"interval 必须大于 0（采样间隔为 0 时窗口无法推进）\"\n"
            "  TypeError：values 不是一维 float64 数组；OverflowError：lookback、interval 或 min_periods 为负（min_periods 为 None 时取默认值）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> np.round(rolling_cv(np.array([1.0, 2.0, 3.0, 5.0]), 4, 1), 4)\n"
            "  array([   nan,    nan,    nan, 0.2215])",
            "values", "lookback", "interval", "min_periods") {
    // Flat prices have a zero mean return, so this statistic gives NaN where the volatility gives
    // 0.
    return rolling_body(call, zb::stats::RollingStat::Cv, 2);
}

ZB_FUNCTION(rolling_qcv, 3,
            "滚动四分位变异系数：按 rolling_volatility 的方式采样，返回对数收益率的四分位距除以中位数的绝对值；中位数接近 0 时为 NaN。\n"
            "\n"
            "参数:\n"
            "  values: 一维 float64 数组\n"
            "  lookback: 窗口长度（正整数）\n"
            "  interval: 采样间隔（正整数）\n"
            "  min_periods: 窗口内最少样本数，默认 3\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度与 values 相同\n"
            "\n"
            "同族三个函数的区别（采样与窗口相同，只是统计量与 min_periods 默认值不同）:\n"
            "  rolling_volatility：对数收益率的总体标准差，min_periods 默认 2\n"
            "  rolling_cv：标准差除以均值的绝对值，min_periods 默认 2\n"
            "  rolling_qcv：四分位距除以中位数的绝对值，min_periods 默认 3；以分位数代替矩，受个别极端收益的影响较小\n"
            "\n"
            "错误:\n"
            "  ValueError \"interval 必须大于 0（采样间隔为 0 时窗口无法推进）\"\n"
            "  TypeError：values 不是一维 float64 数组；OverflowError：lookback、interval 或 min_periods 为负（min_periods 为 None 时取默认值）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> prices = np.array([10.0, 10.5, 10.2, 10.8, 11.0, 10.7, 11.3])\n"
            "  >>> np.round(rolling_qcv(prices, 5, 1), 4)\n"
            "  array([    nan,     nan,     nan,     nan,  1.7365, 14.2057,  1.6599])",
            "values", "lookback", "interval", "min_periods") {
    // NaN returns sort last, so a window becomes NaN only when a chosen order statistic is NaN.
    // With five returns, the median and quartiles read indexes 2, 1 and 3, and a single NaN at
    // index 4 leaves the value finite.
    return rolling_body(call, zb::stats::RollingStat::Qcv, 3);
}
