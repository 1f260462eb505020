// Python entries of the ordinary and the ridge rolling lagged regression.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/lagged_regression/lagged_entry.hpp"
#include "series/lagged_regression/lagged_regression.hpp"

using namespace zb::py;

// Both entries parse their arguments into a LaggedArgs, run rolling_inverse_form on the raw series
// pointer and turn the resulting matrix into an array. They differ only in the penalty rule: none
// here, a given or a per-fit default one in the ridge entry. Parsing has to succeed first, because
// it establishes that the series is contiguous, which the pointer arithmetic of the row loop
// relies on. The relation between the two periods is checked later, inside the computation, and
// comes back as an error result.
ZB_FUNCTION(rolling_lagged_regression, 3,
            "滚动滞后自回归：对每一行 t，在过去窗口（t 之前的 past_periods 个值，位于未来窗口之前）上对每个滞后阶数 k = 1..x（x = past_periods - future_periods + 1）拟合带截距的 k 阶自回归（普通最小二乘，正规方程的一般逆），给出样本内 R² 与其对随后 future_periods 个值的一步预测 R²。\n"
            "\n"
            "参数:\n"
            "  series: 一维 float64 数组（须内存连续），最早的值在前\n"
            "  past_periods: 过去窗口长度（非负整数）\n"
            "  future_periods: 未来窗口长度（非负整数，不大于 past_periods）\n"
            "\n"
            "返回:\n"
            "  float64 数组，形状 (n, 2x)：前 x 列为 r_lag1_past .. r_lagx_past，后 x 列为 r_lag1_future .. r_lagx_future；前 past_periods + future_periods - 1 行、观测数少于系数个数的阶数以及无法拟合的单元为 NaN；空序列返回形状 (0, 0)。\n"
            "\n"
            "同族五个函数的区别（窗口、阶数与结果布局都相同）:\n"
            "  rolling_lagged_regression：普通最小二乘，观测数少于系数个数的阶数为 NaN\n"
            "  rolling_lagged_regression_ridge：岭回归，一般逆求解（截距同样受惩罚），alpha 省略时按每次拟合自适应选取\n"
            "  rolling_lagged_regression_ridge_fast：同上的惩罚，复用工作区并用 Cholesky 求解，更快；少于系数个数的阶数也给出数值\n"
            "  rolling_lagged_regression_ridge_simd：与 _fast 相同的 Cholesky 解法，拟合值与 R² 在支持 AVX2 的处理器上四路向量计算（求和顺序不同，末位可能不同）\n"
            "  rolling_lagged_regression_ridge_incremental：相邻窗口增量更新 XᵀX 与 Xᵀy，最快，但带有舍入漂移\n"
            "  结果要与普通最小二乘比较时用 rolling_lagged_regression；长序列上求速度用 _incremental 或 _simd\n"
            "\n"
            "错误:\n"
            "  ValueError \"future_periods must be <= past_periods\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：参数类型不符；OverflowError：周期为负\n"
            "  MemoryError \"所需内存过大…\"：past_periods 过大，结果或各滞后阶数的状态无法分配；\n"
            "  MemoryError \"rolling_lagged_regression(): 结果矩阵过大（past_periods = <p>：<n> x <列数>）：需要 …，当前可用内存仅 …\"：\n"
            "  结果超过当前可用内存（在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> s = np.sin(np.arange(40) * 0.5) + 0.1 * np.cos(np.arange(40) * 1.3)\n"
            "  >>> r = rolling_lagged_regression(s, 12, 3)\n"
            "  >>> r.shape                             # x = 12 - 3 + 1 = 10 个阶数，过去与未来各 10 列\n"
            "  (40, 20)\n"
            "  >>> np.round(r[14, [0, 10]], 4)         # 第 14 行：1 阶的样本内 R² 与预测 R²\n"
            "  array([ 0.823 , -0.4862])",
            "series", "past_periods", "future_periods") {
    // Declared outside the lambda because the computation reads the series through a pointer
    // obtained from this object, which therefore has to outlive the call.
    zb::lagged::LaggedArgs a;
    // Passing false leaves argument 3 unread, so a.alpha stays empty; this entry never looks at
    // it.
    if (!zb::lagged::parse_lagged_args(call, a, false)) return nullptr;
    // Under PenaltyRule::None the trailing 0.0 is only a placeholder, as nothing is added to the
    // diagonal. With past 12 and future 3 there are x = 10 orders, but only k up to (12 - 1) / 2 =
    // 5 have at least as many observations as coefficients. Columns 0-4 and 10-14 can thus receive
    // values from row 14 on, and the other columns stay NaN.
    return ret_interruptible([&] { return zb::lagged::rolling_inverse_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                zb::lagged::PenaltyRule::None, 0.0); },
               [](auto&& m) { return array(std::move(m)); });
}

