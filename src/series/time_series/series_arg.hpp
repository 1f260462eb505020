// Series arguments of the tick time-series entries: any sequence of numbers except a str, read
// as float64. A one-dimensional float64 array is read directly; everything else goes through the
// sequence conversion of the argument layer (TypeError naming the argument on failure).
#pragma once

#include <vector>

#include "binding/binding.hpp"

namespace zb::ts {

inline bool series_arg(py::Call& call, std::size_t i, std::vector<double>& out) {
    PyObject* o = call.slot(i);
    if (py::is_ndarray(o)) {
        py::ArrayRef<double, 1> a;
        if (a.bind(o)) {
            out = a.view().to_vector();
            return true;
        }
        if (!py::clear_ordinary_error()) return false;  // another dtype or rank: convert it element by element
    } else if (PyErr_Occurred()) {
        return false;  // NumPy's first import was interrupted
    }
    return call.arg<py::kind::List<py::kind::Float>>(i, out);
}

}  // namespace zb::ts
