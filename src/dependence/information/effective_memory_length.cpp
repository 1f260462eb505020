// Python entries of the effective memory length and the rolling information gain.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/effective_memory_length.hpp"

using namespace zb::py;

namespace {

// data, window_size, max_lag, then the optional parameters named in `optional` order.
enum class Opt { Ratio, Quantile, Step };

// Fills data and a from the call's positional slots. The order of opts must match the order of the
// optional names in the entry's ZB_FUNCTION list, since slots are matched by position alone. An
// omitted option keeps its MemoryArgs default, such as 0.9 for threshold_ratio. On false the
// callers return nullptr at once and use neither data nor a.
bool memory_args(Call& call, ArrayRef<double, 1>& data, zb::info::MemoryArgs& a, std::initializer_list<Opt> opts) {
    if (!call.arg<kind::F64Arr1>(0, data) || !call.arg<kind::U64>(1, a.window_size) ||
        !call.arg<kind::U64>(2, a.max_lag))
        return false;
    // Slots 0 to 2 hold the required arguments, so the options start at 3.
    std::size_t slot = 3;
    // With {Quantile, Step} the quantile is read from slot 3 and the step from slot 4; with
    // {Ratio, Quantile, Step} they move to slots 4 and 5.
    for (Opt o : opts) {
        bool ok = true;
        // NoneIs::Value treats None as a given value, so it ends in the TypeError the docstrings
        // describe instead of selecting the default.
        if (o == Opt::Ratio) ok = call.opt<kind::Float>(slot, a.threshold_ratio, NoneIs::Value);
        else if (o == Opt::Quantile) ok = call.opt<kind::Float>(slot, a.quantile, NoneIs::Value);
        else ok = call.opt<kind::U64>(slot, a.step, NoneIs::Value);
        if (!ok) return false;
        ++slot;
    }
    // The computations walk a raw pointer and a length with no stride, so gaps between elements
    // would make them read wrong values. Checking last lets a wrong argument type be reported
    // first.
    if (!data.contiguous()) {
        not_contiguous();
        return false;
    }
    return true;
}

// Shared body of both gain entries; sweep selects sliding counts over a fresh count per row. The
// ratio is not among the options because the gains are returned without applying the shortest-lag
// rule.
PyObject* gains_body(Call& call, bool sweep) {
    ArrayRef<double, 1> data;
    zb::info::MemoryArgs a;
    if (!memory_args(call, data, a, {Opt::Quantile, Opt::Step})) return nullptr;
    // The lambda captures locals by reference, so it has to finish before this function returns. A
    // stop request ends the row loop early with later rows still zero, so that partial vector must
    // not be handed out as a result.
    return ret_interruptible([&] { return zb::info::rolling_information_gain(data.data(), static_cast<std::size_t>(data.size()), a, sweep); },
               [](std::vector<double>&& v) { return array(std::move(v)); });
}

}  // namespace

// In the docstring example the span is 27 + 3 = 30 and n is 33; n must exceed the span, so 30
// values would give 0.0. The threshold is sorted entry floor(33 * 0.5) = 16, which is 1.0, so the
// bits repeat 0 0 1. The last 30 hold 10 ones, giving h = 0.9183. Lag 1 gains about 0.2286, while
// two previous symbols fix the next one and gain the full 0.9183. The bar is 0.9 * 0.9183 =
// 0.8265, first reached at lag 2.
ZB_FUNCTION(calculate_effective_memory_length, 3,
            "计算有效记忆长度（EML），基于信息论，针对成交量序列优化。\n\n"
            "先按整个序列的分位数阈值二值化（大于阈值为 1，否则为 0），取最后 window_size + max_lag 个值，"
            "计算每个滞后 ℓ（至多 32）的信息增益 h - H_ℓ（比特），EML 为增益首次达到最大增益 threshold_ratio 倍的最短滞后。\n\n"
            "参数:\n  data: 一维 float64 连续数组（如成交量）\n  window_size: 窗口长度\n  max_lag: 最大滞后阶数\n"
            "  threshold_ratio: 达到最大增益的比例，默认 0.9\n  quantile: 二值化分位数，默认 0.5\n"
            "    0.5 以中位数为阈值（高于中位数为 1）；0.9 只标记最高的 10%（放量）；0.1 标记高于最低 10% 的值\n\n"
            "返回:\n  float，有效记忆长度（整数值）；数据不足时为 0.0；没有正增益时为 max_lag\n\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：data 不连续；TypeError：data 不是一维 float64 数组，window_size、max_lag 不是整数，threshold_ratio、quantile 不是实数（None 亦然）；OverflowError：window_size 或 max_lag 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> calculate_effective_memory_length(np.array([1.0, 1.0, 2.0] * 11), 27, 3)\n  2.0",
            "data", "window_size", "max_lag", "threshold_ratio", "quantile") {
    ArrayRef<double, 1> data;
    zb::info::MemoryArgs a;
    // Step is left out because a single span, the last one, is evaluated.
    if (!memory_args(call, data, a, {Opt::Ratio, Opt::Quantile})) return nullptr;
    // An interrupted entropy count returns 0, which would look like a full gain of h. The core
    // therefore tests the stop token again before it picks a lag.
    return ret_interruptible(
        [&] { return zb::info::effective_memory_length(data.data(), static_cast<std::size_t>(data.size()), a); },
        [](double v) { return to_py(v); });
}

