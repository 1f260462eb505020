// Python entry of the row-wise mutual information with a narrowed Chebyshev radius.
#include "dependence/information/mutual_information_rows_py.hpp"

// Passes the Python arguments to rows_body with the Fixed variant, which keeps the sign of each
// row's mean.
ZB_FUNCTION(mutual_information_2d_knn_fixed, 2,
            "使用修正的 KSG 方法计算两个二维数组对应行之间的互信息（单位：奈特），边缘计数为一维计数。\n\n"
            "半径为第 k 个近邻的切比雪夫距离减 1e-12（至少 1e-10），边缘计数统计落在该半径闭区间内的点，"
            "即实际上严格位于半径之内的点。只用两值都有限的列。D 是本模块的 digamma 近似，估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  a: 二维 float64 数组\n  b: 二维 float64 数组，行数与 a 相同\n  k: 近邻数（正整数），默认 3\n\n"
            "返回:\n  一维 float64 数组，每行一个值；无法估计的行为 NaN\n\n"
            "错误:\n"
            "  ValueError \"a and b must have the same number of rows\"；\"arrays must not be empty\"；\"k must be positive\"\n"
            "  TypeError：a、b 不是二维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_2d_knn_fixed(np.ones((1, 10)), np.ones((1, 10)))\n  array([-1.34127717])",
            "a", "b", "k") {
    // Ten equal pairs have no neighbour at positive distance, so the half-width falls back to
    // 1e-10 and both marginal counts are 10. With k = 3 the row is D(3) + D(10) - 2 D(10), about
    // -1.341.
    return zb::info::rows_body(call, zb::info::RowVariant::Fixed);
}
