// Python entry of the row-wise mutual information with negative estimates truncated at zero.
#include "dependence/information/mutual_information_rows_py.hpp"

// Passes the Python arguments to rows_body with the Final variant, which computes each row as
// Fixed does and then replaces a negative row mean with 0.0. A row that stays NaN is unaffected.
ZB_FUNCTION(mutual_information_2d_knn_final, 2,
            "使用修正的 KSG 方法计算两个二维数组对应行之间的互信息，并将负值截断为 0（单位：奈特）。\n\n"
            "这是 mutual_information_2d_knn 的最终修正版本：对弱相关数据，KSG 估计会因有限样本偏差而为负，"
            "而互信息不会为负，因此负的估计值设为 0。\n"
            "特点:\n  - KSG 方法 1\n  - k 近邻使用切比雪夫距离\n  - 负值截断\n"
            "D 是本模块的 digamma 近似，估计值比教科书 KSG 低约 0.06 奈特。\n\n"
            "参数:\n  a: 二维 float64 数组\n  b: 二维 float64 数组，行数与 a 相同\n  k: 近邻数（正整数），默认 3\n\n"
            "返回:\n  一维 float64 数组，每行一个非负值；无法估计的行为 NaN\n\n"
            "错误:\n"
            "  ValueError \"a and b must have the same number of rows\"；\"arrays must not be empty\"；\"k must be positive\"\n"
            "  TypeError：a、b 不是二维 float64 数组，k 不是整数（None 取默认值）；OverflowError：k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> mutual_information_2d_knn_final(np.ones((1, 10)), np.ones((1, 10)))\n  array([0.])",
            "a", "b", "k") {
    // Ten equal pairs with k = 3 give D(3) - D(10), about -1.341, which this variant returns as 0.
    return zb::info::rows_body(call, zb::info::RowVariant::Final);
}
