// Module initialisation: creates the module once per process and registers every function and
// class in the fixed order of registry.def.
#include <atomic>

#include "agents/registration.hpp"
#include "binding/binding.hpp"
#include "core/lapack.hpp"
#include "core/thread_start.hpp"
#include "engine/ipc/pool_imports.hpp"
#include "engine/ipc/exit_stop.hpp"

#ifndef ZEMBRA_VERSION
#error "ZEMBRA_VERSION (the version of pyproject.toml) is passed by the build"
#endif

namespace {

std::atomic<bool> module_initialized{false};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zembra",
    "zembra: fast analytics over market data and a batch engine for running research functions.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

enum class EntryKind { FUNCTION, CLASS, AGENT_FEATURES, AGENT_SIMULATOR };

struct OrderEntry {
    int position;
    const char* name;
    EntryKind kind;
};

const OrderEntry registration_order[] = {
#define ZB_ORDER(pos, name, kind) {pos, #name, EntryKind::kind},
#include "registry.def"
#undef ZB_ORDER
};

// An atexit callback: the interpreter's exit runs it on its own thread before it ends any other
// (core/forced_unwind.hpp). From then on the module's holders on other threads leave Python alone,
// and the pool runs still going are stopped, their threads ended (engine/ipc/exit_stop.hpp).
PyObject* exit_started(PyObject*, PyObject*) {
    zb::common::note_exit_started();
    zb::pools::stop_runs_for_exit();
    Py_RETURN_NONE;
}
PyMethodDef exit_started_def = {"_zembra_exit_started", &exit_started, METH_NOARGS, nullptr};

// Registers exit_started. False with the exception set when the import of atexit was interrupted
// (a KeyboardInterrupt or SystemExit); another failure leaves the callback out.
bool watch_interpreter_exit() {
    zb::py::Ref atexit(PyImport_ImportModule("atexit"));
    zb::py::Ref fn(atexit ? PyCFunction_New(&exit_started_def, nullptr) : nullptr);
    zb::py::Ref done(fn ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
    return done || zb::py::clear_ordinary_error();
}

bool add_class(PyObject* module, const zb::py::ClassDef& cls) {
    zb::py::Ref type(cls.get_type());
    if (!type) return false;
    return zb::py::add_object(module, type.get());
}

}  // namespace

// Adds every built function and class, in registration order. Names not built yet are skipped.
static bool register_module_functions(PyObject* module) {
    bool agents_done = false;
    for (const auto& e : registration_order) {
        switch (e.kind) {
            case EntryKind::FUNCTION:
                if (const auto* def = zb::py::find_function(e.name))
                    if (!zb::py::add_function(module, *def)) return false;
                break;
            case EntryKind::CLASS:
                if (const auto* cls = zb::py::find_class(e.name))
                    if (!add_class(module, *cls)) return false;
                break;
            case EntryKind::AGENT_FEATURES:
            case EntryKind::AGENT_SIMULATOR:
                if (!agents_done) {
                    agents_done = true;
                    if (!zb::agents::register_agent_trading_feature_functions(module)) return false;
                    if (!zb::agents::register_agent_simulator_functions(module)) return false;
                }
                break;
        }
    }
    return true;
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zembra() {
    try {
        // The importing thread's storage for this library's thread-locals, taken while memory is there.
        zb::common::claim_thread_locals();
        zb::linalg::load_lapack_runtime();
        // First, so that an import the user interrupts leaves the module importable again.
        if (!zb::pools::import_pool_modules() || !watch_interpreter_exit()) return nullptr;
        PyObject* module = PyModule_Create2(&module_def, 1013);
        if (!module) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return nullptr;
        }
        if (module_initialized.exchange(true)) {
            Py_DECREF(module);
            PyErr_SetString(PyExc_ImportError,
                            "zembra may be initialised only once per interpreter process");
            return nullptr;
        }
        if (PyModule_AddStringConstant(module, "__version__", ZEMBRA_VERSION) < 0 ||
            !register_module_functions(module)) {
            Py_DECREF(module);
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return nullptr;
        }
        return module;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "zembra internal error: %s", e.what());
    } ZB_CATCH_ALL {
        PyErr_SetString(PyExc_SystemError, "zembra internal error during initialisation");
    }
    return nullptr;
}
