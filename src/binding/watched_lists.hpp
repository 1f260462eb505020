// Large Python lists of the tick and order-book entries, read and built on the calling thread with
// the interpreter's signal handlers run every 2^20 items, so that Ctrl-C answers while a list of
// tens of millions of numbers is converted. Included by entry files only.
//
//   call.arg<WatchedFloats>(0, column)      // a float64 column from an array or any sequence
//   return watched_list(values);            // NULL with KeyboardInterrupt set when a handler raised
#pragma once

#include <cstddef>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

namespace zb::py {

inline constexpr std::size_t kItemsPerSignalCheck = std::size_t{1} << 20;

// A Python list built item by item (as `list` builds it); NULL when an item fails or a signal
// handler raised (the partial list released).
template <class T>
PyObject* watched_list(const std::vector<T>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = ((i + 1) % kItemsPerSignalCheck == 0 && signal_raised()) ? nullptr : to_py(v[i]);
        if (!item) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
    }
    return l;
}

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
                    if ((static_cast<std::size_t>(i) + 1) % kItemsPerSignalCheck == 0 && signal_raised()) return false;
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
            const bool raised = (static_cast<std::size_t>(i) + 1) % kItemsPerSignalCheck == 0 && signal_raised();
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
