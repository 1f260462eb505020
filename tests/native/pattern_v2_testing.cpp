// Test entries for the second-generation pattern series and window methods.
#include "binding/binding.hpp"
#include "core/window_sums.hpp"
#include "tick/pattern_features/pattern_features_v2.hpp"
#include "tick/pattern_features/trade_arguments_py.hpp"

using namespace zb::py;
namespace v2 = zb::pattern::v2;

// Each series reads only part of the input. The times feed density and rhythm, the flags feed
// ten_buy_ratio, and the bid and ask ids together feed parity, tail and fragmentation.
// Concentration takes the bid ids with the window, and id_flow the bid ids alone. The tuple's
// order is the contract with the tests, which can tell the lists apart only by position.
ZB_FUNCTION(pattern_v2_series, 5,
            "The eight series (density, rhythm, parity, tail, ten_buy_ratio, fragmentation, concentration, "
            "id_flow) as a tuple of lists.",
            "times", "flags", "bid", "ask", "window") {
    ArrayRef<int64_t, 1> t, b, a;
    ArrayRef<int32_t, 1> f;
    uint64_t w = 0;
    // The conversions stop at the first one that fails. Returning nullptr tells Python that an
    // exception is already set.
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I32Arr1>(1, f) || !call.arg<kind::I64Arr1>(2, b) ||
        !call.arg<kind::I64Arr1>(3, a) || !call.arg<kind::U64>(4, w))
        return nullptr;
    const auto tv = t.view().to_vector();
    const auto fv = f.view().to_vector();
    const auto bv = b.view().to_vector();
    const auto av = a.view().to_vector();
    return tuple_steal({list(v2::trade_density(tv)), list(v2::trade_rhythm(tv)), list(v2::order_id_parity(bv, av)),
                        list(v2::order_id_tail(bv, av)), list(v2::ten_buy_ratio(fv)),
                        list(v2::order_fragmentation(bv, av)), list(v2::order_concentration(bv, w)),
                        list(v2::order_id_flow(bv))});
}

// The name picks the kernel by exact match, after all four arguments have been converted. Only the
// first three methods receive absolute, and exponential_weighted is not given the window, so a
// value passed for an argument that a method does not take has no effect on its result.
ZB_FUNCTION(pattern_v2_method, 4,
            "Window method by name on a float64 series: cumulative_vs_immediate, symmetric_expansion, "
            "exponential_weighted (absolute selects the absolute mode), split_mean, curvature_peak, "
            "diff_of_diff, ar_residual.",
            "values", "method", "window", "absolute") {
    ArrayRef<double, 1> x;
    std::string name;
    uint64_t w = 0;
    bool absolute = false;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::Str>(1, name) || !call.arg<kind::U64>(2, w) ||
        !call.arg<kind::Bool>(3, absolute))
        return nullptr;
    const auto v = x.view().to_vector();
    if (name == "cumulative_vs_immediate") return list(v2::cumulative_vs_immediate(v, w, absolute));
    if (name == "symmetric_expansion") return list(v2::symmetric_expansion(v, w, absolute));
    if (name == "exponential_weighted") return list(v2::exponential_weighted(v, absolute));
    if (name == "split_mean") return list(v2::split_mean_difference(v, w));
    if (name == "curvature_peak") return list(v2::curvature_peak(v, w));
    if (name == "diff_of_diff") return list(v2::diff_of_diff(v, w));
    if (name == "ar_residual") return list(v2::ar_residual(v, w));
    return raise(zb::value_error("unknown method"));
}

ZB_FUNCTION(pattern_v2_reference, 6,
            "calculate_microstructure_pattern_features_v2 on the one-window-at-a-time methods and directly "
            "summed summaries (the reference of the default road).",
            ZB_PATTERN_PARAMS) {
    zb::pattern::pyin::TradeArrays a;
    v2::InputsV2 in;
    // This flag selects the reference computation, so a test can compare its result with that of
    // the default road on the same arguments.
    in.reference_road = true;
    uint64_t bins = 0;
    // The spans are taken only once the conversion has succeeded. The arrays in a live in this
    // scope, so they outlast the feature call below.
    if (!zb::pattern::pyin::convert_arguments(call, a, in.window, bins, in.marginal) ||
        !zb::pattern::pyin::spans_into(a, in))
        return nullptr;
    return zb::pattern::pyin::features_to_py(v2::pattern_features_v2(in));
}

ZB_FUNCTION(window_sums_roads, 4,
            "Window sums of values[a .. a+count) with window length len on each road: a tuple of lists "
            "(one window at a time, scalar chains, 4-lane, 8-lane; a road the processor lacks is None).",
            "values", "a", "count", "len") {
    ArrayRef<double, 1> x;
    uint64_t a = 0, count = 0, len = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, a) || !call.arg<kind::U64>(2, count) ||
        !call.arg<kind::U64>(3, len))
        return nullptr;
    const auto v = x.view().to_vector();
    // Testing a first keeps the unsigned subtraction from wrapping. With 10 values and a = 8, a
    // count of 2 passes and 3 is refused; a = 11 already stops at the first test.
    if (a > v.size() || count > v.size() - a) return raise(zb::value_error("windows out of range"));
    std::vector<double> one(count);
    // The expected values: each window is summed by its own call, with no running total carried
    // from one window to the next.
    for (std::size_t j = 0; j < count; ++j) one[j] = zb::common::window_sum(v.data(), v.size(), a + j, len);
    auto road = [&](int r) -> PyObject* {
        const int best = zb::common::window_sums_road();
        // A road above the process's best gives None instead of running, so the tuple keeps its
        // four positions on every processor.
        if (r > best && !(r == 1 && best == 2)) Py_RETURN_NONE;
        std::vector<double> out(count);
        zb::common::window_sums(v.data(), v.size(), a, count, len, out.data(), r);
        return list(out);
    };
    return tuple_steal({list(one), road(0), road(1), road(2)});
}
