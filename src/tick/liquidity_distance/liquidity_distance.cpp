// Python entry of the liquidity distance factors.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/liquidity_distance/liquidity_distance.hpp"

using namespace zb::py;

ZB_FUNCTION(illusion_liquidity_distance_factors, 5,
            "虚假流动性距离因子：每笔成交用三个数描述——成交价相对此前成交的成交量加权均价的对数偏离、成交量的对数、"
            "距上一笔成交时间（秒）的对数；再逐笔度量这个三元组相对前 window 笔三元组分布的马氏距离：m2 用窗口均值与协方差，"
            "m3 用三阶矩调整了非对角项的协方差；factor 为相关性在仅用对角项的距离之外贡献的部分，full 为完整距离，log_ 为两者的自然对数。\n"
            "参考均价有两种：cum 为此前全部成交的累计均价（累计成交额 / 累计成交量），rol 为前 window 笔的滚动均价；"
            "_T 组先用前一窗口的均值与标准差标准化再度量，_F 组直接度量原始值。四组各 8 个因子，共 32 列。"
            "偏离、对数成交量或对数间隔不是有限值的成交（首笔、成交量为 0、价格不大于 0 等）不参与该组。\n\n"
            "参数:\n  price: 一维 float64 C 连续数组，成交价，长度 n ≥ 2\n  volume: 一维 float64 C 连续数组，成交量\n"
            "  turnover: 一维 float64 C 连续数组，成交额\n  timestamps_ns: 一维 int64 C 连续数组，成交时间（纳秒）；"
            "相同时间的间隔按 1e-9 秒\n  window: 非负 int，窗口笔数 w（滚动均价与距离共用）\n\n"
            "返回:\n  tuple (names, matrix): 32 个因子名的 list[str]（如 \"factor_cum_T_m2\"、\"log_full_rol_F_m3\"），"
            "和 float64 矩阵 (R, 32)；四组按末尾对齐，最后一行为各组最后一笔有效成交的值，R 为最短一组的长度"
            "（标准化组约为有效笔数 − 3w）；窗口相对数据过长或 window 为 0 时 R = 0\n\n"
            "错误:\n  ValueError \"数据量不足: 需要≥2条数据, 当前只有\" 加 n 加 \"条\"\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符；OverflowError: window 为负\n\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0); n = 40\n"
            "  >>> price = 10 + np.cumsum(rng.normal(0, 0.01, n)); volume = rng.integers(100, 1000, n).astype(float)\n"
            "  >>> t = np.cumsum(rng.integers(1, 5, n)) * 1_000_000_000\n"
            "  >>> names, m = illusion_liquidity_distance_factors(price, volume, price * volume, t, 5)\n"
            "  >>> len(names), names[0], m.shape           # 39 笔有效成交，标准化组 39 − 15 = 24 行\n"
            "  (32, 'factor_cum_T_m2', (24, 32))\n"
            "  >>> illusion_liquidity_distance_factors(price, volume, price * volume, t, 50)[1].shape\n"
            "  (0, 32)",
            "price", "volume", "turnover", "timestamps_ns", "window") {
    ArrayRef<double, 1> price, volume, turnover;
    ArrayRef<int64_t, 1> times;
    uint64_t window = 0;
    if (!call.arg<kind::F64Arr1>(0, price) || !call.arg<kind::F64Arr1>(1, volume) ||
        !call.arg<kind::F64Arr1>(2, turnover) || !call.arg<kind::I64Arr1>(3, times) || !call.arg<kind::U64>(4, window))
        return nullptr;
    if (!price.contiguous() || !volume.contiguous() || !turnover.contiguous() || !times.contiguous())
        return not_contiguous();
    const auto n = price.shape(0);
    if (n < 2)
        return raise(zb::value_error("数据量不足: 需要≥2条数据, 当前只有" + std::to_string(n) + "条"));
    const std::pair<const char*, std::ptrdiff_t> others[3] = {
        {"volume", volume.shape(0)}, {"turnover", turnover.shape(0)}, {"timestamps_ns", times.shape(0)}};
    for (const auto& [name, len] : others)
        if (len < n)
            return raise(zb::value_error(std::string(name) + " 的长度 (" + std::to_string(len) + ") 小于 price 的长度 (" +
                                         std::to_string(n) + ")"));
    auto v = volume.view1(), t = turnover.view1();
    auto ts = times.view1();
    v.len = t.len = ts.len = n;
    const zb::liquidity::TradeArrays arrays{price.view1(), v, t, ts};
    auto m = run_interruptible([&] { return zb::liquidity::liquidity_distance_factors(arrays, window); });
    if (!m) return nullptr;
    return tuple_steal({list(zb::liquidity::factor_names()), array(std::move(*m))});
}
