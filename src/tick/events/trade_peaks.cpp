// Python entry of the trade peak analysis.
#include "binding/binding.hpp"
#include "tick/events/trade_peaks.hpp"

using namespace zb::py;

ZB_FUNCTION(trade_peak_analysis, 8,
            "寻找成交量局部峰值，并统计每个峰值附近的大单（小峰）。\n\n"
            "峰值: 成交量不低于前 top_tier1 分位阈值、且 time_window 秒内没有更大成交量的成交；"
            "小峰: 峰值 time_window 秒内（with_forth 为 False 时只看其后）成交量不低于前 top_tier2 分位阈值的成交，"
            "flag_different 为 True 时还要求买卖标志与峰值不同。每个峰值输出 17 个统计量，没有小峰时全为 0。\n"
            "分位阈值: 成交量降序排列后第 ⌊q·n⌋ 个（从 0 数，不超过 n − 1）；q 为 0、负数或 NaN 时取最大成交量，q ≥ 1 时取最小。"
            "相等的成交量不互相排除，窗口内两个相等的最大值都是峰值；一个峰值也可以是另一个峰值的小峰。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒）\n  volume: 一维 float64 成交量（NaN 不会成为峰值或小峰）\n"
            "  flag: 一维 int32 主买卖标志（66 主买，83 主卖）\n  top_tier1: 峰值阈值分位（如 0.01）\n"
            "  top_tier2: 小峰阈值分位（如 0.10）\n  time_window: 时间窗口半宽（秒，含边界；负数时窗口为空，NaN 按 0）\n"
            "  flag_different: 是否只取标志不同的小峰 (bool)\n  with_forth: 是否同时向前寻找小峰 (bool)\n\n"
            "返回:\n  (numpy.ndarray, list[str]): (峰值数, 17) float64 矩阵和 17 个列名；每个峰值一行，按位置升序；"
            "空输入得到 (0, 17)。\n"
            "  列依次为: 小峰成交量总和比值、小峰平均成交量比值（均相对峰值成交量）、小峰个数、时间间隔均值秒、成交量时间相关系数、"
            "DTW距离（小峰数超过 100 时为欧氏距离）、成交量的变异系数、偏度、峰度、趋势、自相关，时间间隔的变异系数、偏度、峰度、"
            "趋势、自相关，成交量加权时间距离；样本不足以计算的统计量为 0\n\n"
            "错误:\n  ValueError \"输入数组长度不一致\"（exchtime 非空且 volume 或 flag 长度不同）\n"
            "  TypeError: 数组 dtype 或维数不符，或标量参数类型不符\n\n"
            "示例:\n"
            "  >>> t = np.arange(5, dtype=np.int64) * 1_000_000_000      # 每秒一笔\n"
            "  >>> v = np.array([10.0, 50.0, 20.0, 5.0, 30.0])\n"
            "  >>> f = np.array([66, 83, 66, 83, 66], dtype=np.int32)\n"
            "  >>> m, names = trade_peak_analysis(t, v, f, 0.0, 0.6, 10.0, False, True)   # 峰值 50，小峰 10、20、30\n"
            "  >>> m.shape, names[:3]\n"
            "  ((1, 17), ['小峰成交量总和比值', '小峰平均成交量比值', '小峰个数'])\n"
            "  >>> np.round(m[0, :4], 4)\n"
            "  array([1.2   , 0.4   , 3.    , 1.6667])",
            "exchtime", "volume", "flag", "top_tier1", "top_tier2", "time_window", "flag_different", "with_forth") {
    ArrayRef<int64_t, 1> t;
    ArrayRef<double, 1> v;
    ArrayRef<int32_t, 1> f;
    zb::peaks::PeakOptions opt;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::F64Arr1>(1, v) || !call.arg<kind::I32Arr1>(2, f) ||
        !call.arg<kind::Float>(3, opt.top_tier1) || !call.arg<kind::Float>(4, opt.top_tier2) ||
        !call.arg<kind::Float>(5, opt.time_window) || !call.arg<kind::Bool>(6, opt.flag_different) ||
        !call.arg<kind::Bool>(7, opt.with_forth))
        return nullptr;
    const auto n = t.shape(0);
    if (n != 0 && (v.shape(0) != n || f.shape(0) != n)) return raise(zb::value_error("输入数组长度不一致"));
    return named_matrix({zb::peaks::trade_peak_analysis(t.view(), v.view(), f.view(), opt), zb::peaks::column_names()});
}
