// Function table, argument matching, scalar and sequence conversions, errors, guarded calls.
#include "binding/binding.hpp"
#include "binding/layer_internal.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

namespace zb::py {

namespace {

// The table sits inside a function so that it is built on first use: Registrar objects in other
// source files push into it during static initialisation, whose order across files is not fixed.
// It holds pointers only, so each FunctionDef must keep its address.
std::vector<FunctionDef*>& function_table() {
    static std::vector<FunctionDef*> table;
    return table;
}
// Built on first use for the same reason, but the entries are held by value here, so growth of the
// vector moves them.
std::vector<ClassDef>& class_table() {
    static std::vector<ClassDef> table;
    return table;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names are tested first: at i == 1 the second of two is also the last, and would
            // otherwise get the serial comma of ", and ".
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

std::string full_name(const FunctionDef& def) {
    std::string f;
    // Registrar passes a null class_name, so plain functions read "f()".
    if (def.class_name) {
        f += def.class_name;
        f += '.';
    }
    f += def.name;
    f += "()";
    return f;
}

}  // namespace

// With name "f", positional x and y, required 1 and an optional keyword-only flag, the text begins
// "f(x, y=..., *, flag=...)". CPython recognises a signature line by the ")\n--\n\n" that ends it,
// so that separator has to stay exact.
std::string make_signature_doc(const FunctionDef& def, const char* description) {
    std::string s = def.name;
    s += '(';
    bool first = true;
    for (std::size_t i = 0; i < def.positional.size(); ++i) {
        if (!first) s += ", ";
        first = false;
        s += def.positional[i];
        if (i >= def.required) s += "=...";
    }
    if (!def.kwonly.empty()) {
        // The bare star takes part in the comma rule too: with no positional parameters the list
        // opens with "*" and not with ", *".
        if (!first) s += ", ";
        first = false;
        s += '*';
        for (const auto& k : def.kwonly) {
            s += ", ";
            s += k.name;
            if (!k.required) s += "=...";
        }
    }
    s += ")\n--\n\n";
    if (description) s += description;
    return s;
}

namespace detail {

void describe_params(FunctionDef& def, const char* name, const char* class_name, std::vector<const char*> positional,
                     std::size_t required, std::vector<KwOnlyParam> kwonly) {
    def.name = name;
    def.class_name = class_name;
    def.positional = std::move(positional);
    def.required = required;
    def.kwonly = std::move(kwonly);
}

// The method definition keeps raw pointers into def, to its name and to the buffer of
// signature_doc. After this call def must not be moved or copied, nor its doc changed, or ml_doc
// would point at the wrong memory.
void attach_entry(FunctionDef& def, PyCFunction entry, bool noargs, std::string doc) {
    def.noargs = noargs;
    def.signature_doc = std::move(doc);
    def.method.ml_name = def.name;
    def.method.ml_meth = entry;
    // The flags tell CPython which C signature hides behind the PyCFunction cast: two arguments
    // for METH_NOARGS, four for the fastcall form with keywords. A noargs value that disagrees
    // with the real entry would have it called with the wrong arguments.
    def.method.ml_flags = noargs ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS);
    def.method.ml_doc = def.signature_doc.c_str();
}

}  // namespace detail

Registrar::Registrar(const char* name, std::vector<const char*> positional, std::size_t required,
                     std::vector<KwOnlyParam> kwonly, const char* description, PyCFunction entry, bool noargs) {
    // The parameters go in before the docstring is made, because make_signature_doc reads the name
    // and the parameter lists back from def.
    detail::describe_params(def, name, nullptr, std::move(positional), required, std::move(kwonly));
    detail::attach_entry(def, entry, noargs, make_signature_doc(def, description));
    function_table().push_back(&def);
}

ClassRegistrar::ClassRegistrar(const char* name, PyObject* (*get_type)()) {
    class_table().push_back(ClassDef{name, get_type});
}

// A linear search by text. If a name was registered twice the first one wins, and an unknown name
// gives a null pointer without setting a Python exception.
const FunctionDef* find_function(const char* name) {
    for (auto* d : function_table())
        if (std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}

const std::vector<FunctionDef*>& all_functions() { return function_table(); }

const ClassDef* find_class(const char* name) {
    // The result points into the vector's own storage, so it holds only until another
    // ClassRegistrar adds an entry.
    for (auto& c : class_table())
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

bool add_object(PyObject* module, PyObject* obj) {
    Ref name(PyObject_GetAttrString(obj, "__name__"));
    if (!name) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // Only a missing attribute means that the list has to be created; any other failure of the
        // lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) return false;
        // Setting the attribute takes a reference of the module's own, so the one from PyList_New
        // is still held here and must be dropped on failure.
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    // From here both paths, the list found and the list just made, own one reference, and the
    // holder releases it on each return.
    Ref all_ref(all);
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    if (PyList_Append(all, name.get()) < 0) return false;
    return PyObject_SetAttr(module, name.get(), obj) == 0;
}

bool add_function(PyObject* module, const FunctionDef& def) {
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return false;
    // The function object keeps the pointer to def.method rather than a copy, so def has to
    // outlive it. The module is passed as self and its name becomes the function's __module__.
    Ref fn(PyCFunction_NewEx(const_cast<PyMethodDef*>(&def.method), module, modname.get()));
    if (!fn) return false;
    return add_object(module, fn.get());
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

PyObject* exception_type(ErrKind kind) {
    switch (kind) {
        case ErrKind::ValueError: return PyExc_ValueError;
        case ErrKind::TypeError: return PyExc_TypeError;
        case ErrKind::RuntimeError: return PyExc_RuntimeError;
        case ErrKind::FileNotFoundError: return PyExc_FileNotFoundError;
        case ErrKind::OSError: return PyExc_OSError;
        case ErrKind::SystemError: return PyExc_SystemError;
        case ErrKind::MemoryError: return PyExc_MemoryError;
        case ErrKind::OverflowError: return PyExc_OverflowError;
        case ErrKind::KeyError: return PyExc_KeyError;
        case ErrKind::IndexError: return PyExc_IndexError;
        case ErrKind::ImportError: return PyExc_ImportError;
    }
    // Reached only by a value outside the enumerators above.
    return PyExc_SystemError;
}

namespace {
// The entry running on this thread (innermost, when a callback calls another entry), for the
// errors whose text names it.
thread_local const FunctionDef* t_current_entry = nullptr;

// Sets the running entry for a scope and puts the previous one back at its end. When entry A runs
// a callback that calls entry B, errors name B until B returns and A again afterwards, also when
// the scope is left by an exception.
class CurrentEntry {
public:
    explicit CurrentEntry(const FunctionDef* def) noexcept : saved_(t_current_entry) { t_current_entry = def; }
    ~CurrentEntry() { t_current_entry = saved_; }
    CurrentEntry(const CurrentEntry&) = delete;
    CurrentEntry& operator=(const CurrentEntry&) = delete;

private:
    const FunctionDef* saved_;
};
}  // namespace

PyObject* raise(const PendingPyError& e) {
    // The prefix is added by building a second error from the kind and the extended text and
    // raising that one. Outside any entry there is no name to add, and the message goes out as it
    // is.
    if (e.name_call && t_current_entry) {
        PendingPyError named{e.kind, full_name(*t_current_entry) + ": " + e.message};
        return raise(named);
    }
    // The exception type is called with the message alone, so args == (message,).
    Ref msg(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
    if (!msg) return nullptr;
    Ref exc(PyObject_CallOneArg(exception_type(e.kind), msg.get()));
    if (!exc) return nullptr;
    // The type is read from the instance that the call produced, so the type and value set here
    // agree.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

bool clear_ordinary_error() {
    if (!PyErr_Occurred()) return true;
    // The test is against Exception, not BaseException, which is what leaves KeyboardInterrupt and
    // SystemExit pending.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

bool take_error_text(std::string& out) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may still be a bare argument or null; normalising turns it into a real
    // exception instance, so that str() below gives its message.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), tr(tb);
    std::string name = t ? reinterpret_cast<PyTypeObject*>(t.get())->tp_name : "Exception";
    // A C type's name may carry its module: "pkg.mod.BadInput" becomes "BadInput", while
    // "ValueError" has no dot and stays whole.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    std::string msg;
    if (v) {
        Ref s(PyObject_Str(v.get()));
        // If str() fails, or its text cannot be encoded as UTF-8, the message stays empty and the
        // result is just "TypeName: ". An interrupt raised in str() is left pending in place of
        // the original exception, which has already been taken.
        if (s) kind::Str::convert(s.get(), msg);
        if (!clear_ordinary_error()) return false;
    }
    out = name + ": " + msg;
    return true;
}

bool mismatch(PyObject* obj, const char* kind_name) {
    Ref qual(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    const char* q = nullptr;
    if (qual && PyUnicode_Check(qual.get())) q = PyUnicode_AsUTF8(qual.get());
    if (!q) {
        // A metaclass's own lookup may run Python code: an interrupt raised there wins over the
        // TypeError; any other failure falls back to the type's C name.
        if (!clear_ordinary_error()) return false;
        q = Py_TYPE(obj)->tp_name;
    }
    // When q came from __qualname__ it points into the string held by qual, so qual must live
    // until the message is formatted.
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", q, kind_name);
    return false;
}

PyObject* not_contiguous() {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------------------------

const char* Call::param_name(std::size_t i) const noexcept {
    // Slots are numbered with the positional parameters first and the keyword-only ones after
    // them: with two positional ones, slot 3 is kwonly[1]. The index must be below the sum of
    // both.
    if (i < def_.positional.size()) return def_.positional[i];
    return def_.kwonly[i - def_.positional.size()].name;
}

// Sorts the arguments of a fastcall into slots_, positional ones by place and keywords by name,
// then looks for gaps. The slots hold borrowed references that the caller keeps alive for the
// call, and an argument that was not given stays null.
bool Call::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t npos = def_.positional.size();
    const std::size_t nkw = def_.kwonly.size();
    // Checked before anything is written, since slots_ is a fixed array of kMaxParams entries.
    if (npos + nkw > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return false;
    }
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (given > npos) {
        const char* verb = given == 1 ? "was" : "were";
        if (def_.required == npos)
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", full_name(def_).c_str(),
                         npos, given, verb);
        else
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                         full_name(def_).c_str(), def_.required, npos, given, verb);
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) slots_[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In the fastcall convention the keyword values follow the positional ones in the same
            // array: with nargs == 2, the value of the first keyword is args[2].
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                mismatch(key, "str");
                return false;
            }
            Py_ssize_t klen = 0;
            const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kname) return false;
            std::string_view kv(kname, static_cast<std::size_t>(klen));
            // One past the last slot stands for "not found"; no parameter can have that index.
            std::size_t found = npos + nkw;
            for (std::size_t i = 0; i < npos; ++i)
                if (kv == def_.positional[i]) {
                    found = i;
                    break;
                }
            if (found == npos + nkw)
                for (std::size_t i = 0; i < nkw; ++i)
                    if (kv == def_.kwonly[i].name) {
                        found = npos + i;
                        break;
                    }
            if (found == npos + nkw) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", full_name(def_).c_str(), kname);
                return false;
            }
            // Catches a parameter given both by place and by keyword: for f(1, a=2) with a first,
            // slot 0 is already filled when the keyword arrives.
            if (slots_[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name(def_).c_str(), kname);
                return false;
            }
            slots_[found] = value;
        }
    }

    std::vector<const char*> missing;
    // "f() missing 2 required positional arguments: 'a' and 'b'"; `what` is "positional" or "keyword".
    auto missing_error = [&](const char* what) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", full_name(def_).c_str(), missing.size(), what,
                     missing.size() == 1 ? "argument" : "arguments", name_list(missing).c_str());
        return false;
    };
    for (std::size_t i = 0; i < def_.required && i < npos; ++i)
        if (!slots_[i]) missing.push_back(def_.positional[i]);
    // Missing positional arguments are reported on their own, before the keyword-only ones are
    // looked at, so one message never mixes the two kinds.
    if (!missing.empty()) return missing_error("positional");
    for (std::size_t i = 0; i < nkw; ++i)
        if (def_.kwonly[i].required && !slots_[npos + i]) missing.push_back(def_.kwonly[i].name);
    if (!missing.empty()) return missing_error("keyword");
    return true;
}

