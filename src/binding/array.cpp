// NumPy half of the argument layer: borrowing argument arrays, the borrow registry and result
// arrays that take over native buffers. NumPy's C API is loaded on first use.
#include "binding/binding.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zembra_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <unordered_map>

namespace zb::py {

namespace {

bool g_numpy_loaded = false;

// Process-wide registry of the shared read-only borrows this module holds, keyed by the base
// address of each borrowed array's memory. Touched only with the interpreter lock held.
std::unordered_map<const void*, std::size_t>& borrow_registry() {
    static auto* reg = new std::unordered_map<const void*, std::size_t>();
    return *reg;
}

const void* memory_key(PyArrayObject* a) {
    // The owner of the memory: walk the base chain down to the first array that owns its data.
    PyArrayObject* cur = a;
    while (true) {
        PyObject* base = PyArray_BASE(cur);
        if (!base || !PyArray_Check(base)) break;
        cur = reinterpret_cast<PyArrayObject*>(base);
    }
    return PyArray_DATA(cur);
}

}  // namespace

bool ensure_numpy() {
    if (g_numpy_loaded) return true;
    if (PyArray_API == nullptr && _import_array() < 0) {
        // A KeyboardInterrupt or SystemExit during NumPy's first import is passed on as it is.
        // Any other failure is reported as NumPy's import macro reports it: the cause printed,
        // then an ImportError.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return false;
    }
    g_numpy_loaded = true;
    return true;
}

std::size_t borrow_registry_size() { return borrow_registry().size(); }

bool is_ndarray(PyObject* obj) {
    if (!ensure_numpy()) {
        // Without NumPy nothing is an array; an interrupted import stays set for the caller.
        clear_ordinary_error();
        return false;
    }
    return PyArray_Check(obj);
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
    if (this != &o) {
        release();
        obj = o.obj;
        data = o.data;
        ndim = o.ndim;
        shape = std::move(o.shape);
        strides = std::move(o.strides);
        c_contiguous = o.c_contiguous;
        f_contiguous = o.f_contiguous;
        source_contiguous = o.source_contiguous;
        copy = std::move(o.copy);
        if (!copy.empty()) data = copy.data();
        o.obj = nullptr;
        o.data = nullptr;
    }
    return *this;
}

void ArrayBorrow::release() noexcept {
    if (!obj) return;
    if (zb::common::leave_python_alone()) {  // maybe no interpreter lock: the array and the registry stay
        obj = nullptr;
        data = nullptr;
        return;
    }
    auto& reg = borrow_registry();
    auto it = reg.find(memory_key(reinterpret_cast<PyArrayObject*>(obj)));
    if (it != reg.end() && --it->second == 0) reg.erase(it);
    Py_DECREF(obj);
    obj = nullptr;
    data = nullptr;
}

bool borrow_array(PyObject* obj, int typenum, const char* dtype_name, std::size_t itemsize, int ndim,
                  ArrayBorrow& out) {
    if (!ensure_numpy()) return false;
    if (!PyArray_Check(obj)) return mismatch(obj, "ndarray");
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    const int nd = PyArray_NDIM(a);
    if (ndim >= 0 && nd != ndim) {
        PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=%d", nd, ndim);
        return false;
    }
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    if (!want) return false;
    const bool equiv = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    if (!equiv) {
        Ref text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        if (!text) return false;
        PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%U, to=%s", text.get(), dtype_name);
        return false;
    }
    out.release();
    out.ndim = nd;
    out.shape.assign(PyArray_DIMS(a), PyArray_DIMS(a) + nd);
    out.strides.resize(static_cast<std::size_t>(nd));
    out.c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
    out.f_contiguous = PyArray_IS_F_CONTIGUOUS(a);
    out.source_contiguous = out.c_contiguous || out.f_contiguous;
    out.copy.clear();
    bool regular = (reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)) % itemsize) == 0;
    for (int i = 0; i < nd; ++i) {
        npy_intp s = PyArray_STRIDES(a)[i];
        if (s % static_cast<npy_intp>(itemsize) != 0) regular = false;
        out.strides[static_cast<std::size_t>(i)] = s / static_cast<npy_intp>(itemsize);
    }
    out.data = PyArray_DATA(a);
    if (!regular) {
        // Misaligned memory: read it through an aligned row-major copy.
        npy_intp total = PyArray_SIZE(a);
        out.copy.resize(static_cast<std::size_t>(total) * itemsize);
        Ref c(PyArray_NewCopy(a, NPY_CORDER));
        if (!c) return false;
        std::memcpy(out.copy.data(), PyArray_DATA(reinterpret_cast<PyArrayObject*>(c.get())), out.copy.size());
        std::ptrdiff_t step = 1;
        for (int i = nd - 1; i >= 0; --i) {
            out.strides[static_cast<std::size_t>(i)] = step;
            step *= out.shape[static_cast<std::size_t>(i)];
        }
        out.data = out.copy.data();
        out.c_contiguous = true;
        out.f_contiguous = nd <= 1;
    }
    Py_INCREF(obj);
    out.obj = obj;
    ++borrow_registry()[memory_key(a)];
    return true;
}

PyObject* wrap_buffer(int typenum, int ndim, const std::ptrdiff_t* dims, void* data, std::size_t itemsize,
                      PyObject* owner_capsule) {
    Ref owner(owner_capsule);
    std::vector<npy_intp> d(dims, dims + ndim);
    std::vector<npy_intp> strides(static_cast<std::size_t>(ndim));
    npy_intp step = static_cast<npy_intp>(itemsize);
    npy_intp total = 1;
    for (int i = ndim - 1; i >= 0; --i) {
        strides[static_cast<std::size_t>(i)] = step;
        step *= d[static_cast<std::size_t>(i)];
        total *= d[static_cast<std::size_t>(i)];
    }
    if (total == 0 || data == nullptr) {
        // Nothing to take over: a fresh (empty) array of its own.
        return PyArray_ZEROS(ndim, d.data(), typenum, 0);
    }
    PyObject* arr = PyArray_New(&PyArray_Type, ndim, d.data(), typenum, strides.data(), data,
                                static_cast<int>(itemsize), NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr);
    if (!arr) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner.release()) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

}  // namespace zb::py
