// Python entries of the core series statistics: sum_as_string, least squares, range loops.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/statistics/least_squares.hpp"
#include "series/statistics/range_loop.hpp"

using namespace zb::py;

namespace {

}  // namespace

// Turns Python arguments into native values and views, runs the Python-free statistics routines on
// them, and turns the results back into Python objects. Each entry names its parameters after the
// docstring, and the number beside the entry name says how many are required; the rest are read
// with call.opt. A failed conversion returns nullptr at once. The array and sequence entries then
// give ret_interruptible two lambdas, one that computes and one that converts the finished result,
// while shape checks are left to the computing routine.
ZB_FUNCTION(sum_as_string, 2,
            "将两个无符号整数相加（按 2^64 取模），以十进制字符串返回。\n\n"
            "参数:\n  a: 无符号整数\n  b: 无符号整数\n\n返回:\n  str: 两数之和的十进制文本\n\n"
            "错误:\n"
            "  TypeError：a 或 b 不是整数；OverflowError：a 或 b 为负或不小于 2^64\n"
            "  除参数转换外不报错\n"
            "\n"
            "示例:\n  >>> sum_as_string(3, 4)\n  '7'",
            "a", "b") {
    uint64_t a = 0, b = 0;
    if (!call.arg<kind::U64>(0, a) || !call.arg<kind::U64>(1, b)) return nullptr;
    // Unsigned addition wraps instead of overflowing, so 2^64 - 1 plus 2 gives '1'.
    return to_py(std::to_string(a + b));
}

// The result has p + 1 coefficients, plus R² as a last element when calculate_r2 is true, so a
// caller that splits the array has to know the flag.
ZB_FUNCTION(ols, 2,
            "普通最小二乘回归（自动加入截距列），用正规方程和不选主元的 LU 分解求解。\n\n"
            "参数:\n  x: 二维 float64 数组 (n, p)\n  y: 一维 float64 数组 (n,)\n"
            "  calculate_r2: 是否在系数后附加 R²，默认 True\n\n"
            "返回:\n  一维数组: [截距, 各列系数..., (R²)]\n\n"
            "错误:\n"
            "  ValueError \"y 的长度 (<m>) 必须等于 x 的行数 (<n>)\"；\"y 为空时无法计算 R²\"（calculate_r2 为 True 且没有行）\n"
            "  TypeError：x 不是二维、y 不是一维 float64 数组，calculate_r2 不是 bool\n"
            "  设计矩阵奇异或接近奇异时不报错，结果中出现 inf 或 NaN\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> ols(np.array([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0]))\n  array([0., 2., 1.])",
            "x", "y", "calculate_r2") {
    ArrayRef<double, 2> x;
    ArrayRef<double, 1> y;
    // This initial value is the documented default and stands when the argument is omitted.
    bool r2 = true;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr1>(1, y) || !call.opt<kind::Bool>(2, r2))
        return nullptr;
    // The lambda captures the locals by reference, so the array references must stay alive in this
    // frame until the computation has finished.
    return ret_interruptible([&] { return zb::stats::ols(x.view(), y.view(), r2); },
                             [](auto&& v) { return array(std::move(v)); });
}

ZB_FUNCTION(ols_predict, 3,
            "用 x、y 拟合最小二乘（含截距），返回对 x_pred 每一行的预测值。\n"
            "\n"
            "参数:\n"
            "  x: 二维 float64 数组 (n, p)\n"
            "  y: 一维 float64 数组 (n,)\n"
            "  x_pred: 二维 float64 数组 (m, p)\n"
            "\n"
            "返回:\n"
            "  一维数组 (m,): 预测值\n"
            "  float64；不跳过 NaN：x、y 或 x_pred 中的 NaN 使受影响的预测为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"y 的长度 (<m>) 必须等于 x 的行数 (<n>)\"；\"x_pred 的列数 (<q>) 必须等于 x 的列数 (<p>)\"\n"
            "  TypeError：参数转换的错误，例如一维的 x 或 x_pred 提示维数不符并指明该参数\n"
            "  设计矩阵奇异或接近奇异（共线列、常数列、可用行少于 p+1）时不报错，结果中出现 inf 或 NaN\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.array([[1.0], [2.0], [3.0]])\n"
            "  >>> y = np.array([2.0, 4.0, 6.0])\n"
            "  >>> np.round(ols_predict(x, y, np.array([[4.0], [5.0]])), 10)\n"
            "  array([ 8., 10.])",
            "x", "y", "x_pred") {
    // Only the dimensions are settled by these conversions; matching row and column counts are
    // checked in zb::stats::ols_predict, which reports them as ValueError.
    ArrayRef<double, 2> x, xp;
    ArrayRef<double, 1> y;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr1>(1, y) || !call.arg<kind::F64Arr2>(2, xp))
        return nullptr;
    return ret_interruptible([&] { return zb::stats::ols_predict(x.view(), y.view(), xp.view()); },
                             [](auto&& v) { return array(std::move(v)); });
}

