// Python entry of the rolling DTW distance.
#include "series/time_series/rolling_dtw.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;

// Binds three float64 arrays and a look-back in minutes, then hands them to the kernel, which
// copies the arrays and fills one distance per row. A window excludes its lower edge: with stamps
// one minute apart and a look-back of 3, row 3 uses rows 1 to 3, while row 0 has a single value
// and stays NaN.
ZB_FUNCTION(rolling_dtw_distance, 4,
            "滚动 DTW 距离：对每一行 i，取时间戳落在 (exchtime[i] - minute_back 分钟, exchtime[i]] 内、且位置不晚于 i 的 son 值（按位置顺序）作为窗口，窗口与模板 dragon 各自按总体标准差标准化后，计算两行 DTW 距离（每行时间上限 1 秒，超时该行为 NaN）。各行在 10 个线程上并行计算。\n"
            "\n"
            "参数:\n"
            "  son: 一维 float64 数组，序列值\n"
            "  dragon: 一维 float64 数组，模板\n"
            "  exchtime: 一维 float64 数组，纳秒时间戳（可以无序），长度与 son 相同\n"
            "  minute_back: 回看长度（分钟）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，长度与 son 相同；窗口不足 2 个值、方差为 0、模板少于 2 个值或超时的行为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"son和exchtime长度必须相同\"（dragon 的长度不限）\n"
            "  TypeError：参数类型不符（son、dragon、exchtime 须为一维 float64 数组）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> son = np.array([1.0, 2.0, 3.0, 2.0, 1.0, 2.0])\n"
            "  >>> exchtime = np.arange(6) * 60e9                 # 每分钟一个值\n"
            "  >>> np.round(rolling_dtw_distance(son, np.array([1.0, 2.0, 3.0]), exchtime, 3.0), 4)\n"
            "  array([   nan, 1.4495, 0.    , 3.3461, 4.899 , 3.3461])",
            "son", "dragon", "exchtime", "minute_back") {
    ArrayRef<double, 1> son, dragon, exchtime;
    double minute_back = 0.0;
    // Only type and rank are checked here; a length mismatch between son and exchtime is refused
    // inside the kernel and comes back as its error result.
    if (!call.arg<kind::F64Arr1>(0, son) || !call.arg<kind::F64Arr1>(1, dragon) ||
        !call.arg<kind::F64Arr1>(2, exchtime) || !call.arg<kind::Float>(3, minute_back))
        return nullptr;
    // The views point into the bound arrays, so those locals must outlive this call. A stop
    // request discards all rows, including finished ones.
    return ret_interruptible([&] { return zb::ts::rolling_dtw(son.view(), dragon.view(), exchtime.view(), minute_back); },
               [](auto&& v) { return array(std::move(v)); });
}
