// Python entry of the second-generation trade-sequence pattern features.
#include "binding/binding.hpp"
#include "tick/pattern_features/pattern_features_v2.hpp"

using namespace zb::py;

namespace {

template <class T>
std::span<const T> contiguous_span(const ArrayRef<T, 1>& a) {
    const auto n = static_cast<std::size_t>(a.shape(0));
    return n == 0 ? std::span<const T>() : std::span<const T>(a.data(), n);
}

}  // namespace

ZB_FUNCTION(calculate_microstructure_pattern_features_v2, 6, "主函数：计算微观结构模式差异特征序列 V2", "trade_times",
            "trade_prices", "trade_volumes", "trade_flags", "trade_bid_orders", "trade_ask_orders", "window_size",
            "histogram_bins", "marginal_window") {
    ArrayRef<int64_t, 1> times, bid, ask;
    ArrayRef<double, 1> prices, volumes;
    ArrayRef<int32_t, 1> flags;
    zb::pattern::v2::InputsV2 in;
    uint64_t bins = 0;  // accepted for the shared parameter list; no histogram is built here
    if (!call.arg<kind::I64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, prices) ||
        !call.arg<kind::F64Arr1>(2, volumes) || !call.arg<kind::I32Arr1>(3, flags) ||
        !call.arg<kind::I64Arr1>(4, bid) || !call.arg<kind::I64Arr1>(5, ask) ||
        !call.opt<kind::U64>(6, in.window, NoneIs::Value) || !call.opt<kind::U64>(7, bins, NoneIs::Value) ||
        !call.opt<kind::U64>(8, in.marginal, NoneIs::Value))
        return nullptr;
    if (!times.contiguous() || !prices.contiguous() || !volumes.contiguous() || !flags.contiguous() ||
        !bid.contiguous() || !ask.contiguous())
        return not_contiguous();
    in.times = contiguous_span(times);
    in.volumes = contiguous_span(volumes);
    in.flags = contiguous_span(flags);
    in.bid = contiguous_span(bid);
    in.ask = contiguous_span(ask);
    auto r = zb::pattern::v2::pattern_features_v2(in);
    if (!r.ok()) return raise(r.error());
    auto& v = r.value();
    return tuple_steal({array(std::move(v.matrix)), list(v.names), list(v.summary_values), list(v.summary_labels)});
}
