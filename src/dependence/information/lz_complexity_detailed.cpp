// Python entry of the Lempel-Ziv complexity with statistics of the phrase lengths.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/lz_complexity.hpp"

using namespace zb::py;

namespace {

// Builds the result dict from the statistics and returns a new reference, or null when a Python
// call fails.
PyObject* detail_dict(const std::optional<zb::info::LzDetail>& d) {
    Ref dict(PyDict_New());
    // One exit serves two cases: a failed PyDict_New hands back null, while an absent detail,
    // which the kernel returns for an empty series, hands back the empty dict.
    if (!dict || !d) return dict.release();
    // A dict keeps insertion order, so the order of this table is the key order callers see.
    const std::pair<const char*, double> items[] = {
        {"length_mean", d->length_mean},         {"length_std", d->length_std},
        {"length_skew", d->length_skew},         {"length_kurt", d->length_kurt},
        {"length_max", d->length_max},           {"length_autocorr", d->length_autocorr},
        {"length_index_corr", d->length_index_corr}, {"lz_complexity", d->lz_complexity},
    };
    for (const auto& [key, value] : items) {
        Ref v(to_py(value));
        // PyDict_SetItemString takes its own reference to the value, so v still has to drop the
        // one it holds. On failure the partly filled dict is abandoned, not returned.
        if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace

// Shares the parse with lz_complexity but normalizes without comparing the symbols present to the
// alphabet size. For 65 zeros in discrete mode the parse gives 7 phrases and k = 1, so the
// division by ln 1 = 0 yields +inf here, while lz_complexity returns NaN.
ZB_FUNCTION(lz_complexity_detailed, 1,
            "LZ76 增量分解复杂度的详细分析：短语长度的统计量与复杂度。\n\n"
            "参数:\n  seq: 一维 float64 numpy 数组\n"
            "  quantiles: 用于离散化连续变量的分位数列表（0 到 1 之间）；None 表示序列已经是离散的\n"
            "  normalize: 是否归一化，默认 True\n\n"
            "说明: 分解规则与 lz_complexity 相同（超过 64 个符号时匹配不能延伸进当前短语；离散模式的符号编号为一个"
            "字节，会回绕）；分位数模式下 NaN 排在所有数值之后。归一化时只有一种符号的结果为 +inf。\n\n"
            "返回:\n  dict，依次为 length_mean、length_std、length_skew、length_kurt、length_max、length_autocorr、"
            "length_index_corr、lz_complexity；空序列为空 dict\n\n"
            "错误:\n"
            "  ValueError \"分位数必须在0到1之间\"\n"
            "  MemoryError \"序列过长，无法进行 LZ76 分解\"（长度超过 2^30）\n"
            "  TypeError：seq 不是一维 float64 数组，quantiles 不是数值序列（str 亦然），normalize 不是 bool（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> lz_complexity_detailed(np.array([0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1.0]))['lz_complexity']\n"
            "  1.5",
            "seq", "quantiles", "normalize") {
    ArrayRef<double, 1> seq;
    std::optional<std::vector<double>> quantiles;
    bool normalize = true;
    if (!call.arg<kind::F64Arr1>(0, seq) || !call.maybe<kind::List<kind::Float>>(1, quantiles) ||
        !call.opt<kind::Bool>(2, normalize, NoneIs::Value))
        return nullptr;
    // An empty series is a success carrying an empty optional, not an error, which is why the
    // converter takes the optional and leaves that case to detail_dict.
    return ret_interruptible([&] { return zb::info::lz_complexity_detailed(seq.view1(), quantiles, normalize); },
                             [](std::optional<zb::info::LzDetail>&& d) { return detail_dict(d); });
}