// Unlike ols, this entry drops rows with NaN before fitting and accepts a y longer than x, whose
// surplus values are ignored.
ZB_FUNCTION(ols_residuals, 2,
            "最小二乘残差：只用 y 与 x 各列都不是 NaN 的行拟合（含截距），返回 y - Xβ，不完整的行为 NaN。\n"
            "\n"
            "参数:\n"
            "  x: 二维 float64 数组 (n, p)\n"
            "  y: 一维 float64 数组，至少 n 个值\n"
            "\n"
            "返回:\n"
            "  一维数组 (n,): 残差\n"
            "  float64；没有完整行时全为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"y 的长度 (<m>) 不能小于 x 的行数 (<n>)\"\n"
            "  TypeError：参数转换的错误，例如一维的 x 提示维数不符并指明 x\n"
            "  设计矩阵奇异或接近奇异（共线列、常数列、可用行少于 p+1）时不报错，结果中出现 inf 或 NaN\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.array([[1.0], [2.0], [3.0], [np.nan]])\n"
            "  >>> y = np.array([1.0, 3.0, 2.0, 5.0])\n"
            "  >>> np.round(ols_residuals(x, y), 6)       # 含 NaN 的行为 NaN\n"
            "  array([-0.5,  1. , -0.5,  nan])",
            "x", "y") {
    ArrayRef<double, 2> x;
    ArrayRef<double, 1> y;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr1>(1, y)) return nullptr;
    return ret_interruptible([&] { return zb::stats::ols_residuals(x.view(), y.view()); },
                             [](auto&& v) { return array(std::move(v)); });
}

// Shared body of the two range loops; Max picks the comparison at compile time, so both entries
// parse and convert identically.
template <bool Max>
static PyObject* range_loop_body(Call& call) {
    // The sequence is copied into doubles first, so the scan itself touches no Python objects.
    std::vector<double> s;
    bool allow_equal = true;
    // NoneIs::Value makes an explicit None go through the bool conversion and fail with TypeError
    // instead of selecting the default.
    if (!call.arg<kind::List<kind::Float>>(0, s) || !call.opt<kind::Bool>(1, allow_equal, NoneIs::Value))
        return nullptr;
    return ret_interruptible([&] { return zb::stats::range_loop<Max>(s, allow_equal); },
                             [](auto&& v) { return list(v); });
}

ZB_FUNCTION(max_range_loop, 1,
            "对序列每个位置，计算以该位置结尾、且该位置的值为最大值的最长连续区间长度（单调栈）。\n\n"
            "参数:\n  s: 数值序列\n  allow_equal: 为 True 时之前相等的值也计入区间，默认 True\n\n"
            "返回:\n  list[int]: 每个位置的区间长度\n\n"
            "错误:\n"
            "  TypeError：s 不是数值序列（str 亦然）或有元素不是实数，allow_equal 不是 bool（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> max_range_loop([3, 1, 2, 2, 5])\n  [1, 1, 2, 3, 5]",
            "s", "allow_equal") {
    // In the docstring example, position 3 (value 2) pops the equal 2 and the 1, then stops at the
    // 3 in position 0, giving 3 - 0 = 3. With allow_equal false it stops at the equal 2 and gives
    // 1.
    return range_loop_body<true>(call);
}

ZB_FUNCTION(min_range_loop, 1,
            "对序列每个位置，计算以该位置结尾、且该位置的值为最小值的最长连续区间长度（单调栈）。\n\n"
            "参数:\n  s: 数值序列\n  allow_equal: 为 True 时之前相等的值也计入区间，默认 True\n\n"
            "返回:\n  list[int]: 每个位置的区间长度\n\n"
            "错误:\n"
            "  TypeError：s 不是数值序列（str 亦然）或有元素不是实数，allow_equal 不是 bool（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> min_range_loop([3, 1, 2, 2, 5])\n  [1, 2, 1, 2, 1]",
            "s", "allow_equal") {
    // For the same input, position 3 pops the equal 2 and stops at the smaller 1 in position 1,
    // giving 3 - 1 = 2.
    return range_loop_body<false>(call);
}
