// The code text that defines the user's callable inside a worker child: its source text, or,
// when there is none, a small program that unpickles it as `user_function`.
#pragma once

#include <string>

#include "binding/binding.hpp"

namespace zb::pools {

// Fills `out` and returns true, or returns false with the Python exception set.
inline bool get_python_function_code(PyObject* fn, std::string& out) {
    using zb::py::Ref;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return false;
    Ref src(PyObject_CallMethod(inspect.get(), "getsource", "O", fn));
    if (src) return zb::py::kind::Str::convert(src.get(), out);
    PyErr_Clear();

    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return false;
    Ref data(PyObject_CallMethod(pickle.get(), "dumps", "O", fn));
    if (!data) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError,
                        "Cannot serialize the Python function. Please ensure the function can be pickled or "
                        "provide source code.");
        return false;
    }
    Ref b64(PyImport_ImportModule("base64"));
    if (!b64) return false;
    Ref enc(PyObject_CallMethod(b64.get(), "b64encode", "O", data.get()));
    if (!enc) return false;
    Ref text(PyObject_CallMethod(enc.get(), "decode", nullptr));
    if (!text) return false;
    std::string b;
    if (!zb::py::kind::Str::convert(text.get(), b)) return false;
    out = "\nimport pickle\nimport base64\n_func_data = base64.b64decode('" + b +
          "')\nuser_function = pickle.loads(_func_data)\n";
    return true;
}

}  // namespace zb::pools
