// Python entry of the correlation matrix with pairwise deletion (row lists, blocks of 64 rows).
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/fast_correlation.hpp"

using namespace zb::py;

// Converts the arguments, runs the pairwise-deletion correlation under the interruptible runner
// and returns the square matrix as an array. The checks on method and min_periods are made inside
// the run, so their failures come back in the Result and become exceptions in the final step.
ZB_FUNCTION(fast_correlation_matrix, 1,
            "快速并行计算矩阵各列之间的皮尔逊相关系数矩阵，相当于 pandas DataFrame.corr() 的并行版本。"
            "NaN 按列对成对剔除：每对列只使用两列都非 NaN 的行，均值也只在这些行上计算；无穷值算作有效值，"
            "参与的列对结果为 NaN。\n\n"
            "参数:\n  data: 二维 float64 数组 (n_samples, n_features)，每列一个变量、每行一个观测，任意步长\n"
            "  method: 相关系数方法，目前只支持 \"pearson\"（区分大小写），默认 \"pearson\"，None 表示默认\n"
            "  min_periods: 每对列至少需要的共同有效行数，默认 1，None 表示默认；n_samples 小于它时报错\n"
            "  max_workers: 线程数，默认 10，None 表示默认；0 或不小于默认线程池大小时使用默认线程池\n\n"
            "返回:\n  二维 float64 数组 (n_features, n_features)：对角线恒为 1.0；有效数据不足或某列方差为 0 的列对为 NaN。"
            "结果与线程数无关（逐位相同）。\n\n"
            "内存:\n  约 8·n_features² 字节的结果，另加 16·n_samples·n_features 字节的工作副本与行索引"
            "（5000 列约 0.2 GB 结果）\n\n"
            "错误:\n"
            "  ValueError \"目前只支持'pearson'相关系数计算方法\"；\"样本数量少于最小需求\"（行数少于 min_periods）\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：n x n 的结果超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 m x n 的结果\"：m x n 的工作副本无法寻址\n"
            "  RuntimeError \"创建线程池失败: <原因>\"：max_workers 个线程无法启动\n"
            "  TypeError：data 不是二维 float64 数组，method 不是 str，min_periods、max_workers 不是整数（None 取默认值）；OverflowError：min_periods 或 max_workers 为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np\n  >>> from zembra import fast_correlation_matrix\n"
            "  >>> x = np.array([[1.0, 2.0, 3.0], [2.0, 4.1, 1.0], [3.0, 6.0, np.nan], [4.0, 8.2, 0.0]])\n"
            "  >>> fast_correlation_matrix(x, min_periods=2)\n"
            "  array([[ 1.        ,  0.99964326, -0.92857143],\n         ...])",
            "data", "method", "min_periods", "max_workers") {
    ArrayRef<double, 2> data;
    // These initial values are the defaults: an omitted or None argument leaves them in place.
    std::string method = "pearson";
    uint64_t min_periods = 1, max_workers = 10;
    if (!call.arg<kind::F64Arr2>(0, data) || !call.opt<kind::Str>(1, method) || !call.opt<kind::U64>(2, min_periods) ||
        !call.opt<kind::U64>(3, max_workers))
        return nullptr;
    // In the docstring example columns 0 and 2 share rows 0, 1 and 3, with means 7/3 and 4/3. The
    // deviation sums are sxy = -39/9 and sxx = syy = 42/9, so r = -39/42 = -0.92857143. With
    // min_periods=4 column 2 has too few rows: its pairs become NaN, but its diagonal entry stays
    // 1.0.
    auto r = run_interruptible([&] { return zb::stats::fast_correlation_matrix(data.view(), method, min_periods, max_workers); });
    // Empty only when the run itself was cut short with an exception set; a failed check passes
    // this test and is raised by ret below.
    if (!r) return nullptr;
    return ret(std::move(*r), [](auto&& m) { return array(std::move(m)); });
}
