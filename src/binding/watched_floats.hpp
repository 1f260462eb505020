// A float64 column of the tick and order-book entries, read on the calling thread with the
// interpreter's signal handlers run every kItemsPerSignalCheck items (as every sequence argument
// and list result is), so that Ctrl-C answers while tens of millions of numbers are converted; a
// float64 array is copied directly. Included by entry files only.
//
//   call.arg<WatchedFloats>(0, column)      // a float64 column from an array or any sequence
#pragma once

#include <cstddef>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

namespace zb::py {

// A float64 column from any sequence of numbers except str: a one-dimensional float64 array is
// copied directly (a block of items between two signal checks), anything else goes item by item
// as kind::List<kind::Float> reads it.
struct WatchedFloats {
    using type = std::vector<double>;
    static bool convert(PyObject* o, type& out) {
        if (is_ndarray(o)) {
            ArrayRef<double, 1> a;
            if (a.bind(o)) {
                const auto v = a.view();
                out.resize(v.size());
                for (std::ptrdiff_t i = 0; i < v.len; ++i) {
                    if (signal_check_due(static_cast<std::size_t>(i)) && signal_raised()) return false;
                    out[static_cast<std::size_t>(i)] = v[i];
                }
                return true;
            }
            if (!clear_ordinary_error()) return false;  // another dtype or rank: item by item
        } else if (PyErr_Occurred()) {
            return false;  // NumPy's first import was interrupted
        }
        PyObject* fast = nullptr;
        if (!kind::sequence_items(o, fast)) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** items = PySequence_Fast_ITEMS(fast);
        out.clear();
        out.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const bool raised = signal_check_due(static_cast<std::size_t>(i)) && signal_raised();
            if (raised || !kind::Float::convert(items[i], out[static_cast<std::size_t>(i)])) {
                Py_DECREF(fast);
                return false;
            }
        }
        Py_DECREF(fast);
        return true;
    }
};

}  // namespace zb::py