// In the docstring example the span is 12 + 3 = 15, so step 5 computes rows 15, 20, 25 and 30 and
// row 16 keeps its 0. Because the threshold comes from the whole series, appending data can change
// earlier rows.
ZB_FUNCTION(rolling_effective_memory_length, 3,
            "批量滚动计算有效记忆长度。\n"
            "\n"
            "加速方式：按 step 间隔计算；整个序列只做一次全局二值化（阈值取自整个序列，而非每个窗口）；滞后 1 使用 2x2 计数表的专门路径。第 t 行使用位置 t-v … t-1 的二值（v = window_size + max_lag），不含 t 本身。\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 连续数组（如成交量）\n"
            "  window_size: 窗口长度\n"
            "  max_lag: 最大滞后阶数\n"
            "  threshold_ratio: 达到最大增益的比例，默认 0.9\n"
            "  quantile: 二值化分位数，默认 0.5（0.5 为中位数，0.9 只标记放量，0.1 标记非缩量）\n"
            "  step: 计算间隔，默认 1（每个位置都计算）；必须大于 0\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度与 data 相同；未计算的位置为 0\n"
            "\n"
            "错误:\n"
            "  ValueError \"step必须大于0\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：参数类型不符（threshold_ratio、quantile 给 None 亦然）\n"
            "  OverflowError：window_size、max_lag 或 step 为负\n"
            "  MemoryError \"所需内存过大，无法分配 n x max_lag 的结果\"；\"所需内存过大：窗口 <m> 的计数表无法分配\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.array([1.0, 1.0, 2.0] * 11)          # 周期为 3 的成交量\n"
            "  >>> eml = rolling_effective_memory_length(volumes, 12, 3, step=5)\n"
            "  >>> eml[[15, 16, 20]]\n"
            "  array([2., 0., 2.])",
            "data", "window_size", "max_lag", "threshold_ratio", "quantile", "step") {
    ArrayRef<double, 1> data;
    zb::info::MemoryArgs a;
    if (!memory_args(call, data, a, {Opt::Ratio, Opt::Quantile, Opt::Step})) return nullptr;
    // A step of 0 passes argument conversion and is refused by check_step in the core; without
    // that the row loop would never advance.
    return ret_interruptible([&] { return zb::info::rolling_effective_memory_length(data.data(), static_cast<std::size_t>(data.size()), a); },
               [](std::vector<double>&& v) { return array(std::move(v)); });
}

