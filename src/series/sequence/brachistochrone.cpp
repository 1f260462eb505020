// Python entries of the two brachistochrone curves.
#include <optional>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/sequence/brachistochrone.hpp"

using namespace zb::py;

namespace {

// Reads two points, the x values and an optional time limit, runs the chosen curve fit on them and
// returns the heights as a NumPy array. Both Python entries share this body and differ only in the
// function they pass as `fit`, so the two fits must keep the same parameter order. The lambda
// borrows the coordinates and the array view from this frame, which therefore has to stay alive
// until `ret_interruptible` returns. A missing time limit travels on as an empty optional.
template <class Fit>
PyObject* curve_body(Call& call, Fit fit) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    ArrayRef<double, 1> xs;
    std::optional<double> timeout;
    // The chain stops at the first argument that fails to convert, so later ones are not read.
    // Position 5 goes through `maybe` because the time limit may be left out, which matches the
    // five required arguments of the two entries.
    if (!call.arg<kind::Float>(0, x1) || !call.arg<kind::Float>(1, y1) || !call.arg<kind::Float>(2, x2) ||
        !call.arg<kind::Float>(3, y2) || !call.arg<kind::F64Arr1>(4, xs) || !call.maybe<kind::Float>(5, timeout))
        return nullptr;
    return ret_interruptible([&] { return fit(x1, y1, x2, y2, xs.view(), timeout); }, [](auto&& v) { return array(std::move(v)); });
}

}  // namespace

ZB_FUNCTION(brachistochrone_curve, 5,
            "计算最速曲线（投掷线）并返回x_series对应的y坐标\n"
            "\n"
            "以 x 较小的点为起点拟合一段摆线（最速降线），使其终点尽量接近另一点；终点高于起点时曲线上升。\n"
            "\n"
            "参数:\n"
            "  x1, y1: 第一个点的坐标 (float)\n"
            "  x2, y2: 第二个点的坐标 (float)\n"
            "  x_series: 一维 float64 数组，要计算的 x 坐标\n"
            "  timeout_seconds: 时间上限（秒），None 表示不限\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray: 与 x_series 等长的 y 坐标；超出两点 x 范围或无法求解处为 NaN\n"
            "\n"
            "超时:\n"
            "  超过 timeout_seconds 时抛出 RuntimeError，信息形如 \"计算超时: 最速曲线计算超时 (耗时 0.5秒)\"\n"
            "\n"
            "两个版本的区别:\n"
            "  brachistochrone_curve：拟合摆线使终点尽量接近另一点，端点不强制相等：x 等于起点时只是很接近起点的 y，拟合弧够不到终点时终点附近可能为 NaN\n"
            "  brachistochrone_curve_v2：同一摆线模型，用有界梯度下降（必要时再做激进搜索）拟合；x 与端点相差不到 1e-12 时严格返回端点的 y；需要曲线严格经过两端点时用它\n"
            "\n"
            "错误:\n"
            "  RuntimeError \"计算超时: <阶段> (耗时 <秒数>秒)\"：超过 timeout_seconds（0 或负数立即超时）\n"
            "  TypeError：坐标或 timeout_seconds 不是实数，x_series 不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> from zembra import brachistochrone_curve\n"
            "  >>> y = brachistochrone_curve(0.0, 1.0, 1.0, 0.0, np.linspace(0.0, 1.0, 5))\n"
            "  >>> np.round(y, 4)\n"
            "  array([0.9999, 0.5102, 0.2768, 0.1157, 0.0012])",
            "x1", "y1", "x2", "y2", "x_series", "timeout_seconds") {
    // This fit tests its time budget before any other work, so an expired limit is reported even
    // for an empty `x_series` or coincident points.
    return curve_body(call, zb::seq::brachistochrone_curve);
}

ZB_FUNCTION(brachistochrone_curve_v2, 5,
            "修正版最速曲线函数，确保终点严格一致\n"
            "\n"
            "与 brachistochrone_curve 相同的摆线模型，但用有界梯度下降（必要时再做激进搜索）拟合；x 与任一端点相差不到 1e-12 时直接返回该端点的 y，超出拟合弧长的位置取弧终点高度；两点重合、竖直或水平时直接给出固定结果。\n"
            "\n"
            "参数:\n"
            "  x1, y1: 第一个点的坐标 (float)\n"
            "  x2, y2: 第二个点的坐标 (float)\n"
            "  x_series: 一维 float64 数组，要计算的 x 坐标\n"
            "  timeout_seconds: 时间上限（秒），None 表示不限\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray: 与 x_series 等长的 y 坐标；超出两点 x 范围处为 NaN\n"
            "\n"
            "两个版本的区别:\n"
            "  brachistochrone_curve：拟合摆线使终点尽量接近另一点，端点不强制相等：x 等于起点时只是很接近起点的 y，拟合弧够不到终点时终点附近可能为 NaN\n"
            "  brachistochrone_curve_v2：同一摆线模型，用有界梯度下降（必要时再做激进搜索）拟合；x 与端点相差不到 1e-12 时严格返回端点的 y；需要曲线严格经过两端点时用它\n"
            "\n"
            "错误:\n"
            "  RuntimeError \"计算超时: ...\"：超过 timeout_seconds\n"
            "  TypeError：参数类型不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> y = brachistochrone_curve_v2(0.0, 1.0, 1.0, 0.0, np.linspace(0.0, 1.0, 5))\n"
            "  >>> np.round(y, 4)                      # 两端严格等于端点的 y\n"
            "  array([1.    , 0.5098, 0.2762, 0.1148, 0.    ])\n"
            "  >>> brachistochrone_curve_v2(0.0, 1.0, 1.0, 0.0, np.array([2.0]))\n"
            "  array([nan])",
            "x1", "y1", "x2", "y2", "x_series", "timeout_seconds") {
    // Coincident, vertical and horizontal point pairs are answered before the first budget check,
    // so they return their fixed result even when the limit is zero.
    return curve_body(call, zb::seq::brachistochrone_curve_v2);
}
