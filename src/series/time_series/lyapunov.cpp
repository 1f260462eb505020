// Python entry of the largest Lyapunov exponent.
#include "series/time_series/lyapunov.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

#include <memory>

using namespace zb::py;

namespace {

// Sets d[key] = value, stealing `value`; false (with the error set) when value is NULL or the
// insertion fails.
bool put(PyObject* d, const char* key, PyObject* value) {
    // A NULL here means the conversion that made the value failed and left its error set; there is
    // no reference to drop.
    if (!value) return false;
    // PyDict_SetItemString takes its own reference instead of stealing ours, so ours is dropped
    // below whether or not the insertion worked. Without that, each entry would leak.
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// Builds the dict from a result it may consume: the divergence vector is moved out, so r must not
// be read for it afterwards.
PyObject* result_dict(zb::ts::LyapunovResult&& r, const std::string& method) {
    // Ref owns the dict, so an early return below frees it along with the entries already
    // inserted.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // Each value is converted as an argument of put, which lets one check cover both conversion
    // and insertion. The || chain stops at the first failure, so no later Python call runs with an
    // error pending. The order of the calls is also the key order the caller sees.
    if (!put(d.get(), "lyapunov_exponent", to_py(r.exponent)) ||
        !put(d.get(), "divergence_sequence", array(std::move(r.divergence))) ||
        !put(d.get(), "optimal_m", to_py(r.m)) || !put(d.get(), "optimal_tau", to_py(r.tau)) ||
        !put(d.get(), "method_used", to_py(method)) || !put(d.get(), "intercept", to_py(r.intercept)) ||
        !put(d.get(), "r_squared", to_py(r.r_squared)) ||
        !put(d.get(), "phase_space_size", to_py(r.phase_space_size)) ||
        !put(d.get(), "data_length", to_py(r.data_length)))
        return nullptr;
    // Gives up ownership to the caller; returning d.get() instead would let Ref destroy the dict
    // on exit.
    return d.release();
}

}  // namespace

// Only data is required; the remaining arguments start from the defaults in LyapunovOptions.
// Failure can arise in three places: argument reading, the interruptible run, and the Result that
// the computation returns.
ZB_FUNCTION(calculate_lyapunov_exponent, 1, "统一的Lyapunov指数计算函数\n"
            "\n"
            "最大 Lyapunov 指数：把序列缩放到 [0, 1]，按 method 选择嵌入维数 m 与延迟 tau 做相空间重构，为每个点找最近邻，跟踪\n"
            "邻点对后继距离对数的平均值随步数的变化（发散曲线），用直线拟合的斜率作为指数（每个采样步的单位）。序列过短、恒定\n"
            "或嵌入过大时不抛异常，返回各数值为 NaN 的同样结构的 dict。在调用线程上计算。\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 数组\n"
            "  method: str，\"auto\"（默认，tau 取互信息与自相关两个估计的平均，m 由维数规则确定；给出的 m、tau 优先）、\"manual\"\n"
            "    （必须给出 m 和 tau）、\"mutual_info\" 或 \"autocorrelation\"（忽略给出的 m、tau）；其他文本按 \"auto\" 处理\n"
            "  m: int 或 None，嵌入维数\n"
            "  tau: int 或 None，延迟\n"
            "  max_t: int，发散曲线的最长步数，默认 30\n"
            "  max_tau: int，估计延迟时尝试的最大值，默认 20\n"
            "  max_m: int，维数规则的起始上限，默认 10\n"
            "  mi_bins: int，互信息直方图每轴的分箱数，默认 20\n"
            "  _fnn_rtol: float，接受但不使用\n"
            "  _fnn_atol: float，接受但不使用\n"
            "\n"
            "返回:\n"
            "  dict，依次为 \"lyapunov_exponent\"（float，斜率或 NaN）、\"divergence_sequence\"（float64 数组，发散曲线，NaN 结果时为空）、\n"
            "  \"optimal_m\"、\"optimal_tau\"（int，实际使用的参数）、\"method_used\"（str）、\"intercept\"、\"r_squared\"（float）、\n"
            "  \"phase_space_size\"（int，嵌入点数）、\"data_length\"（int）\n"
            "\n"
            "错误:\n"
            "  ValueError \"手动模式下必须指定m和tau参数\"\n"
            "  TypeError：参数类型不符（max_t、max_tau、max_m、mi_bins 给 None 亦然）；OverflowError：整数参数为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  ValueError \"mi_bins 必须至少为 1\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.empty(1000)\n"
            "  >>> x[0] = 0.3\n"
            "  >>> for i in range(999):\n"
            "  ...     x[i + 1] = 4.0 * x[i] * (1.0 - x[i])      # 混沌的 logistic 映射\n"
            "  >>> r = calculate_lyapunov_exponent(x, \"manual\", m=2, tau=1)\n"
            "  >>> round(r[\"lyapunov_exponent\"], 3), r[\"optimal_m\"], r[\"phase_space_size\"]\n"
            "  (0.09, 2, 999)\n"
            "  >>> calculate_lyapunov_exponent(np.ones(3))[\"lyapunov_exponent\"]\n"
            "  nan", "data", "method", "m", "tau", "max_t",
            "max_tau", "max_m", "mi_bins", "_fnn_rtol", "_fnn_atol") {
    ArrayRef<double, 1> data;
    zb::ts::LyapunovOptions o;
    // They exist only to give the two trailing arguments somewhere to land, so a wrong type is
    // still refused.
    std::optional<double> rtol, atol;  // accepted and ignored
    // m and tau use maybe, so None is accepted and means not given. The opt arguments pass None to
    // the converter, which refuses it.
    if (!call.arg<kind::F64Arr1>(0, data) || !call.opt<kind::Str>(1, o.method, NoneIs::Value) ||
        !call.maybe<kind::U64>(2, o.m) || !call.maybe<kind::U64>(3, o.tau) ||
        !call.opt<kind::U64>(4, o.max_t, NoneIs::Value) || !call.opt<kind::U64>(5, o.max_tau, NoneIs::Value) ||
        !call.opt<kind::U64>(6, o.max_m, NoneIs::Value) || !call.opt<kind::U64>(7, o.mi_bins, NoneIs::Value) ||
        !call.maybe<kind::Float>(8, rtol) || !call.maybe<kind::Float>(9, atol))
        return nullptr;
    // Keeps the caller's text for "method_used", so an unknown method such as "foo" is reported as
    // "foo" although it is handled like "auto".
    const std::string method = o.method;
    // The result travels boxed: g++ 12 misreads the in-place hand-over of this Result as a bad delete.
    auto r = run_interruptible(
        [&] { return std::make_unique<zb::Result<zb::ts::LyapunovResult>>(zb::ts::calculate_lyapunov_exponent(data.view(), o)); });
    // Tests only the outer layer, whether the run finished; an error from the computation itself
    // is still inside the boxed Result.
    if (!r) return nullptr;
    // The first * reaches the unique_ptr and the second the Result, which ret unpacks before
    // result_dict sees the value.
    return ret(std::move(**r), [&](zb::ts::LyapunovResult&& v) { return result_dict(std::move(v), method); });
}
