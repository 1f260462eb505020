// The argument layer: function declaration and registration, argument matching, conversion
// kinds, borrowed arrays and result conversion. Only Python entry code includes this header;
// kernels stay in Python-free headers and see `ArrayView*`, `Result<T>` and `PendingPyError`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/forced_unwind.hpp"
#include "core/views.hpp"

namespace zb::py {

// ---------------------------------------------------------------------------------------------
// Function declarations and registration
// ---------------------------------------------------------------------------------------------

struct KwOnlyParam {
    const char* name;
    bool required;
};

class Call;
using Body = PyObject* (*)(Call&);

// Static description of one Python-callable function (its ArgumentSpec plus docstring).
struct FunctionDef {
    const char* name = nullptr;
    const char* class_name = nullptr;     // set for methods: messages read "Class.name()"
    std::vector<const char*> positional;  // positional-or-keyword parameters, in order
    std::size_t required = 0;             // the first `required` positional ones are required
    std::vector<KwOnlyParam> kwonly;      // keyword-only parameters
    bool noargs = false;                  // METH_NOARGS function
    std::string signature_doc;            // generated "name(a, b=...)\n--\n\n" + description
    PyMethodDef method{};                 // the method definition handed to CPython
};

// Adds a function to the process-wide table the module's registration walks.
class Registrar {
public:
    Registrar(const char* name, std::vector<const char*> positional, std::size_t required,
              std::vector<KwOnlyParam> kwonly, const char* description, PyCFunction entry, bool noargs);
    FunctionDef def;
};

// Class registration (module-level classes such as PriceTree): `get_type` builds the type object
// at first use and returns a new reference, or NULL with an exception set.
struct ClassDef {
    const char* name;
    PyObject* (*get_type)();
};
class ClassRegistrar {
public:
    ClassRegistrar(const char* name, PyObject* (*get_type)());
};

const FunctionDef* find_function(const char* name);
// Every function declared in this library file, in static-initialisation order.
const std::vector<FunctionDef*>& all_functions();
const ClassDef* find_class(const char* name);

// Builds the module function object of `def` and adds it to `module` (appends to __all__, sets
// the attribute). Returns false with an exception set on failure.
bool add_function(PyObject* module, const FunctionDef& def);
bool add_object(PyObject* module, PyObject* obj);  // adds under obj.__name__; borrows obj

// The entries every function goes through: no C++ exception leaves them, except a forced unwind
// of the thread (core/forced_unwind.hpp), which passes on to the thread's start.
PyObject* guarded_fastcall(const FunctionDef& def, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Body body);
PyObject* guarded_noargs(const FunctionDef& def, PyObject* self, Body body);

// Docstring text for a FunctionDef: signature line, "--", blank line, description.
std::string make_signature_doc(const FunctionDef& def, const char* description);

}  // namespace zb::py

