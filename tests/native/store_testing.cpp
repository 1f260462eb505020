// Test entries for the backup store internals: the batch writer, the record and list codecs and
// the completed-key readers.
#include <unistd.h>

#include "engine/store/format.hpp"
#include "engine/store/reader.hpp"
#include "engine/store/writer.hpp"
#include "binding/binding.hpp"

using namespace zb::py;
namespace bk = zb::backup;

namespace {

using BatchKind = kind::List<kind::Tuple<kind::I64, kind::Str, kind::I64, kind::List<kind::Float>>>;

// Moves each tuple's code and factor list into the TaskResult instead of copying them, so the
// caller must not read its batch afterwards. The binding order must match BatchKind: date, code,
// timestamp, factors.
std::vector<bk::TaskResult> to_batch(BatchKind::type&& in) {
    std::vector<bk::TaskResult> out;
    out.reserve(in.size());
    for (auto& [d, c, t, f] : in) out.push_back(bk::TaskResult{d, std::move(c), t, std::move(f)});
    return out;
}

// Points p into the bytes object's own buffer without copying, so p is valid only while o is
// alive. Because the length is asked for, data with embedded zero bytes is accepted. On false a
// Python exception is already set and p and n are untouched.
bool bytes_arg(PyObject* o, const uint8_t*& p, std::size_t& n) {
    char* s = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(o, &s, &len) < 0) return false;
    p = reinterpret_cast<const uint8_t*>(s);
    n = static_cast<std::size_t>(len);
    return true;
}

// Builds the set through owning Refs, so an early return on failure also frees the partly filled
// set. PySet_Add takes its own reference, which is why t may drop its one at the end of each
// round.
PyObject* key_set(const bk::CompletedKeySet& keys) {
    Ref s(PySet_New(nullptr));
    if (!s) return nullptr;
    for (auto& [d, c] : keys) {
        Ref t(tuple_steal({to_py(d), to_py(c)}));
        if (!t || PySet_Add(s.get(), t.get()) < 0) return nullptr;
    }
    return s.release();
}

PyObject* task_tuple(const bk::TaskResult& t) {
    return tuple_steal({to_py(t.date), to_py(t.code), to_py(t.timestamp), list(t.facs)});
}

}  // namespace

ZB_FUNCTION(store_append_batch, 3,
            "append_backup_batch(batch, path, nf); batch of (date, code, timestamp, [factors]). "
            "date_only picks the date-only twin; fail_after=k fails the call after k records.",
            "path", "batch", "nf", "date_only", "fail_after") {
    std::string path;
    BatchKind::type batch;
    uint64_t nf = 0;
    bool date_only = false;
    std::optional<uint64_t> fail_after;
    if (!call.arg<kind::Str>(0, path) || !call.arg<BatchKind>(1, batch) || !call.arg<kind::U64>(2, nf) ||
        !call.opt<kind::Bool>(3, date_only) || !call.maybe<kind::U64>(4, fail_after))
        return nullptr;
    auto tasks = to_batch(std::move(batch));
    bk::WriteHooks hooks;
    // The hook gets the number of records written so far and answers whether to go on. With
    // fail_after = 2 it returns true for a count of 1 and false for 2; with 0 it returns false for
    // every count.
    if (fail_after) hooks.after_record = [k = *fail_after](std::size_t n) { return n < k; };
    // Without fail_after the writer gets a null pointer rather than an empty hook. The hooks
    // object lives in the function's scope, so the pointer stays valid for the whole append.
    const bk::WriteHooks* h = fail_after ? &hooks : nullptr;
    // The lambda bounds the life of nogil: it is destroyed before raise or none below touch Python
    // objects again. Inside, only C++ values that were already converted are used.
    zb::Result<void> r = [&] {
        AllowThreads nogil;
        return date_only ? bk::append_backup_batch_date_only(tasks, path, nf, h)
                         : bk::append_backup_batch(tasks, path, nf, h);
    }();
    if (!r.ok()) return raise(r.error());
    return none();
}

