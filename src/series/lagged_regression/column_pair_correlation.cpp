// Python entries of the column-wise correlation of two square matrices.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/lagged_regression/column_pair_correlation.hpp"

using namespace zb::py;

namespace {

// Two entries funnel into column_pairs and differ only in the group size they pass, 1 or 8. It
// converts both arguments, checks their shapes, and only then lets the kernel fill one correlation
// per column. A failed check leaves by an early return, so the kernel can index both matrices with
// the bounds of the first.
std::string shape_text(const ArrayRef<double, 2>& a) {
    std::string s("[");
    s += std::to_string(a.shape(0));
    s += ", ";
    s += std::to_string(a.shape(1));
    s += "]";
    return s;
}

// group must be positive: the kernel advances its column index by it, so zero would never reach
// the end.
PyObject* column_pairs(Call& call, std::ptrdiff_t group) {
    ArrayRef<double, 2> x, y;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr2>(1, y)) return nullptr;
    // Equality is tested before squareness, so 2x2 against 3x3 is reported as a mismatch although
    // both are square. The kernel takes its bounds from x alone; a smaller y would be read out of
    // range.
    if (x.shape(0) != y.shape(0) || x.shape(1) != y.shape(1))
        return raise(zb::value_error("输入数组形状必须相同，got " + shape_text(x) + " and " + shape_text(y)));
    // Testing x is enough, since y has the same shape by now. Two 2x3 arrays stop here, while 0x0
    // passes and gives an empty result.
    if (x.shape(0) != x.shape(1)) return raise(zb::value_error("输入数组必须是n×n的二维数组，got shape " + shape_text(x)));
    return ret_interruptible([&] { return zb::lagged::column_pair_correlations(x.view(), y.view(), group); },
                             [](auto&& v) { return array(std::move(v)); });
}

}  // namespace

ZB_FUNCTION(column_correlation_fast, 2,
            "逐列计算两个 n×n 矩阵对应列之间的皮尔逊相关系数。\n"
            "\n"
            "对每一列 i，跳过任一矩阵为 NaN 的行，用一次 Welford 递推求均值、离差平方和与协方差；有效行少于 2 或任一方差不超过机器精度时为 NaN，结果截断到 [-1, 1]。\n"
            "\n"
            "参数:\n"
            "  array1: 二维 float64 数组 (n, n)，任意内存布局\n"
            "  array2: 二维 float64 数组 (n, n)\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray: (n,) float64，第 i 个元素为第 i 列的相关系数\n"
            "\n"
            "开销: O(n²) 时间，除结果外不占额外内存。\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组形状必须相同，got {} and {}\"（大小不同的两个方阵也属此类）；\"输入数组必须是n×n的二维数组，got shape {}\"\n"
            "  TypeError：参数不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> a = np.array([[1.0, 2.0], [2.0, 4.0]])\n"
            "  >>> b = np.array([[2.0, 1.0], [4.0, 0.0]])\n"
            "  >>> column_correlation_fast(a, b)\n"
            "  array([ 1., -1.])",
            "array1", "array2") {
    // With groups of one, a stop request is noticed before each column.
    return column_pairs(call, 1);
}

ZB_FUNCTION(column_correlation_batch, 2,
            "逐列相关系数的分批版本：按每 8 列一组的顺序访问各列，结果与 column_correlation_fast 完全相同。\n"
            "\n"
            "参数:\n"
            "  array1: 二维 float64 数组 (n, n)\n"
            "  array2: 二维 float64 数组 (n, n)\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray: (n,) float64 相关系数\n"
            "  有效行少于 2 或方差不超过机器精度的列为 NaN（同 column_correlation_fast）\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组形状必须相同，got {} and {}\"（大小不同的两个方阵也属此类）；\"输入数组必须是n×n的二维数组，got shape {}\"\n"
            "  TypeError：参数不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> a = np.array([[1.0, 2.0], [2.0, 4.0]])\n"
            "  >>> b = np.array([[2.0, 1.0], [4.0, 0.0]])\n"
            "  >>> column_correlation_batch(a, b)\n"
            "  array([ 1., -1.])\n"
            "  >>> bool((column_correlation_batch(a, b) == column_correlation_fast(a, b)).all())\n"
            "  True",
            "array1", "array2") {
    // For n = 20 the groups are columns 0-7, 8-15 and 16-19, so the stop token is polled 3 times,
    // not 20. Each column still goes through the same scalar routine, which keeps the values
    // identical.
    return column_pairs(call, 8);
}
