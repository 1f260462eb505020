// Python entries of the four rolling window core feature variants.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/statistics/rolling_window_core_feature.hpp"
#include "series/statistics/rolling_window_core_feature_optimized.hpp"
#include "series/statistics/rolling_window_core_feature_simd.hpp"
#include "series/statistics/rolling_window_core_feature_ultra.hpp"

using namespace zb::py;

using Kernel = zb::Result<zb::stats::rwcf::CoreMinor> (*)(const zb::ArrayView1<double>&, std::optional<uint64_t>);

static PyObject* core_feature_body(Call& call, Kernel kernel) {
    ArrayRef<double, 1> x;
    std::optional<uint64_t> window_size;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.maybe<kind::U64>(1, window_size)) return nullptr;
    return ret_interruptible([&] { return kernel(x.view(), window_size); }, [](zb::stats::rwcf::CoreMinor&& r) {
        return tuple_steal({array(std::move(r.core)), array(std::move(r.minor))});
    });
}

#define ZB_CORE_DOC(WHAT)                                                                              \
    "滚动窗口核心特征" WHAT "：对每个完整窗口，依次屏蔽窗口内每个位置，比较该窗口与其他所有窗口的"           \
    "Pearson 相关系数序列的变化；变化最小的位置为核心位置，变化最大的为次要位置。\n\n"                      \
    "参数:\n  values: 一维 float64 数组\n  window_size: 窗口大小，默认 5，至少为 2 且不超过序列长度\n\n"    \
    "返回:\n  (core, minor): 两个长度为 n 的 float64 数组，窗口 j 的结果写在位置 j+window_size-1，"         \
    "前 window_size-1 个位置为 NaN\n\n"                                                                \
    "示例:\n  >>> core, minor = "

ZB_FUNCTION(rolling_window_core_feature, 1,
            ZB_CORE_DOC("（参考实现）") "rolling_window_core_feature(np.random.randn(100), 5)",
            "values", "window_size") {
    return core_feature_body(call, &zb::stats::rwcf::core_feature);
}

ZB_FUNCTION(rolling_window_core_feature_optimized, 1,
            ZB_CORE_DOC("（统计量预筛选，缓存窗口对相关系数）") "rolling_window_core_feature_optimized(x, 5)",
            "values", "window_size") {
    return core_feature_body(call, &zb::stats::rwcf::core_feature_optimized);
}

ZB_FUNCTION(rolling_window_core_feature_simd, 1,
            ZB_CORE_DOC("（无预筛选，最近最少使用缓存）") "rolling_window_core_feature_simd(x, 5)",
            "values", "window_size") {
    return core_feature_body(call, &zb::stats::rwcf::core_feature_simd);
}

ZB_FUNCTION(rolling_window_core_feature_ultra, 1,
            ZB_CORE_DOC("（平坦窗口相关系数取 1 或 0，混合变化度量）") "rolling_window_core_feature_ultra(x, 5)",
            "values", "window_size") {
    return core_feature_body(call, &zb::stats::rwcf::core_feature_ultra);
}