bool Call::rewrap(std::size_t i) {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return false;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // An exact comparison: subclasses of TypeError, and other errors such as OverflowError or
    // ValueError, go on unchanged and without the argument's name.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return false;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), tr(tb);
    Ref text(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
    if (!text) return false;
    // A bool parameter named flag that was given 1 ends up as "argument 'flag': 'int' object
    // cannot be converted to 'bool'".
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", param_name(i), text.get()));
    if (!msg) return false;
    Ref exc(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    if (!exc) return false;
    // The new exception replaces the old one, so an explicit cause set on the old one is carried
    // over by hand.
    if (v) {
        PyObject* cause = PyException_GetCause(v.get());  // new ref or NULL
        if (cause) PyException_SetCause(exc.get(), cause);  // steals
    }
    PyErr_SetObject(PyExc_TypeError, exc.get());
    return false;
}

// ---------------------------------------------------------------------------------------------
// Guarded calls
// ---------------------------------------------------------------------------------------------

namespace detail {
// Keeps CPython's rule that a NULL result comes with an exception set; a body that returns NULL
// without one becomes a SystemError here.
PyObject* finish(PyObject* r) noexcept {
    if (!r && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return r;
}
void internal_error(const char* what) noexcept {
    PyErr_Format(PyExc_SystemError, "zembra internal error: %s", what);
}
void size_error(const FunctionDef* def, const char* what) noexcept {
    // Building the text allocates and may itself throw, most likely when memory is short. In a
    // noexcept function that would end the process, so the fallback sets a plain MemoryError
    // instead.
    try {
        std::string text = def ? full_name(*def) + ": " : std::string();
        text += "not enough memory for the requested size (";
        text += what;
        text += ')';
        PyErr_SetString(PyExc_MemoryError, text.c_str());
    } ZB_CATCH_ALL {
        PyErr_NoMemory();
    }
}
// A MemoryError without a text (CPython's own, from an object it could not allocate) gets the
// text of size_error, so that it names the function; any other exception is left as it is.
PyObject* name_bare_memory_error(const FunctionDef& def, PyObject* r) noexcept {
    if (r || !PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return r;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool bare = !value;
    if (value) {
        PyObject* args = PyObject_GetAttrString(value, "args");
        // Bare means that args is an empty tuple. If args cannot be read, the exception counts as
        // having a text and is restored, and the failed lookup's own error is cleared first.
        bare = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0;
        Py_XDECREF(args);
        if (!args) PyErr_Clear();
    }
    if (!bare) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    // Fetching handed over these three references and cleared the error state, so they are
    // released before size_error sets the replacement.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    size_error(&def, "the objects of the result");
    return nullptr;
}
}  // namespace detail

PyObject* guarded_fastcall(const FunctionDef& def, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Body body) {
    return detail::no_escape(&def, [&]() -> PyObject* {
        // Set before matching and conversion, so that any error raised through raise() in the body
        // can name this function. A failed match returns at once, with its exception already set.
        CurrentEntry entry(&def);
        Call call(def, self);
        if (!call.match(args, nargs, kwnames)) return nullptr;
        return detail::finish(detail::name_bare_memory_error(def, body(call)));
    });
}

PyObject* guarded_noargs(const FunctionDef& def, PyObject* self, Body body) {
    return detail::no_escape(&def, [&]() -> PyObject* {
        CurrentEntry entry(&def);
        // There is nothing to match: CPython itself rejects arguments to a METH_NOARGS function,
        // and all slots stay null.
        Call call(def, self);
        return detail::finish(detail::name_bare_memory_error(def, body(call)));
    });
}

// ---------------------------------------------------------------------------------------------
// Scalar and sequence kinds
// ---------------------------------------------------------------------------------------------

namespace kind {

bool Float::convert(PyObject* o, double& out) {
    // The fast path is for exact floats. Everything else goes through PyFloat_AsDouble, which also
    // takes integers and objects with __float__ or __index__.
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double v = PyFloat_AsDouble(o);
    // -1.0 is both the error value and a valid number, so only a pending exception tells them
    // apart.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool F32::convert(PyObject* o, float& out) {
    double d;
    if (!Float::convert(o, d)) return false;
    // The value is rounded to float precision, so 0.1 does not arrive as the same number that a
    // Float parameter would get.
    out = static_cast<float>(d);
    return true;
}

namespace {
// New reference to an exact int for `o` (via __index__), or NULL with an exception set.
PyObject* as_index(PyObject* o) {
    // Instances of int pass as they are, and bool is a subclass of int, so True converts to 1. A
    // float has no __index__ and fails with a TypeError.
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    return PyNumber_Index(o);
}
}  // namespace

bool U64::convert(PyObject* o, uint64_t& out) {
    Ref i(as_index(o));
    if (!i) return false;
    // Negative numbers and those above 2^64 - 1 fail with OverflowError. The largest valid value
    // equals the error value, hence the check for a pending exception.
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool USize::convert(PyObject* o, std::size_t& out) {
    uint64_t v;
    if (!U64::convert(o, v)) return false;
    out = static_cast<std::size_t>(v);
    return true;
}

bool U32::convert(PyObject* o, uint32_t& out) {
    uint64_t v;
    if (!U64::convert(o, v)) return false;
    // The check comes before the narrowing cast, which would otherwise turn 4294967296 into 0.
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool I64::convert(PyObject* o, int64_t& out) {
    Ref i(as_index(o));
    if (!i) return false;
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool I32::convert(PyObject* o, int32_t& out) {
    int64_t v;
    if (!I64::convert(o, v)) return false;
    // 2147483648 fits in the int64_t step but not in the result, and is refused here rather than
    // wrapped to a negative number.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool Bool::convert(PyObject* o, bool& out) {
    // Compared by identity with the two singletons, so 0, 1 and NumPy's own bool scalars are
    // refused instead of being judged by truth value.
    if (o == Py_True) {
        out = true;
        return true;
    }
    if (o == Py_False) {
        out = false;
        return true;
    }
    return mismatch(o, "bool");
}

bool Str::convert(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return mismatch(o, "str");
    Py_ssize_t n = 0;
    // The bytes belong to the string object and are copied out with their length, so embedded NUL
    // characters survive. A string with lone surrogates has no UTF-8 form and fails here.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool sequence_items(PyObject* o, PyObject*& fast) {
    // A str is a sequence as well; without this test "abc" would be taken as a list of three
    // one-letter strings.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't convert a 'str' to a list");
        return false;
    }
    // A tuple cannot change under the reader, so it is shared with one more reference instead of
    // being copied.
    if (PyTuple_Check(o)) {
        Py_INCREF(o);
        fast = o;
        return true;
    }
    if (PyList_Check(o)) {
        // A snapshot of the list (what is read cannot change under the reader), taken in blocks of
        // kItemsPerSignalCheck items with the signal handlers run between them. A handler that
        // resizes the list makes the conversion fail rather than read past its end.
        const Py_ssize_t n = PyList_GET_SIZE(o);
        const auto block = static_cast<Py_ssize_t>(kItemsPerSignalCheck);
        if (n <= block) {
            fast = PyList_GetSlice(o, 0, n);
            return fast != nullptr;
        }
        Ref copy(PyList_New(n));
        if (!copy) return false;
        // With blocks of 1048576 items, a list of 2500000 is copied from 0, 1048576 and 2097152,
        // the last block ending at n, and the handlers run twice in between.
        for (Py_ssize_t a = 0; a < n; a += block) {
            if (a > 0 && PyErr_CheckSignals() != 0) return false;
            if (PyList_GET_SIZE(o) != n) {
                PyErr_SetString(PyExc_RuntimeError, "list changed size during conversion");
                return false;
            }
            const Py_ssize_t b = a + block < n ? a + block : n;
            for (Py_ssize_t i = a; i < b; ++i) {
                PyObject* item = PyList_GET_ITEM(o, i);
                // PyList_SET_ITEM steals a reference and the source list keeps its own, so each
                // item needs one more. Slots not yet filled are NULL, which the list's
                // deallocation accepts if the copy is given up midway.
                Py_INCREF(item);
                PyList_SET_ITEM(copy.get(), i, item);
            }
        }
        fast = copy.release();
        return true;
    }
    // Sets, dicts and generators stop here, although they can be iterated.
    if (!PySequence_Check(o)) return mismatch(o, "Sequence");
    // list(o) as PySequence_Fast builds it, item by item (a NumPy array gives one scalar object per
    // element), with the signal handlers run every kItemsPerSignalCheck items.
    Ref it(PyObject_GetIter(o));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, "expected a sequence");
        return false;
    }
    // Only the error matters: an exception raised by the object's length methods ends the
    // conversion, while the hint itself is not used to size the list.
    if (PyObject_LengthHint(it.get(), 8) < 0) return false;
    Ref items(PyList_New(0));
    if (!items) return false;
    for (std::size_t i = 0;; ++i) {
        if (signal_check_due(i) && PyErr_CheckSignals() != 0) return false;
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            // PyIter_Next returns NULL both at the end and on failure; a pending exception marks
            // the failure.
            if (PyErr_Occurred()) return false;
            break;
        }
        if (PyList_Append(items.get(), item.get()) != 0) return false;
    }
    fast = items.release();
    return true;
}

// Requires a real tuple of exactly n items, so the item conversions that follow can index it
// without further checks.
bool tuple_check(PyObject* o, Py_ssize_t n) {
    if (!PyTuple_Check(o)) return mismatch(o, "tuple");
    if (PyTuple_GET_SIZE(o) != n) {
        // A tuple of the wrong length is a ValueError; it passes without the argument prefix.
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n, PyTuple_GET_SIZE(o));
        return false;
    }
    return true;
}

}  // namespace kind

// Callers can pass the results of several conversions without checking each: one NULL among them
// makes the whole result NULL and releases the rest. The exception set by the failed conversion is
// left pending.
PyObject* tuple_steal(std::initializer_list<PyObject*> items) {
    bool bad = false;
    for (auto* i : items)
        if (!i) bad = true;
    PyObject* t = bad ? nullptr : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) {
        for (auto* i : items) Py_XDECREF(i);
        return nullptr;
    }
    Py_ssize_t k = 0;
    // PyTuple_SET_ITEM takes over the reference, so nothing is released on the success path.
    for (auto* i : items) PyTuple_SET_ITEM(t, k++, i);
    return t;
}

PyObject* named_matrix(NamedMatrix&& nm) {
    PyObject* names = list(nm.names);
    PyObject* arr = array(std::move(nm.matrix));
    // The tuple holds the array first and the names second, although the names are built first. If
    // either is NULL, tuple_steal releases the other.
    return tuple_steal({arr, names});
}

}  // namespace zb::py
