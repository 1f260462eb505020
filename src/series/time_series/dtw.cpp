// Python entries of the DTW distances.
#include "series/time_series/dtw.hpp"

#include <algorithm>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/time_series/series_arg.hpp"

using namespace zb::py;
namespace ts = zb::ts;

namespace {

// Holds the series as its own vectors, because the kernels receive bare pointers into them; the
// struct must outlive the kernel run.
struct DtwArgs {
    std::vector<double> s1, s2;
    // Empty means no band, which differs from 0: a radius of 0 leaves only the cells with i == j.
    std::optional<uint64_t> radius;
    std::optional<double> timeout;
};

// Positions 0 to 3 mean the same in all three entries, so an extra parameter of one entry has to
// start at 4. Conversion stops at the first failure.
bool dtw_args(Call& call, DtwArgs& a) {
    return ts::series_arg(call, 0, a.s1) && ts::series_arg(call, 1, a.s2) && call.maybe<kind::U64>(2, a.radius) &&
           call.maybe<kind::Float>(3, a.timeout);
}

// The kernel yields a Result<double>, and the second lambda sees only a plain double, so it needs
// no error handling. Python objects are created there and not in the kernel.
template <class F>
PyObject* float_result(F&& kernel) {
    return ret_interruptible(std::forward<F>(kernel), [](double v) { return to_py(v); });
}

}  // namespace

ZB_FUNCTION(dtw_distance, 2,
            "动态时间规整（DTW）距离：填充完整的 (n+1) x (m+1) 累积代价矩阵，返回 D[n][m]。\n"
            "局部代价为 |s1[i-1] - s2[j-1]|，递推取左、上、左上三格中跳过 NaN 的最小值。\n\n"
            "参数:\n  s1, s2: 数值序列（list、tuple 或 numpy 数组，不接受 str）\n"
            "  radius: Sakoe-Chiba 带宽（非负整数），只计算 |i-j| <= radius 的单元，默认不限制\n"
            "  timeout_seconds: 时间上限（秒），超时抛出 ValueError \"DTW距离计算超时(<秒数>s)\"，默认不限制\n\n"
            "返回:\n  float；两个空序列为 0.0，仅一个为空或终点不可达时为 inf；矩阵无法分配时抛出 MemoryError\n\n"
            "错误:\n"
            "  ValueError \"DTW距离计算超时(<秒数>s)\"：超过 timeout_seconds\n"
            "  MemoryError \"DTW距离矩阵过大，无法分配 (n+1) x (m+1) 个 float64 单元的完整矩阵；可改用 fast_dtw_distance 或 super_dtw_distance\"\n"
            "  TypeError：s1、s2 不是数值序列（str 亦然），或 timeout_seconds 不是实数；OverflowError：radius 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> dtw_distance([1.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0])\n  0.0",
            "s1", "s2", "radius", "timeout_seconds") {
    DtwArgs a;
    if (!dtw_args(call, a)) return nullptr;
    const ts::TimeBudget budget{zb::common::Deadline(a.timeout), ts::kDtwTimeoutText};
    // Capturing by reference works because the kernel finishes before a and budget go out of
    // scope. The grid grows with the product of the lengths: two series of 10000 values need 10001
    // x 10001 cells of 8 bytes, about 800 MB. Empty series are passed on as they are: lengths 0
    // and 3 give D[0][3] = inf, lengths 0 and 0 give D[0][0] = 0.
    return float_result([&] { return ts::dtw_full_grid(a.s1.data(), a.s1.size(), a.s2.data(), a.s2.size(), a.radius, budget); });
}

