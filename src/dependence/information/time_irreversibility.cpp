// Python entries of the ordinal-pattern time irreversibility measures.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/time_irreversibility.hpp"

using namespace zb::py;

namespace {

// Reads the argument pair all four entries share and returns false once a conversion has failed,
// on which each entry returns nullptr. The range of m is not checked here: the kernels report m
// below 2, or above their table limit, as a ValueError.
bool pattern_args(Call& call, ArrayRef<double, 1>& data, std::size_t& m) {
    // Set before parsing, because the callers pass m uninitialised and an omitted argument leaves
    // this default in place.
    m = 5;
    // The && stops at the first failed conversion, so its exception is the one raised.
    // NoneIs::Value makes an explicit None a TypeError instead of a request for the default.
    return call.arg<kind::F64Arr1>(0, data) && call.opt<kind::USize>(1, m, NoneIs::Value);
}

// Adds key -> value (a new reference, stolen) to the dict; false with an exception set on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
    // Owning the value at once releases it on every path; PyDict_SetItemString takes a reference
    // of its own and does not steal this one.
    Ref v(value);
    // A null value means its conversion failed, so the dict call is skipped and the pending
    // exception stands.
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

}  // namespace

// A macro because it is joined to the neighbouring string literals at compile time.
#define ZB_M_DOC "  m: 嵌入维度（窗口大小），默认 5，至少为 2\n\n"

// In the example the windows (1,3), (3,2), (2,4) give patterns 12, 21, 12 with frequencies 2/3 and
// 1/3. Each differs from its reverse by 1/3, so half the sum is 1/3.
ZB_FUNCTION(time_irreversibility_static_simple, 1,
            "静态时间不可逆性（简化版）：只计算 I_ord。\n\n"
            "对每个长度为 m 的滑动窗口求序数模式（值升序时的位置，相等值与 NaN 保持位置顺序，NaN 排在数值之后），"
            "对出现过的每种模式累加 |f(q) - f(反转 q)|，结果为总和的一半。m 没有上限。\n\n"
            "参数:\n  data: 一维 float64 数组\n" ZB_M_DOC
            "返回:\n  float；数据长度小于 m 时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"嵌入维度m必须大于等于2\"\n"
            "  MemoryError \"所需内存过大，无法保存 <窗口数> 个长度为 <m> 的序数模式\"：模式所需内存超过物理内存的一半\n"
            "  TypeError：data 不是一维 float64 数组，m 不是整数（None 亦然）；OverflowError：m 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> time_irreversibility_static_simple(np.array([1.0, 3.0, 2.0, 4.0]), 2)\n  0.3333333333333333",
            "data", "m") {
    ArrayRef<double, 1> data;
    std::size_t m;
    if (!pattern_args(call, data, m)) return nullptr;
    return ret_interruptible([&] { return zb::info::time_irreversibility_static_simple(data.view1(), m); },
                             [](double v) { return to_py(v); });
}

// For the example data, local_irreversibility_signed is NaN, 1/3, -1/3, 1/3. kl_divergence becomes
// infinite as soon as an occurring pattern has a reverse that never occurs. Input shorter than m
// is an error here, not NaN as in the simple form.
ZB_FUNCTION(time_irreversibility_static_detailed, 1,
            "静态时间不可逆性（详细版）：返回所有静态指标的 dict。\n\n"
            "依次为 i_ord、permutation_entropy、normalized_permutation_entropy、forbidden_count、forbidden_ratio、"
            "kl_divergence，以及长度为 n 的逐窗口数组 local_irreversibility、local_irreversibility_signed、"
            "relative_bias、pattern_frequencies（写在窗口最后一个位置，前 m-1 个为 NaN），和按字典序模式目录排列的 "
            "pattern_frequency_all（长度 m!）。m 大于 10 时模式表无法分配，报错。\n\n"
            "参数:\n  data: 一维 float64 数组\n" ZB_M_DOC
            "返回:\n  dict\n\n"
            "错误:\n"
            "  ValueError \"嵌入维度m必须大于等于2\"；\"嵌入维度m过大，无法分配模式表\"（m > 10）；\"数据长度必须大于等于嵌入维度m\"\n"
            "  TypeError：data 不是一维 float64 数组，m 不是整数（None 亦然）；OverflowError：m 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> time_irreversibility_static_detailed(np.array([1.0, 3.0, 2.0, 4.0]), 2)['i_ord']\n"
            "  0.3333333333333333",
            "data", "m") {
    ArrayRef<double, 1> data;
    std::size_t m;
    if (!pattern_args(call, data, m)) return nullptr;
    // Failure has two layers: an empty done means the run was interrupted, while a filled one may
    // still hold the kernel's own error, which must be ruled out before value() is read.
    auto done = run_interruptible([&] { return zb::info::time_irreversibility_static_detailed(data.view1(), m); });
    if (!done) return nullptr;
    auto& r = *done;
    if (!r.ok()) return raise(r.error());
    auto& d = r.value();
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* o = dict.get();
    // The || chain stops at the first failure, so no further Python object is built while an
    // exception is pending, and Ref drops the partial dict. Insertion order is the key order
    // callers see. The vectors are moved from, so d must not be read afterwards.
    if (!put(o, "i_ord", to_py(d.i_ord)) || !put(o, "permutation_entropy", to_py(d.permutation_entropy)) ||
        !put(o, "normalized_permutation_entropy", to_py(d.normalized_permutation_entropy)) ||
        !put(o, "forbidden_count", to_py(d.forbidden_count)) || !put(o, "forbidden_ratio", to_py(d.forbidden_ratio)) ||
        !put(o, "kl_divergence", to_py(d.kl_divergence)) ||
        !put(o, "local_irreversibility", array(std::move(d.local_irreversibility))) ||
        !put(o, "local_irreversibility_signed", array(std::move(d.local_irreversibility_signed))) ||
        !put(o, "relative_bias", array(std::move(d.relative_bias))) ||
        !put(o, "pattern_frequencies", array(std::move(d.pattern_frequencies))) ||
        !put(o, "pattern_frequency_all", array(std::move(d.pattern_frequency_all))))
        return nullptr;
    // Hands the dict's reference to the caller; Ref would otherwise drop it on return.
    return dict.release();
}

