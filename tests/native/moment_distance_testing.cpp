// Test entry for the windowed moment distances engine: the eight series for given points.
#include "binding/binding.hpp"
#include "tick/liquidity_distance/moment_distances.hpp"

using namespace zb::py;

// Parses three one-dimensional arrays, a window and a flag, runs the moment distance engine once
// on vector copies of the arrays and returns its eight series as a tuple of arrays.
ZB_FUNCTION(moment_distances_probe, 5, "Returns the eight distance series of the engine.", "x", "y", "z", "w",
            "standardised") {
    ArrayRef<double, 1> x, y, z;
    uint64_t w = 0;
    bool standardised = false;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y) || !call.arg<kind::F64Arr1>(2, z) ||
        !call.arg<kind::U64>(3, w) || !call.arg<kind::Bool>(4, standardised))
        return nullptr;
    auto s = zb::liquidity::moment_distances(x.view().to_vector(), y.view().to_vector(), z.view().to_vector(), w,
                                             standardised);
    // Callers can tell the series apart by position only, so this order must hold: factor before
    // full, m2 before m3, then the four logs in the same order.
    return tuple_steal({array(std::move(s.factor_m2)), array(std::move(s.full_m2)), array(std::move(s.factor_m3)),
                        array(std::move(s.full_m3)), array(std::move(s.log_factor_m2)), array(std::move(s.log_full_m2)),
                        array(std::move(s.log_factor_m3)), array(std::move(s.log_full_m3))});
}
