// The modules a pool call uses to prepare its run (the code text of the callable and its checks),
// imported once with zembra itself. A pool call then imports nothing: the import machinery runs
// Python callbacks of its module locks where a KeyboardInterrupt is reported as ignored and
// dropped, so a terminal's Ctrl-C pressed while a call imported a module could be lost and the run
// would go on to its end.
#pragma once

#include "binding/binding.hpp"

namespace zb::pools {

inline constexpr const char* kPoolPreparationModules[] = {"inspect", "pickle", "base64", "pickletools",
                                                          "dis",     "textwrap", "warnings"};

// Imports them. False with the exception set when an import was interrupted (a KeyboardInterrupt
// or SystemExit); a module that cannot be imported is left for the call, which imports it itself.
inline bool import_pool_modules() {
    for (const char* name : kPoolPreparationModules) {
        PyObject* m = PyImport_ImportModule(name);
        if (m) {
            Py_DECREF(m);
            continue;
        }
        if (!zb::py::clear_ordinary_error()) return false;
    }
    return true;
}

}  // namespace zb::pools