// In the example the patterns run 12, 21, 12: one transition each way, both shares 1/2 and both
// probabilities 1, so the flows cancel to 0.
ZB_FUNCTION(time_irreversibility_transfer_simple, 1,
            "转移时间不可逆性（简化版）：只计算 I_trans。\n\n"
            "把相邻窗口的序数模式看作马尔可夫链，对平稳概率大于 0 的模式对累加 |π_a P_ab - π_b P_ba|，"
            "结果为总和的一半。m 大于 7 时模式表无法分配，报错。\n\n"
            "参数:\n  data: 一维 float64 数组\n" ZB_M_DOC
            "返回:\n  float；数据长度小于 m 时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"嵌入维度m必须大于等于2\"；\"嵌入维度m过大，无法分配模式表\"（m > 7）\n"
            "  TypeError：data 不是一维 float64 数组，m 不是整数（None 亦然）；OverflowError：m 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> time_irreversibility_transfer_simple(np.array([1.0, 3.0, 2.0, 4.0]), 2)\n  0.0",
            "data", "m") {
    ArrayRef<double, 1> data;
    std::size_t m;
    if (!pattern_args(call, data, m)) return nullptr;
    return ret_interruptible([&] { return zb::info::time_irreversibility_transfer_simple(data.view1(), m); },
                             [](double v) { return to_py(v); });
}

// In the example the patterns run 12, 12, 21. Shares come from outgoing transitions, so 12 has 1
// and 21 has 0; the flow from 12 to 21 is 1 * 1/2, counted in both directions and halved to 0.5.
// flow_direction is then NaN, NaN, 0, 0.5.
ZB_FUNCTION(time_irreversibility_transfer_detailed, 1,
            "转移时间不可逆性（详细版）：返回所有转移指标的 dict。\n\n"
            "依次为 i_trans、entropy_rate、transition_entropy（与 entropy_rate 相同）、stationary_distribution"
            "（长度 m!）、transition_matrix（m! x m!）、以及长度为 n 的逐转移数组 flow_differences、flow_direction"
            "（写在后一个窗口的最后位置，前 m 个为 NaN）。m 大于 7 时模式表无法分配，报错。\n\n"
            "参数:\n  data: 一维 float64 数组\n" ZB_M_DOC
            "返回:\n  dict\n\n"
            "错误:\n"
            "  ValueError \"嵌入维度m必须大于等于2\"；\"嵌入维度m过大，无法分配模式表\"（m > 7）；\"数据长度必须大于等于嵌入维度m\"\n"
            "  TypeError：data 不是一维 float64 数组，m 不是整数（None 亦然）；OverflowError：m 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> time_irreversibility_transfer_detailed(np.array([1.0, 2.0, 3.0, 2.0]), 2)['i_trans']\n  0.5",
            "data", "m") {
    ArrayRef<double, 1> data;
    std::size_t m;
    if (!pattern_args(call, data, m)) return nullptr;
    auto done = run_interruptible([&] { return zb::info::time_irreversibility_transfer_detailed(data.view1(), m); });
    if (!done) return nullptr;
    auto& r = *done;
    if (!r.ok()) return raise(r.error());
    auto& d = r.value();
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* o = dict.get();
    // One computed value, entropy_rate, is stored under two keys.
    if (!put(o, "i_trans", to_py(d.i_trans)) || !put(o, "entropy_rate", to_py(d.entropy_rate)) ||
        !put(o, "transition_entropy", to_py(d.entropy_rate)) ||
        !put(o, "stationary_distribution", array(std::move(d.stationary_distribution))) ||
        !put(o, "transition_matrix", array(std::move(d.transition_matrix))) ||
        !put(o, "flow_differences", array(std::move(d.flow_differences))) ||
        !put(o, "flow_direction", array(std::move(d.flow_direction))))
        return nullptr;
    return dict.release();
}
