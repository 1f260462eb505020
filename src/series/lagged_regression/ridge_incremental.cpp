// Python entry of the incremental ridge rolling lagged regression.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/lagged_regression/lagged_entry.hpp"
#include "series/lagged_regression/ridge_incremental.hpp"

using namespace zb::py;

ZB_FUNCTION(rolling_lagged_regression_ridge_incremental, 3,
            "增量岭回归形式的滚动滞后自回归：利用相邻窗口的重叠，对每个滞后阶数增量更新 XᵀX 与 Xᵀy"
            "（移除最旧观测、加入最新观测），每行只需两次秩一更新和一次小规模 Cholesky 求解，"
            "预期比逐窗口重建快 30% 到 40%。\n\n"
            "参数:\n  series: 一维 float64 数组（须内存连续）\n  past_periods: 过去窗口长度（非负整数）\n"
            "  future_periods: 未来窗口长度（非负整数，不大于 past_periods）\n"
            "  alpha: 惩罚系数；省略或 None 时自适应选取（方差按 round(方差 × 1000) 量化后判定阈值）\n\n"
            "返回:\n  float64 数组，形状 (n, 2x)，列同 rolling_lagged_regression；空序列返回形状 (0, 0)。"
            "增量累加带有舍入漂移；窗口中出现 NaN 或无穷时相应行的单元为 NaN，该值移出窗口后重新计算。",
            "series", "past_periods", "future_periods", "alpha") {
    zb::lagged::LaggedArgs a;
    if (!zb::lagged::parse_lagged_args(call, a, true)) return nullptr;
    return ret_interruptible([&] { return zb::lagged::rolling_incremental_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                    a.alpha); },
               [](auto&& m) { return array(std::move(m)); });
}
