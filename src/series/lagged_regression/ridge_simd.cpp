// Python entry of the vectorised ridge rolling lagged regression.
#include "binding/binding.hpp"
#include "core/simd_f64x4.hpp"
#include "series/lagged_regression/cholesky_driver.hpp"
#include "binding/interrupt.hpp"
#include "series/lagged_regression/lagged_entry.hpp"

using namespace zb::py;

// Runs the Cholesky ridge driver with its four-lane option tied to the processor's AVX2 support,
// and returns the matrix as an array.
ZB_FUNCTION(rolling_lagged_regression_ridge_simd, 3, "向量化（SIMD）版本的主函数。", "series", "past_periods",
            "future_periods", "alpha") {
    zb::lagged::LaggedArgs a;
    if (!zb::lagged::parse_lagged_args(call, a, true)) return nullptr;
    // An explicit alpha of 0.0 still selects `Given`; only an absent one selects `Exact`, and the
    // 0.0 passed with it is a filler.
    const auto rule = a.alpha ? zb::lagged::CholeskyPenalty::Given : zb::lagged::CholeskyPenalty::Exact;
    return ret_interruptible([&] { return zb::lagged::rolling_cholesky_form(a.series.data(), zb::lagged::series_length(a), a.past, a.future,
                                                 rule, a.alpha.value_or(0.0), zb::common::cpu_has_avx2(), 0); },
               [](auto&& m) { return array(std::move(m)); });
}
