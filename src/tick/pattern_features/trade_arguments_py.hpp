// Python side shared by the pattern-feature entries: the six trade arrays and three window options
// every generation takes first, their contiguity check and spans, and the result tuple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding/binding.hpp"

namespace zb::pattern::pyin {

using namespace zb::py;

#define ZB_PATTERN_PARAMS                                                                                    \
    "trade_times", "trade_prices", "trade_volumes", "trade_flags", "trade_bid_orders", "trade_ask_orders", \
        "window_size", "histogram_bins", "marginal_window"

struct TradeArrays {
    ArrayRef<int64_t, 1> times, bid, ask;
    ArrayRef<double, 1> prices, volumes;
    ArrayRef<int32_t, 1> flags;
};

// Converts parameters 1..9 in order (an explicit None takes the default); false with the Python
// error set.
inline bool convert_arguments(Call& call, TradeArrays& a, uint64_t& window, uint64_t& bins, uint64_t& marginal) {
    return call.arg<kind::I64Arr1>(0, a.times) && call.arg<kind::F64Arr1>(1, a.prices) &&
           call.arg<kind::F64Arr1>(2, a.volumes) && call.arg<kind::I32Arr1>(3, a.flags) &&
           call.arg<kind::I64Arr1>(4, a.bid) && call.arg<kind::I64Arr1>(5, a.ask) &&
           call.opt<kind::U64>(6, window, NoneIs::Value) && call.opt<kind::U64>(7, bins, NoneIs::Value) &&
           call.opt<kind::U64>(8, marginal, NoneIs::Value);
}

template <class T>
std::span<const T> span_of(const ArrayRef<T, 1>& a) {
    const auto n = static_cast<std::size_t>(a.shape(0));
    return n == 0 ? std::span<const T>() : std::span<const T>(a.data(), n);
}

// The arrays' spans into a generation's inputs (those without a price series take none); false
// with TypeError set when any array is not contiguous.
template <class Inputs>
bool spans_into(const TradeArrays& a, Inputs& in) {
    if (!a.times.contiguous() || !a.prices.contiguous() || !a.volumes.contiguous() || !a.flags.contiguous() ||
        !a.bid.contiguous() || !a.ask.contiguous()) {
        not_contiguous();
        return false;
    }
    in.times = span_of(a.times);
    if constexpr (requires { in.prices; }) in.prices = span_of(a.prices);
    in.volumes = span_of(a.volumes);
    in.flags = span_of(a.flags);
    in.bid = span_of(a.bid);
    in.ask = span_of(a.ask);
    return true;
}

// (feature matrix, column names, summary values, summary labels), or the kernel's error raised.
template <class Features>
PyObject* features_to_py(Result<Features>&& r) {
    if (!r.ok()) return raise(r.error());
    auto& v = r.value();
    return tuple_steal({array(std::move(v.matrix)), list(v.names), list(v.summary_values), list(v.summary_labels)});
}

}  // namespace zb::pattern::pyin
