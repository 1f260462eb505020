// Python entries of the long-order analysis.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/events/long_orders.hpp"

using namespace zb::py;

namespace {

// The order of the checks decides which error a caller sees: conversion, contiguity, equal
// lengths, then the range of top_ratio. With cut set the ratio reaches the analysis; otherwise it
// is only range-checked.
PyObject* long_orders_body(Call& call, bool cut) {
    ArrayRef<int64_t, 1> t, o;
    ArrayRef<double, 1> v;
    double top_ratio = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, o) || !call.arg<kind::F64Arr1>(2, v) ||
        !call.opt<kind::Float>(3, top_ratio))
        return nullptr;
    // A stepped slice such as t[::2] of a longer array is turned away here, even when the lengths
    // differ too.
    if (!t.contiguous() || !o.contiguous() || !v.contiguous()) return not_contiguous();
    const auto n = t.shape(0);
    // The analyses loop up to the length of time and index order and volume with the same row, so
    // equal lengths keep those reads in bounds.
    if (o.shape(0) != n || v.shape(0) != n) return raise(zb::value_error("输入数组长度必须相等"));
    zb::long_orders::LongOrderResult r;
    // Empty input skips the range check as well, so a top_ratio of 2 raises nothing there and r
    // keeps its empty series.
    if (n > 0) {
        if (top_ratio < 0 || top_ratio > 1) return raise(zb::value_error("top_ratio 必须在 0.0 到 1.0 之间"));
        const zb::long_orders::Rows rows{t.view(), o.view(), v.view()};
        // The interpreter lock stays held, since the views read the caller's arrays directly
        // instead of owned copies.
        auto done = run_interruptible([&] {
            return cut ? zb::long_orders::analyze_long_orders(rows, top_ratio) : zb::long_orders::analyze_long_orders_rows(rows);
        });
        if (!done) return nullptr;
        // Two layers can fail: an empty done means the run itself was broken off, while an error
        // inside it comes from the analysis, which returns one when its stop token is set.
        if (!*done) return raise(done->error());
        r = std::move(done->value());
    }
    // Rows without any long order still give a one-element array holding 0; only empty input gives
    // a zero-length one.
    auto total = [&](int g) {
        return n > 0 ? array(std::vector<double>{r.totals[g]}) : array(std::vector<double>{});
    };
    return tuple_steal({array(std::move(r.series[0])), array(std::move(r.series[1])), array(std::move(r.series[2])),
                        total(0), total(1), total(2)});
}

}  // namespace

// In the example order 1 holds rows 0, 2 and 5: the span 5 exceeds 3 - 1, so other trades lie
// between, and the ratio is (50 + 30 + 20) / 300. Order 3 holds adjacent rows 3 and 4 with two
// times, so it is time-long only, with ratio 0. Order 2 has one row and is skipped. The time total
// is 100 / 350, not a mean of the ratios.
ZB_FUNCTION(analyze_long_orders, 3,
            "长订单分析：按订单编号分组成交，找出长订单并计算其成交行区间内其他订单的成交量与自身成交量之比。\n\n"
            "时间长订单: 成交有两个以上不同时间戳；笔数长订单: 首末成交之间夹有其他订单的成交；两者兼有的另成一组。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒）\n  order: 一维 int64 订单编号\n  volume: 一维 float64 成交量\n"
            "  top_ratio: 分析最长订单的比例（0.0 到 1.0），默认 1.0 分析全部，0.5 分析最长的一半\n\n"
            "返回:\n  六个 float64 数组: 时间长订单比值、笔数长订单比值、两者兼有订单比值，"
            "以及这三组的总比值（各为单元素数组）\n"
            "  比值 = 订单首末成交行之间其他订单的成交量 / 本订单成交量（本订单成交量不大于 0 时为 0）；总比值为组内两者之和之比，"
            "组为空时为 0。top_ratio < 1 时时间长订单与兼有订单按持续时间、笔数长订单按成交笔数降序取前 ⌈top_ratio × 个数⌉ 个；"
            "输入为空时六个数组都为空\n\n"
            "与 analyze_long_orders_python 的区别: 后者用另一种订单表做同样的分析，top_ratio 只做范围检查、总是分析全部订单；"
            "top_ratio 为 1 时两者结果相同（求和次序可能不同）。用本函数。\n\n"
            "错误:\n  ValueError \"输入数组长度必须相等\"；\"top_ratio 必须在 0.0 到 1.0 之间\"（数组非空时检查）\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，top_ratio 不是数\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> t = np.arange(6, dtype=np.int64) * 1_000_000_000\n"
            "  >>> order = np.array([1, 2, 1, 3, 3, 1], dtype=np.int64)      # 订单 1 的首末成交之间夹着订单 2、3\n"
            "  >>> volume = np.array([100.0, 50.0, 100.0, 30.0, 20.0, 100.0])\n"
            "  >>> time_r, count_r, both_r, time_total, count_total, both_total = analyze_long_orders(t, order, volume)\n"
            "  >>> time_r, count_r, both_total\n"
            "  (array([0.33333333, 0.        ]), array([0.33333333]), array([0.33333333]))",
            "exchtime", "order", "volume", "top_ratio") {
    return long_orders_body(call, true);
}

// Ratios come out in order of each id's first occurrence. With top_ratio 0.5 the example still
// yields two time ratios here, where analyze_long_orders keeps ceil(0.5 * 2) = 1, the longer order
// 1.
ZB_FUNCTION(analyze_long_orders_python, 3,
            "Python版本的长订单分析，保留用于对比（top_ratio 只做范围检查，总是分析全部订单）。\n\n"
            "分析与 analyze_long_orders 相同：按订单编号分组成交；时间长订单有两个以上不同时间戳，笔数长订单的首末成交之间夹有"
            "其他订单的成交，两者兼有的另成一组；比值为首末成交行之间其他订单的成交量与自身成交量之比。"
            "top_ratio 为 1 时两者结果相同；只需对比时用本函数，否则用 analyze_long_orders。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒）\n  order: 一维 int64 订单编号\n  volume: 一维 float64 成交量\n"
            "  top_ratio: float，0.0 到 1.0，默认 1.0；只检查范围，不影响结果\n\n"
            "返回:\n  六个 float64 数组: 时间长订单比值、笔数长订单比值、两者兼有订单比值，以及这三组的总比值（各为单元素数组）；"
            "输入为空时六个数组都为空\n\n"
            "错误:\n  ValueError \"输入数组长度必须相等\"；\"top_ratio 必须在 0.0 到 1.0 之间\"（数组非空时检查）\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，top_ratio 不是数\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> t = np.arange(6, dtype=np.int64) * 1_000_000_000\n"
            "  >>> order = np.array([1, 2, 1, 3, 3, 1], dtype=np.int64)      # 订单 1 的首末成交之间夹着订单 2、3\n"
            "  >>> volume = np.array([100.0, 50.0, 100.0, 30.0, 20.0, 100.0])\n"
            "  >>> time_r, count_r, both_r, time_total, count_total, both_total = analyze_long_orders_python(t, order, volume)\n"
            "  >>> time_r, count_r, both_total\n"
            "  (array([0.33333333, 0.        ]), array([0.33333333]), array([0.33333333]))",
            "exchtime", "order", "volume", "top_ratio") {
    return long_orders_body(call, false);
}
