// Test entry for the shared UTF-8 replacement decoding.
#include "binding/binding.hpp"
#include "core/utf8.hpp"

using namespace zb::py;

// Decodes a bytes object with replacement and reports separately whether the input was valid.
ZB_FUNCTION(utf8_lossy_probe, 1, "Decodes bytes with replacement; returns (text, valid).", "data") {
    PyObject* b = nullptr;
    if (!call.arg<kind::Any>(0, b)) return nullptr;
    // kind::Any does not restrict the type, so bytes is checked here before the unchecked PyBytes
    // macros.
    if (!PyBytes_Check(b)) {
        mismatch(b, "bytes");
        call.rewrap(0);
        return nullptr;
    }
    std::string_view s(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    return tuple_steal({to_py(zb::common::utf8_lossy(s)), to_py(zb::common::utf8_valid(s))});
}
