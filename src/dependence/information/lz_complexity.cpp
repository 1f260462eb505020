// Python entry of the Lempel-Ziv complexity.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/lz_complexity.hpp"

using namespace zb::py;

// Converts the Python arguments, runs the parse through ret_interruptible and returns the count as
// a float. In the example below the 16 symbols split into 6 phrases over 2 symbols, so the result
// is 6 * (ln 16 / ln 2) / 16 = 6 * 4 / 16 = 1.5.
ZB_FUNCTION(lz_complexity, 1,
            "计算序列的 LZ76 增量分解复杂度。\n\n"
            "参数:\n  seq: 一维 float64 numpy 数组\n"
            "  quantiles: 用于离散化连续变量的分位数列表（0 到 1 之间）；None 表示序列已经是离散的\n"
            "  normalize: 是否归一化（C·(ln n / ln k) / n，k 为出现的符号数），默认 True\n\n"
            "说明: 不超过 64 个符号时，前文匹配可以延伸进当前短语；超过 64 个符号时匹配必须完全位于当前短语之前"
            "（64 个 0 分解为 2 个短语，65 个 0 为 7 个）。离散模式下符号编号为一个字节，第 257 个不同值与第 1 个"
            "同为编号 0。分位数模式下 NaN 排在所有数值之后。\n\n"
            "返回:\n  float，LZ 复杂度；空序列为 0.0；出现的符号数少于字母表大小时归一化结果为 NaN\n\n"
            "错误:\n"
            "  ValueError \"分位数必须在0到1之间\"\n"
            "  MemoryError \"序列过长，无法进行 LZ76 分解\"（长度超过 2^30）\n"
            "  TypeError：seq 不是一维 float64 数组，quantiles 不是数值序列（str 亦然），normalize 不是 bool（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> lz_complexity(np.array([0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1.0]))\n  1.5",
            "seq", "quantiles", "normalize") {
    ArrayRef<double, 1> seq;
    // Empty selects discrete symbols. An engaged list without levels is still quantile mode: with
    // no threshold to compare against, every value gets symbol 1.
    std::optional<std::vector<double>> quantiles;
    bool normalize = true;
    // The || chain stops at the first failed conversion, so the arguments are judged from left to
    // right.
    if (!call.arg<kind::F64Arr1>(0, seq) || !call.maybe<kind::List<kind::Float>>(1, quantiles) ||
        !call.opt<kind::Bool>(2, normalize, NoneIs::Value))
        return nullptr;
    // The first lambda captures locals by reference, so they must outlive the computation.
    return ret_interruptible([&] { return zb::info::lz_complexity(seq.view1(), quantiles, normalize); },
                             [](double v) { return to_py(v); });
}
