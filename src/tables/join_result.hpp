// Python-side helpers shared by the join entries: a pause of the cyclic garbage collector while a
// large result is built, and the index cell of one output row.
#pragma once

#include "binding/binding.hpp"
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

}  // namespace zb::join
