// Python entry of the optimized-generation trade-sequence pattern features.
#include "binding/binding.hpp"
#include "tick/pattern_features/optimized_features.hpp"

using namespace zb::py;

namespace {

template <class T>
std::span<const T> span_of(const ArrayRef<T, 1>& a) {
    const auto n = static_cast<std::size_t>(a.shape(0));
    return n == 0 ? std::span<const T>() : std::span<const T>(a.data(), n);
}

}  // namespace

ZB_FUNCTION(calculate_microstructure_pattern_features_optimized, 6, "主函数：计算微观结构模式差异特征序列（优化版本）", "trade_times",
            "trade_prices", "trade_volumes", "trade_flags", "trade_bid_orders", "trade_ask_orders", "window_size",
            "histogram_bins", "marginal_window", "dtw_band_width") {
    ArrayRef<int64_t, 1> times, bid, ask;
    ArrayRef<double, 1> prices, volumes;
    ArrayRef<int32_t, 1> flags;
    zb::pattern::PatternInputs in;
    uint64_t band = 0;  // accepted and converted; the lock-step distance has no band
    if (!call.arg<kind::I64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, prices) ||
        !call.arg<kind::F64Arr1>(2, volumes) || !call.arg<kind::I32Arr1>(3, flags) ||
        !call.arg<kind::I64Arr1>(4, bid) || !call.arg<kind::I64Arr1>(5, ask) ||
        !call.opt<kind::U64>(6, in.window, NoneIs::Value) || !call.opt<kind::U64>(7, in.bins, NoneIs::Value) ||
        !call.opt<kind::U64>(8, in.marginal, NoneIs::Value) || !call.opt<kind::U64>(9, band, NoneIs::Value))
        return nullptr;
    if (!times.contiguous() || !prices.contiguous() || !volumes.contiguous() || !flags.contiguous() ||
        !bid.contiguous() || !ask.contiguous())
        return not_contiguous();
    in.times = span_of(times);
    in.prices = span_of(prices);
    in.volumes = span_of(volumes);
    in.flags = span_of(flags);
    in.bid = span_of(bid);
    in.ask = span_of(ask);
    auto r = zb::pattern::optimized_pattern_features(in);
    if (!r.ok()) return raise(r.error());
    auto& v = r.value();
    return tuple_steal({array(std::move(v.matrix)), list(v.names), list(v.summary_values), list(v.summary_labels)});
}
