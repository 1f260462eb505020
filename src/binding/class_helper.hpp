// Python classes over native records: result classes (HMMPredictionResult, GpResult, ...) and
// module-level classes (PriceTree, ...). A class is described once by a `NativeClass<T>`; its type
// object is created at first use and kept for the process lifetime. Instances own one T.
//
//   const zb::py::NativeClass<Rec>& rec_class() {
//       static const auto cls = zb::py::NativeClass<Rec>("Rec", "docstring")
//                                   .property("values", [](const Rec& r) { return list(r.values); })
//                                   .repr([](const Rec& r) { return to_py(std::string("Rec()")); });
//       return cls;
//   }
//   ... return rec_class().make(std::move(rec));
//
// Properties are read-only, take a shared borrow of the instance and return what the getter
// builds (a fresh object on every read). A class without `constructor(...)` refuses to be called
// with TypeError "No constructor defined". Methods and constructors are declared with
// ZB_METHOD / ZB_METHOD_NOARGS / ZB_CONSTRUCTOR below and go through the same argument layer as
// module functions; their messages name "Class.method()".
//
// Borrow flags: a method takes `cls.borrow(call)` (shared) or `cls.borrow_mut(call)` (exclusive).
// An exclusive request while any borrow is held raises RuntimeError "Already borrowed"; a shared
// request while the exclusive borrow is held raises RuntimeError "Already mutably borrowed".
// Flags are taken and given back with the interpreter lock held; a shared borrow may be kept
// across a region that releases the lock (several threads may read one instance at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.hpp"

namespace zb::py {

// ---------------------------------------------------------------------------------------------
// Methods and constructors
// ---------------------------------------------------------------------------------------------

// A method of a class: a FunctionDef with the class name set (messages read "Class.name()") and
// a docstring whose signature line starts with "$self". Not added to the module.
class MethodRegistrar {
public:
    MethodRegistrar(const char* class_name, const char* name, std::vector<const char*> positional,
                    std::size_t required, std::vector<KwOnlyParam> kwonly, const char* description,
                    PyCFunction entry, bool noargs);
    MethodRegistrar(const MethodRegistrar&) = delete;
    MethodRegistrar& operator=(const MethodRegistrar&) = delete;
    FunctionDef def;
};

// The constructor of a class (`__new__`): the body gets `call.self()` = the class object and
// returns a new instance (normally `cls.make(...)`) or NULL with an exception set.
class ConstructorRegistrar {
public:
    ConstructorRegistrar(const char* class_name, std::vector<const char*> positional, std::size_t required,
                         std::vector<KwOnlyParam> kwonly, Body body);
    ConstructorRegistrar(const ConstructorRegistrar&) = delete;
    ConstructorRegistrar& operator=(const ConstructorRegistrar&) = delete;
    FunctionDef def;
    Body body;
};

// "name($self, a, b=...)\n--\n\n" + description
std::string make_method_doc(const FunctionDef& def, const char* description);

// ---------------------------------------------------------------------------------------------
// Untyped core (class_helper.cpp)
// ---------------------------------------------------------------------------------------------

struct ClassCore;

// Memory layout of every instance of a NativeClass.
struct NativeInstance {
    PyObject_HEAD
    void* native;                   // owned; released by core->destroy
    const ClassCore* core;
    std::atomic<std::int64_t> borrow;  // 0 free, n > 0 shared borrows, -1 exclusive
};

struct ClassCore {
    struct Property {
        std::string name;
        std::string doc;
        std::function<PyObject*(const void*)> get;
    };
    std::string name;
    std::string doc;
    bool has_doc = false;
    std::vector<std::shared_ptr<Property>> properties;
    std::function<PyObject*(const void*)> repr;
    std::vector<const FunctionDef*> methods;
    const ConstructorRegistrar* ctor = nullptr;
    void (*destroy)(void*) noexcept = nullptr;

