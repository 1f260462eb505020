// Pieces the argument layer's own files share (binding.cpp, class_helper.cpp): filling a
// FunctionDef and the guard that keeps C++ exceptions from crossing the C API. Entry code uses
// the macros in binding.hpp / class_helper.hpp instead.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "binding/binding.hpp"

namespace zb::py::detail {

// Sets the parameters of `def`; `class_name` is NULL for module functions.
void describe_params(FunctionDef& def, const char* name, const char* class_name, std::vector<const char*> positional,
                     std::size_t required, std::vector<KwOnlyParam> kwonly);

// Sets the CPython method definition of an already described `def`, with `doc` as its docstring.
void attach_entry(FunctionDef& def, PyCFunction entry, bool noargs, std::string doc);

// SystemError "zembra internal error: <what>".
void internal_error(const char* what) noexcept;

// `r`, with SystemError "attempted to fetch exception but none was set" when r is NULL and no
// exception is set.
PyObject* finish(PyObject* r) noexcept;

// Runs `f` (returns a new reference or NULL with an exception set); a C++ exception becomes
// MemoryError (std::bad_alloc) or the internal-error SystemError.
template <class F>
PyObject* no_escape(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        internal_error(e.what());
    } catch (...) {
        internal_error("unknown exception");
    }
    return nullptr;
}

}  // namespace zb::py::detail
