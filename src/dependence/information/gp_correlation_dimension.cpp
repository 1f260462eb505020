// Python entries of the correlation-dimension computation and its classes GpOptions, GpResult.
#include <cmath>
#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "binding/class_helper.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/gp_kernel.hpp"

using namespace zb::py;
using zb::gp::GpOptions;
using zb::gp::GpResult;

namespace {

// Inclusive limit: 20000 points pass and 20001 do not. The number is also written out in the error
// message of check_series and in the help texts, so a change here must be made there too.
constexpr std::size_t kMaxPoints = 20000;
// Starts each ValueError raised from this file. Errors from argument conversion and from the
// contiguity check do not go through it.
constexpr const char* kPrefix = "GP 相关维数计算失败: ";

// An unset override becomes None, so Python can tell "not fixed" from a fixed value of 0.
PyObject* optional_u64(const std::optional<uint64_t>& v) { return v ? to_py(*v) : none(); }

// Builds a new list in which an empty entry becomes None. An entry that holds NaN is still a value
// and becomes a float nan, so the two cases stay apart.
PyObject* optional_list(const std::vector<std::optional<double>>& v) {
    // Ref owns the list while it is being filled, so the early return in the loop releases it
    // together with the items already stored. The slots start out null, so the list must not reach
    // Python code before the loop has finished.
    Ref l(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = v[i] ? PyFloat_FromDouble(*v[i]) : none();
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so item must not be released here. It
        // also does no bounds check, which is why the list is created with exactly v.size() slots.
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Hands the reference to the caller. Returning l.get() instead would give out a list that Ref
    // drops on leaving the function.
    return l.release();
}

// Gives the one class description for GpOptions. Both option factories make their objects through
// it, and gp_correlation_dimension names this same function to recognise its opts argument, so a
// second description elsewhere would break that link. Properties are given a getter and a help
// text and no setter.
const NativeClass<GpOptions>& gp_options_class() {
    using O = GpOptions;
    // A function-local static is built on the first call and not while the library loads. Later
    // calls return the same object, so the reference handed out stays valid.
    static const auto cls =
        NativeClass<O>("GpOptions", "GP 相关维数计算选项（所有参数均有确定默认值）")
            .property("ami_max_lag", [](const O& o) { return to_py(o.ami_max_lag); }, "互信息扫描的最大延迟上限")
            .property("ami_n_bins", [](const O& o) { return to_py(o.ami_n_bins); }, "互信息直方图每轴箱数（使用时限制在 8…64）")
            .property("ami_quantile_bins", [](const O& o) { return to_py(o.ami_quantile_bins); },
                      "True: 等频（秩）分箱；False: 等宽分箱")
            .property("tau_override", [](const O& o) { return optional_u64(o.tau_override); }, "固定延迟（设置后跳过延迟扫描）")
            .property("fnn_m_max", [](const O& o) { return to_py(o.fnn_m_max); }, "假近邻扫描的最大维数上限")
            .property("fnn_rtol", [](const O& o) { return to_py(o.fnn_rtol); }, "假近邻相对距离增长阈值")
            .property("fnn_atol", [](const O& o) { return to_py(o.fnn_atol); }, "假近邻吸引子尺度阈值")
            .property("fnn_threshold", [](const O& o) { return to_py(o.fnn_threshold); }, "接受维数的假近邻比例阈值")
            .property("m_override", [](const O& o) { return optional_u64(o.m_override); }, "固定嵌入维数（设置后跳过假近邻扫描）")
            .property("theiler_override", [](const O& o) { return optional_u64(o.theiler_override); }, "固定 Theiler 窗口")
            .property("n_r", [](const O& o) { return to_py(o.n_r); }, "半径个数（仅保存；计算按序列长度取半径个数）")
            .property("r_percentile_lo", [](const O& o) { return to_py(o.r_percentile_lo); }, "最小半径的距离百分位（0–100）")
            .property("r_percentile_hi", [](const O& o) { return to_py(o.r_percentile_hi); }, "最大半径的距离百分位（0–100）")
            .property("fit_min_len", [](const O& o) { return to_py(o.fit_min_len); }, "仅保存，计算不读取")
            .property("fit_max_len", [](const O& o) { return to_py(o.fit_max_len); }, "拟合段最大长度上限")
            .property("c_lo", [](const O& o) { return to_py(o.c_lo); }, "首个拟合窗口的相关和下界")
            .property("c_hi", [](const O& o) { return to_py(o.c_hi); }, "首个拟合窗口的相关和上界")
            .property("stability_alpha", [](const O& o) { return to_py(o.stability_alpha); }, "局部斜率离散度在评分中的权重");
    return cls;
}

// Same pattern as the options class, for the object that finish returns. The vectors become Python
// lists in the getters, so code that loops over a long curve does better to read the property once
// and keep the list. optimal_tau and optimal_m are read from fields of their own, so whatever
// fills a GpResult has to set them along with tau and m.
const NativeClass<GpResult>& gp_result_class() {
    using R = GpResult;
    // The getters take the result by const reference and convert one field each. local_slopes
    // needs optional_list because its entries may be empty, while the other vectors go through the
    // plain list conversion.
    static const auto cls =
        NativeClass<R>("GpResult", "GP 相关维数计算结果")
            .property("tau", [](const R& r) { return to_py(r.tau); }, "最终嵌入的延迟 τ")
            .property("m", [](const R& r) { return to_py(r.m); }, "最终嵌入的维数 m")
            .property("optimal_tau", [](const R& r) { return to_py(r.optimal_tau); }, "与 tau 相同")
            .property("optimal_m", [](const R& r) { return to_py(r.optimal_m); }, "与 m 相同")
            .property("theiler", [](const R& r) { return to_py(r.theiler); }, "Theiler 窗口")
            .property("rs", [](const R& r) { return list(r.rs); }, "半径（升序）")
            .property("cs", [](const R& r) { return list(r.cs); },
                      "各半径的相关和 C = 2·count/P（count 含 +1 偏移，C 可大于 1）")
            .property("log_r", [](const R& r) { return list(r.log_r); }, "ln r")
            .property("log_c", [](const R& r) { return list(r.log_c); }, "ln C（C 为 0 时取 -690.7755）")
            .property("local_slopes", [](const R& r) { return optional_list(r.local_slopes); }, "局部斜率，未定义处为 None")
            .property("fit_start", [](const R& r) { return to_py(r.fit_start); }, "拟合段起始半径下标")
            .property("fit_end", [](const R& r) { return to_py(r.fit_end); }, "拟合段末尾的下一个下标")
            .property("d2_est", [](const R& r) { return to_py(r.d2_est); }, "相关维数估计（拟合斜率）")
            .property("fit_intercept", [](const R& r) { return to_py(r.fit_intercept); }, "拟合截距")
            .property("fit_r2", [](const R& r) { return to_py(r.fit_r2); }, "拟合 R²")
            .property("ami_lags", [](const R& r) { return list(r.ami_lags); }, "互信息扫描的延迟（未扫描时为空）")
            .property("ami_values", [](const R& r) { return list(r.ami_values); }, "各延迟的平均互信息（nats）")
            .property("fnn_ms", [](const R& r) { return list(r.fnn_ms); }, "假近邻扫描的维数（未扫描时为空）")
            .property("fnn_ratios", [](const R& r) { return list(r.fnn_ratios); }, "各维数的假近邻比例");
    return cls;
}

// Turns a GpError into a Python ValueError made of the common prefix and the display text of the
// error. Callers return its result directly, and check_series passes it on as its failure value.
PyObject* gp_raise(const zb::gp::GpError& e) {
    return raise(zb::value_error(std::string(kPrefix) + zb::gp::display(e)));
}

// Length, size and finiteness checks shared by both entries (after contiguity).
PyObject* check_series(const ArrayRef<double, 1>& x) {
    // The result is a yes or no in pointer form: null means an exception is set, anything else
    // means the series passed. Callers test it against null and must neither return it to Python
    // nor release it.
    const auto v = x.view1();
    const std::size_t n = v.size();
    // 30 points pass, 29 fail, and the message carries both numbers. An empty array also ends
    // here, before any element is read.
    if (n < 30) return gp_raise(zb::gp::TooShort{30, n});
    // The length is tested ahead of the scan below, so an overlong input is refused without
    // reading its values.
    if (n > kMaxPoints)
        return raise(zb::value_error(std::string(kPrefix) + "输入序列过长，最多支持 20000 个点，得到 " + std::to_string(n)));
    // Stops at the first NaN or infinity. The scan runs outside the interruptible part, which is
    // acceptable in length because at most 20000 values get this far.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[static_cast<std::ptrdiff_t>(i)]))
            return raise(zb::value_error(std::string(kPrefix) + "输入序列包含 NaN 或无穷值"));
    return Py_None;  // borrowed marker: checks passed
}

// Runs the computation (watched: it answers Ctrl-C), then builds the result.
template <class F>
PyObject* finish(std::size_t n, F&& compute) {
    // Two layers come back. The outer optional is empty when the run was interrupted, and the
    // inner GpOut holds either a result or a GpError. They have to be opened in that order.
    std::optional<zb::gp::GpOut<GpResult>> out = run_interruptible(std::forward<F>(compute));
    // Null tells Python that an exception is pending, so no further error is raised here.
    if (!out) return nullptr;
    zb::gp::GpOut<GpResult>& r = *out;
    // The computation reports failures such as an unusable combination of delay and dimension as a
    // value, and this is where they become Python exceptions.
    if (!r.ok()) return gp_raise(r.error());
    // The result holds many vectors, so it is moved into the Python object. r is a reference into
    // out and must not be read afterwards.
    return gp_result_class().make(std::move(r.value()));
}

}  // namespace

// Values are stored as given once their type fits, with no check on range or on how they relate,
// so r_percentile_lo may exceed r_percentile_hi. In the example fnn_rtol=3 is converted to a
// double and reads back as 3.0, and ami_n_bins keeps its default of 32.
ZB_FUNCTION(gp_create_options, 0, "创建 Grassberger-Procaccia 相关维数的计算选项 GpOptions，交给 gp_correlation_dimension 使用。\n"
            "\n"
            "未给出的参数取默认值；超出合理范围的值（0 个分箱、低分位数高于高分位数等）照样保存，不做检查。全部取默认值时\n"
            "可用 gp_create_default_options。\n"
            "\n"
            "参数（无符号整数参数须为 0 … 2^64-1 的 int）:\n"
            "  ami_max_lag: int，平均互信息（AMI）延迟扫描的最大延迟上界，默认 200\n"
            "  ami_n_bins: int，AMI 直方图每轴的分箱数（使用时截到 8…64），默认 32\n"
            "  ami_quantile_bins: bool，True 为等频（按名次）分箱，False 为等宽分箱，默认 True（只接受 bool）\n"
            "  tau_override: int 或 None，固定延迟 τ（给定时跳过延迟扫描），默认 None\n"
            "  fnn_m_max: int，假近邻（FNN）维数扫描的最大维数上界，默认 12\n"
            "  fnn_rtol: float，假近邻的相对距离增长阈值，默认 10.0\n"
            "  fnn_atol: float，假近邻的第二项（吸引子尺度）阈值，默认 2.0\n"
            "  fnn_threshold: float，假近邻比例不超过它时接受该维数，默认 0.02\n"
            "  m_override: int 或 None，固定嵌入维数 m（给定时跳过假近邻扫描），默认 None\n"
            "  theiler_override: int 或 None，固定 Theiler 窗口，默认 None\n"
            "  n_r: int，半径个数，默认 48（只保存可读；实际半径个数由序列长度决定）\n"
            "  r_percentile_lo: float，最小半径取点对距离的该百分位数（0–100），默认 5.0\n"
            "  r_percentile_hi: float，最大半径取的百分位数，默认 90.0\n"
            "  fit_min_len: int，默认 6（只保存可读，计算不使用）\n"
            "  fit_max_len: int，拟合段的最大长度，默认 14\n"
            "  c_lo: float，进入拟合的相关和的下界，默认 0.0001\n"
            "  c_hi: float，进入拟合的相关和的上界，默认 0.999\n"
            "  stability_alpha: float，段评分中局部斜率离散度的权重，默认 0.05\n"
            "\n"
            "返回:\n"
            "  GpOptions，字段与参数同名的只读属性\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（除三个 *_override 外给 None 亦然；ami_quantile_bins 给 1 亦然）\n"
            "  OverflowError：无符号整数参数为负或过大\n"
            "\n"
            "示例:\n"
            "  >>> opts = gp_create_options(tau_override=3, fnn_rtol=3)\n"
            "  >>> opts.tau_override, opts.fnn_rtol, opts.ami_n_bins\n"
            "  (3, 3.0, 32)", "ami_max_lag", "ami_n_bins", "ami_quantile_bins", "tau_override",
            "fnn_m_max", "fnn_rtol", "fnn_atol", "fnn_threshold", "m_override", "theiler_override", "n_r",
            "r_percentile_lo", "r_percentile_hi", "fit_min_len", "fit_max_len", "c_lo", "c_hi",
            "stability_alpha") {
    // The default-constructed object supplies the value of each argument that is left out. The
    // defaults quoted in the help text must therefore be kept equal to those of GpOptions.
    GpOptions o;
    // The indices follow the order of the names listed above, 0 for ami_max_lag up to 17 for
    // stability_alpha, so inserting a parameter means renumbering those after it. The three
    // overrides use maybe, where None means unset. For the others NoneIs::Value has None converted
    // like any other value, which ends in a TypeError. The chain stops at the first argument that
    // fails, so that one is reported.
    if (!call.opt<kind::U64>(0, o.ami_max_lag, NoneIs::Value) || !call.opt<kind::U64>(1, o.ami_n_bins, NoneIs::Value) ||
        !call.opt<kind::Bool>(2, o.ami_quantile_bins, NoneIs::Value) || !call.maybe<kind::U64>(3, o.tau_override) ||
        !call.opt<kind::U64>(4, o.fnn_m_max, NoneIs::Value) || !call.opt<kind::Float>(5, o.fnn_rtol, NoneIs::Value) ||
        !call.opt<kind::Float>(6, o.fnn_atol, NoneIs::Value) ||
        !call.opt<kind::Float>(7, o.fnn_threshold, NoneIs::Value) || !call.maybe<kind::U64>(8, o.m_override) ||
        !call.maybe<kind::U64>(9, o.theiler_override) || !call.opt<kind::U64>(10, o.n_r, NoneIs::Value) ||
        !call.opt<kind::Float>(11, o.r_percentile_lo, NoneIs::Value) ||
        !call.opt<kind::Float>(12, o.r_percentile_hi, NoneIs::Value) ||
        !call.opt<kind::U64>(13, o.fit_min_len, NoneIs::Value) || !call.opt<kind::U64>(14, o.fit_max_len, NoneIs::Value) ||
        !call.opt<kind::Float>(15, o.c_lo, NoneIs::Value) || !call.opt<kind::Float>(16, o.c_hi, NoneIs::Value) ||
        !call.opt<kind::Float>(17, o.stability_alpha, NoneIs::Value))
        return nullptr;
    return gp_options_class().make(std::move(o));
}

ZB_FUNCTION_NOARGS(gp_create_default_options,
                   "导出到 Python 的辅助函数：返回所有字段均为默认值的 GpOptions，与不带参数调用 gp_create_options 相同。\n"
            "\n"
            "返回:\n"
            "  GpOptions（只读属性），各字段的默认值见 gp_create_options\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回默认的 GpOptions\n"
            "\n"
            "示例:\n"
            "  >>> opts = gp_create_default_options()\n"
            "  >>> opts.ami_max_lag, opts.tau_override, opts.fnn_threshold\n"
            "  (200, None, 0.02)") {
    // Starts from the same default-constructed GpOptions as gp_create_options, so the two agree
    // without a second list of defaults.
    return gp_options_class().make(GpOptions{});
}

// Works in a fixed order: convert the arguments, require contiguous memory, check length and
// values, then compute. It calls gp_full for each accepted length, so 45 points take a different
// path here than in gp_correlation_dimension_auto, which uses gp_reduced for them.
ZB_FUNCTION(gp_correlation_dimension, 1,
            "Grassberger-Procaccia 相关维数（可自定义选项的入口）。\n"
            "\n"
            "参数:\n"
            "  x: 一维 float64 连续数组，30 至 20000 个有限值\n"
            "  opts: GpOptions 或 None（None 表示全部默认值）\n"
            "\n"
            "返回:\n"
            "  GpResult：延迟 tau、维数 m、Theiler 窗口、半径 rs、相关和 cs、对数曲线、局部斜率、\n"
            "  拟合段 [fit_start, fit_end) 及斜率 d2_est、互信息与假近邻扫描结果。\n"
            "  相关和 C = 2·count/P，count 为半径内的允许点对数加 1（恰有距离等于半径时不加），C 可大于 1。\n"
            "  不超过 60 个点的序列最终以 m = 10、τ = 1 嵌入；若延迟扫描选出的 τ 使维数扫描放不下\n"
            "  （例如 45 个点时 τ ≥ 4），计算以“无效的 τ 或 m 组合”失败。\n"
            "\n"
            "错误:\n"
            "  ValueError \"GP 相关维数计算失败: <原因>\"，原因为 \"输入序列过短，需要至少 30 个点，得到 <n>\"、\n"
            "    \"输入序列过于恒定，标准差为 0\"、\"无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度\" 或 \"数值计算问题：...\"\n"
            "  TypeError：x 不是一维 float64 连续数组，或 opts 不是 GpOptions / None\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.sin(np.arange(500) * 0.3) + 0.01 * np.cos(np.arange(500) * 1.7)\n"
            "  >>> res = gp_correlation_dimension(x, gp_create_options(tau_override=3, m_override=4))\n"
            "  >>> res.tau, res.m, round(res.d2_est, 3)\n"
            "  (3, 4, 0.948)",
            "x", "opts") {
    ArrayRef<double, 1> x;
    // Stays at the defaults when opts is omitted or None, since the conversion below is then
    // skipped.
    GpOptions o;
    if (!call.arg<kind::F64Arr1>(0, x)) return nullptr;
    // The None test must come first, because the instance conversion accepts a GpOptions and
    // nothing else.
    if (call.given_not_none(1) && !call.arg<kind::Instance<GpOptions, gp_options_class>>(1, o)) return nullptr;
    // gp_full receives a bare pointer and a length, with no stride. For a stepped slice such as
    // a[::2] it would read the skipped elements, so such input is refused.
    if (!x.contiguous()) return not_contiguous();
    if (!check_series(x)) return nullptr;
    // The view's length is signed. After check_series it lies between 30 and 20000, so the cast
    // cannot change it.
    const std::size_t n = static_cast<std::size_t>(x.view1().len);
    // The lambda captures x, n and o by reference. That works because finish runs it to the end
    // before returning, while these locals still exist.
    return finish(n, [&] { return zb::gp::gp_full(x.data(), n, o); });
}

// Chooses the computation from the length alone: 60 points go to gp_reduced and 61 go to gp_full
// with default options.
ZB_FUNCTION(gp_correlation_dimension_auto, 1,
            "Grassberger-Procaccia 相关维数（零参数入口，所有参数自动选择）。\n\n"
            "参数:\n  x: 一维 float64 连续数组，30 至 20000 个有限值\n\n"
            "返回:\n  GpResult。超过 60 个点时与默认选项的 gp_correlation_dimension 相同；30 至 60 个点时\n"
            "  用固定的简化计算：m = 10、τ = 1、Theiler 窗口 1、12 个半径，半径取全部点对距离的\n"
            "  第 0.1 与第 0.9 百分位（0–100 刻度，不是第 10 与第 90），在下标 3…8 上最小二乘拟合，\n"
            "  局部斜率为中心差分，扫描列表为空。相关和 C = 2·count/P（含 +1 偏移，可大于 1）。\n\n"
            "错误:\n"
            "  ValueError \"GP 相关维数计算失败: <原因>\"，原因为 \"输入序列过短，需要至少 30 个点，得到 <n>\"、\"输入序列过长，最多支持 20000 个点，得到 <n>\"、\"输入序列包含 NaN 或无穷值\"、\"输入序列过于恒定，标准差为 0\"、\"无效的 τ 或 m 组合：...\" 或 \"数值计算问题：...\"\n"
            "  TypeError \"The given array is not contiguous\"：x 不连续；TypeError：x 不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> gp_correlation_dimension_auto(np.random.randn(45)).m\n  10",
            "x") {
    ArrayRef<double, 1> x;
    if (!call.arg<kind::F64Arr1>(0, x)) return nullptr;
    if (!x.contiguous()) return not_contiguous();
    // Both branches below rely on this check, as neither tests length or finiteness before handing
    // over the raw pointer.
    if (!check_series(x)) return nullptr;
    const std::size_t n = static_cast<std::size_t>(x.view1().len);
    // Passing a fresh GpOptions makes this the same call as gp_correlation_dimension without opts,
    // so the two entries agree above 60 points.
    if (n >= 61) return finish(n, [&] { return zb::gp::gp_full(x.data(), n, GpOptions{}); });
    // Reached with 30 to 60 points. gp_reduced takes no options, so nothing can be tuned on this
    // path.
    return finish(n, [&] { return zb::gp::gp_reduced(x.data(), n); });
}
