// Python entry of the incremental ridge rolling lagged regression.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/lagged_regression/lagged_entry.hpp"
#include "series/lagged_regression/ridge_incremental.hpp"

using namespace zb::py;

// Registers the incremental ridge entry for Python: it reads the call into one argument struct,
// runs the rolling fit and turns the resulting matrix into a NumPy array. Control passes from
// `parse_lagged_args` to `rolling_incremental_form`, which runs inside `ret_interruptible` so that
// a long call can be stopped. The numeric core knows nothing of Python, so argument errors are
// settled here before it starts.
ZB_FUNCTION(rolling_lagged_regression_ridge_incremental, 3,
            "增量岭回归形式的滚动滞后自回归：利用相邻窗口的重叠，对每个滞后阶数增量更新 XᵀX 与 Xᵀy（移除最旧观测、加入最新观测），每行只需两次秩一更新和一次小规模 Cholesky 求解，预期比逐窗口重建快 30% 到 40%。\n"
            "\n"
            "参数:\n"
            "  series: 一维 float64 数组（须内存连续）\n"
            "  past_periods: 过去窗口长度（非负整数）\n"
            "  future_periods: 未来窗口长度（非负整数，不大于 past_periods）\n"
            "  alpha: 惩罚系数；省略或 None 时自适应选取（方差按 round(方差 × 1000) 量化后判定阈值）\n"
            "\n"
            "返回:\n"
            "  float64 数组，形状 (n, 2x)，列同 rolling_lagged_regression；空序列返回形状 (0, 0)。增量累加带有舍入漂移；窗口中出现 NaN 或无穷时相应行的单元为 NaN，该值移出窗口后重新计算。\n"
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
            "  MemoryError \"rolling_lagged_regression_ridge_incremental(): 结果矩阵过大（past_periods = <p>：<n> x <列数>）：需要 …，当前可用内存仅 …\"：\n"
            "  结果超过当前可用内存（在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> s = np.sin(np.arange(40) * 0.5) + 0.1 * np.cos(np.arange(40) * 1.3)\n"
            "  >>> r = rolling_lagged_regression_ridge_incremental(s, 12, 3, alpha=0.1)\n"
            "  >>> r.shape\n"
            "  (40, 20)\n"
            "  >>> np.round(r[14, [0, 10]], 4)\n"
            "  array([ 0.8227, -0.4529])",
            "series", "past_periods", "future_periods", "alpha") {
    zb::lagged::LaggedArgs a;
    // A null return is CPython's signal that an exception is set, so no computation may follow a
    // failed parse.
    if (!zb::lagged::parse_lagged_args(call, a, true)) return nullptr;
    // The lambda holds `a` by reference and passes a raw pointer into its series, so `a` has to
    // outlive the whole run. `alpha` stays an optional: empty selects a penalty for each fit,
    // while an explicit 0.0 counts as given. With past 12 and future 3, row 14 fits on values 0 to
    // 11 and scores values 12 to 14.
    return ret_interruptible([&] { return zb::lagged::rolling_incremental_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                    a.alpha); },
               [](auto&& m) { return array(std::move(m)); });
}