ZB_FUNCTION(store_append_columns, 6,
            "Appends rows (dates[i], codes[i], timestamps[i], factors[i, :]) in batches of batch_rows, each "
            "through append_backup_batch (the benchmark's input: arrays, not Python objects per value).",
            "path", "dates", "codes", "timestamps", "factors", "batch_rows") {
    std::string path;
    kind::I64Arr1::type dates, ts;
    std::vector<std::string> codes;
    kind::F64Arr2::type facs;
    uint64_t batch_rows = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::I64Arr1>(1, dates) ||
        !call.arg<kind::List<kind::Str>>(2, codes) || !call.arg<kind::I64Arr1>(3, ts) ||
        !call.arg<kind::F64Arr2>(4, facs) || !call.arg<kind::U64>(5, batch_rows))
        return nullptr;
    const auto n = static_cast<std::size_t>(dates.size());
    // These checks guard the unchecked indexing below, where one row number addresses all four
    // inputs. A batch_rows of 0 must be refused too, since the loop would then never advance.
    if (ts.size() != dates.size() || codes.size() != n || static_cast<std::size_t>(facs.shape(0)) != n ||
        batch_rows == 0) {
        PyErr_SetString(PyExc_ValueError, "dates, codes, timestamps and factors need one row each; batch_rows > 0");
        return nullptr;
    }
    const auto d = dates.view1(), tsv = ts.view1();
    const auto f = facs.view2();
    const auto nf = static_cast<uint64_t>(f.cols);
    // One batch of results, reused: after the first batch no factor list is allocated again.
    std::vector<bk::TaskResult> tasks(static_cast<std::size_t>(std::min<uint64_t>(batch_rows, n)));
    // The explicit return type is needed because the body returns both a failed append's result
    // and an empty success value. As in store_append_batch, nogil ends with the lambda, before any
    // Python object is made.
    zb::Result<void> r = [&]() -> zb::Result<void> {
        AllowThreads nogil;
        // With n = 10 and batch_rows = 4 the batches start at 0, 4 and 8 and hold 4, 4 and 2 rows.
        for (std::size_t b = 0; b < n; b += batch_rows) {
            const std::size_t m = std::min<std::size_t>(n - b, batch_rows);
            for (std::size_t k = 0; k < m; ++k) {
                const auto i = static_cast<std::ptrdiff_t>(b + k);
                auto& task = tasks[k];
                task.date = d[i];
                // Takes the code without copying and leaves the slot's previous string in codes.
                // That is harmless because each index b + k is visited once, so the string swapped
                // out is never read again.
                task.code.swap(codes[b + k]);
                task.timestamp = tsv[i];
                task.facs.resize(static_cast<std::size_t>(nf));
                for (std::size_t j = 0; j < nf; ++j) task.facs[j] = f(i, static_cast<std::ptrdiff_t>(j));
            }
            // The span covers m rows, not the whole vector: in a short last batch the slots from m
            // on still hold rows of the batch before, which would otherwise be appended twice.
            auto one = bk::append_backup_batch(std::span<const bk::TaskResult>(tasks.data(), m), path, nf, nullptr);
            // Stops at the first failing batch; the append calls for earlier batches have already
            // completed by then.
            if (!one.ok()) return one;
        }
        return {};
    }();
    if (!r.ok()) return raise(r.error());
    return none();
}

ZB_FUNCTION(store_append_then_die, 4,
            "Appends the batch and ends the process with status 17 right after k records reached the file.",
            "path", "batch", "nf", "k") {
    std::string path;
    BatchKind::type batch;
    uint64_t nf = 0, k = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<BatchKind>(1, batch) || !call.arg<kind::U64>(2, nf) ||
        !call.arg<kind::U64>(3, k))
        return nullptr;
    auto tasks = to_batch(std::move(batch));
    bk::WriteHooks hooks;
    // _exit ends the process at once, with no destructors, atexit handlers or stdio flushing, so
    // no cleanup code gets to tidy the file first. The test is n >= k, so k = 0 dies at the first
    // count, just as k = 1 does. If the count never reaches k, the call returns normally.
    hooks.after_record = [k](std::size_t n) {
        if (n >= k) ::_exit(17);
        return true;
    };
    auto r = bk::append_backup_batch(tasks, path, nf, &hooks);
    if (!r.ok()) return raise(r.error());
    return none();
}

ZB_FUNCTION(store_read_completed_keys, 1, "read_completed_keys(path, dates) as a set of (date, code).", "path",
            "dates") {
    std::string path;
    std::optional<std::vector<int64_t>> dates;
    if (!call.arg<kind::Str>(0, path) || !call.maybe<kind::List<kind::I64>>(1, dates)) return nullptr;
    std::optional<bk::DateFilterSet> ds;
    // An absent dates argument leaves ds without a value, while an empty list gives a filter that
    // is present but holds no dates. The reader can therefore tell "no filter" from "filter on
    // nothing".
    if (dates) ds.emplace(dates->begin(), dates->end());
    auto r = bk::read_completed_keys(path, ds);
    if (!r.ok()) return raise(r.error());
    return key_set(r.value());
}

ZB_FUNCTION(store_read_completed_dates, 1, "read_completed_dates(path, dates) as a set of dates.", "path",
            "dates") {
    std::string path;
    std::optional<std::vector<int64_t>> dates;
    if (!call.arg<kind::Str>(0, path) || !call.maybe<kind::List<kind::I64>>(1, dates)) return nullptr;
    std::optional<bk::DateFilterSet> ds;
    // Same distinction as in store_read_completed_keys: no list means no filter, an empty list
    // means an empty one.
    if (dates) ds.emplace(dates->begin(), dates->end());
    auto r = bk::read_completed_dates(path, ds);
    if (!r.ok()) return raise(r.error());
    Ref out(PySet_New(nullptr));
    if (!out) return nullptr;
    for (int64_t d : r.value()) {
        Ref v(PyLong_FromLongLong(d));
        // The set takes its own reference to v, so v releases its one each round; on failure out
        // frees what was collected.
        if (!v || PySet_Add(out.get(), v.get()) != 0) return nullptr;
    }
    return out.release();
}

