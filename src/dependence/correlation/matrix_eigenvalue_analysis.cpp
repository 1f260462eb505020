// Python entries of the 237-row difference-matrix eigenvalue spectra.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/matrix_eigenvalue_analysis.hpp"

using namespace zb::py;

namespace {

// Binds two Python functions to one computation that turns each column of a matrix into the sorted
// eigenvalue moduli of its pairwise-difference matrix. Both entries pass through this body and
// differ only in the fill mode they hand on. The body converts the argument, runs the Python-free
// routine under the interruptible wrapper and turns the result into an array. The row count is not
// checked here: the routine itself answers anything but 237 rows with an error.
PyObject* eigen_body(Call& call, zb::stats::DifferenceFill fill) {
    ArrayRef<double, 2> m;
    if (!call.arg<kind::F64Arr2>(0, m)) return nullptr;
    return ret_interruptible([&] { return zb::stats::matrix_eigenvalue_analysis(m.view(), fill); },
                             [](auto&& r) { return array(std::move(r)); });
}

}  // namespace

// M is antisymmetric of rank at most 2, so at most two moduli are nonzero in exact arithmetic, and
// they are equal. For three values 0, 1, 2 they are sqrt(6), sqrt(6), 0; rounding can leave small
// nonzero values in the tail.
ZB_FUNCTION(matrix_eigenvalue_analysis, 1,
            "对 237 行矩阵的每一列计算差值矩阵的特征值模长。\n\n"
            "对每一列 x：\n  1. 构造 237×237 矩阵 M，M[i][j] = x[i] - x[j]\n"
            "  2. 用一般实矩阵特征值算法（Hessenberg 约化 + 位移 QR）求全部特征值\n"
            "  3. 取模长并按从大到小排序，作为结果的该列\n"
            "各列在最多 10 个核心的线程池中并行计算。含 NaN 或无穷值的列结果全为 NaN。\n\n"
            "参数:\n  matrix: 二维 float64 数组 (237, n)，例如每分钟一行、每只股票一列的成交量\n\n"
            "返回:\n  二维 float64 数组 (237, n)，第 c 列为第 c 列差值矩阵的特征值模长（降序）\n\n"
            "错误:\n"
            "  ValueError \"输入矩阵必须有237行，但得到了<m>行\"\n"
            "  MemoryError \"所需内存过大，无法分配 m x n 的结果\"\n"
            "  RuntimeError \"线程池创建失败: <原因>\"\n"
            "  TypeError：matrix 不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np\n  >>> from zembra import matrix_eigenvalue_analysis\n"
            "  >>> volumes = np.random.default_rng(0).uniform(1e3, 1e5, (237, 10))\n"
            "  >>> matrix_eigenvalue_analysis(volumes).shape\n  (237, 10)",
            "matrix") {
    return eigen_body(call, zb::stats::DifferenceFill::Rows);
}

// Equality with the plain entry rests on rounding being symmetric in sign: x[j] - x[i] is the
// negation of x[i] - x[j]. Non-finite columns become NaN before the fill, so a zero diagonal is
// right for the rest.
ZB_FUNCTION(matrix_eigenvalue_analysis_optimized, 1,
            "matrix_eigenvalue_analysis 的优化版本：利用差值矩阵的反对称性 M[j][i] = -M[i][j]，每对行只做一次减法，对角线直接置 0，结果与原版完全相同。\n"
            "\n"
            "参数:\n"
            "  matrix: 二维 float64 数组 (237, n)\n"
            "\n"
            "返回:\n"
            "  二维 float64 数组 (237, n)，每列为差值矩阵特征值模长（降序）；各列在最多 10 个核心上并行计算\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入矩阵必须有237行，但得到了<m>行\"\n"
            "  RuntimeError \"线程池创建失败: <原因>\"\n"
            "  TypeError：matrix 不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.arange(237.0)[:, None] * np.array([[1.0, 2.0, 0.5]])   # 237 分钟 × 3 只股票\n"
            "  >>> r = matrix_eigenvalue_analysis_optimized(volumes)\n"
            "  >>> r.shape, bool((r == matrix_eigenvalue_analysis(volumes)).all())\n"
            "  ((237, 3), True)",
            "matrix") {
    // The fill mode changes only how M is built; both modes allocate the whole square and share
    // the solver.
    return eigen_body(call, zb::stats::DifferenceFill::Antisymmetric);
}
