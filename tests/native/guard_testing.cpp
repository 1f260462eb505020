// Test entries for the entry guard: a kernel that lets a C++ exception escape.
#include <new>
#include <stdexcept>
#include <vector>

#include "binding/binding.hpp"

using namespace zb::py;

ZB_FUNCTION(escape_probe, 1,
            "Throws from the body: 0 bad_alloc, 1 length_error (an impossible vector size), "
            "2 out_of_range, 3 runtime_error, 4 a non-std exception.",
            "what") {
    uint64_t what = 0;
    if (!call.arg<kind::U64>(0, what)) return nullptr;
    switch (what) {
        case 0: throw std::bad_alloc();
        case 1: {
            std::vector<double> v;
            v.reserve(v.max_size() + 1);  // throws std::length_error
            return none();
        }
        case 2: throw std::out_of_range("index 7 past the end");
        case 3: throw std::runtime_error("broken invariant");
        default: throw 42;
    }
}
