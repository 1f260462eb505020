// Test entries for the second-generation pattern series and window methods.
#include "binding/binding.hpp"
#include "tick/pattern_features/pattern_v2_kernels.hpp"

using namespace zb::py;
namespace v2 = zb::pattern::v2;

ZB_FUNCTION(pattern_v2_series, 5,
            "The eight series (density, rhythm, parity, tail, ten_buy_ratio, fragmentation, concentration, "
            "id_flow) as a tuple of lists.",
            "times", "flags", "bid", "ask", "window") {
    ArrayRef<int64_t, 1> t, b, a;
    ArrayRef<int32_t, 1> f;
    uint64_t w = 0;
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
