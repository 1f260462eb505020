// Python entries of the forward and backward time-window statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tables/time_window_stats.hpp"

using namespace zb::py;
using zb::pandas_ext::WinStat;

namespace {

// Any sequence except str as float64 values; a 1-D float64 array is read directly.
bool f64_sequence(Call& call, std::size_t i, std::vector<double>& out) {
    // Fills `out` with an owned, contiguous copy, because the kernels walk plain pointers and the
    // input array may be strided.
    PyObject* o = call.slot(i);
    if (is_ndarray(o)) {
        ArrayRef<double, 1> a;
        if (a.bind(o)) {
            out = a.view().to_vector();
            return true;
        }
        // The failed bind left a Python error set. It must be cleared before the sequence attempt;
        // one that is not ordinary stays set and ends the call.
        if (!clear_ordinary_error()) return false;  // another dtype or rank: read it as a sequence
    } else if (PyErr_Occurred()) {
        return false;  // NumPy's first import was interrupted
    }
    return call.arg<kind::List<kind::Float>>(i, out);
}

// Shared body of both entries; `backward` selects the kernel and whether the name "first" is
// accepted.
PyObject* window_body(Call& call, bool backward) {
    std::vector<double> times, values;
    double window = 0.0;
    std::string stat_type;
    bool include = false;
    if (!f64_sequence(call, 0, times) || !f64_sequence(call, 1, values) || !call.arg<kind::Float>(2, window) ||
        !call.arg<kind::Str>(3, stat_type) || !call.arg<kind::Bool>(4, include))
        return nullptr;
    const std::size_t n = times.size();
    // Returns ahead of the checks below, so empty `times` gives an empty array even with an
    // unknown statistic or a mismatched `values`.
    if (n == 0) return array(std::vector<double>{});
    const auto stat = zb::pandas_ext::parse_win_stat(stat_type, backward);
    if (!stat) return raise(zb::value_error("不支持的统计类型: " + stat_type));
    // The kernels read n entries from both arrays, so `values` may be longer than `times` but not
    // shorter. With 5 times and 7 values the last two are ignored.
    if (values.size() < n) return raise(zb::value_error("values的长度不能小于times的长度"));
    // Captures by reference, which holds because the kernel runs within this call; `*stat` was
    // found present above.
    auto kernel = [&] {
        return backward ? zb::pandas_ext::window_stat_backward(times.data(), values.data(), n, window, *stat, include)
                        : zb::pandas_ext::window_stat_forward(times.data(), values.data(), n, window, *stat, include);
    };
    // A stopped kernel returns early with a partly filled vector, so nothing may be used from an
    // empty `out`: the call ends with the Python error.
    auto out = run_interruptible(kernel);
    if (!out) return nullptr;
    return array(std::move(*out));
}

}  // namespace

ZB_FUNCTION(rolling_window_stat, 5,
            "计算时间序列在指定时间窗口内向后滚动的统计量。\n\n"
            "对每个点 i，统计 times[i] 之后 window 个时间单位内（含端点）的 values。"
            "include_current 为 True 时窗口从点 i 本身开始，否则从下一个点开始。\n\n"
            "参数:\n"
            "  times: 时间戳序列（升序；单位与 window 一致，如秒）\n"
            "  values: 数值序列，长度不小于 times（多出的部分忽略）\n"
            "  window: 窗口长度\n"
            "  stat_type: 统计类型，可选:\n"
            "    \"sum\" 求和, \"mean\" 均值, \"count\" 个数, \"max\" 最大值, \"min\" 最小值,\n"
            "    \"std\" 样本标准差, \"median\" 中位数（忽略 NaN）,\n"
            "    \"rank\" 当前值在 [i, 窗口末尾] 内的分位排名（0 到 1，1e-10 内视为相等取平均位置，"
            "总包含当前点）,\n"
            "    \"skew\" 总体偏度, \"last\" 窗口内最后一个值,\n"
            "    \"trend_time\" 值与时间的相关系数, \"trend_oneton\" 值与 1..m 的相关系数乘以 sqrt(m)\n"
            "  include_current: 是否包含当前点（必须为 bool）\n\n"
            "返回:\n  一维 float64 数组，长度与 times 相同；统计量无定义处为 NaN\n\n"
            "错误:\n"
            "  ValueError \"不支持的统计类型: <stat_type>\"；\"values的长度不能小于times的长度\"（times 为空时不检查，返回空数组）\n"
            "  TypeError：times、values 不是数值序列（str 亦然），window 不是实数，stat_type 不是 str，include_current 不是 bool\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rolling_window_stat([0, 1, 2, 3, 4], [1, 2, 3, 4, 5], 2.0, \"mean\", True)\n"
            "  array([2. , 3. , 4. , 4.5, 5. ])",
            "times", "values", "window", "stat_type", "include_current") {
    // Windows look ahead. In the example, point 3 covers times 3 and 4, giving (4 + 5) / 2 = 4.5.
    // Without the current point it would be 5, and the last point, with nothing after it, would be
    // NaN.
    return window_body(call, false);
}

ZB_FUNCTION(rolling_window_stat_backward, 5,
            "计算时间序列在指定时间窗口内向前滚动的统计量。\n\n"
            "对每个点 j，统计 times[j] - window 到 times[j] 之间的更早的点的 values，"
            "include_current 为 True 时包含点 j 本身。\n\n"
            "参数:\n"
            "  times: 时间戳序列（升序；单位与 window 一致，如秒）\n"
            "  values: 数值序列，长度不小于 times（多出的部分忽略）\n"
            "  window: 窗口长度\n"
            "  stat_type: 统计类型，可选:\n"
            "    \"sum\" 求和, \"mean\" 均值, \"count\" 个数, \"max\" 最大值（忽略 NaN）, \"min\" 最小值（忽略 NaN）,\n"
            "    \"std\" 样本标准差, \"median\" 中位数（忽略 NaN）,\n"
            "    \"rank\" 当前值在窗口内的分位排名（相等值取最后一个的位置，总包含当前点）,\n"
            "    \"skew\" 总体偏度, \"first\" 窗口内第一个值, \"last\" 窗口内最后一个值,\n"
            "    \"trend_time\" 值与时间的相关系数, \"trend_oneton\" 值与 1..m 的相关系数乘以 sqrt(m)\n"
            "  include_current: 是否包含当前点（必须为 bool）\n\n"
            "返回:\n  一维 float64 数组，长度与 times 相同；统计量无定义处为 NaN\n\n"
            "错误:\n"
            "  ValueError \"不支持的统计类型: <stat_type>\"；\"values的长度不能小于times的长度\"（times 为空时不检查，返回空数组）\n"
            "  TypeError：times、values 不是数值序列（str 亦然），window 不是实数，stat_type 不是 str，include_current 不是 bool\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rolling_window_stat_backward([0, 1, 2, 3, 4], [1, 2, 3, 4, 5], 2.0, \"mean\", True)\n"
            "  array([1. , 1.5, 2. , 3. , 4. ])",
            "times", "values", "window", "stat_type", "include_current") {
    // Windows look back. In the example, point 3 has the lower bound 3 - 2 = 1 and averages 2, 3
    // and 4 to 3. Without the current point it would average 2 and 3 to 2.5, and point 0 would be
    // NaN.
    return window_body(call, true);
}
