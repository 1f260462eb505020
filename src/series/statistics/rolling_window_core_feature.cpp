// Python entries of the four rolling window core feature variants.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/statistics/rolling_window_core_feature.hpp"
#include "series/statistics/rolling_window_core_feature_optimized.hpp"
#include "series/statistics/rolling_window_core_feature_simd.hpp"
#include "series/statistics/rolling_window_core_feature_ultra.hpp"

using namespace zb::py;

using Kernel = zb::Result<zb::stats::rwcf::CoreMinor> (*)(const zb::ArrayView1<double>&, std::optional<uint64_t>);

// Shared body of the four entries, which differ only in the kernel they pass. An omitted window
// size stays an empty optional, and the kernel's prepare step turns it into 5, so four values
// without a window size fail the length check. When the window spans the whole series there is no
// other window to compare with, and both arrays come back all NaN.
static PyObject* core_feature_body(Call& call, Kernel kernel) {
    ArrayRef<double, 1> x;
    std::optional<uint64_t> window_size;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.maybe<kind::U64>(1, window_size)) return nullptr;
    // The kernel reads through a view of x, so x has to stay alive until the call returns. The
    // tuple order, core then minor, is what callers unpack.
    return ret_interruptible([&] { return kernel(x.view(), window_size); }, [](zb::stats::rwcf::CoreMinor&& r) {
        return tuple_steal({array(std::move(r.core)), array(std::move(r.minor))});
    });
}

// WHAT must be a string literal, because it is joined to its neighbours by literal concatenation.
// The text ends at the example heading, so each use has to append its own example.
#define ZB_CORE_DOC(WHAT)                                                                              \
    "滚动窗口核心特征" WHAT "：对每个完整窗口，依次屏蔽窗口内每个位置，比较该窗口与其他所有窗口的"           \
    "Pearson 相关系数序列的变化；变化最小的位置为核心位置，变化最大的为次要位置。\n\n"                      \
    "参数:\n  values: 一维 float64 数组\n  window_size: 窗口大小，默认 5，至少为 2 且不超过序列长度\n\n"    \
    "返回:\n  (core, minor): 两个长度为 n 的 float64 数组，窗口 j 的结果写在位置 j+window_size-1，"         \
    "前 window_size-1 个位置为 NaN\n\n"                                                                \
    "同族四个函数的区别：rolling_window_core_feature 为逐窗口直接计算的参考实现；_optimized（先用窗口统计量预筛选、\n"  \
    "缓存窗口对的相关系数）与 _simd（不预筛选、最近最少使用缓存）给出与参考实现相同的结果而更快；_ultra 对平坦窗口\n"  \
    "的相关系数取 1 或 0 并用混合的变化度量，核心与次要位置都可能与其他三个不同。一般用 _optimized。\n\n"              \
    "错误:\n  ValueError \"窗口大小必须至少为2\"；\"窗口大小不能超过序列长度\"；TypeError：values 不是一维 float64 数组\n"     \
    "  OverflowError：window_size 为负或过大\n"                                                        \
    "  MemoryError \"窗口数与窗口大小之积过大，无法分配相关性剖面\"\n"                                   \
    "  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"                                                      \
    "示例:\n"

ZB_FUNCTION(rolling_window_core_feature, 1,
            ZB_CORE_DOC("（参考实现）") "  >>> core, minor = rolling_window_core_feature(np.random.randn(100), 5)",
            "values", "window_size") {
    // Filters only the compared windows by deviation; a flat examined window still runs and ends
    // as NaN because its baseline profile stays empty.
    return core_feature_body(call, &zb::stats::rwcf::core_feature);
}

ZB_FUNCTION(rolling_window_core_feature_optimized, 1,
            ZB_CORE_DOC("（统计量预筛选，缓存窗口对相关系数）")
            "  >>> x = np.sin(np.arange(30) * 0.7) + 0.1 * np.arange(30)\n"
            "  >>> core, minor = rolling_window_core_feature_optimized(x, 5)\n"
            "  >>> core.shape, bool(np.isnan(core[:4]).all())\n"
            "  ((30,), True)\n"
            "  >>> np.round(core[4:8], 4), np.round(minor[4:8], 4)\n"
            "  (array([ 0.7442,  0.735 ,  1.1632, -0.2716]), array([0.    , 0.1492, 1.1854, 1.1632]))",
            "values", "window_size") {
    // Baseline correlations are stored only up to 2^23 window pairs: 4096 windows give 8386560
    // pairs and fit, 4097 give 8390656 and do not. Past that the recomputed value is used, with
    // the same bits.
    return core_feature_body(call, &zb::stats::rwcf::core_feature_optimized);
}

ZB_FUNCTION(rolling_window_core_feature_simd, 1,
            ZB_CORE_DOC("（无预筛选，最近最少使用缓存）")
            "  >>> x = np.sin(np.arange(30) * 0.7) + 0.1 * np.arange(30)\n"
            "  >>> core, minor = rolling_window_core_feature_simd(x, 5)\n"
            "  >>> core.shape, bool(np.isnan(core[:4]).all())\n"
            "  ((30,), True)\n"
            "  >>> np.round(core[4:8], 4), np.round(minor[4:8], 4)\n"
            "  (array([ 0.7442,  0.735 ,  1.1632, -0.2716]), array([0.    , 0.1492, 1.1854, 1.1632]))",
            "values", "window_size") {
    // The cache holds twice the window count below 5000 windows and 10000 entries from there on;
    // 30 values with window 5 give 26 windows and 52 entries.
    return core_feature_body(call, &zb::stats::rwcf::core_feature_simd);
}

ZB_FUNCTION(rolling_window_core_feature_ultra, 1,
            ZB_CORE_DOC("（平坦窗口相关系数取 1 或 0，混合变化度量）")
            "  >>> x = np.sin(np.arange(30) * 0.7) + 0.1 * np.arange(30)\n"
            "  >>> core, minor = rolling_window_core_feature_ultra(x, 5)\n"
            "  >>> core.shape, bool(np.isnan(core[:4]).all())\n"
            "  ((30,), True)\n"
            "  >>> np.round(core[4:8], 4), np.round(minor[4:8], 4)\n"
            "  (array([ 0.7442,  0.735 ,  1.1632, -0.2716]), array([ 0.    ,  0.1492, -0.2716,  1.1632]))",
            "values", "window_size") {
    // Entries that differ by at most 1e-12 are left out of the change. For differences 0.1 and 0.3
    // it is 0.7 * 0.2 + 0.3 * 0.2236, about 0.207.
    return core_feature_body(call, &zb::stats::rwcf::core_feature_ultra);
}
