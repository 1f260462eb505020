// Python entries of the modified difference-matrix eigenvalue spectra, plain and guarded.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/eigenvalue_analysis_modified.hpp"

using namespace zb::py;

// Two entries convert the Python arguments, run the eigenvalue spectra over a view of the input
// and hand the matrix back as an array. The plain entry leaves the run, its errors and the
// conversion to one ret_interruptible call. The guarded entry takes these steps apart, because its
// statistics must be printed after the run has succeeded and before the result is returned. In
// both, nullptr tells Python that an exception is set.
ZB_FUNCTION(matrix_eigenvalue_analysis_modified, 1,
            "对矩阵的每一列计算修改后的差值矩阵的特征值。\n\n"
            "对每一列 x 构造 m×m 矩阵：上三角 M[i][j] = x[i] - x[j]（i < j），下三角 M[i][j] = |x[i] - x[j]|（i > j），"
            "对角线为 0。该矩阵不是反对称矩阵：实特征值保留符号，复特征值取模长，非有限值或绝对值不小于 1e15 的值记为 0，"
            "结果按绝对值从大到小排序。含 NaN 或无穷值的列结果全为 NaN，极差小于 1e-15 的列结果全为 0。"
            "各列在最多 10 个核心的线程池中并行计算。\n\n"
            "参数:\n  matrix: 二维 float64 数组 (m, n)，m 为任意正整数\n\n"
            "返回:\n  二维 float64 数组 (m, n)，第 c 列为第 c 列的特征值（按绝对值降序）\n\n"
            "错误:\n"
            "  ValueError \"输入矩阵不能为空，得到形状(m, n)\"\n"
            "  MemoryError \"所需内存过大，无法分配 <k> 个 m x m 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：同时计算的各列的差值矩阵及求解用的副本（k 为同时计算的列数的两倍）超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 m x n 的结果\"：结果无法寻址\n"
            "  RuntimeError \"线程池创建失败: <原因>\"\n"
            "  TypeError：matrix 不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np\n  >>> from zembra import matrix_eigenvalue_analysis_modified\n"
            "  >>> matrix_eigenvalue_analysis_modified(np.array([[1.0], [2.0], [4.0]])).shape\n  (3, 1)",
            "matrix") {
    ArrayRef<double, 2> m;
    if (!call.arg<kind::F64Arr2>(0, m)) return nullptr;
    return ret_interruptible([&] { return zb::stats::matrix_eigenvalue_analysis_modified(m.view()); },
               [](auto&& r) { return array(std::move(r)); });
}

// The row count picks one tier for the whole matrix, while the NaN and near-constant tests are
// made per column. The column 1, 1, 2, 2 has two distinct runs, below the required three, so it
// gives zeros here and counts as a success; the plain entry gives about 2, 2, 0, 0.
ZB_FUNCTION(matrix_eigenvalue_analysis_modified_ultra, 1,
            "matrix_eigenvalue_analysis_modified 的最优化版本：预分配结果、按列分批调度、缓存友好的数据布局、按行数选择更快的算法，并对每列精确求解设 500 毫秒时限，防止卡住。\n"
            "\n"
            "  行数 > 250: 跳过，该列为 NaN\n"
            "  含 NaN/Inf 的列: NaN\n"
            "  几乎不变的列（变化少于 3 次或极差 < 1e-15）: 全 0\n"
            "  行数 ≤ 200: 完整特征值谱（≤ 100 行时超时或元素大于 1e15 的列为 NaN）\n"
            "  201–250 行: 取首、中、尾各 15 行共 45 行求谱，其余行为 0\n"
            "\n"
            "参数:\n"
            "  matrix: 二维 float64 数组 (m, n)\n"
            "  print_stats: 是否打印过滤统计信息（成功列数及各过滤原因），必须为 bool，默认 False\n"
            "\n"
            "返回:\n"
            "  二维 float64 数组 (m, n)，每列特征值按绝对值降序\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入矩阵不能为空，得到形状(m, n)\"\n"
            "  MemoryError \"所需内存过大，无法分配 <k> 个 m x m 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：同时计算的各列的差值矩阵及求解用的副本（k 为同时计算的列数的两倍）超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 m x n 的结果\"：结果无法寻址\n"
            "  RuntimeError \"线程池创建失败: <原因>\"\n"
            "  TypeError：matrix 不是二维 float64 数组，或 print_stats 不是 bool（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.arange(12.0).reshape(4, 3) ** 2\n"
            "  >>> r = matrix_eigenvalue_analysis_modified_ultra(x)\n"
            "  >>> np.round(r[:2], 4)\n"
            "  array([[126.    , 151.9079, 178.0899],\n"
            "         [126.    , 151.9079, 178.0899]])\n"
            "  >>> bool(np.allclose(r, matrix_eigenvalue_analysis_modified(x)))\n"
            "  True",
            "matrix", "print_stats") {
    ArrayRef<double, 2> m;
    bool print_stats = false;
    // The matrix is converted first, so its error wins when both arguments are bad. NoneIs::Value
    // makes None an ordinary value, which the bool conversion rejects, instead of a request for
    // the default.
    if (!call.arg<kind::F64Arr2>(0, m) || !call.opt<kind::Bool>(1, print_stats, NoneIs::Value)) return nullptr;
    // Two layers can fail: an empty outer result means the exception is already set, while an
    // error in the inner Result still has to be raised.
    auto ran = run_interruptible([&] { return zb::stats::matrix_eigenvalue_analysis_modified_ultra(m.view(), print_stats); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r) return raise(r.error());
    // The list is empty unless print_stats was set. With 4 columns, one of them holding NaN, the
    // success line ends in "3 (75.0%)".
    for (const auto& line : r->stats_lines) {
        PySys_WriteStdout("%s\n", line.c_str());
    }
    if (print_stats) {
        // Null when sys.stdout was deleted, None when the process has no console stream; both skip
        // the flush.
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (out && out != Py_None) {
            // A failing flush is ignored, unless it was interrupted (KeyboardInterrupt, SystemExit).
            PyObject* res = PyObject_CallMethod(out, "flush", nullptr);
            if (res) Py_DECREF(res);
            else if (!clear_ordinary_error()) return nullptr;
        }
    }
    return array(std::move(r->result));
}
