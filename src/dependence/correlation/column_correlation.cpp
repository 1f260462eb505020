// Python entries of the column-wise correlation of two matrices.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/column_correlation.hpp"

using namespace zb::py;

namespace {

// Reads two float64 matrices plus two optional settings from a Python call and returns the
// correlation of column i with column i as a one-dimensional array. Both entries below go through
// this one body and differ only in the flag they pass, so argument reading, defaults and result
// conversion cannot drift apart. The flag selects how the columns are walked and how Ctrl-C
// reaches the computation.
PyObject* corrwith_body(Call& call, bool parallel) {
    ArrayRef<double, 2> x, y;
    int32_t axis = 0;
    bool drop_na = true;
    // Positions 0 to 3 must stay in step with the name lists of both entries. The chain stops at
    // the first argument that fails to convert.
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr2>(1, y) || !call.opt<kind::I32>(2, axis) ||
        !call.opt<kind::Bool>(3, drop_na))
        return nullptr;
    auto to_array = [](auto&& v) { return array(std::move(v)); };
    if (!parallel) {
        // On the calling thread: the signal handlers run before each column.
        bool raised = false;
        // The assignment inside the callback does two jobs: true makes corrwith leave before the
        // next column, and raised remembers why it left. With 3 columns it is asked at most 3
        // times, so a signal during the last column is not seen here.
        auto r = zb::stats::corrwith(x.view(), y.view(), axis, drop_na, false, [&] { return raised = signal_raised(); });
        // Tested before r is converted, so the signal's own exception is the one that propagates.
        // Axis and row-count errors leave raised false and go through ret.
        if (raised) return nullptr;
        return ret(std::move(r), to_array);
    }
    // No callback here: the parallel walk watches the call's stop token instead.
    return ret_interruptible([&] { return zb::stats::corrwith(x.view(), y.view(), axis, drop_na, true); }, to_array);
}

}  // namespace

ZB_FUNCTION(dataframe_corrwith, 2,
            "计算两个矩阵对应列之间的皮尔逊相关系数（类似 DataFrame.corrwith），各列在线程池中并行计算。\n\n"
            "参数:\n  df1: 二维 float64 数组 (n, c1)，行为观测、列为变量\n"
            "  df2: 二维 float64 数组 (n, c2)，行数必须与 df1 相同\n"
            "  axis: 只支持 0（按列），默认 0\n"
            "  drop_na: 为 True 时剔除含 NaN 的行对，为 False 时含 NaN 的列结果为 NaN，默认 True\n\n"
            "返回:\n  一维 float64 数组，长度 min(c1, c2)；有效值少于 2 个或方差为 0 时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"两个数据框的行数必须相同\"；\"当前仅支持按列计算相关系数(axis=0)\"（axis 不为 0）\n"
            "  RuntimeError \"线程池创建失败: <原因>\"：计算线程无法启动\n"
            "  TypeError：df1、df2 不是二维 float64 数组（DataFrame 先 to_numpy()），axis 不是整数，drop_na 不是 bool（None 取默认值）；OverflowError：axis 超出 int32 范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> a = np.array([[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]])\n"
            "  >>> b = np.array([[2.0, 6.0], [4.0, 5.0], [6.0, 4.0]])\n"
            "  >>> dataframe_corrwith(a, b)\n  array([ 1., -1.])",
            "df1", "df2", "axis", "drop_na") {
    return corrwith_body(call, true);
}

ZB_FUNCTION(dataframe_corrwith_single_thread, 2,
            "dataframe_corrwith 的单线程版本：在调用线程上按列顺序计算，结果与并行版本完全相同。\n"
            "\n"
            "参数:\n"
            "  df1: 二维 float64 数组 (n, c1)\n"
            "  df2: 二维 float64 数组 (n, c2)，行数必须与 df1 相同\n"
            "  axis: 只支持 0（按列），默认 0\n"
            "  drop_na: 是否剔除含 NaN 的行对，默认 True\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度 min(c1, c2)\n"
            "\n"
            "错误:\n"
            "  ValueError \"两个数据框的行数必须相同\"；\"当前仅支持按列计算相关系数(axis=0)\"（axis 不为 0）\n"
            "  TypeError：df1、df2 不是二维 float64 数组（DataFrame 先 to_numpy()），axis 不是整数，drop_na 不是 bool（None 取默认值）；OverflowError：axis 超出 int32 范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> a = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 0.0]])\n"
            "  >>> b = np.array([[2.0, 0.0], [4.0, 1.0], [6.0, 2.0]])\n"
            "  >>> dataframe_corrwith_single_thread(a, b)\n"
            "  array([ 1., -1.])",
            "df1", "df2", "axis", "drop_na") {
    return corrwith_body(call, false);
}
