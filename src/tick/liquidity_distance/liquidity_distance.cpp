// Python entry of the liquidity distance factors.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/liquidity_distance/liquidity_distance.hpp"

using namespace zb::py;

// Unpacks the five Python arguments, checks them and hands views of the four arrays to
// liquidity_distance_factors, then returns the column names with the resulting matrix. Price sets
// the trade count n, and the other arrays are measured against it and trimmed to it. The checks
// run in a fixed order: conversion, contiguity, at least two trades, then lengths. The computation
// starts only after they have all passed, because it indexes the four views with the same k and
// does no length checks of its own.
ZB_FUNCTION(illusion_liquidity_distance_factors, 5, "流动性距离因子：用三个量描述每笔成交——成交价相对此前成交 VWAP 的对数偏离、成交量的对数、距上一笔成交时间（秒）\n"
            "的对数，再逐笔衡量这一三元组相对前 window 笔成交的异常程度，给出 32 个因子。参考 VWAP 分两种：累计（此前全部成交）与\n"
            "滚动（此前 window 笔），各有标准化（_T）与原始（_F）两种模式，共四组（cum_T、cum_F、rol_T、rol_F），每组给出 m2、m3 两阶的\n"
            "factor 与 full 值及其对数。偏离、对数量或对数间隔不是有限值的成交（如零成交量、非正价格）不参与。在调用线程上计算。\n"
            "\n"
            "参数:\n"
            "  price: 一维 float64 数组 (n,)，成交价\n"
            "  volume: 一维 float64 数组 (n,)，成交量\n"
            "  turnover: 一维 float64 数组 (n,)，成交额\n"
            "  timestamps_ns: 一维 int64 数组 (n,)，成交时间（纳秒；相同时间的间隔按 1e-9 秒计）\n"
            "  window: 非负 int，滚动 VWAP 与异常度的窗口长度 w\n"
            "\n"
            "返回:\n"
            "  tuple (names, matrix)：names 为 32 个因子名的 list（名称在前）；matrix 为 float64 数组 (R, 32)，四组按末尾对齐，最后一行\n"
            "  对应各组最后一笔有效成交；窗口超过数据时 R = 0，window = 0 时为 (0, 32)\n"
            "\n"
            "错误:\n"
            "  ValueError \"数据量不足: 需要≥2条数据, 当前只有<n>条\"\n"
            "  ValueError \"volume 的长度 (<m>) 小于 price 的长度 (<n>)\" 等：volume、turnover、timestamps_ns 短于 price\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或 window 不是整数\n"
            "  OverflowError：window 为负或超出 64 位\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0)\n"
            "  >>> price = 10 + np.cumsum(rng.normal(0.0, 0.01, 300))\n"
            "  >>> volume = rng.integers(1, 50, 300) * 100.0\n"
            "  >>> ts = np.cumsum(rng.integers(1, 5, 300)).astype(np.int64) * 1_000_000_000\n"
            "  >>> names, m = illusion_liquidity_distance_factors(price, volume, price * volume, ts, 20)\n"
            "  >>> len(names), names[0], m.shape\n"
            "  (32, 'factor_cum_T_m2', (239, 32))", "price", "volume", "turnover", "timestamps_ns", "window") {
    ArrayRef<double, 1> price, volume, turnover;
    ArrayRef<int64_t, 1> times;
    uint64_t window = 0;
    if (!call.arg<kind::F64Arr1>(0, price) || !call.arg<kind::F64Arr1>(1, volume) ||
        !call.arg<kind::F64Arr1>(2, turnover) || !call.arg<kind::I64Arr1>(3, times) || !call.arg<kind::U64>(4, window))
        return nullptr;
    if (!price.contiguous() || !volume.contiguous() || !turnover.contiguous() || !times.contiguous())
        return not_contiguous();
    const auto n = price.shape(0);
    // The first trade has no earlier trades to form a reference price, so a single trade could
    // never yield a deviation.
    if (n < 2)
        return raise(zb::value_error("数据量不足: 需要≥2条数据, 当前只有" + std::to_string(n) + "条"));
    const std::pair<const char*, std::ptrdiff_t> others[3] = {
        {"volume", volume.shape(0)}, {"turnover", turnover.shape(0)}, {"timestamps_ns", times.shape(0)}};
    // Only arrays shorter than price are rejected, and the first short one in the order volume,
    // turnover, timestamps_ns is the one reported.
    for (const auto& [name, len] : others)
        if (len < n)
            return raise(zb::value_error(std::string(name) + " 的长度 (" + std::to_string(len) + ") 小于 price 的长度 (" +
                                         std::to_string(n) + ")"));
    auto v = volume.view1(), t = turnover.view1();
    auto ts = times.view1();
    // Longer arrays lose their tail here: with 100 prices and 120 volumes, the last 20 volumes are
    // ignored.
    v.len = t.len = ts.len = n;
    const zb::liquidity::TradeArrays arrays{price.view1(), v, t, ts};
    // The lambda captures by reference, which works because arrays and window outlive the call.
    auto m = run_interruptible([&] { return zb::liquidity::liquidity_distance_factors(arrays, window); });
    if (!m) return nullptr;
    // The names must stay in the matrix's column order, since callers can only match them by
    // position.
    return tuple_steal({list(zb::liquidity::factor_names()), array(std::move(*m))});
}
