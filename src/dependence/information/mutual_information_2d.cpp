// Python entries of the row-wise mutual information with Euclidean and Chebyshev joint radii.
#include "dependence/information/mutual_information_rows_py.hpp"

// Works row by row and is more tolerant than the one-dimensional entries: a non-finite value drops
// its column instead of turning the result into NaN, and too few pairs give NaN for that row
// instead of an error. A row of 10 columns with two unusable ones keeps 8 pairs, so k = 7 can be
// estimated and k = 8 cannot.
ZB_FUNCTION(mutual_information_2d_knn, 2,
            "使用 KSG 方法 1 计算两个二维数组对应行之间的互信息（单位：奈特），联合近邻与边缘计数使用相同的欧氏距离。\n\n"
            "第 r 行的样本为两数组该行同一列的值对，只用两值都有限的列。半径为第 k 个近邻的距离（至少 1e-10），"
            "边缘计数的半宽为半径减 1e-12。D 是本模块的 digamma 近似，估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  a: 二维 float64 数组\n  b: 二维 float64 数组，行数与 a 相同\n  k: 近邻数（正整数），默认 3\n\n"
            "返回:\n  一维 float64 数组，每行一个值；列数为 0、列数不同或有效值对不多于 k 的行为 NaN\n\n"
            "错误:\n"
            "  ValueError \"a and b must have the same number of rows\"；\"arrays must not be empty\"；\"k must be positive\"\n"
            "  TypeError：a、b 不是二维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_2d_knn(np.ones((1, 10)), np.ones((1, 10)), 3)\n  array([-1.34127717])",
            "a", "b", "k") {
    // The arguments are passed on unread; rows_body receives the call itself, and the variant
    // tells it which distance to use.
    return zb::info::rows_body(call, zb::info::RowVariant::Euclidean);
}

// Taking 1e-12 off the radius keeps points lying at the radius itself out of the marginal counts.
// The smallest half-width is 1e-10 - 1e-12 = 9.9e-11, still positive, so equal values are counted
// even when all points coincide.
ZB_FUNCTION(mutual_information_2d_knn_chebyshev, 2,
            "使用切比雪夫距离计算两个二维数组对应行之间的互信息（KSG 方法 1，单位：奈特）。\n\n"
            "第 r 行的样本为两数组该行同一列的值对，只用两值都有限的列。半径为第 k 个近邻的切比雪夫距离"
            "（至少 1e-10），边缘计数的半宽为半径减 1e-12。D 是本模块的 digamma 近似，估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  a: 二维 float64 数组\n  b: 二维 float64 数组，行数与 a 相同\n  k: 近邻数（正整数），默认 3\n\n"
            "返回:\n  一维 float64 数组，每行一个值；无法估计的行为 NaN\n\n"
            "错误:\n"
            "  ValueError \"a and b must have the same number of rows\"；\"arrays must not be empty\"；\"k must be positive\"\n"
            "  TypeError：a、b 不是二维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_2d_knn_chebyshev(np.ones((1, 10)), np.ones((1, 10)))\n  array([-1.34127717])",
            "a", "b", "k") {
    return zb::info::rows_body(call, zb::info::RowVariant::Chebyshev);
}