// The penalty does not widen the range of fitted orders: the limit (p - 1) / 2 is applied whatever
// the rule, so the same columns stay NaN as in the ordinary form. The default penalty is
// recomputed for each row and order from the exact variance of that fit's targets, not from the
// rounded key of PenaltyMemo. For example, m = 11 targets with variance below 1,000 and q = 2
// coefficients give 0.5 * 2.0 * sqrt(2), about 1.414.
ZB_FUNCTION(rolling_lagged_regression_ridge, 3,
            "岭回归形式的滚动滞后自回归：窗口、阶数、预测与结果布局同 rolling_lagged_regression，系数来自 (XᵀX + αI)β = Xᵀy（截距同样受惩罚，一般逆求解）。\n"
            "\n"
            "参数:\n"
            "  series: 一维 float64 数组（须内存连续）\n"
            "  past_periods: 过去窗口长度（非负整数）\n"
            "  future_periods: 未来窗口长度（非负整数，不大于 past_periods）\n"
            "  alpha: 惩罚系数（浮点数）；省略或 None 时按每次拟合自适应选取：α = 方差因子 × 样本量因子 × √q，方差因子在目标样本方差 > 1,000,000 时为 2.0、> 1,000 时为 1.0、否则为 0.5，样本量因子在 m < 50 时为 2.0、m < 100 时为 1.0、否则为 0.5\n"
            "\n"
            "返回:\n"
            "  float64 数组，形状 (n, 2x)，列同 rolling_lagged_regression；空序列返回形状 (0, 0)。\n"
            "\n"
            "同族五个函数的区别（窗口、阶数与结果布局都相同）:\n"
            "  rolling_lagged_regression：普通最小二乘，观测数少于系数个数的阶数为 NaN\n"
            "  rolling_lagged_regression_ridge：岭回归，一般逆求解（截距同样受惩罚），alpha 省略时按每次拟合自适应选取\n"
            "  rolling_lagged_regression_ridge_fast：同上的惩罚，复用工作区并用 Cholesky 求解，更快；少于系数个数的阶数也给出数值\n"
            "  rolling_lagged_regression_ridge_simd：与 _fast 相同的 Cholesky 解法，拟合值与 R² 在支持 AVX2 的处理器上四路向量计算（求和顺序不同，末位可能不同）\n"
            "  rolling_lagged_regression_ridge_incremental：相邻窗口增量更新 XᵀX 与 Xᵀy，最快，但带有舍入漂移\n"
            "  结果要与普通最小二乘比较时用 rolling_lagged_regression；长序列上求速度用 _incremental 或 _simd\n"
            "\n"
            "错误:\n"
            "  ValueError \"future_periods must be <= past_periods\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：参数类型不符；OverflowError：周期为负\n"
            "  MemoryError \"所需内存过大…\"：past_periods 过大，结果或各滞后阶数的状态无法分配；\n"
            "  MemoryError \"rolling_lagged_regression_ridge(): 结果矩阵过大（past_periods = <p>：<n> x <列数>）：需要 …，当前可用内存仅 …\"：\n"
            "  结果超过当前可用内存（在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> s = np.sin(np.arange(40) * 0.5) + 0.1 * np.cos(np.arange(40) * 1.3)\n"
            "  >>> r = rolling_lagged_regression_ridge(s, 12, 3, alpha=0.1)\n"
            "  >>> r.shape\n"
            "  (40, 20)\n"
            "  >>> np.round(r[14, [0, 10]], 4)\n"
            "  array([ 0.8227, -0.4529])",
            "series", "past_periods", "future_periods", "alpha") {
    zb::lagged::LaggedArgs a;
    if (!zb::lagged::parse_lagged_args(call, a, true)) return nullptr;
    // The optional is tested for presence, not for its value. An explicit alpha of 0.0 therefore
    // selects Given and adds zero to the diagonal, whereas None or an omitted argument selects the
    // adaptive penalty.
    const auto rule = a.alpha ? zb::lagged::PenaltyRule::Given : zb::lagged::PenaltyRule::Default;
    // value_or only supplies a number to pass along: under Default the row loop ignores it and
    // computes its own alpha. When a stop is requested the loop leaves its rows partly filled, and
    // rolling_inverse_form then returns the stopped error in place of the matrix, so no partial
    // result reaches the array conversion.
    return ret_interruptible([&] { return zb::lagged::rolling_inverse_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                rule, a.alpha.value_or(0.0)); },
               [](auto&& m) { return array(std::move(m)); });
}
