// Argument reading shared by the four half-move entries (times, prices, time_window, direction,
// timeout_seconds). Included only by their entry files.
#pragma once

#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "series/time_series/half_move.hpp"

namespace zb::ts {

struct HalfMoveArgs {
    py::ArrayRef<double, 1> times;
    py::ArrayRef<double, 1> prices;
    double tw = 5.0;
    std::string direction = "ignore";
    std::optional<double> timeout;
};

// Converts the five arguments; false with the Python exception set. The window and the
// direction have concrete defaults, so None is refused for them.
inline bool read_half_move_args(py::Call& call, HalfMoveArgs& a) {
    namespace kind = py::kind;
    if (!call.arg<kind::F64Arr1>(0, a.times) || !call.arg<kind::F64Arr1>(1, a.prices) ||
        !call.opt<kind::Float>(2, a.tw, py::NoneIs::Value) || !call.opt<kind::Str>(3, a.direction, py::NoneIs::Value) ||
        !call.maybe<kind::Float>(4, a.timeout))
        return false;
    auto ok = check_half_move_lengths(a.times.view().size(), a.prices.view().size());
    if (!ok) {
        py::raise(ok.error());
        return false;
    }
    return true;
}

}  // namespace zb::ts