// ZB_FUNCTION(name, required, description, "p1", "p2", ...) { body using `call` }
// Declares a module function with positional-or-keyword parameters; the first `required` are
// required, the others optional. The body returns a new reference or NULL with an error set.
#define ZB_FUNCTION(NAME, REQUIRED, DESCRIPTION, ...)                                                  \
    static PyObject* zb_body_##NAME(::zb::py::Call& call);                                             \
    static PyObject* zb_entry_##NAME(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);              \
    static ::zb::py::Registrar zb_reg_##NAME(#NAME, {__VA_ARGS__}, REQUIRED, {}, DESCRIPTION,          \
                                             reinterpret_cast<PyCFunction>(                            \
                                                 reinterpret_cast<void (*)()>(&zb_entry_##NAME)),      \
                                             false);                                                   \
    static PyObject* zb_entry_##NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs,          \
                                     PyObject* kwnames) {                                              \
        return ::zb::py::guarded_fastcall(zb_reg_##NAME.def, self, args, nargs, kwnames, &zb_body_##NAME); \
    }                                                                                                  \
    static PyObject* zb_body_##NAME(::zb::py::Call& call)

// ZB_FUNCTION_KW(name, required, {kwonly...}, description, "p1", ...): with keyword-only params,
// e.g. ZB_FUNCTION_KW(f, 1, ({{"flag", false}}), "...", "x")
#define ZB_FUNCTION_KW(NAME, REQUIRED, KWONLY, DESCRIPTION, ...)                                       \
    static PyObject* zb_body_##NAME(::zb::py::Call& call);                                             \
    static PyObject* zb_entry_##NAME(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);              \
    static ::zb::py::Registrar zb_reg_##NAME(#NAME, {__VA_ARGS__}, REQUIRED, std::vector<::zb::py::KwOnlyParam> KWONLY, \
                                             DESCRIPTION,                                              \
                                             reinterpret_cast<PyCFunction>(                            \
                                                 reinterpret_cast<void (*)()>(&zb_entry_##NAME)),      \
                                             false);                                                   \
    static PyObject* zb_entry_##NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs,          \
                                     PyObject* kwnames) {                                              \
        return ::zb::py::guarded_fastcall(zb_reg_##NAME.def, self, args, nargs, kwnames, &zb_body_##NAME); \
    }                                                                                                  \
    static PyObject* zb_body_##NAME(::zb::py::Call& call)

// ZB_FUNCTION_NOARGS(name, description) { body } : a function without parameters (METH_NOARGS).
#define ZB_FUNCTION_NOARGS(NAME, DESCRIPTION)                                                          \
    static PyObject* zb_body_##NAME(::zb::py::Call& call);                                             \
    static PyObject* zb_entry_##NAME(PyObject*, PyObject*);                                            \
    static ::zb::py::Registrar zb_reg_##NAME(#NAME, {}, 0, {}, DESCRIPTION, &zb_entry_##NAME, true);    \
    static PyObject* zb_entry_##NAME(PyObject* self, PyObject*) {                                      \
        return ::zb::py::guarded_noargs(zb_reg_##NAME.def, self, &zb_body_##NAME);                     \
    }                                                                                                  \
    static PyObject* zb_body_##NAME([[maybe_unused]] ::zb::py::Call& call)

#define ZB_CLASS(NAME, GET_TYPE) static ::zb::py::ClassRegistrar zb_class_reg_##NAME(#NAME, GET_TYPE)

namespace zb::py {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

PyObject* exception_type(ErrKind kind);
// Sets the Python exception for `e` and returns NULL.
PyObject* raise(const PendingPyError& e);
// Sets TypeError "'<type qualname>' object cannot be converted to '<kind>'" and returns false.
bool mismatch(PyObject* obj, const char* kind_name);
// For a fallback after a failed call that may have run Python code: clears the pending exception
// and returns true when it is an ordinary failure (an Exception); a KeyboardInterrupt, SystemExit
// or any other exception outside Exception stays set and the return is false, so the caller
// unwinds with it. Returns true when nothing is pending.
bool clear_ordinary_error();
// Takes the pending exception when it is an ordinary one (an Exception) and gives its text as
// "TypeName: message", the type's name without its module. False with the exception left set
// when it is not an Exception, or when str() of it was interrupted.
bool take_error_text(std::string& out);

// ---------------------------------------------------------------------------------------------
// Borrowed arrays
// ---------------------------------------------------------------------------------------------

template <class T>
struct DType;
template <> struct DType<double>   { static constexpr int num = 12; static constexpr const char* name = "float64"; };
template <> struct DType<float>    { static constexpr int num = 11; static constexpr const char* name = "float32"; };
template <> struct DType<int64_t>  { static constexpr int num = 7;  static constexpr const char* name = "int64"; };
template <> struct DType<int32_t>  { static constexpr int num = 5;  static constexpr const char* name = "int32"; };
template <> struct DType<uint64_t> { static constexpr int num = 8;  static constexpr const char* name = "uint64"; };
template <> struct DType<uint32_t> { static constexpr int num = 6;  static constexpr const char* name = "uint32"; };
template <> struct DType<uint8_t>  { static constexpr int num = 2;  static constexpr const char* name = "uint8"; };
template <> struct DType<bool>     { static constexpr int num = 0;  static constexpr const char* name = "bool"; };

// Untyped state of one borrowed array (filled by borrow_array).
struct ArrayBorrow {
    PyObject* obj = nullptr;  // strong reference while borrowed
    const void* data = nullptr;
    int ndim = 0;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;  // elements
    bool c_contiguous = false;
    bool f_contiguous = false;
    bool source_contiguous = false;  // the argument itself is C- or Fortran-contiguous
    std::vector<unsigned char> copy;  // used only when the memory is misaligned for the element type

    ArrayBorrow() = default;
    ArrayBorrow(const ArrayBorrow&) = delete;
    ArrayBorrow& operator=(const ArrayBorrow&) = delete;
    ArrayBorrow(ArrayBorrow&& o) noexcept { *this = std::move(o); }
    ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
    ~ArrayBorrow() { release(); }
    void release() noexcept;
};

// Checks that `obj` is an ndarray of `ndim` dimensions (-1: any) with a dtype equivalent to
// typenum, registers a shared borrow and fills `out`. On failure sets the TypeError of the
// argument layer (without the argument prefix) and returns false.
bool borrow_array(PyObject* obj, int typenum, const char* dtype_name, std::size_t itemsize, int ndim,
                  ArrayBorrow& out);
// True when `obj` is an ndarray. False without NumPy; when NumPy's first import was interrupted
// (KeyboardInterrupt, SystemExit) that exception stays set, so a false result is followed by a
// PyErr_Occurred() check before any further C API call.
bool is_ndarray(PyObject* obj);
// Number of distinct memory blocks currently borrowed (diagnostics and tests).
std::size_t borrow_registry_size();
// NumPy's C API, loaded on first use. Returns false with an exception set when NumPy is missing.
bool ensure_numpy();

// A read-only borrowed array argument of element type T and N dimensions (N = -1: any rank).
template <class T, int N>
class ArrayRef {
public:
    ArrayRef() = default;
    bool bind(PyObject* obj) { return borrow_array(obj, DType<T>::num, DType<T>::name, sizeof(T), N, b_); }
    const T* data() const noexcept { return static_cast<const T*>(b_.data); }
    int ndim() const noexcept { return b_.ndim; }
    std::ptrdiff_t shape(int i) const noexcept { return b_.shape[i]; }
    std::ptrdiff_t size() const noexcept {
        std::ptrdiff_t n = 1;
        for (auto s : b_.shape) n *= s;
        return n;
    }
    // Whether the argument array is C- or Fortran-contiguous (as the caller passed it).
    bool contiguous() const noexcept { return b_.source_contiguous; }
    bool c_contiguous() const noexcept { return b_.c_contiguous; }
    bool f_contiguous() const noexcept { return b_.f_contiguous; }
    PyObject* object() const noexcept { return b_.obj; }
    bool bound() const noexcept { return b_.obj != nullptr; }
    void release() noexcept { b_.release(); }

    ArrayView1<T> view1() const noexcept {
        static_assert(N == 1 || N == -1);
        return {data(), b_.shape.empty() ? 1 : b_.shape[0], b_.strides.empty() ? 1 : b_.strides[0]};
    }
    ArrayView2<T> view2() const noexcept {
        static_assert(N == 2 || N == -1);
        return {data(), b_.shape[0], b_.shape[1], b_.strides[0], b_.strides[1]};
    }
    ArrayViewN<T> viewn() const { return {data(), b_.shape, b_.strides}; }
    auto view() const noexcept {
        if constexpr (N == 1) return view1();
        else if constexpr (N == 2) return view2();
        else return viewn();
    }

private:
    ArrayBorrow b_;
};

// Sets TypeError "The given array is not contiguous" (no argument prefix) and returns NULL.
PyObject* not_contiguous();

// Items converted between two runs of the interpreter's signal handlers, in a sequence argument
// and in a list result: a Ctrl-C during the conversion of a large one ends the call with
// KeyboardInterrupt (what was converted so far released).
inline constexpr std::size_t kItemsPerSignalCheck = std::size_t{1} << 20;
inline bool signal_check_due(std::size_t i) noexcept { return (i + 1) % kItemsPerSignalCheck == 0; }

// ---------------------------------------------------------------------------------------------
// Conversion kinds. Each kind has `type` and `static bool convert(PyObject*, type&)`, which sets
// a Python exception (without the argument prefix) and returns false on failure.
// ---------------------------------------------------------------------------------------------

namespace kind {

struct Float {
    using type = double;
    static bool convert(PyObject* o, double& out);
};
struct F32 {
    using type = float;
    static bool convert(PyObject* o, float& out);
};
struct U64 {  // unsigned integer: counts, lengths, window sizes
    using type = uint64_t;
    static bool convert(PyObject* o, uint64_t& out);
};
struct USize {
    using type = std::size_t;
    static bool convert(PyObject* o, std::size_t& out);
};
struct U32 {
    using type = uint32_t;
    static bool convert(PyObject* o, uint32_t& out);
};
struct I64 {
    using type = int64_t;
    static bool convert(PyObject* o, int64_t& out);
};
struct I32 {
    using type = int32_t;
    static bool convert(PyObject* o, int32_t& out);
};
struct Bool {
    using type = bool;
    static bool convert(PyObject* o, bool& out);
};
struct Str {
    using type = std::string;
    static bool convert(PyObject* o, std::string& out);
};
struct Any {  // a borrowed reference to any object (callables, pandas objects, ...)
    using type = PyObject*;
    static bool convert(PyObject* o, PyObject*& out) {
        out = o;
        return true;
    }
};

// Helpers for sequences. `fast` becomes a new reference to a tuple or a private list of the items:
// a caller's list is copied, so that an item conversion running Python code that edits the list
// cannot pull the items from under the loop.
bool sequence_items(PyObject* o, PyObject*& fast);

template <class K>
struct List {
    using type = std::vector<typename K::type>;
    static bool convert(PyObject* o, type& out) {
        PyObject* fast = nullptr;
        if (!sequence_items(o, fast)) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** items = PySequence_Fast_ITEMS(fast);
        out.clear();
        out.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if ((signal_check_due(static_cast<std::size_t>(i)) && PyErr_CheckSignals() != 0) ||
                !K::convert(items[i], out[static_cast<std::size_t>(i)])) {
                Py_DECREF(fast);
                return false;
            }
        }
        Py_DECREF(fast);
        return true;
    }
};

bool tuple_check(PyObject* o, Py_ssize_t n);

template <class... K>
struct Tuple {
    using type = std::tuple<typename K::type...>;
    static bool convert(PyObject* o, type& out) {
        if (!tuple_check(o, sizeof...(K))) return false;
        return convert_items(o, out, std::index_sequence_for<K...>{});
    }

private:
    template <std::size_t... I>
    static bool convert_items(PyObject* o, type& out, std::index_sequence<I...>) {
        return (K::convert(PyTuple_GET_ITEM(o, I), std::get<I>(out)) && ...);
    }
};

template <class T, int N>
struct Array {
    using type = ArrayRef<T, N>;
    static bool convert(PyObject* o, type& out) { return out.bind(o); }
};

using F64Arr1 = Array<double, 1>;
using F64Arr2 = Array<double, 2>;
using F64Arr3 = Array<double, 3>;
using F64ArrN = Array<double, -1>;
using F32Arr1 = Array<float, 1>;
using F32Arr2 = Array<float, 2>;
using I64Arr1 = Array<int64_t, 1>;
using I32Arr1 = Array<int32_t, 1>;

}  // namespace kind

enum class NoneIs { Default, Value };

// Matched arguments of one call. `arg`/`opt`/`maybe` convert slot i with kind K and rewrap an
// exact TypeError with "argument 'P': "; they return false with the Python exception set.
class Call {
public:
    static constexpr std::size_t kMaxParams = 96;

    Call(const FunctionDef& def, PyObject* self) noexcept : def_(def), self_(self) {}
    bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    PyObject* self() const noexcept { return self_; }
    const FunctionDef& def() const noexcept { return def_; }
    // The raw object in slot i (borrowed), or NULL when the argument was not given.
    PyObject* slot(std::size_t i) const noexcept { return slots_[i]; }
    bool given(std::size_t i) const noexcept { return slots_[i] != nullptr; }
    bool given_not_none(std::size_t i) const noexcept { return slots_[i] != nullptr && slots_[i] != Py_None; }
    const char* param_name(std::size_t i) const noexcept;

    // A required parameter (or an optional one known to be given).
    template <class K>
    bool arg(std::size_t i, typename K::type& out) {
        if (!K::convert(slots_[i], out)) return rewrap(i);
        return true;
    }
    // An optional parameter: `out` keeps its preset default when the slot is empty, or when it
    // holds None and `none` is NoneIs::Default.
    template <class K>
    bool opt(std::size_t i, typename K::type& out, NoneIs none = NoneIs::Default) {
        PyObject* o = slots_[i];
        if (o == nullptr || (o == Py_None && none == NoneIs::Default)) return true;
        if (!K::convert(o, out)) return rewrap(i);
        return true;
    }
    // An optional parameter whose absence (empty or None) is distinct from any value.
    template <class K>
    bool maybe(std::size_t i, std::optional<typename K::type>& out) {
        PyObject* o = slots_[i];
        if (o == nullptr || o == Py_None) {
            out.reset();
            return true;
        }
        out.emplace();
        if (!K::convert(o, *out)) return rewrap(i);
        return true;
    }

    // Rewraps the pending exception of a failed conversion of parameter i; returns false.
    bool rewrap(std::size_t i);

private:
    const FunctionDef& def_;
    PyObject* self_;
    PyObject* slots_[kMaxParams] = {};
};

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(long long v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(unsigned long long v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
inline PyObject* to_py(const char* s) { return PyUnicode_FromString(s); }
inline PyObject* none() { Py_RETURN_NONE; }

// Hands a native buffer to NumPy without a copy: `owner` is a heap object whose deleter frees
// `data`. Steals `owner_capsule`. Non-template core of the array() overloads below.
PyObject* wrap_buffer(int typenum, int ndim, const std::ptrdiff_t* dims, void* data, std::size_t itemsize,
                      PyObject* owner_capsule);
template <class T>
PyObject* vector_capsule(std::vector<T>* v);

template <class T>
void delete_vector_capsule(PyObject* cap) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(cap, "zembra.buffer"));
}
template <class T>
PyObject* vector_capsule(std::vector<T>* v) {
    PyObject* cap = PyCapsule_New(v, "zembra.buffer", &delete_vector_capsule<T>);
    if (!cap) delete v;
    return cap;
}

// Array of any rank over a row-major vector.
template <class T>
PyObject* array_nd(std::vector<T>&& v, const std::vector<std::ptrdiff_t>& shape) {
    if (!ensure_numpy()) return nullptr;
    auto* heap = new std::vector<T>(std::move(v));
    PyObject* cap = vector_capsule<T>(heap);
    if (!cap) return nullptr;
    return wrap_buffer(DType<T>::num, static_cast<int>(shape.size()), shape.data(), heap->data(), sizeof(T), cap);
}
// 1-D array that takes over the vector's buffer.
template <class T>
PyObject* array(std::vector<T>&& v) {
    std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(v.size())};
    return array_nd<T>(std::move(v), shape);
}
// Row-major 2-D array.
template <class T>
PyObject* array(Matrix<T>&& m) {
    std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(m.rows), static_cast<std::ptrdiff_t>(m.cols)};
    return array_nd<T>(std::move(m.data), shape);
}
template <class T>
PyObject* array(NdArray<T>&& a) {
    std::vector<std::ptrdiff_t> shape(a.shape.begin(), a.shape.end());
    return array_nd<T>(std::move(a.data), shape);
}

