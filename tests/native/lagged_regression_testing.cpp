// Test entries: the plain and four-lane kernels of the vectorised ridge lagged regression, and
// that form with its vector paths switched off.
#include <cstddef>
#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "core/simd_f64x4.hpp"
#include "series/lagged_regression/cholesky_driver.hpp"
#include "series/lagged_regression/lagged_entry.hpp"
#include "series/lagged_regression/ridge_incremental.hpp"
#include "series/lagged_regression/ridge_simd_kernels.hpp"

using namespace zb::py;

namespace {

// Runs the dot product, R² and ridge regression kernels with the scalar or four-lane variant
// chosen by the entry, so that results of the variants can be set side by side. The entries on two
// vectors share one parser, which must succeed before the raw pointers are used. Those that need
// AVX2 then ask the CPU before calling the kernel. The ridge entries derive a penalty rule from
// whether alpha was given and convert the returned matrix to an array.
bool two_vectors(Call& call, ArrayRef<double, 1>& a, ArrayRef<double, 1>& b) {
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b)) return false;
    // The kernels walk a bare pointer and a length, so with a strided array they would read the
    // wrong elements. The Python error is set here, and callers just return nullptr on false.
    if (!a.contiguous() || !b.contiguous()) {
        not_contiguous();
        return false;
    }
    // Callers pass on only the length of a. With 5 values in a and 3 in b, a kernel would read
    // past the end of b.
    if (a.shape(0) != b.shape(0)) {
        raise(zb::value_error("lengths differ"));
        return false;
    }
    return true;
}

PyObject* no_avx2() { return raise(zb::runtime_error("AVX2 is not available")); }

}  // namespace

ZB_FUNCTION(lagged_dot_plain, 2, "Plain dot product (index order from -0.0).", "a", "b") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    return to_py(zb::lagged::dot_plain(a.data(), b.data(), static_cast<std::size_t>(a.shape(0))));
}

ZB_FUNCTION(lagged_dot_avx2, 2, "Four-lane dot product.", "a", "b") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    // Executing AVX2 instructions on a CPU without them would kill the process, so this test must
    // stay ahead of the call. It follows the parsing, so bad arguments report their own error on
    // every machine.
    if (!zb::common::cpu_has_avx2()) return no_avx2();
    return to_py(zb::lagged::simd_dot_f64x4(a.data(), b.data(), static_cast<std::size_t>(a.shape(0))));
}

ZB_FUNCTION(lagged_dot_lanes_scalar, 2, "The scalar twin of the four-lane dot product.", "a", "b") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    return to_py(zb::lagged::lanes_dot_scalar(a.data(), b.data(), static_cast<std::size_t>(a.shape(0))));
}

ZB_FUNCTION(lagged_window_r2_lanes_scalar, 2, "The scalar twin of the four-lane R² sums (at least one value).",
            "actual", "predicted") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    // Two empty arrays have equal lengths and pass two_vectors, so the kernel's need for at least
    // one value is enforced here.
    if (a.shape(0) == 0) return raise(zb::value_error("need a value"));
    return to_py(zb::lagged::lanes_window_r2_scalar(a.data(), b.data(), static_cast<std::size_t>(a.shape(0))));
}

ZB_FUNCTION(lagged_window_r2_plain, 2, "window_r2 with every sum in index order.", "actual", "predicted") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    // The final false keeps the dispatcher on the index-order sums, so this entry needs no CPU
    // check.
    return to_py(zb::lagged::window_r2_dispatch(a.data(), b.data(), static_cast<std::size_t>(a.shape(0)), false));
}

ZB_FUNCTION(lagged_window_r2_avx2, 2, "window_r2 with the four-lane path above 15 values.", "actual", "predicted") {
    ArrayRef<double, 1> a, b;
    if (!two_vectors(call, a, b)) return nullptr;
    if (!zb::common::cpu_has_avx2()) return no_avx2();
    // The final true permits the four-lane path, which is what makes the check above necessary.
    return to_py(zb::lagged::window_r2_dispatch(a.data(), b.data(), static_cast<std::size_t>(a.shape(0)), true));
}

ZB_FUNCTION(lagged_ridge_simd_plain, 3, "The vectorised ridge form with its plain kernels only.", "series",
            "past_periods", "future_periods", "alpha") {
    zb::lagged::LaggedArgs a;
    if (!zb::lagged::parse_lagged_args(call, a, true)) return nullptr;
    // The test is on presence, not on value: an alpha of 0.0 still selects Given. Without alpha
    // the rule is Exact, and the 0.0 from value_or merely fills the parameter.
    const auto rule = a.alpha ? zb::lagged::CholeskyPenalty::Given : zb::lagged::CholeskyPenalty::Exact;
    return ret(zb::lagged::rolling_cholesky_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                 rule, a.alpha.value_or(0.0), false, 0),
               [](auto&& m) { return array(std::move(m)); });
}

ZB_FUNCTION(lagged_ridge_scalar_loops, 4,
            "A ridge form ('fast', 'simd' or 'incremental') with every loop on one lane.", "form", "series",
            "past_periods", "future_periods", "alpha") {
    std::string form;
    if (!call.arg<kind::Str>(0, form)) return nullptr;
    ArrayRef<double, 1> s;
    uint64_t p = 0, f = 0;
    std::optional<double> alpha;
    if (!call.arg<kind::F64Arr1>(1, s) || !call.arg<kind::U64>(2, p) || !call.arg<kind::U64>(3, f) ||
        !call.maybe<kind::Float>(4, alpha))
        return nullptr;
    if (!s.contiguous()) return not_contiguous();
    const auto n = static_cast<std::size_t>(s.shape(0));
    auto to_array = [](auto&& m) { return array(std::move(m)); };
    using zb::lagged::CholeskyPenalty;
    // This form takes the optional alpha as it is, so it returns before a Cholesky penalty rule is
    // chosen.
    if (form == "incremental") return ret(zb::lagged::rolling_incremental_form(s.data(), n, p, f, alpha, false), to_array);
    const bool fast = form == "fast";
    // Past this point the form is either "fast" or "simd", so one bool is enough to tell them
    // apart.
    if (!fast && form != "simd") return raise(zb::value_error("unknown form"));
    // An alpha of 0.1 gives Given for both forms. With no alpha, "fast" takes Keyed and "simd"
    // takes Exact.
    const auto rule = alpha ? CholeskyPenalty::Given : (fast ? CholeskyPenalty::Keyed : CholeskyPenalty::Exact);
    // Both forms share this call and differ in the rule and in the 1000 or 0 passed. Unlike
    // lagged_ridge_simd_plain, the last argument is written out as false here instead of being
    // left to its default.
    return ret(zb::lagged::rolling_cholesky_form(s.data(), n, p, f, rule, alpha.value_or(0.0), false,
                                                 fast ? 1000 : 0, false),
               to_array);
}
