// Python-side helpers shared by the join entries: a pause of the cyclic garbage collector while a
// large result is built, the index cell of one output row, and the result lists themselves.
#pragma once

#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tables/join_core.hpp"

namespace zb::join {

// Pauses the cyclic garbage collector while a large result is built: the new lists hold only
// numbers, indices and existing cells, so a collection could free nothing, and the collections
// the allocations would trigger cost more than building the result.
class GcPause {
public:
    GcPause() noexcept : was_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_;
};

inline PyObject* index_item(int64_t i) { return i == kNone ? Py_NewRef(Py_None) : PyLong_FromLongLong(i); }

// Output rows built between two runs of the interpreter's signal handlers: a Ctrl-C during a
// large result ends the call with KeyboardInterrupt, the rows built so far released.
inline constexpr Py_ssize_t kRowsPerSignalCheck = Py_ssize_t{1} << 14;

// ((first indices, second indices), merged rows), one row per pair in order: the row of pair p
// has width(p) cells, which fill(row, pos, p) sets from position pos on (false with a Python
// error set).
template <class Width, class Fill>
inline PyObject* pairs_result(const std::vector<Pair>& pairs, Width&& width, Fill&& fill) {
    GcPause pause;
    const auto n = static_cast<Py_ssize_t>(pairs.size());
    zb::py::Ref ia(PyList_New(n)), ib(PyList_New(n)), rows(PyList_New(n));
    if (!ia || !ib || !rows) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k % kRowsPerSignalCheck == 0 && zb::py::signal_raised()) return nullptr;
        const Pair& p = pairs[static_cast<std::size_t>(k)];
        PyObject* x = index_item(p.a);
        if (!x) return nullptr;
        PyList_SET_ITEM(ia.get(), k, x);
        PyObject* y = index_item(p.b);
        if (!y) return nullptr;
        PyList_SET_ITEM(ib.get(), k, y);
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(width(p)));
        if (!row) return nullptr;
        PyList_SET_ITEM(rows.get(), k, row);
        Py_ssize_t pos = 0;
        if (!fill(row, pos, p)) return nullptr;
    }
    PyObject* idx = zb::py::tuple_steal({ia.release(), ib.release()});
    if (!idx) return nullptr;
    return zb::py::tuple_steal({idx, rows.release()});
}

}  // namespace zb::join
