// Python results of the backup readers.
#include "binding/interrupt.hpp"
#include "engine/store/reader_py.hpp"

namespace zb::backup::py {

using namespace zb::py;

namespace {
// NumPy's type number for fixed-width UCS-4 text; its item size is given in bytes.
constexpr int kNpyUnicode = 19;
}

PyObject* int_column(std::vector<int64_t>&& v) {
    if (v.empty()) return array(std::vector<double>{});
    return array(std::move(v));
}

PyObject* float_column(std::vector<double>&& v) { return array(std::move(v)); }

// `v` holds rows * width code points, row after row, with short rows padded by zeros. At width 3
// each item takes 12 bytes.
PyObject* ucs4_column(std::vector<uint32_t>&& v, std::size_t rows, std::size_t width) {
    if (rows == 0) return array(std::vector<double>{});
    if (!ensure_numpy()) return nullptr;
    // The array points into this vector's buffer instead of copying it, so the vector must outlive
    // the call; the capsule ties its lifetime to the array.
    auto* heap = new std::vector<uint32_t>(std::move(v));
    PyObject* cap = vector_capsule<uint32_t>(heap);
    if (!cap) return nullptr;
    std::ptrdiff_t dims[1] = {static_cast<std::ptrdiff_t>(rows)};
    return wrap_buffer(kNpyUnicode, 1, dims, heap->data(), 4 * width, cap);
}

PyObject* str_column(const std::vector<std::string>& v) {
    // Starting at 1 keeps the item size above zero when all strings are empty.
    std::size_t width = 1;
    std::vector<std::size_t> lens(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::size_t k = 0;
        // Counts code points, not bytes. The second pass writes without a bounds check, so both
        // passes must decode identically.
        utf8_decode_lossy(reinterpret_cast<const uint8_t*>(v[i].data()), v[i].size(), [&k](uint32_t) { ++k; });
        lens[i] = k;
        width = std::max(width, k);
    }
    // For "ab" and "abc" the width is 3, the buffer has 6 slots, row 1 starts at slot 3, and the
    // zero left in slot 2 pads "ab".
    std::vector<uint32_t> buf(v.size() * width, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        uint32_t* dst = buf.data() + i * width;
        utf8_decode_lossy(reinterpret_cast<const uint8_t*>(v[i].data()), v[i].size(),
                          [&dst](uint32_t cp) { *dst++ = cp; });
    }
    return ucs4_column(std::move(buf), v.size(), width);
}

PyObject* reshape(PyObject* arr, std::size_t rows, std::size_t cols) {
    if (!arr) return nullptr;
    Ref a(arr);
    Ref shape(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)));
    if (!shape) return nullptr;
    return PyObject_CallMethod(a.get(), "reshape", "O", shape.get());
}

bool dict_put(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(dict, key, value);
    // The dict took its own reference, so the caller's is dropped whether or not the insert
    // succeeded.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* legacy_backup_dict(LegacyItems&& li) {
    if (li.file_empty) return raise(value_error("Backup file is empty"));
    if (li.items.empty()) return raise(value_error("No valid results found in backup file"));
    const std::size_t n = li.items.size();
    const std::size_t k = li.items.front().facs.size();
    std::vector<int64_t> dates(n), ts(n);
    std::vector<std::string> codes(n);
    std::size_t total = 0;
    // Summed per item because equal lengths are not checked here; a total other than n * k makes
    // the reshape below fail.
    for (auto& t : li.items) total += t.facs.size();
    std::vector<double> facs;
    facs.reserve(total);
    for (std::size_t i = 0; i < n; ++i) {
        auto& t = li.items[i];
        dates[i] = t.date;
        ts[i] = t.timestamp;
        codes[i] = std::move(t.code);
        facs.insert(facs.end(), t.facs.begin(), t.facs.end());
    }
    // Frees the per-item factors, already copied, before the arrays are built.
    li.items.clear();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!dict_put(d.get(), "date", int_column(std::move(dates))) || !dict_put(d.get(), "code", str_column(codes)) ||
        !dict_put(d.get(), "timestamp", int_column(std::move(ts))))
        return nullptr;
    PyObject* f = float_column(std::move(facs));
    // With k = 0 the array stays one-dimensional.
    if (k != 0) f = reshape(f, n, k);
    if (!dict_put(d.get(), "factors", f)) return nullptr;
    return d.release();
}

PyObject* read_backup_as_array(const std::string& path, const Filters& filters) {
    auto ran = run_interruptible([&] { return read_backup_rows(path, filters); });
    if (!ran) return nullptr;
    auto& r = *ran;
    // The reader returns its error as a value; it becomes a Python exception here.
    if (!r.ok()) return raise(r.error());
    ReadBack& rb = r.value();
    switch (rb.kind) {
        case ReadBack::Kind::Missing: return none();
        case ReadBack::Kind::Legacy: return legacy_backup_dict(std::move(rb.legacy));
        case ReadBack::Kind::Rows: break;
    }
    return array(std::move(rb.rows));
}

}  // namespace zb::backup::py
