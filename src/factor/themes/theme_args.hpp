// Argument helpers of the theme entries: the five parameter lists of a grid and the views of a
// list of day matrices.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/binding.hpp"
#include "factor/themes/theme_names.hpp"

namespace zb::theme {

// k_values, align_methods, distance_metrics, distance_thresholds and lookback_values from the five
// slots starting at `first`, in parameter order.
inline bool param_lists_arg(py::Call& call, std::size_t first, ThemeParamLists& l) {
    namespace kind = py::kind;
    return call.arg<kind::List<kind::U64>>(first, l.k_values) &&
           call.arg<kind::List<kind::Str>>(first + 1, l.align_methods) &&
           call.arg<kind::List<kind::Str>>(first + 2, l.distance_metrics) &&
           call.arg<kind::List<kind::Float>>(first + 3, l.distance_thresholds) &&
           call.arg<kind::List<kind::U64>>(first + 4, l.lookback_values);
}

// The function named in a grid's refusal and the interpreter's costs of a str in a list.
inline GridBudget grid_budget(const py::Call& call) {
    return {call.def().name, {sizeof(PyASCIIObject), sizeof(PyCompactUnicodeObject), sizeof(PyObject*)}};
}

inline std::vector<ArrayView2<double>> views_of(const std::vector<py::ArrayRef<double, 2>>& refs) {
    std::vector<ArrayView2<double>> out;
    out.reserve(refs.size());
    for (const auto& r : refs) out.push_back(r.view2());
    return out;
}

}  // namespace zb::theme
