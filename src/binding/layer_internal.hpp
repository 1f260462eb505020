// Pieces the argument layer's own files share (binding.cpp, class_helper.cpp): filling a
// FunctionDef and the guard that keeps C++ exceptions from crossing the C API. Entry code uses
// the macros in binding.hpp / class_helper.hpp instead.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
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

// MemoryError "<name>(): not enough memory for the requested size (<what>)", for a size an
// argument asked for that cannot be allocated; `def` may be NULL (no function name).
void size_error(const FunctionDef* def, const char* what) noexcept;

// Runs `f` (returns a new reference or NULL with an exception set) for the function `def` (or
// NULL). A C++ exception becomes MemoryError naming the function when it says a size cannot be
// allocated (std::bad_alloc, std::length_error), else the internal-error SystemError. A forced
// unwind of the thread passes (core/forced_unwind.hpp), which is why this is not noexcept.
template <class F>
PyObject* no_escape(const FunctionDef* def, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc& e) {
        size_error(def, e.what());
    } catch (const std::length_error& e) {
        size_error(def, e.what());
    } catch (const std::exception& e) {
        internal_error(e.what());
    } ZB_CATCH_ALL {
        internal_error("unknown exception");
    }
    return nullptr;
}

}  // namespace zb::py::detail
