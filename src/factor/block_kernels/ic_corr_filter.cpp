// Greedy thinning of factors by the absolute correlation of their IC series.
#include <cmath>
#include <cstdint>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"

using namespace zb::py;

namespace {

// |corr| of rows i and k over the columns where both are finite; NaN when it is not computable.
double abs_corr(const float* x, const float* y, std::size_t n) {
    // The sums are kept in double, and each value is widened before it is multiplied, so the
    // square of a large float cannot overflow.
    double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // A column is dropped for both rows when either value is missing, so each pair of rows may
        // be compared over different columns.
        if (!std::isfinite(x[j]) || !std::isfinite(y[j])) continue;
        const double a = static_cast<double>(x[j]), b = static_cast<double>(y[j]);
        sx += a;
        sy += b;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
        ++m;
    }
    if (m < 2) return std::nan("");
    const double md = static_cast<double>(m);
    // These are sums of squared deviations, not divided by m. For 0.1, 0.2, 0.3, 0.4 the result is
    // 0.3 - 1 * 1 / 4 = 0.05.
    const double vx = sxx - sx * sx / md, vy = syy - sy * sy / md;
    // Treats a nearly constant row as not comparable. It also catches a slightly negative value
    // left by rounding, which would otherwise reach the square root.
    if (vx <= 1e-12 || vy <= 1e-12) return std::nan("");
    const double c = (sxy - sx * sy / md) / (std::sqrt(vx) * std::sqrt(vy));
    if (!std::isfinite(c)) return std::nan("");
    return std::fabs(c);
}

// Rows 1..F-1 kept in turn when no kept row correlates at `thr` or more (row 0 is kept already).
// A stopped call (Ctrl-C) leaves the list unfinished; it is dropped.
void greedy_select(const float* data, std::size_t F, std::size_t N, double thr, std::vector<uint64_t>& selected) {
    const zb::common::StopToken stop = zb::common::current_stop_token();
    for (std::size_t i = 1; i < F; ++i) {
        if (stop.stop_requested()) return;
        bool conflict = false;
        // Rejected rows are never compared against. The new row is appended only after this loop,
        // since growing the vector inside it would invalidate the iteration.
        for (uint64_t k : selected) {
            const double c = abs_corr(data + i * N, data + k * N, N);
            if (!std::isnan(c) && c >= thr) {
                conflict = true;
                break;
            }
        }
        if (!conflict) selected.push_back(i);
    }
}

}  // namespace

// In the example, row 1 against row 0 gives 0.1 / 0.1 = 1 and is rejected. Row 2 gives -0.02 /
// 0.05 = -0.4, whose absolute value is below 0.7, so it is kept.
ZB_FUNCTION(tail_v2_select_by_ic_corr_abs_f32, 2, "按 IC 序列的相关性筛选因子：按行顺序逐个考察因子，只有当它的 IC 序列与每个已选因子的 IC 序列的相关系数绝对值都\n"
            "小于 threshold 时才选入；第一个因子总被选入。相关系数只用两行都有限的列（至少 2 个，方差不超过 1e-12 或结果非有限时\n"
            "不算冲突）。被拒绝的因子不会影响之后的因子。\n"
            "\n"
            "参数:\n"
            "  ic_by_factor: 二维 float32 数组 (F, N)，C 连续；第 i 行为因子 i 的 IC 序列，NaN 或无穷表示缺失\n"
            "  threshold: float，相关系数绝对值的阈值（按 float32 比较，0.7 即 0.699999988…；<= 0 时所有可计算的相关都冲突）\n"
            "\n"
            "返回:\n"
            "  list[int]，被选中的行号，升序；F = 0 时为空列表\n"
            "\n"
            "错误:\n"
            "  ValueError \"threshold 不能是 NaN\"\n"
            "  ValueError \"ic_by_factor 必须是 C contiguous；请在 Python 侧先做 np.ascontiguousarray\"\n"
            "  TypeError：ic_by_factor 不是二维 float32 数组或 threshold 不是数\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ic = np.array([[0.1, 0.2, 0.3, 0.4],\n"
            "  ...                [0.2, 0.4, 0.6, 0.8],      # 与第 0 行完全相关，被拒绝\n"
            "  ...                [0.4, 0.1, 0.3, 0.2]], dtype=np.float32)\n"
            "  >>> tail_v2_select_by_ic_corr_abs_f32(ic, 0.7)\n"
            "  [0, 2]", "ic_by_factor", "threshold") {
    ArrayRef<float, 2> ic;
    double threshold_in = 0.0;
    if (!call.arg<kind::Array<float, 2>>(0, ic) || !call.arg<kind::Float>(1, threshold_in)) return nullptr;
    const float threshold = static_cast<float>(threshold_in);
    // A NaN threshold would make every comparison false and so keep all rows.
    if (std::isnan(threshold)) return raise(zb::value_error("threshold 不能是 NaN"));
    const auto v = ic.view2();
    const std::size_t F = static_cast<std::size_t>(v.rows), N = static_cast<std::size_t>(v.cols);
    std::vector<uint64_t> selected;
    // Has to come before row 0 is added, as there is no such row here.
    if (F == 0) return list(selected);
    // greedy_select finds row i at data + i * N, which holds only for a contiguous array. With N =
    // 0 there is nothing to address.
    if (N > 0 && !v.c_contiguous())
        return raise(zb::value_error("ic_by_factor 必须是 C contiguous；请在 Python 侧先做 np.ascontiguousarray"));
    const double thr = static_cast<double>(threshold);
    // greedy_select starts at row 1 and relies on this entry being present.
    selected.push_back(0);
    if (N < 2) {
        // Fewer than two observations per row: no correlation is computable, every row stays.
        for (std::size_t i = 1; i < F; ++i) selected.push_back(i);
        return list(selected);
    }
    const auto ran = run_interruptible([&] {
        greedy_select(v.data, F, N, thr, selected);
        return true;
    });
    // A stopped run leaves selected incomplete, so it is dropped here rather than returned.
    if (!ran) return nullptr;
    return list(selected);
}
