// Type objects, instances, property and constructor entries, borrow flags of NativeClass.
#include "binding/class_helper.hpp"
#include "binding/layer_internal.hpp"

#include <exception>
#include <new>

namespace zb::py {

// ---------------------------------------------------------------------------------------------
// Methods and constructors
// ---------------------------------------------------------------------------------------------

std::string make_method_doc(const FunctionDef& def, const char* description) {
    // Splices `$self` into the text so Python's signature parser treats the receiver as bound and
    // hides it. For a method `get` taking `a`, `open` is 4 and "get(a)" becomes "get($self, a)";
    // without parameters "get()" becomes "get($self)". The offset relies on the text starting with
    // the name and an opening parenthesis.
    std::string s = make_signature_doc(def, description);
    const std::size_t open = std::strlen(def.name) + 1;  // just after "name("
    const bool has_params = !def.positional.empty() || !def.kwonly.empty();
    s.insert(open, has_params ? "$self, " : "$self");
    return s;
}

MethodRegistrar::MethodRegistrar(const char* class_name, const char* name, std::vector<const char*> positional,
                                 std::size_t required, std::vector<KwOnlyParam> kwonly, const char* description,
                                 PyCFunction entry, bool noargs) {
    // `def` must be described first, because make_method_doc reads its name and parameter lists.
    detail::describe_params(def, name, class_name, std::move(positional), required, std::move(kwonly));
    detail::attach_entry(def, entry, noargs, make_method_doc(def, description));
}

ConstructorRegistrar::ConstructorRegistrar(const char* class_name, std::vector<const char*> positional,
                                           std::size_t required, std::vector<KwOnlyParam> kwonly, Body b)
    : body(b) {
    // No entry point is attached here: class_type puts instance_new in the type's slot, and that
    // calls `body` with this `def`. The "__new__" name is cut off again when the type's doc is
    // built.
    detail::describe_params(def, "__new__", class_name, std::move(positional), required, std::move(kwonly));
}

// ---------------------------------------------------------------------------------------------
// Borrow flags
// ---------------------------------------------------------------------------------------------

bool borrow_shared(NativeInstance* inst) {
    // The counter is 0 when free, n > 0 with n shared borrows, and -1 under an exclusive one. A
    // failed exchange reloads `v`, so each retry tests the sign again before adding one.
    std::int64_t v = inst->borrow.load(std::memory_order_acquire);
    for (;;) {
        if (v < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return false;
        }
        if (inst->borrow.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
    }
}

bool borrow_exclusive(NativeInstance* inst) {
    // Succeeds only from exactly 0, so two readers (2) or another exclusive holder (-1) both make
    // it fail at once with a Python error; it never waits.
    std::int64_t expected = 0;
    if (inst->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return true;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
}

// Call only after a successful borrow_shared; an unmatched call would take a free counter to -1,
// which reads as exclusively borrowed.
void release_shared(NativeInstance* inst) noexcept { inst->borrow.fetch_sub(1, std::memory_order_acq_rel); }
// A plain store is enough, since nobody else can change the counter while it is -1.
void release_exclusive(NativeInstance* inst) noexcept { inst->borrow.store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------------------------

namespace {

// Every core whose type object exists (process lifetime); the constructor slot finds its own.
std::vector<ClassCore*>& created_cores() {
    // Allocated once and never deleted, so no static destructor can remove the list while types
    // still exist at exit.
    static auto* v = new std::vector<ClassCore*>;
    return *v;
}

// tp_new receives only the type, so the core is found by comparing type pointers, walking from
// `cls` up its bases; the nearest registered type wins, and null means none matched.
ClassCore* core_of_type(PyTypeObject* cls) {
    for (PyTypeObject* t = cls; t; t = t->tp_base)
        for (auto* c : created_cores())
            if (c->type == reinterpret_cast<PyObject*>(t)) return c;
    return nullptr;
}

// Runs `f` on the native record of `self` under a shared borrow; no C++ exception escapes but a
// forced unwind of the thread.
template <class F>
PyObject* with_shared(PyObject* self, F&& f) {
    auto* inst = reinterpret_cast<NativeInstance*>(self);
    return detail::no_escape(nullptr, [&]() -> PyObject* {
        if (!borrow_shared(inst)) return nullptr;
        // Declared only after the borrow succeeded, so a refused borrow is not released. The
        // destructor runs after `finish` has handled the result, and also when `f` throws.
        struct Release {
            NativeInstance* i;
            ~Release() { release_shared(i); }
        } release{inst};
        return detail::finish(f(static_cast<const void*>(inst->native)));
    });
}

// `closure` is the Property pointer that class_type stored in the getset entry, which lets one
// getter function serve all properties.
PyObject* property_get(PyObject* self, void* closure) {
    auto* prop = static_cast<const ClassCore::Property*>(closure);
    return with_shared(self, [prop](const void* v) { return prop->get(v); });
}

PyObject* instance_repr(PyObject* self) {
    const ClassCore* core = reinterpret_cast<NativeInstance*>(self)->core;
    return with_shared(self, [core](const void* v) { return core->repr(v); });
}

void instance_dealloc(PyObject* self) {
    auto* inst = reinterpret_cast<NativeInstance*>(self);
    // The type is read before tp_free, as `self` is gone afterwards. An instance of a heap type
    // owns a reference to its type, so that is dropped last; without it the type's count would
    // grow with each object.
    PyTypeObject* tp = Py_TYPE(self);
    if (inst->native && inst->core && inst->core->destroy) inst->core->destroy(inst->native);
    inst->native = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Packs (args, kwargs) into the fast-call form and runs the constructor through the argument layer.
PyObject* instance_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    // Gathers positional values, then keyword values, in one array, with keyword names in a tuple.
    // `Name(1, 2, b=3)` gives vec {1, 2, 3}, nargs 2 and kwnames ("b",). `vec` holds borrowed
    // references, kept alive by `args` and `kwargs` during the call.
    ClassCore* core = core_of_type(cls);
    if (!core || !core->ctor) return no_constructor(cls, args, kwargs);
    return detail::no_escape(&core->ctor->def, [&]() -> PyObject* {
        const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
        const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        std::vector<PyObject*> vec(static_cast<std::size_t>(nargs + nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) vec[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
        Ref kwnames;
        if (nkw > 0) {
            kwnames = Ref(PyTuple_New(nkw));
            if (!kwnames) return nullptr;
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value) && k < nkw) {
                // PyTuple_SET_ITEM steals a reference while PyDict_Next only lends one, so the key
                // needs its own.
                Py_INCREF(key);
                PyTuple_SET_ITEM(kwnames.get(), k, key);
                vec[static_cast<std::size_t>(nargs + k)] = value;
                ++k;
            }
        }
        return guarded_fastcall(core->ctor->def, reinterpret_cast<PyObject*>(cls), vec.data(), nargs, kwnames.get(),
                                core->ctor->body);
    });
}

}  // namespace

PyObject* class_type(ClassCore& core) {
    // Built on first use, then cached. The returned reference is borrowed from the core, so
    // callers must not release it.
    if (core.type) return core.type;
    core.qualified_name = "zembra." + core.name;

    // The tables are cleared because an earlier attempt may have failed after filling them.
    core.getset.clear();
    // Python keeps pointers into these tables and strings, so they live in the core and must not
    // change once the type exists. The null setter makes each property read-only.
    for (auto& p : core.properties)
        core.getset.push_back(PyGetSetDef{p->name.c_str(), &property_get, nullptr,
                                          p->doc.empty() ? nullptr : p->doc.c_str(), p.get()});
    core.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    core.method_table.clear();
    for (const auto* m : core.methods) core.method_table.push_back(m->method);
    core.method_table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc)});
    // Without an explicit slot the type would inherit object's `__new__`, and Python code could
    // create instances with no native record.
    slots.push_back({Py_tp_new, core.ctor ? reinterpret_cast<void*>(&instance_new)
                                          : reinterpret_cast<void*>(&no_constructor)});
    // The constructor's signature heads the type's doc ("Name(a, b=...)\n--\n\n"), so that
    // inspect.signature(cls) works; __doc__ still reads the description alone (None without one).
    if (core.ctor) {
        std::string sig = make_signature_doc(core.ctor->def, core.has_doc ? core.doc.c_str() : nullptr);
        // Swaps "__new__" for the class name: "__new__(a)" loses its first 7 characters and "(a)"
        // is appended to `core.name`.
        core.type_doc = core.name + sig.substr(std::strlen(core.ctor->def.name));
    } else if (core.has_doc) {
        core.type_doc = core.doc;
    }
    // Pointers into `type_doc` and the tables are taken only now that they are complete, since
    // further growth could move their storage.
    if (core.ctor || core.has_doc) slots.push_back({Py_tp_doc, const_cast<char*>(core.type_doc.c_str())});
    if (core.properties.size() > 0) slots.push_back({Py_tp_getset, core.getset.data()});
    if (core.methods.size() > 0) slots.push_back({Py_tp_methods, core.method_table.data()});
    if (core.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&instance_repr)});
    slots.push_back({0, nullptr});

    PyType_Spec type_spec{};
    type_spec.name = core.qualified_name.c_str();
    type_spec.basicsize = static_cast<int>(sizeof(NativeInstance));
    type_spec.itemsize = 0;
    // Py_TPFLAGS_BASETYPE is absent, so Python classes cannot derive from this type.
    type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    type_spec.slots = slots.data();

    created_cores().reserve(created_cores().size() + 1);  // no failure after the type exists
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) return nullptr;
    if (!core.has_doc) {  // a signature alone: __doc__ stays None, as for a class without a doc
        auto* tp = reinterpret_cast<PyTypeObject*>(type);
        // Written straight into the type's dict because an immutable type refuses attribute
        // assignment; PyType_Modified then drops cached lookups.
        if (PyDict_SetItemString(tp->tp_dict, "__doc__", Py_None) < 0) {
            Py_DECREF(type);
            return nullptr;
        }
        PyType_Modified(tp);
    }
    // Set only after every step that can fail, so a failed build leaves it null and the next call
    // tries again.
    core.type = type;  // kept for the process lifetime
    created_cores().push_back(&core);
    return type;
}

// Takes ownership of `native` in all cases: both failure paths destroy it, and on success
// instance_dealloc does so later.
PyObject* class_instance(ClassCore& core, void* native) {
    PyObject* type = class_type(core);
    if (!type) {
        core.destroy(native);
        return nullptr;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) {
        core.destroy(native);
        return nullptr;
    }
    auto* inst = reinterpret_cast<NativeInstance*>(obj);
    // tp_alloc returns zeroed memory and runs no C++ constructors, so the atomic is constructed in
    // place, starting as unborrowed.
    new (&inst->borrow) std::atomic<std::int64_t>(0);
    inst->core = &core;
    inst->native = native;
    return obj;
}

// The return value reports whether the check could be made; false means the type could not be
// built, and `is_instance` is left untouched. The answer itself is in `is_instance`.
bool class_check(ClassCore& core, PyObject* obj, bool& is_instance) {
    PyObject* type = class_type(core);
    if (!type) return false;
    is_instance = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)) != 0;
    return true;
}

}  // namespace zb::py
