// Argument handling shared by the Python entries of the rolling lagged regressions.
#pragma once

#include <cstdint>
#include <optional>

#include "binding/binding.hpp"

namespace zb::lagged {

struct LaggedArgs {
    py::ArrayRef<double, 1> series;
    uint64_t past = 0;
    uint64_t future = 0;
    std::optional<double> alpha;  // absent or None: the default penalty
};

// Converts (series, past_periods, future_periods[, alpha]) in that order, then tests that the
// series is contiguous. False with the Python exception set.
inline bool parse_lagged_args(py::Call& call, LaggedArgs& a, bool with_alpha) {
    if (!call.arg<py::kind::F64Arr1>(0, a.series) || !call.arg<py::kind::U64>(1, a.past) ||
        !call.arg<py::kind::U64>(2, a.future))
        return false;
    if (with_alpha && !call.maybe<py::kind::Float>(3, a.alpha)) return false;
    if (!a.series.contiguous()) {
        py::not_contiguous();
        return false;
    }
    return true;
}

inline std::size_t series_length(const LaggedArgs& a) { return static_cast<std::size_t>(a.series.shape(0)); }

}  // namespace zb::lagged