// Python list built item by item (the signal handlers run every kItemsPerSignalCheck items).
template <class T>
PyObject* list(const std::vector<T>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item;
        if (signal_check_due(i) && PyErr_CheckSignals() != 0) item = nullptr;
        else if constexpr (std::is_same_v<T, bool>) item = to_py(static_cast<bool>(v[i]));
        else item = to_py(v[i]);
        if (!item) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
    }
    return l;
}

// Tuple from new references (stolen). If any is NULL, releases the others and returns NULL.
PyObject* tuple_steal(std::initializer_list<PyObject*> items);

// (2-D float64 array, list of column names)
PyObject* named_matrix(NamedMatrix&& nm);

// Returns the converted value of a Result, or raises its error.
template <class T, class F>
PyObject* ret(Result<T>&& r, F&& convert) {
    if (!r.ok()) return raise(r.error());
    return convert(std::move(r.value()));
}

namespace detail {
// Takes the interpreter lock back for `state`, released with PyEval_SaveThread: the one place the
// library does so. At the interpreter's exit the retake ends a daemon thread instead, by a forced
// unwind (core/forced_unwind.hpp) out of this call, without the lock; the thread's ending flag is
// up while the retake waits, so that what the unwind releases leaves Python alone. A thread
// already being ended does not wait for the lock again.
inline void retake_lock(PyThreadState* state) {
    if (zb::common::thread_ending()) return;
    zb::common::set_thread_ending(true);
    PyEval_RestoreThread(state);
    zb::common::set_thread_ending(false);
}
}  // namespace detail

// Releases the interpreter lock for its lifetime (for kernels that touch no Python object). The
// destructor may end the thread (see retake_lock), so it is not noexcept; the region should not
// throw either, since a forced unwind out of a destructor run for another exception terminates.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() noexcept(false) { detail::retake_lock(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// Owned reference holder. On a thread that is being ended, or may be at any moment, the reference
// is left as it is (core/forced_unwind.hpp): that thread may hold no interpreter lock.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
    Ref& operator=(Ref&& r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = r.o_;
            r.o_ = nullptr;
        }
        return *this;
    }
    ~Ref() {
        if (!zb::common::leave_python_alone()) Py_XDECREF(o_);
    }
    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

}  // namespace zb::py