    // Filled when the type object is created (process lifetime).
    PyObject* type = nullptr;
    std::string qualified_name;  // "zembra.<name>"
    std::string type_doc;        // the constructor's signature line, then doc
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> method_table;
};

// Borrowed reference to the type object, created at the first call; NULL with an exception set.
PyObject* class_type(ClassCore& core);
// New instance owning `native` (released with core.destroy on failure).
PyObject* class_instance(ClassCore& core, void* native);
// True when `obj` is an instance of the core's class (creates the type if needed; false with an
// exception set only when the type cannot be created).
bool class_check(ClassCore& core, PyObject* obj, bool& is_instance);

// Borrow flags. They set the RuntimeError above and return false on conflict.
bool borrow_shared(NativeInstance* inst);
bool borrow_exclusive(NativeInstance* inst);
void release_shared(NativeInstance* inst) noexcept;
void release_exclusive(NativeInstance* inst) noexcept;

// An instance borrowed for the length of a scope.
template <class T>
class Borrowed {
public:
    Borrowed() = default;
    Borrowed(NativeInstance* inst, bool exclusive) noexcept : inst_(inst), exclusive_(exclusive) {}
    Borrowed(Borrowed&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)), exclusive_(o.exclusive_) {}
    Borrowed& operator=(Borrowed&&) = delete;
    Borrowed(const Borrowed&) = delete;
    ~Borrowed() { reset(); }
    void reset() noexcept {
        if (!inst_) return;
        if (exclusive_) release_exclusive(inst_);
        else release_shared(inst_);
        inst_ = nullptr;
    }
    explicit operator bool() const noexcept { return inst_ != nullptr; }
    T& operator*() const noexcept { return *static_cast<T*>(inst_->native); }
    T* operator->() const noexcept { return static_cast<T*>(inst_->native); }
    T* get() const noexcept { return inst_ ? static_cast<T*>(inst_->native) : nullptr; }

private:
    NativeInstance* inst_ = nullptr;
    bool exclusive_ = false;
};

// ---------------------------------------------------------------------------------------------
// Typed front
// ---------------------------------------------------------------------------------------------

template <class T>
class NativeClass {
public:
    // The description is kept for the process lifetime, like the type object made from it.
    NativeClass(const char* name, const char* doc) : core_(new ClassCore) {
        core_->name = name;
        if (doc) {
            core_->doc = doc;
            core_->has_doc = true;
        }
        core_->destroy = [](void* p) noexcept { delete static_cast<T*>(p); };
    }

    // Read-only property; `get` returns a new reference or NULL with an exception set.
    template <class F>
    NativeClass& property(const char* name, F get, const char* doc = nullptr) {
        auto p = std::make_shared<ClassCore::Property>();
        p->name = name;
        if (doc) p->doc = doc;
        p->get = [get](const void* v) -> PyObject* { return get(*static_cast<const T*>(v)); };
        core_->properties.push_back(std::move(p));
        return *this;
    }
    template <class F>
    NativeClass& repr(F f) {
        core_->repr = [f](const void* v) -> PyObject* { return f(*static_cast<const T*>(v)); };
        return *this;
    }
    NativeClass& method(const MethodRegistrar& m) {
        core_->methods.push_back(&m.def);
        return *this;
    }
    NativeClass& constructor(const ConstructorRegistrar& c) {
        core_->ctor = &c;
        return *this;
    }

    const char* name() const noexcept { return core_->name.c_str(); }
    // Borrowed type object (created at the first call), or NULL with an exception set.
    PyObject* type() const { return class_type(*core_); }
    // New reference to the type object: the form ZB_CLASS expects.
    PyObject* type_new_ref() const {
        PyObject* t = type();
        Py_XINCREF(t);
        return t;
    }
    // New instance holding `value`.
    PyObject* make(T&& value) const { return class_instance(*core_, new T(std::move(value))); }
    PyObject* make(const T& value) const { return class_instance(*core_, new T(value)); }

