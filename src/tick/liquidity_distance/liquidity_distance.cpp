// Python entry of the liquidity distance factors.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/liquidity_distance/liquidity_distance.hpp"

using namespace zb::py;

ZB_FUNCTION(illusion_liquidity_distance_factors, 5, "", "price", "volume", "turnover", "timestamps_ns", "window") {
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
