// Python entry of the trade peak analysis.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/events/trade_peaks.hpp"

using namespace zb::py;

// Passes three trade columns and five options from Python to the peak search, run as an
// interruptible call, and returns its matrix paired with the column names. Arguments are converted
// and lengths compared first, so the search can index volume and flag by positions taken from the
// time column. The search reads the arrays through views, without a copying step here.
ZB_FUNCTION(trade_peak_analysis, 8,
            "寻找成交量局部峰值，并统计每个峰值附近的大单（小峰）。\n"
            "\n"
            "峰值: 成交量不低于前 top_tier1 分位阈值、且 time_window 秒内没有更大成交量的成交；小峰: 峰值 time_window 秒内（with_forth 为 False 时只看其后）成交量不低于前 top_tier2 分位阈值的成交，flag_different 为 True 时还要求买卖标志与峰值不同。每个峰值输出 17 个统计量，没有小峰时全为 0。\n"
            "\n"
            "参数:\n"
            "  exchtime: 一维 int64 成交时间（纳秒）\n"
            "  volume: 一维 float64 成交量\n"
            "  flag: 一维 int32 主买卖标志（66 主买，83 主卖）\n"
            "  top_tier1: 峰值阈值分位（如 0.01）\n"
            "  top_tier2: 小峰阈值分位（如 0.10）\n"
            "  time_window: 时间窗口半宽（秒）\n"
            "  flag_different: 是否只取标志不同的小峰 (bool)\n"
            "  with_forth: 是否同时向前寻找小峰 (bool)\n"
            "\n"
            "返回:\n"
            "  (numpy.ndarray, list[str]): (峰值数, 17) float64 矩阵和 17 个列名\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不一致\"（exchtime 为空时不检查）\n"
            "  TypeError：exchtime 不是一维 int64、volume 不是一维 float64、flag 不是一维 int32 数组，top_tier1、top_tier2、time_window 不是实数，flag_different、with_forth 不是 bool\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0)\n"
            "  >>> t = np.arange(600, dtype=np.int64) * 1_000_000_000\n"
            "  >>> v = rng.integers(1, 100, 600).astype(float)\n"
            "  >>> v[[100, 300, 500]] = [5000.0, 6000.0, 5500.0]                       # 三个放量峰\n"
            "  >>> f = rng.choice([66, 83], 600).astype(np.int32)\n"
            "  >>> m, names = trade_peak_analysis(t, v, f, 0.01, 0.1, 30.0, False, True)\n"
            "  >>> m.shape, names[0]\n"
            "  ((7, 17), '小峰成交量总和比值')",
            "exchtime", "volume", "flag", "top_tier1", "top_tier2", "time_window", "flag_different", "with_forth") {
    ArrayRef<int64_t, 1> t;
    ArrayRef<double, 1> v;
    ArrayRef<int32_t, 1> f;
    // All eight arguments are required, so each default in PeakOptions is overwritten before use.
    zb::peaks::PeakOptions opt;
    // A failed conversion may leave opt partly filled, but the function returns before anything
    // reads it.
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::F64Arr1>(1, v) || !call.arg<kind::I32Arr1>(2, f) ||
        !call.arg<kind::Float>(3, opt.top_tier1) || !call.arg<kind::Float>(4, opt.top_tier2) ||
        !call.arg<kind::Float>(5, opt.time_window) || !call.arg<kind::Bool>(6, opt.flag_different) ||
        !call.arg<kind::Bool>(7, opt.with_forth))
        return nullptr;
    const auto n = t.shape(0);
    // With no times the search returns a matrix of 0 rows before it reads volume or flag, so their
    // lengths do not matter then.
    if (n != 0 && (v.shape(0) != n || f.shape(0) != n)) return raise(zb::value_error("输入数组长度不一致"));
    // The callable holds references to the arrays and opt, which live in this frame until the call
    // has returned.
    return ret_interruptible([&] { return zb::peaks::trade_peak_analysis(t.view(), v.view(), f.view(), opt); },
                             [](auto&& m) { return named_matrix({std::move(m), zb::peaks::column_names()}); });
}