// In the last example row, t = 32, the span covers bits 17 to 31 with 5 ones in 15, so h = 0.9183.
// For lag 1, 9 of the 14 histories are 0, followed by 0 five times and by 1 four times; a history
// of 1 is always followed by 0. H_1 is 9/14 * 0.9911 = 0.6371, which leaves the gain 0.2812.
ZB_FUNCTION(rolling_information_gain, 3,
            "滚动计算每个时间点各滞后阶数的信息增益（比特）。\n"
            "\n"
            "第 t 行为位置 t-v … t-1 的二值序列（v = window_size + max_lag）上的 h - H_ℓ，第一列为滞后 1，最后一列为滞后 max_lag；超过 32 的滞后列为 0，数据不足的行为 0。\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 连续数组（如成交量）\n"
            "  window_size: 窗口长度\n"
            "  max_lag: 最大滞后阶数\n"
            "  quantile: 二值化分位数，默认 0.5\n"
            "  step: 计算间隔，默认 1；必须大于 0\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度 n * max_lag，即按行展开的 n x max_lag 矩阵（调用方自行 reshape）\n"
            "\n"
            "错误:\n"
            "  ValueError \"step必须大于0\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：参数类型不符（threshold_ratio、quantile 给 None 亦然）\n"
            "  OverflowError：window_size、max_lag 或 step 为负\n"
            "  MemoryError \"rolling_information_gain(): 所需内存过大，无法分配 n x max_lag 的结果（max_lag = <max_lag>）：需要 …，当前可用内存仅 …\"：\n"
            "  结果超过当前可用内存（在计算之前拒绝）；\"所需内存过大，无法分配 n x max_lag 的结果\"；\"所需内存过大：窗口 <m> 的计数表无法分配\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.array([1.0, 1.0, 2.0] * 11)          # 周期为 3 的成交量\n"
            "  >>> gains = rolling_information_gain(volumes, 12, 3).reshape(-1, 3)\n"
            "  >>> np.round(gains[-1], 4)                          # 滞后 1、2、3 的增益（比特）\n"
            "  array([0.2812, 0.9183, 0.9183])",
            "data", "window_size", "max_lag", "quantile", "step") {
    return gains_body(call, false);
}

// Moving the span by one position removes one history and adds one per lag. With a span of 15 and
// step 5, each new row takes five slides; from step 15 on the spans no longer overlap and the
// counts are rebuilt. Sliding needs every evaluated lag to be shorter than the span, which is why
// window_size 0 with max_lag up to 32 takes the separate path with zero entropies.
ZB_FUNCTION(rolling_information_gain_fast, 3,
            "rolling_information_gain 的快速版本：窗口滑动时增量更新每个滞后的 (历史, 下一符号) 计数，短滞后（不超过 12）用固定数组，长滞后只保存窗口内出现的历史编码，条件熵用精确的整数累加和维护；每行的代价与滞后数成正比，内存与窗口长度成正比。\n"
            "\n"
            "结果与 rolling_information_gain 相同（至多相差末位舍入）；唯一的例外是 window_size 为 0 且 max_lag 不超过 32 时，所有条件熵取 0，增益都等于 h。\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 连续数组（如成交量）\n"
            "  window_size: 窗口长度\n"
            "  max_lag: 最大滞后阶数\n"
            "  quantile: 二值化分位数，默认 0.5\n"
            "  step: 计算间隔，默认 1；必须大于 0\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度 n * max_lag，即按行展开的 n x max_lag 矩阵\n"
            "\n"
            "错误:\n"
            "  ValueError \"step必须大于0\"\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：参数类型不符（threshold_ratio、quantile 给 None 亦然）\n"
            "  OverflowError：window_size、max_lag 或 step 为负\n"
            "  MemoryError \"rolling_information_gain_fast(): 所需内存过大，无法分配 n x max_lag 的结果（max_lag = <max_lag>）：需要 …，当前可用内存仅 …\"：\n"
            "  结果超过当前可用内存（在计算之前拒绝）；\"所需内存过大，无法分配 n x max_lag 的结果\"；\"所需内存过大：窗口 <m> 的计数表无法分配\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.array([1.0, 1.0, 2.0] * 11)          # 周期为 3 的成交量\n"
            "  >>> fast = rolling_information_gain_fast(volumes, 12, 3).reshape(-1, 3)\n"
            "  >>> np.round(fast[-1], 4)\n"
            "  array([0.2812, 0.9183, 0.9183])\n"
            "  >>> bool(np.allclose(fast, rolling_information_gain(volumes, 12, 3).reshape(-1, 3)))\n"
            "  True",
            "data", "window_size", "max_lag", "quantile", "step") {
    return gains_body(call, true);
}
