// Python entries of the mutual-information estimators of two series.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/mutual_information_series.hpp"

using namespace zb::py;

namespace {

using SeriesKernel = zb::Result<double> (*)(const double*, std::size_t, const double*, std::size_t, uint64_t);

// Common body of both entries below: it converts x, y and k, requires contiguous arrays and calls
// the given kernel. A kernel must match SeriesKernel exactly, since it is called through a plain
// function pointer.
PyObject* series_body(Call& call, SeriesKernel kernel) {
    ArrayRef<double, 1> x, y;
    // The default stays in place when the argument is omitted or None.
    uint64_t k = 3;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y) || !call.opt<kind::U64>(2, k))
        return nullptr;
    // The values are read as plain slices.
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    // Both lengths are passed because nothing here compares them; unequal lengths reach the
    // kernel. The pointers refer to the arrays held by x and y, so those two must stay alive until
    // the kernel returns.
    return ret_interruptible(
        [&] { return kernel(x.data(), static_cast<std::size_t>(x.size()), y.data(), static_cast<std::size_t>(y.size()), k); },
        [](double v) { return to_py(v); });
}

}  // namespace

// Marginal counts here include the sample itself, so the formula uses D(n_x) and D(n_y) without
// adding 1. In the example below all ten points coincide and both counts are 10, so
// D(10)+D(3)-D(10)-D(10) reduces to D(3)-D(10), about -1.341.
ZB_FUNCTION(mutual_information_knn, 2,
            "使用 KSG 方法 1 计算互信息（单位：奈特），k 近邻搜索使用欧氏距离。\n\n"
            "每个样本 (x[i], y[i]) 取第 k 个近邻（只计距离大于 0 的点）的欧氏距离为半径 ε_i（至少 1e-10），"
            "在 x、y 上以闭区间 [x[i]-ε_i, x[i]+ε_i] 计数（含自身），结果为 D(n)+D(k)-D(n_x)-D(n_y) 的均值。"
            "D 是本模块的 digamma 近似，比精确的 digamma 函数低约 0.06（m<=8 时为 0.0619），"
            "因此估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  x: 一维 float64 连续数组\n  y: 一维 float64 连续数组，长度与 x 相同\n"
            "  k: 近邻数（正整数，小于样本数），默认 3\n\n"
            "返回:\n  float，可能为负；空输入为 0.0；含 NaN 或无穷值时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"x and y must have the same length\"；\"k must be positive\"；\"k must be less than the length of the arrays\"（x 为空时不检查 k，返回 0.0）\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续；TypeError：x、y 不是一维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_knn(np.ones(10), np.ones(10), 3)\n  -1.3412771709213736",
            "x", "y", "k") {
    return series_body(call, &zb::info::mutual_information_knn);
}

// Counts only other samples strictly inside the radius, hence the +1 in both marginal terms. Ten
// equal points give counts of 9, and 9+1 = 10 leads to the same D(3)-D(10) as the Euclidean entry.
// With unequal values the two entries can differ, because both the joint distance and the
// treatment of the interval ends differ.
ZB_FUNCTION(mutual_information_knn_chebyshev, 2,
            "使用切比雪夫距离计算互信息（KSG 方法 1，单位：奈特）。\n\n"
            "每个样本取第 k 个近邻的切比雪夫距离为半径 ε_i（至少 1e-10），在 x、y 上计数 |x[i]-x[j]| < ε_i 的"
            "其他样本 j，结果为 D(n)+D(k)-D(n_x+1)-D(n_y+1) 的均值。D 是本模块的 digamma 近似，"
            "比精确的 digamma 函数低约 0.06，因此估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  x: 一维 float64 连续数组\n  y: 一维 float64 连续数组，长度与 x 相同\n"
            "  k: 近邻数（正整数，小于样本数），默认 3\n\n"
            "返回:\n  float，可能为负；空输入为 0.0；含 NaN 或无穷值时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"x and y must have the same length\"；\"k must be positive\"；\"k must be less than the length of the arrays\"（x 为空时不检查 k，返回 0.0）\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续；TypeError：x、y 不是一维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_knn_chebyshev(np.ones(10), np.ones(10), 3)\n  -1.3412771709213736",
            "x", "y", "k") {
    // The kernel choice is the sole difference in control flow from the Euclidean entry; argument
    // handling and defaults are shared.
    return series_body(call, &zb::info::mutual_information_knn_chebyshev);
}
