// Python entry of the local peaks within a window.
#include "series/time_series/local_peaks.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;

// Turns two arrays and a window in seconds into a list of bools by way of find_local_peaks. For
// times 0, 1, 2 s, prices 1, 3, 2 and window 5, point 0 sees the later 3 and is False, point 1
// sees only 2 and point 2 sees nothing, so both are True.
ZB_FUNCTION(find_local_peaks_within_window, 3,
            "窗口内局部高点：对每个点 j，向后查看时间差不超过 window 秒的点（times 为纳秒，先除以 1e9；"
            "遇到第一个时间差大于 window 的点即停止），若其中没有价格严格高于 prices[j] 的点，则 j 为高点。"
            "较早的更高价格不影响；相等价格不取消高点；NaN 价格不会取消其他点，自身价格为 NaN 的点总是高点；"
            "最后一个点总是高点。\n\n"
            "参数:\n  times: 一维 float64 数组，纳秒时间戳\n  prices: 一维 float64 数组，长度不小于 times\n"
            "  window: 向后窗口长度（秒）\n\n"
            "返回:\n  bool 列表，长度与 times 相同，True 表示高点\n\n"
            "错误:\n"
            "  ValueError \"prices 的长度 (<m>) 小于 times 的长度 (<n>)\"\n"
            "  TypeError：times、prices 不是一维 float64 数组，window 不是实数\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> find_local_peaks_within_window(np.array([0.0, 1e9, 2e9]), np.array([1.0, 3.0, 2.0]), 5.0)\n"
            "  [False, True, True]",
            "times", "prices", "window") {
    ArrayRef<double, 1> times, prices;
    double window = 0.0;
    // The window is required, so the 0.0 above is never used as a default.
    if (!call.arg<kind::F64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, prices) || !call.arg<kind::Float>(2, window))
        return nullptr;
    // The length check sits inside find_local_peaks, so a too short prices array comes back as an
    // error Result, not as a list.
    return ret_interruptible([&] { return zb::ts::find_local_peaks(times.view(), prices.view(), window); },
                             [](auto&& v) { return list(v); });
}
