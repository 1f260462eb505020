// Test entries for the entry guard: a kernel that lets a C++ exception escape.
#include <new>
#include <stdexcept>
#include <vector>

#include "binding/binding.hpp"

using namespace zb::py;

// Leaves its body in a way picked by a number, either by a C++ throw or by returning nullptr with
// a Python error set. Nothing is caught inside, so what the caller sees is decided by the layer
// around the body.
ZB_FUNCTION(escape_probe, 1,
            "Throws from the body: 0 bad_alloc, 1 length_error (an impossible vector size), "
            "2 out_of_range, 3 runtime_error, 4 a non-std exception; or fails without throwing: "
            "5 CPython's own MemoryError (no text), 6 a MemoryError left to the call layer to name, "
            "7 a MemoryError whose text is kept as it is.",
            "what") {
    uint64_t what = 0;
    if (!call.arg<kind::U64>(0, what)) return nullptr;
    switch (what) {
        case 0: throw std::bad_alloc();
        case 1: {
            std::vector<double> v;
            // One more than max_size() fails the length check before any allocation is tried.
            v.reserve(v.max_size() + 1);  // throws std::length_error
            return none();
        }
        case 2: throw std::out_of_range("index 7 past the end");
        case 3: throw std::runtime_error("broken invariant");
        case 5: return PyErr_NoMemory();
        case 6: return raise(zb::memory_error_in_call("the reader ran out of memory"));
        case 7: return raise(zb::memory_error("所需内存过大，无法分配 3 x 3 的矩阵"));
        // Code 4 has no case label and lands here, as does any number above 7. A thrown int does
        // not match a handler for std::exception.
        default: throw 42;
    }
}
