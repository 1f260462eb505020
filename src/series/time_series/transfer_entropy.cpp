// Python entries of the transfer entropy.
#include "series/time_series/transfer_entropy.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/time_series/series_arg.hpp"

using namespace zb::py;
namespace ts = zb::ts;

namespace {

// Both entries share this path: it reads two series and two unsigned integers from the call, runs
// the kernel passed in, and turns its double into a Python object. The entries differ only in that
// kernel, so argument handling stays identical for both.
template <class F>
PyObject* te_body(Call& call, F&& kernel) {
    std::vector<double> x, y;
    uint64_t k = 0, c = 0;
    // The checks short-circuit, so the first argument that fails decides the error raised. A c of
    // 0 still passes as an unsigned value; refusing it is left to the kernel.
    if (!ts::series_arg(call, 0, x) || !ts::series_arg(call, 1, y) || !call.arg<kind::U64>(2, k) ||
        !call.arg<kind::U64>(3, c))
        return nullptr;
    // The kernel works on the vectors filled above, not on the caller's Python objects.
    return ret_interruptible([&] { return kernel(x, y, k, c); }, [](double v) { return to_py(v); });
}

}  // namespace

// Strict variant: NaN is refused rather than dropped, and y_ may be longer than x_ but not
// shorter. With 7 values and c = 3 the levels hold 2, 2 and 3 values.
ZB_FUNCTION(transfer_entropy, 4,
            "传递熵（比特）：x 在 t-k 时刻的取值对 y 在 t 时刻取值的信息量。两个序列各自按稳定排序的名次分为 "
            "c 级（每级 len/c 个值，余数归入最后一级），统计 (x 的等级, k 步后 y 的等级) 的出现次数后合成。"
            "要求数据不含 NaN 且 len(y_) >= len(x_)；含 NaN 的数据请使用 transfer_entropy_safe。\n\n"
            "参数:\n  x_: 源序列（数值序列，不接受 str）\n  y_: 目标序列\n  k: 滞后步数（非负整数）\n"
            "  c: 等级数（正整数）\n\n"
            "返回:\n  float；k >= len(x_) 时为 0.0，x 的某个等级从未出现在 y 的样本等级中时为 -inf\n\n"
            "错误:\n"
            "  ValueError \"c 必须为正整数：分级数为 0 时无法按排名划分等级\"；\"x_ 含有 NaN：transfer_entropy 要求无 NaN 的数据，含 NaN 时请使用 transfer_entropy_safe\"（y_ 同样）；\"y_ 的长度 (<m>) 小于 x_ 的长度 (<n>)\"\n"
            "  TypeError：x_、y_ 不是数值序列（str 亦然），k、c 不是整数；OverflowError：k 或 c 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> transfer_entropy([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 4.0], 0, 2)\n  0.0",
            "x_", "y_", "k", "c") {
    return te_body(call, ts::transfer_entropy);
}

// In the docstring example the NaN at index 2 removes that position from both series; three pairs
// remain for three levels, one value each, and the result is log2(3), about 1.585.
ZB_FUNCTION(transfer_entropy_safe, 4,
            "容错的传递熵（比特）：只取两个序列的前 min(len(x_), len(y_)) 个位置，并去掉 x 或 y 为 NaN 的位置，"
            "再按名次分为 c 级（保留值少于 c 个时每个值单独一级）计算传递熵。\n\n"
            "参数:\n  x_: 源序列（数值序列，不接受 str）\n  y_: 目标序列\n  k: 滞后步数（非负整数）\n"
            "  c: 等级数（正整数）\n\n"
            "返回:\n  float；保留的长度不大于 k 时为 0.0\n\n"
            "错误:\n"
            "  ValueError \"c 必须为正整数：分级数为 0 时无法按排名划分等级\"\n"
            "  TypeError：x_、y_ 不是数值序列（str 亦然），k、c 不是整数；OverflowError：k 或 c 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> transfer_entropy_safe([1.0, 2.0, float('nan'), 4.0], [1.0, 2.0, 3.0, 4.0], 0, 3)\n"
            "  1.5849625007211559",
            "x_", "y_", "k", "c") {
    return te_body(call, ts::transfer_entropy_safe);
}
