// Test entries for the candidate stage's per-source result: encode a result given as a dict of
// its fields, decode bytes back into such a dict, save and load result files, and the temporary
// path a save writes first.
#include "binding/binding.hpp"
#include "factor/pipeline/task_result.hpp"

using namespace zb::py;
namespace rr = zb::redo_r4;

namespace {

// Returns a borrowed reference that lives as long as the dict holds it, so callers must not
// release it. The type is checked on every call because d may be an arbitrary list element.
// PyDict_GetItemString sets no exception for an absent key, so the KeyError is raised here.
PyObject* field_of(PyObject* d, const char* key) {
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "record must be a dict");
        return nullptr;
    }
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed
    if (!v) PyErr_Format(PyExc_KeyError, "%s", key);
    return v;
}

// Looks up one field and converts it into out, whose type must be exactly the one that the kind K
// produces. A null lookup short-circuits, so K::convert never sees a null object.
template <class K>
bool take(PyObject* d, const char* key, typename K::type& out) {
    PyObject* v = field_of(d, key);
    return v && K::convert(v, out);
}

// The && chain stops at the first field that is absent or does not convert, so the exception names
// that one, and r is left partly filled. The keys are spelled out here while row_dict takes them
// from kSummaryRowFields; both must agree for a decoded dict to be encodable again.
bool row_from(PyObject* d, rr::SummaryRowRecord& r) {
    return take<kind::Str>(d, "factor_name", r.factor_name) && take<kind::Str>(d, "stage", r.stage) &&
           take<kind::I32>(d, "gap", r.gap) && take<kind::Str>(d, "source_factor", r.source_factor) &&
           take<kind::Float>(d, "IC_mean", r.IC_mean) && take<kind::Float>(d, "IR", r.IR) &&
           take<kind::Float>(d, "annualized_return", r.annualized_return) &&
           take<kind::Float>(d, "sharpe_ratio", r.sharpe_ratio) &&
           take<kind::Float>(d, "max_drawdown", r.max_drawdown) && take<kind::I32>(d, "date_size", r.date_size) &&
           take<kind::Float>(d, "ratio_mean", r.ratio_mean) &&
           take<kind::Float>(d, "hedge_annualized_return", r.hedge_annualized_return) &&
           take<kind::Float>(d, "hedge_annualized_sharpe_ratio", r.hedge_annualized_sharpe_ratio) &&
           take<kind::Float>(d, "hedge_max_drawdown", r.hedge_max_drawdown);
}

// The values go through the F32 kind, so a Python float such as 0.1 is narrowed to single
// precision and does not come back from a decode exactly equal. The keys must match those in
// ic_dict.
bool ic_from(PyObject* d, rr::IcRecord& r) {
    return take<kind::Str>(d, "factor_name", r.factor_name) && take<kind::List<kind::I32>>(d, "dates", r.dates) &&
           take<kind::List<kind::F32>>(d, "values", r.values);
}