ZB_FUNCTION(fast_dtw_distance, 2,
            "快速 DTW 距离：只保留两行累积代价，内存为 O(m)。给定 radius 而终点不可达时，依次尝试带宽 "
            "max(n,m)/4、max(n,m)/2 与 max(n,m)（只取比上次更大的带宽），直到得到有限距离。\n\n"
            "参数:\n  s1, s2: 数值序列（不接受 str）\n  radius: 初始带宽（非负整数），默认不限制\n"
            "  timeout_seconds: 所有尝试共用的时间上限（秒），超时抛出 ValueError "
            "\"快速DTW距离计算超时(<秒数>s)\"\n\n"
            "返回:\n  float；任一序列为空时为 nan，所有带宽均不可达时为 inf\n\n"
            "错误:\n"
            "  ValueError \"快速DTW距离计算超时(<秒数>s)\"：所有尝试合计超过 timeout_seconds\n"
            "  TypeError：s1、s2 不是数值序列（str 亦然），或 timeout_seconds 不是实数；OverflowError：radius 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> fast_dtw_distance([0.0, 1.0], [0.0, 1.0, 1.0], radius=0)\n  0.0",
            "s1", "s2", "radius", "timeout_seconds") {
    DtwArgs a;
    if (!dtw_args(call, a)) return nullptr;
    const ts::TimeBudget budget{zb::common::Deadline(a.timeout), ts::kFastDtwTimeoutText};
    // All attempts share this one budget, so a retry does not get a fresh limit. For [0, 1] and
    // [0, 1, 1] with radius 0, the first run cannot reach column 3. The widths from max(n, m) = 3
    // are 0, 1 and 3; 0 is skipped as not larger than the last, and 1 reaches the end with
    // distance 0.
    return float_result([&] { return ts::fast_dtw(a.s1.data(), a.s1.size(), a.s2.data(), a.s2.size(), a.radius, budget); });
}

ZB_FUNCTION(super_dtw_distance, 2,
            "带剪枝的 DTW 距离：较短的序列作行，只保留两行累积代价。给定 early_termination_threshold 时，"
            "若某一行所有单元都大于阈值则提前返回 inf；lower_bound_pruning 为 True 时先用首尾两格代价之和"
            "作下界，下界大于阈值直接返回 inf。\n\n"
            "参数:\n  s1, s2: 数值序列（不接受 str）\n  radius: 带宽（非负整数），默认不限制\n"
            "  timeout_seconds: 时间上限（秒），超时抛出 ValueError \"超级DTW距离计算超时(<秒数>s)\"\n"
            "  lower_bound_pruning: 是否使用下界剪枝（bool，默认 True）\n"
            "  early_termination_threshold: 提前终止阈值，默认不使用\n\n"
            "返回:\n  float；任一序列为空时为 0.0，被剪枝或提前终止时为 inf\n\n"
            "错误:\n"
            "  ValueError \"超级DTW距离计算超时(<秒数>s)\"：超过 timeout_seconds\n"
            "  TypeError：s1、s2 不是数值序列（str 亦然），或 timeout_seconds 不是实数；OverflowError：radius 为负；lower_bound_pruning 不是 bool（None 亦然）或 early_termination_threshold 不是实数\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> super_dtw_distance([0, 0], [0, 0, 0, 10], lower_bound_pruning=False, "
            "early_termination_threshold=5)\n  10.0",
            "s1", "s2", "radius", "timeout_seconds", "lower_bound_pruning", "early_termination_threshold") {
    DtwArgs a;
    // Has an effect only together with a threshold, since super_dtw tests for both before
    // computing the lower bound.
    bool pruning = true;
    std::optional<double> threshold;
    // NoneIs::Value makes an explicit None count as a given value, which then fails as a non-bool
    // instead of selecting the default.
    if (!dtw_args(call, a) || !call.opt<kind::Bool>(4, pruning, NoneIs::Value) ||
        !call.maybe<kind::Float>(5, threshold))
        return nullptr;
    const ts::TimeBudget budget{zb::common::Deadline(a.timeout), ts::kSuperDtwTimeoutText};
    return float_result([&] {
        // The threshold is no cap on the result. For [0, 0] and [0, 0, 0, 10] with threshold 5,
        // each row has a minimum of 0, so the run completes and returns 10. With pruning on, the
        // end cells give 0 + 10 > 5 and the answer is inf.
        return ts::super_dtw(a.s1.data(), a.s1.size(), a.s2.data(), a.s2.size(), a.radius, budget, pruning, threshold);
    });
}