    // Shared or exclusive borrow of `obj`, which must be an instance of this class (else the
    // argument layer's TypeError "'X' object cannot be converted to 'Name'").
    Borrowed<T> borrow(PyObject* obj) const { return take(obj, false); }
    Borrowed<T> borrow_mut(PyObject* obj) const { return take(obj, true); }
    Borrowed<T> borrow(const Call& call) const { return take(call.self(), false); }
    Borrowed<T> borrow_mut(const Call& call) const { return take(call.self(), true); }

private:
    Borrowed<T> take(PyObject* obj, bool exclusive) const {
        bool ok = false;
        if (!class_check(*core_, obj, ok)) return {};
        if (!ok) {
            mismatch(obj, core_->name.c_str());
            return {};
        }
        auto* inst = reinterpret_cast<NativeInstance*>(obj);
        if (!(exclusive ? borrow_exclusive(inst) : borrow_shared(inst))) return {};
        return Borrowed<T>(inst, exclusive);
    }
    ClassCore* core_;  // shared by copies, never released: the type object refers to it
};

namespace kind {
// An argument that must be an instance of the class `Get()`; converts to a copy of its record.
template <class T, const NativeClass<T>& (*Get)()>
struct Instance {
    using type = T;
    static bool convert(PyObject* o, T& out) {
        auto b = Get().borrow(o);
        if (!b) return false;
        out = *b;
        return true;
    }
};
}  // namespace kind

}  // namespace zb::py

// ZB_METHOD(Class, name, required, description, "p1", ...) { body using `call` }
// Declares a method (fast call with keywords). Add it with `.method(ZB_METHOD_REF(Class, name))`.
#define ZB_METHOD(CLASS, NAME, REQUIRED, DESCRIPTION, ...)                                              \
    static PyObject* zb_mbody_##CLASS##_##NAME(::zb::py::Call& call);                                   \
    static PyObject* zb_mentry_##CLASS##_##NAME(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);    \
    static ::zb::py::MethodRegistrar zb_method_##CLASS##_##NAME(                                        \
        #CLASS, #NAME, {__VA_ARGS__}, REQUIRED, {}, DESCRIPTION,                                        \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&zb_mentry_##CLASS##_##NAME)), false); \
    static PyObject* zb_mentry_##CLASS##_##NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                                                PyObject* kwnames) {                                    \
        return ::zb::py::guarded_fastcall(zb_method_##CLASS##_##NAME.def, self, args, nargs, kwnames,   \
                                          &zb_mbody_##CLASS##_##NAME);                                  \
    }                                                                                                   \
    static PyObject* zb_mbody_##CLASS##_##NAME(::zb::py::Call& call)

// ZB_METHOD_NOARGS(Class, name, description) { body }: a method without parameters.
#define ZB_METHOD_NOARGS(CLASS, NAME, DESCRIPTION)                                                      \
    static PyObject* zb_mbody_##CLASS##_##NAME(::zb::py::Call& call);                                   \
    static PyObject* zb_mentry_##CLASS##_##NAME(PyObject*, PyObject*);                                  \
    static ::zb::py::MethodRegistrar zb_method_##CLASS##_##NAME(#CLASS, #NAME, {}, 0, {}, DESCRIPTION,  \
                                                                &zb_mentry_##CLASS##_##NAME, true);     \
    static PyObject* zb_mentry_##CLASS##_##NAME(PyObject* self, PyObject*) {                            \
        return ::zb::py::guarded_noargs(zb_method_##CLASS##_##NAME.def, self, &zb_mbody_##CLASS##_##NAME); \
    }                                                                                                   \
    static PyObject* zb_mbody_##CLASS##_##NAME([[maybe_unused]] ::zb::py::Call& call)

#define ZB_METHOD_REF(CLASS, NAME) zb_method_##CLASS##_##NAME

// ZB_CONSTRUCTOR(Class, required, "p1", ...) { body using `call`; call.self() is the class }
// Add it with `.constructor(ZB_CONSTRUCTOR_REF(Class))`.
#define ZB_CONSTRUCTOR(CLASS, REQUIRED, ...)                                                            \
    static PyObject* zb_cbody_##CLASS(::zb::py::Call& call);                                            \
    static ::zb::py::ConstructorRegistrar zb_ctor_##CLASS(#CLASS, {__VA_ARGS__}, REQUIRED, {},          \
                                                          &zb_cbody_##CLASS);                           \
    static PyObject* zb_cbody_##CLASS(::zb::py::Call& call)

#define ZB_CONSTRUCTOR_REF(CLASS) zb_ctor_##CLASS