// Sizes out first and lets conv fill each element in place from a borrowed item. On the first
// failure it returns false with out at full length but only partly filled, so the caller must
// discard it. An empty list is valid and gives an empty vector; a tuple is refused.
template <class T, class F>
bool list_from(PyObject* d, const char* key, std::vector<T>& out, F&& conv) {
    PyObject* v = field_of(d, key);
    if (!v) return false;
    if (!PyList_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list", key);
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(v);
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!conv(PyList_GET_ITEM(v, i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

// Fields are picked by position in kTailTaskResultFields: 0 is the source factor, 1 to 4 the
// summary lists, 5 to 8 the IC lists and 9 the count. result_dict uses the same positions, so a
// change to the table's order has to be made in both functions.
bool result_from(PyObject* d, rr::TailTaskResult& r) {
    const char* const* k = rr::kTailTaskResultFields;
    return take<kind::Str>(d, k[0], r.source_factor) && list_from(d, k[1], r.raw_summary_gap1, row_from) &&
           list_from(d, k[2], r.raw_summary_gap5, row_from) && list_from(d, k[3], r.neu_summary_gap1, row_from) &&
           list_from(d, k[4], r.neu_summary_gap5, row_from) && list_from(d, k[5], r.raw_ic_gap1, ic_from) &&
           list_from(d, k[6], r.raw_ic_gap5, ic_from) && list_from(d, k[7], r.neu_ic_gap1, ic_from) &&
           list_from(d, k[8], r.neu_ic_gap5, ic_from) && take<kind::U64>(d, k[9], r.derived_factor_count);
}

// Builds a dict from (key, new reference) pairs in order; NULL (all released) if any is NULL.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    PyObject* d = PyDict_New();
    bool ok = d != nullptr;
    // The loop runs on after a failure because every reference passed in is owned here and has to
    // be dropped.
    for (auto& [key, v] : items) {
        // Testing ok first keeps a null d from being used and stops further dict calls once an
        // exception is pending.
        if (ok && (!v || PyDict_SetItemString(d, key, v) < 0)) ok = false;
        // Needed on success too: PyDict_SetItemString takes its own reference instead of stealing
        // this one.
        Py_XDECREF(v);
    }
    if (!ok) {
        Py_XDECREF(d);
        return nullptr;
    }
    return d;
}

// All 14 values are converted before dict_of runs, so a failed conversion arrives there as a null
// and the other values are released. The positions in kSummaryRowFields must follow the order of
// the fields listed here.
PyObject* row_dict(const rr::SummaryRowRecord& r) {
    const char* const* k = rr::kSummaryRowFields;
    return dict_of({{k[0], to_py(r.factor_name)},
                    {k[1], to_py(r.stage)},
                    {k[2], to_py(r.gap)},
                    {k[3], to_py(r.source_factor)},
                    {k[4], to_py(r.IC_mean)},
                    {k[5], to_py(r.IR)},
                    {k[6], to_py(r.annualized_return)},
                    {k[7], to_py(r.sharpe_ratio)},
                    {k[8], to_py(r.max_drawdown)},
                    {k[9], to_py(r.date_size)},
                    {k[10], to_py(r.ratio_mean)},
                    {k[11], to_py(r.hedge_annualized_return)},
                    {k[12], to_py(r.hedge_annualized_sharpe_ratio)},
                    {k[13], to_py(r.hedge_max_drawdown)}});
}

PyObject* ic_dict(const rr::IcRecord& r) {
    return dict_of({{"factor_name", to_py(r.factor_name)}, {"dates", list(r.dates)}, {"values", list(r.values)}});
}

// conv must return a new reference or null with an exception set; row_dict and ic_dict both do.
template <class T, class F>
PyObject* list_of(const std::vector<T>& v, F&& conv) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = conv(v[i]);
        if (!item) {
            // Freeing the half-filled list is allowed: slots not yet set are null and are skipped,
            // while those already set are released with it.
            Py_DECREF(l);
            return nullptr;
        }
        // Steals the reference to item, so there is no matching release.
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
    }
    return l;
}

// Inverse of result_from. A list that fails to convert becomes a null value, which dict_of turns
// into a null result after releasing the rest.
PyObject* result_dict(const rr::TailTaskResult& r) {
    const char* const* k = rr::kTailTaskResultFields;
    return dict_of({{k[0], to_py(r.source_factor)},
                    {k[1], list_of(r.raw_summary_gap1, row_dict)},
                    {k[2], list_of(r.raw_summary_gap5, row_dict)},
                    {k[3], list_of(r.neu_summary_gap1, row_dict)},
                    {k[4], list_of(r.neu_summary_gap5, row_dict)},
                    {k[5], list_of(r.raw_ic_gap1, ic_dict)},
                    {k[6], list_of(r.raw_ic_gap5, ic_dict)},
                    {k[7], list_of(r.neu_ic_gap1, ic_dict)},
                    {k[8], list_of(r.neu_ic_gap5, ic_dict)},
                    {k[9], to_py(r.derived_factor_count)}});
}

// p borrows the buffer of o and is valid only while that object lives; the decoder reads it
// directly, without a copy.
bool bytes_of(PyObject* o, const uint8_t*& p, std::size_t& n) {
    char* c = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(o, &c, &len) < 0) return false;
    p = reinterpret_cast<const uint8_t*>(c);
    n = static_cast<std::size_t>(len);
    return true;
}

}  // namespace

ZB_FUNCTION(task_result_encode, 1, "Stored bytes of a TailTaskResult given as a dict.", "result") {
    PyObject* d = nullptr;
    rr::TailTaskResult r;
    // d is only needed until result_from has copied its fields into r; the encoder then works on
    // C++ data alone.
    if (!call.arg<kind::Any>(0, d) || !result_from(d, r)) return nullptr;
    std::vector<uint8_t> out;
    std::string err;
    if (!rr::encode_tail_task_result(r, out, err)) return raise(zb::runtime_error(err));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

ZB_FUNCTION(task_result_decode, 1, "Decodes stored bytes into a dict; ValueError with the reason.", "data") {
    PyObject* o = nullptr;
    const uint8_t* p = nullptr;
    std::size_t n = 0;
    if (!call.arg<kind::Any>(0, o) || !bytes_of(o, p, n)) return nullptr;
    rr::TailTaskResult r;
    std::string why;
    // The reason text is filled in by the decoder and becomes the exception's message; r is not
    // converted after a failure.
    if (!rr::decode_tail_task_result(p, n, r, &why)) return raise(zb::value_error(why));
    return result_dict(r);
}

ZB_FUNCTION(task_result_save, 2, "Saves a result file; None on success, else the failure message.", "path",
            "result") {
    std::string path;
    PyObject* d = nullptr;
    rr::TailTaskResult r;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::Any>(1, d) || !result_from(d, r)) return nullptr;
    std::string err;
    // A failed save is returned as a string and does not raise, so a test can compare the message.
    // Bad arguments, including a result dict that lacks a field, still raise above.
    if (rr::save_tail_task_result(path, r, err)) return none();
    return to_py(err);
}

ZB_FUNCTION(task_result_load, 1, "Loads a result file as a dict, or None.", "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    auto r = rr::load_tail_task_result(path);
    // An unsuccessful load gives None with no reason attached; task_result_decode is the entry
    // that reports why bytes are refused.
    if (!r) return none();
    return result_dict(*r);
}

ZB_FUNCTION(task_result_temp_path, 1, "The temporary file a save of `path` writes first.", "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    return to_py(rr::task_result_temp_path(path).string());
}
