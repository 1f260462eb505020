// Python entries of the rolling correlation mean and skew.
#include <optional>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/rolling_correlation_mean.hpp"

using namespace zb::py;

namespace {

// Binds the rolling mean and rolling skew of windowed correlation matrices to Python through one
// shared body. It converts the four arguments, settles the default for the minimum row count, and
// runs the Python-free computation under the interruptible wrapper, whose second callback builds
// the array. The two entries differ only in the statistic they pass. Range checks on the window
// and the minimum are left to the computation, which makes them before it copies any data.
PyObject* rolling_corr_body(Call& call, zb::stats::WindowCorrStat stat) {
    ArrayRef<double, 2> data;
    uint64_t window_size = 0, max_workers = 10;
    std::optional<uint64_t> min_periods;
    // Conversion stops at the first argument that fails, so the computation never starts with a
    // partly converted set. An absent min_periods stays an empty optional, which keeps it distinct
    // from an explicit 0.
    if (!call.arg<kind::F64Arr2>(0, data) || !call.arg<kind::U64>(1, window_size) ||
        !call.maybe<kind::U64>(2, min_periods) || !call.opt<kind::U64>(3, max_workers))
        return nullptr;
    return ret_interruptible(
        [&] {
            // An omitted min_periods becomes window_size, while an explicit 0 passes through and
            // is rejected. With window_size 0 the window error comes first, even though the
            // default is then 0 too. With window 20 and minimum 5, rows 0 to 3 are NaN, row 4 uses
            // 5 rows, and from row 19 on the window holds 20.
            return zb::stats::rolling_correlation_stat(data.view(), window_size, min_periods.value_or(window_size),
                                                       max_workers, stat);
        },
        [](auto&& v) { return array(std::move(v)); });
}

}  // namespace

// The unit diagonal pulls the mean towards 1, the more so the fewer the columns: two columns with
// r = 0.5 give (1 + 1 + 0.5 + 0.5) / 4 = 0.75, not 0.5.
ZB_FUNCTION(rolling_correlation_mean, 2,
            "滚动相关系数均值\n\n"
            "对每一行，计算以该行结尾（含该行）的过去 window_size 行内各列之间的相关系数矩阵"
            "（每对列只用两列都非 NaN 的行），再求矩阵全部非 NaN 元素（含对角线和上下三角）的均值。\n\n"
            "参数:\n  data: 二维 float64 数组 (n_samples, n_features)，每列一个变量、每行一个时间点\n"
            "  window_size: 窗口行数，必须大于 0\n"
            "  min_periods: 窗口至少需要的行数，默认为 None，即等于 window_size；必须大于 0\n"
            "  max_workers: 线程数，默认为10，设置为0则使用所有可用核心\n\n"
            "返回:\n  一维 float64 数组，长度 n_samples；窗口行数不足、有效列少于 2 个时为 NaN\n\n"
            "内存:\n  数据副本 8·n_samples·n_features 字节，另每个运行中的任务一个 n_features×n_features 矩阵\n\n"
            "错误:\n"
            "  ValueError \"窗口大小必须大于0\"；\"最小周期数必须大于0\"\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：一个 n x n 的相关矩阵超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 rows x n 的结果\"：rows x n 的工作副本无法寻址\n"
            "  RuntimeError \"创建线程池失败: <原因>\"：max_workers 个线程无法启动\n"
            "  TypeError：data 不是二维 float64 数组，window_size、min_periods、max_workers 不是整数；OverflowError：这些整数为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np, pandas as pd\n  >>> from zembra import rolling_correlation_mean\n"
            "  >>> data = np.random.default_rng(0).standard_normal((200, 5))\n"
            "  >>> out = rolling_correlation_mean(data, 20)\n"
            "  >>> ref = [np.nan] * 19 + [np.nanmean(pd.DataFrame(data[i - 19:i + 1]).corr().to_numpy())\n"
            "  ...                        for i in range(19, 200)]\n"
            "  >>> np.allclose(out, ref, equal_nan=True)\n  True",
            "data", "window_size", "min_periods", "max_workers") {
    return rolling_corr_body(call, zb::stats::WindowCorrStat::Mean);
}

// The diagonal and the mirrored entries count here too, so the value is not the skewness of the
// distinct pairs. Two columns give 1, 1, r, r, which is symmetric: skew 0 for r below 1. Three
// uncorrelated columns give three ones and six zeros, about 0.857.
ZB_FUNCTION(rolling_correlation_skew, 2,
            "滚动相关系数偏度\n\n"
            "对每一行，计算以该行结尾（含该行）的过去 window_size 行内各列之间的相关系数矩阵"
            "（每对列只用两列都非 NaN 的行），再求矩阵全部非 NaN 元素（含对角线和上下三角）的样本偏度"
            "（调整的 Fisher-Pearson 系数）。\n"
            "  偏度为正: 多数相关系数偏低，少数明显偏高（右尾较长）\n"
            "  偏度为负: 多数相关系数偏高，少数明显偏低（左尾较长）\n"
            "  偏度接近 0: 相关系数大致对称分布\n\n"
            "参数:\n  data: 二维 float64 数组 (n_samples, n_features)，每列一个变量、每行一个时间点\n"
            "  window_size: 窗口行数，必须大于 0\n"
            "  min_periods: 窗口至少需要的行数，默认为 None，即等于 window_size；必须大于 0\n"
            "  max_workers: 线程数，默认为10，设置为0则使用所有可用核心\n\n"
            "返回:\n  一维 float64 数组，长度 n_samples；窗口行数不足、有效元素少于 3 个或元素全相同时为 NaN\n\n"
            "内存:\n  数据副本 8·n_samples·n_features 字节，另每个运行中的任务一个 n_features×n_features 矩阵\n\n"
            "错误:\n"
            "  ValueError \"窗口大小必须大于0\"；\"最小周期数必须大于0\"\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：一个 n x n 的相关矩阵超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 rows x n 的结果\"：rows x n 的工作副本无法寻址\n"
            "  RuntimeError \"创建线程池失败: <原因>\"：max_workers 个线程无法启动\n"
            "  TypeError：data 不是二维 float64 数组，window_size、min_periods、max_workers 不是整数；OverflowError：这些整数为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np\n  >>> from zembra import rolling_correlation_skew\n"
            "  >>> data = np.random.default_rng(0).standard_normal((200, 5))\n"
            "  >>> rolling_correlation_skew(data, 20)[19:22]\n  array([...])",
            "data", "window_size", "min_periods", "max_workers") {
    // Nothing is kept between calls, so asking for both mean and skew works out every window's
    // matrix twice.
    return rolling_corr_body(call, zb::stats::WindowCorrStat::Skew);
}