ZB_FUNCTION(store_encode_record, 4, "backup_record_to_bytes(backup_record_from_task_result(t)).", "date", "code",
            "timestamp", "facs") {
    bk::TaskResult t;
    if (!call.arg<kind::I64>(0, t.date) || !call.arg<kind::Str>(1, t.code) || !call.arg<kind::I64>(2, t.timestamp) ||
        !call.arg<kind::List<kind::Float>>(3, t.facs))
        return nullptr;
    auto bytes = bk::backup_record_to_bytes(bk::backup_record_from_task_result(t));
    // Copies the encoded bytes into the Python object, so the local buffer may go away on return.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

ZB_FUNCTION(store_decode_record, 2,
            "backup_record_from_bytes(data, nf) as (date, hash, timestamp, factor_count, code_len, code_bytes, "
            "factors, checksum, code_text).",
            "data", "nf") {
    PyObject* o = nullptr;
    uint32_t nf = 0;
    if (!call.arg<kind::Any>(0, o) || !call.arg<kind::U32>(1, nf)) return nullptr;
    const uint8_t* p;
    std::size_t n;
    if (!bytes_arg(o, p, n)) return nullptr;
    auto r = bk::backup_record_from_bytes(p, n, nf);
    // The decoder gives no reason for a failure, so each one is reported with this single message.
    if (!r) return raise(zb::value_error(bk::kInsufficientBytes));
    // The code is returned in two forms: code_bytes as the full 32-byte field, including what lies
    // beyond code_len, and last the text that stored_code_text derives from the same field and
    // length. Tests unpack by position, so the order must match the doc string.
    return tuple_steal({to_py(r->date), to_py(r->code_hash), to_py(r->timestamp), to_py(r->factor_count),
                        to_py(r->code_len),
                        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->code_bytes), 32), list(r->factors),
                        to_py(r->checksum), to_py(bk::stored_code_text(r->code_bytes, r->code_len))});
}

ZB_FUNCTION(store_decode_list, 1, "decode_task_result_list(data) as (items, used); ValueError on failure.", "data") {
    PyObject* o = nullptr;
    if (!call.arg<kind::Any>(0, o)) return nullptr;
    const uint8_t* p;
    std::size_t n;
    if (!bytes_arg(o, p, n)) return nullptr;
    std::vector<bk::TaskResult> items;
    std::size_t used = 0;
    // The contents of items and used are read only after success; on failure both are dropped, and
    // whatever was decoded up to then is not returned.
    if (!bk::decode_task_result_list(p, n, items, used)) return raise(zb::value_error("list does not decode"));
    Ref l(PyList_New(0));
    if (!l) return nullptr;
    for (auto& t : items) {
        Ref it(task_tuple(t));
        // PyList_Append adds its own reference, unlike the stealing PyList_SET_ITEM, so it must
        // keep ownership of the tuple and release it here.
        if (!it || PyList_Append(l.get(), it.get()) < 0) return nullptr;
    }
    // Returning used lets a test compare the bytes consumed with the length of data.
    return tuple_steal({l.release(), to_py(static_cast<uint64_t>(used))});
}

ZB_FUNCTION(store_parse_code, 1, "The code column's number for a code text, or None.", "text") {
    std::string s;
    if (!call.arg<kind::Str>(0, s)) return nullptr;
    double v;
    // v has no value until the parse succeeds, so the failure path must return before reading it.
    if (!bk::parse_code_number(s, v)) return none();
    return to_py(v);
}

#include "engine/store/column_queries.hpp"

ZB_FUNCTION(store_column_query_pool_failure, 3,
            "Runs a column query (0 factor-only, 1 filtered single column, 2 parallel single column, "
            "3 ultra-fast) after injecting a pool-build failure with the given text.",
            "path", "which", "text") {
    std::string path, text;
    uint32_t which = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U32>(1, which) || !call.arg<kind::Str>(2, text))
        return nullptr;
    // Must come before the query, as the injected failure is meant for the pool that the query
    // builds.
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    // Placeholder raised when the query reports no failure. With valid arguments this entry thus
    // ends in an exception either way, and a test tells the cases apart by its type and text.
    zb::PendingPyError err{zb::ErrKind::SystemError, "no error"};
    // Generic because the four queries may return different result types; only the error is kept
    // and a successful value is discarded.
    auto take = [&err](auto&& r) {
        if (!r.ok()) err = r.error();
    };
    switch (which) {
        case 0: take(bk::query_factor_column(path, 0, bk::Filters{})); break;
        case 1: take(bk::query_single_column_filtered(path, 0, bk::Filters{})); break;
        case 2: take(bk::query_single_column(path, 0, false)); break;
        // Any number other than 0, 1 or 2 lands here, not just 3.
        default: take(bk::query_factor_only_ultra_fast(path, 0)); break;
    }
    // Clears an injection that the query may not have used up; left in place, it could hit a pool
    // built by a later, unrelated test.
    zb::common::detail::injected_build_failure().next.reset();
    return raise(err);
}
