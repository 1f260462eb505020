// Init of the test-only extension: registers every function declared in tests/native/.
#include "binding/binding.hpp"

// The method table is null because the functions are added one by one in the init function below.
static PyModuleDef testing_def = {PyModuleDef_HEAD_INIT, "_zembra_testing",
                                  "Test-only entry points to zembra internals.", 0, nullptr,
                                  nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zembra_testing() {
    PyObject* m = PyModule_Create2(&testing_def, 1013);
    if (!m) return nullptr;
    for (const auto* def : zb::py::all_functions()) {
        // One failed registration drops the module and returns null, so the import fails as a
        // whole instead of yielding a module with some functions absent.
        if (!zb::py::add_function(m, *def)) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
