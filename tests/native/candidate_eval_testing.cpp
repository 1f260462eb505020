// Test entries of the per-source candidate evaluation: the legacy backtest and its ordinal
// ranks, the factor panel reader, the fold, the derived names and the source computation.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "binding/binding.hpp"
#include "factor/style/style_loader.hpp"
#include "factor/pipeline/candidate_worker.hpp"
#include "factor/pipeline/source_panel.hpp"
#include "factor/pipeline/legacy_backtest.hpp"

using namespace zb::py;
namespace rr = zb::redo_r4;

namespace {

// Sets d[key] = value (stolen); false with an exception set on failure.
bool put(PyObject* d, const char* key, PyObject* value) {
    // A null value means the conversion that built it already failed and set the exception, so
    // callers can nest to_py or list calls straight into put without checking them first.
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    // PyDict_SetItemString takes its own reference, so the caller's one is dropped here whether or
    // not the insert worked; without this, each stored value would leak.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* row_dict(const rr::LegacyBacktestRow& r) {
    // Ref owns the dict while it fills up, so an early return frees the partly built dict together
    // with the values already stored in it.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The || chain stops at the first failing put, so no further Python call is made while an
    // exception is pending. The keys are the field names as the Python side reads them, and
    // renaming one breaks its callers.
    if (!put(d.get(), "ic_dates", list(r.ic_dates)) || !put(d.get(), "ic_values", list(r.ic_values)) ||
        !put(d.get(), "IC_mean", to_py(r.IC_mean)) || !put(d.get(), "IR", to_py(r.IR)) ||
        !put(d.get(), "annualized_return", to_py(r.annualized_return)) ||
        !put(d.get(), "sharpe_ratio", to_py(r.sharpe_ratio)) || !put(d.get(), "max_drawdown", to_py(r.max_drawdown)) ||
        !put(d.get(), "date_size", to_py(r.date_size)) || !put(d.get(), "ratio_mean", to_py(r.ratio_mean)) ||
        !put(d.get(), "hedge_annualized_return", to_py(r.hedge_annualized_return)) ||
        !put(d.get(), "hedge_annualized_sharpe_ratio", to_py(r.hedge_annualized_sharpe_ratio)) ||
        !put(d.get(), "hedge_max_drawdown", to_py(r.hedge_max_drawdown)))
        return nullptr;
    return d.release();
}

PyObject* rows_list(const std::vector<rr::LegacyBacktestRow>& rows) {
    Ref l(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* d = row_dict(rows[i]);
        if (!d) return nullptr;
        // PyList_SET_ITEM steals the reference to d, so there is no decref after it. The slots
        // start out null, and a list dropped halfway through the loop is still freed correctly.
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), d);
    }
    return l.release();
}

// Describes the array without copying it: the data pointer, then the three extents, then the three
// strides in the same axis order. The view borrows the array's memory, so the ArrayRef must stay
// alive as long as the view is used.
rr::BlockViewF32 block_view(const ArrayRef<float, 3>& a) {
    const auto v = a.viewn();
    return {v.data,
            static_cast<std::size_t>(v.shape[0]),
            static_cast<std::size_t>(v.shape[1]),
            static_cast<std::size_t>(v.shape[2]),
            v.strides[0],
            v.strides[1],
            v.strides[2]};
}

}  // namespace

ZB_FUNCTION(cand_ordinal_ranks_f32, 1, "0-based ordinal ranks of float32 values (NaN last, ties by index).",
            "values") {
    std::vector<float> values;
    if (!call.arg<kind::List<kind::F32>>(0, values)) return nullptr;
    const auto ranks = rr::ordinal_ranks_f32(values);
    // The ranks are widened to uint64_t because that is the element type handed to list; their
    // values and order stay the same.
    std::vector<uint64_t> out(ranks.begin(), ranks.end());
    return list(out);
}

ZB_FUNCTION(cand_rank_ic, 2, "Rank IC of z against x: exact squared rank difference and the IC.", "z", "x") {
    std::vector<float> z, x;
    if (!call.arg<kind::List<kind::F32>>(0, z) || !call.arg<kind::List<kind::F32>>(1, x)) return nullptr;
    // Ranks are compared position by position, so both lists need one length. A single pair has no
    // rank correlation: the usual denominator n(n²-1) is 0 for n = 1.
    if (z.size() != x.size() || z.size() < 2) return raise(zb::value_error("z and x need one length of at least 2"));
    const auto a = rr::ordinal_ranks_f32(z), b = rr::ordinal_ranks_f32(x);
    // The sum is kept in 128 bits and the IC is computed from that full value; only the copy
    // returned to Python is narrowed. For two permutations of n ranks the sum is at most
    // n(n²-1)/3, which fits in 64 bits up to about n = 3.8 million.
    const unsigned __int128 s = rr::squared_rank_difference(a, b);
    return tuple_steal({to_py(static_cast<uint64_t>(s)), to_py(rr::rank_ic_from_sum(s, z.size()))});
}

ZB_FUNCTION(cand_legacy_backtest_block, 8, "Legacy backtest rows (one dict per factor).", "block", "ret", "ret_sum",
            "restriction", "index_ret", "dates", "backtest_start", "gap") {
    ArrayRef<float, 3> block;
    ArrayRef<float, 2> ret, ret_sum, restriction;
    ArrayRef<float, 1> index_ret;
    std::vector<int32_t> dates;
    int32_t start = 0;
    uint64_t gap = 1;
    if (!call.arg<kind::Array<float, 3>>(0, block) || !call.arg<kind::Array<float, 2>>(1, ret) ||
        !call.arg<kind::Array<float, 2>>(2, ret_sum) || !call.arg<kind::Array<float, 2>>(3, restriction) ||
        !call.arg<kind::Array<float, 1>>(4, index_ret) || !call.arg<kind::List<kind::I32>>(5, dates) ||
        !call.arg<kind::I32>(6, start) || !call.arg<kind::U64>(7, gap))
        return nullptr;
    // The inputs struct holds views and a raw pointer into the arrays and the dates vector
    // declared above. Those locals must therefore outlive the backtest call, and dates must not be
    // resized after its pointer is taken.
    rr::LegacyBacktestInputs in;
    in.factors = block_view(block);
    in.ret = ret.view2();
    in.ret_sum = ret_sum.view2();
    in.restriction = restriction.view2();
    in.index_ret = index_ret.view1();
    in.dates = dates.data();
    in.date_count = dates.size();
    in.backtest_start = start;
    in.gap = gap;
    rr::LegacyBacktestOutcome out;
    {
        // The interpreter lock is released for this scope only, so nothing inside may touch Python
        // objects. The outcome is declared outside it, and errors and rows become Python objects
        // once the lock is held again.
        AllowThreads nogil;
        out = rr::legacy_backtest_block(in);
    }
    if (out.error) return raise(zb::runtime_error(*out.error));
    return rows_list(out.rows);
}

ZB_FUNCTION(cand_ns_to_yyyymmdd, 1, "UTC yyyymmdd of an instant in nanoseconds.", "ns") {
    int64_t ns = 0;
    if (!call.arg<kind::I64>(0, ns)) return nullptr;
    return to_py(rr::ns_to_yyyymmdd(ns));
}

ZB_FUNCTION(cand_timestamp_to_yyyymmdd, 2, "UTC yyyymmdd of a timestamp in units of which units_per_day make a day.",
            "value", "units_per_day") {
    int64_t v = 0, per_day = 0;
    if (!call.arg<kind::I64>(0, v) || !call.arg<kind::I64>(1, per_day)) return nullptr;
    // The unit count is the length of a day in the timestamp's own unit, for example 86400 for
    // seconds or 86400000 for milliseconds. Zero or a negative count describes no day length and
    // is refused before the conversion.
    if (per_day <= 0) return raise(zb::value_error("units_per_day must be positive"));
    return to_py(rr::timestamp_to_yyyymmdd(v, per_day));
}

ZB_FUNCTION(cand_read_factor_panel, 3, "The dates x stocks float32 factor panel of a Parquet file.", "path", "dates",
            "stocks") {
    std::string path;
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::List<kind::I32>>(1, dates) ||
        !call.arg<kind::List<kind::Str>>(2, stocks))
        return nullptr;
    std::vector<float> panel;
    std::optional<std::string> err;
    {
        AllowThreads nogil;
        // The reader fills panel in C++ memory, which is why it can run without the interpreter
        // lock. A returned text means failure, and panel is then discarded rather than handed out.
        err = rr::read_factor_panel(path, dates, stocks, panel);
    }
    if (err) return raise(zb::runtime_error(*err));
    // The flat vector becomes a two-dimensional array with one row per requested date and one
    // column per requested stock, so the caller's two lists fix the shape of the result.
    return array_nd<float>(std::move(panel), {static_cast<std::ptrdiff_t>(dates.size()),
                                              static_cast<std::ptrdiff_t>(stocks.size())});
}

ZB_FUNCTION(cand_fold_panel, 1, "The folded float32 panel of a dates x stocks float32 matrix.", "panel") {
    ArrayRef<float, 2> a;
    if (!call.arg<kind::Array<float, 2>>(0, a)) return nullptr;
    const auto v = a.view2();
    const auto rows = static_cast<std::size_t>(v.rows), cols = static_cast<std::size_t>(v.cols);
    // The input may be strided or a slice, while fold_panel takes a dense row-major vector, so the
    // elements are copied through the view. With 3 columns, element (1, 2) lands at 1 * 3 + 2 = 5.
    std::vector<float> panel(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            panel[i * cols + j] = v(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(j));
    return array_nd<float>(rr::fold_panel(panel, rows, cols), {v.rows, v.cols});
}

ZB_FUNCTION(cand_derived_factor_names, 2, "Derived factor names of a panel in layer order.", "panel_name",
            "windows") {
    std::string name;
    std::vector<uint64_t> windows;
    if (!call.arg<kind::Str>(0, name) || !call.arg<kind::List<kind::U64>>(1, windows)) return nullptr;
    return list(rr::derived_factor_names(name, windows));
}

ZB_FUNCTION(cand_selected, 6, "One selection decision on a row's ratio_mean, hedged return and IC mean.",
            "ratio_mean", "hedge_annualized_return", "IC_mean", "cover_rate", "ret_threshold", "ic_threshold") {
    // All six arguments are floats and are read by position: the first three fill the row and the
    // last three are the cover rate, the return threshold and the IC threshold. Reordering the
    // argument names would silently swap their roles.
    double v[6] = {};
    for (std::size_t i = 0; i < 6; ++i)
        if (!call.arg<kind::Float>(i, v[i])) return nullptr;
    // Only the three fields set below come from the caller; the rest of the row keeps its
    // defaults.
    rr::LegacyBacktestRow row;
    row.ratio_mean = v[0];
    row.hedge_annualized_return = v[1];
    row.IC_mean = v[2];
    return to_py(rr::candidate_selected(row, v[3], v[4], v[5]));
}

ZB_FUNCTION(cand_summary_date_size, 1, "The int32 date_size of a summary row built from a float64 value.",
            "date_size") {
    double d = 0.0;
    if (!call.arg<kind::Float>(0, d)) return nullptr;
    rr::LegacyBacktestRow row;
    row.date_size = d;
    // Goes through summary_row itself, so the value returned has had the same float-to-int32
    // conversion as a real summary row. The names and the gap passed along are fillers, since
    // date_size alone is read back.
    return to_py(rr::summary_row("f", "rolled", 1, "s", row).date_size);
}

// ---- source computation and worker loop ----

namespace {

// Item `key` of a dict converted with kind K; false with an exception set when missing or wrong.
template <class K>
bool item(PyObject* d, const char* key, typename K::type& out) {
    // PyDict_GetItemString returns null for a missing key without setting an exception, so the
    // KeyError naming the key has to be raised here.
    PyObject* o = PyDict_GetItemString(d, key);  // borrowed
    if (!o) {
        PyErr_Format(PyExc_KeyError, "inputs lack '%s'", key);
        return false;
    }
    if (!K::convert(o, out)) {
        PyErr_Format(PyExc_TypeError, "inputs item '%s' has the wrong type", key);
        return false;
    }
    return true;
}

// Copies a two-dimensional array item into a matrix that owns its data, stored densely by row. The
// copy lets worker threads read it without the interpreter lock and without depending on the
// lifetime or the strides of the caller's array.
bool matrix_item(PyObject* d, const char* key, rr::MatrixF32& out) {
    ArrayRef<float, 2> a;
    if (!item<kind::Array<float, 2>>(d, key, a)) return false;
    const auto v = a.view2();
    out.rows = static_cast<std::size_t>(v.rows);
    out.cols = static_cast<std::size_t>(v.cols);
    out.data.resize(out.rows * out.cols);
    for (std::size_t i = 0; i < out.rows; ++i)
        for (std::size_t j = 0; j < out.cols; ++j)
            out.data[i * out.cols + j] = v(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(j));
    return true;
}

// The shared inputs from a dict: dates, stocks, windows, style_data_path, the five matrices,
// index_ret, min_valid, backtest_start, fold and the nine thresholds (optional, defaults apply).
bool parse_inputs(PyObject* d, rr::CandidateSharedInputs& in) {
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "inputs must be a dict");
        return false;
    }
    std::string style_path;
    ArrayRef<float, 1> index_ret;
    // Required items are checked in order and the first missing or mistyped one ends the parse
    // with its exception set. The struct may be partly filled by then, so callers must drop it on
    // false.
    if (!item<kind::List<kind::I32>>(d, "dates", in.dates) || !item<kind::List<kind::Str>>(d, "stocks", in.stocks) ||
        !item<kind::List<kind::U64>>(d, "windows", in.windows) || !item<kind::Str>(d, "style_data_path", style_path) ||
        !matrix_item(d, "ret_gap1", in.ret_gap1) || !matrix_item(d, "ret_sum_gap1", in.ret_sum_gap1) ||
        !matrix_item(d, "ret_gap5", in.ret_gap5) || !matrix_item(d, "ret_sum_gap5", in.ret_sum_gap5) ||
        !matrix_item(d, "restrict", in.restrict_) || !item<kind::Array<float, 1>>(d, "index_ret", index_ret) ||
        !item<kind::U64>(d, "min_valid", in.min_valid) || !item<kind::I32>(d, "backtest_start", in.backtest_start) ||
        !item<kind::Bool>(d, "fold", in.fold))
        return false;
    in.index_ret = index_ret.view1().to_vector();
    // Pairs each optional key with the field it overrides, so one loop handles all nine. A new
    // threshold needs a row here as well as a field in the struct.
    struct Th {
        const char* key;
        double* slot;
    } th[] = {{"cover_rate", &in.thresholds.cover_rate},
              {"ret_point_neu_gap5", &in.thresholds.ret_point_neu_gap5},
              {"ret_point_neu_gap1", &in.thresholds.ret_point_neu_gap1},
              {"ic_point_neu_gap5", &in.thresholds.ic_point_neu_gap5},
              {"ic_point_neu_gap1", &in.thresholds.ic_point_neu_gap1},
              {"ret_point_gap5", &in.thresholds.ret_point_gap5},
              {"ret_point_gap1", &in.thresholds.ret_point_gap1},
              {"ic_point_gap5", &in.thresholds.ic_point_gap5},
              {"ic_point_gap1", &in.thresholds.ic_point_gap1}};
    // A missing key leaves the default in place, while a key that is present with the wrong type
    // fails the whole parse instead of falling back to the default.
    for (const auto& t : th)
        if (PyDict_GetItemString(d, t.key) && !item<kind::Float>(d, t.key, *t.slot)) return false;
    // The style data is loaded last, so a malformed dict is reported before this load is
    // attempted. A load error is turned into the Python exception and, as with the other failures,
    // false is returned.
    auto style = zb::styleio::load_style_data_shared(style_path);
    if (!style.ok()) {
        raise(style.error());
        return false;
    }
    in.style_data = std::move(style.value());
    return true;
}

PyObject* summary_dict(const rr::SummaryRowRecord& s) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "factor_name", to_py(s.factor_name)) || !put(d.get(), "stage", to_py(s.stage)) ||
        !put(d.get(), "gap", to_py(s.gap)) || !put(d.get(), "source_factor", to_py(s.source_factor)) ||
        !put(d.get(), "IC_mean", to_py(s.IC_mean)) || !put(d.get(), "IR", to_py(s.IR)) ||
        !put(d.get(), "annualized_return", to_py(s.annualized_return)) ||
        !put(d.get(), "sharpe_ratio", to_py(s.sharpe_ratio)) || !put(d.get(), "max_drawdown", to_py(s.max_drawdown)) ||
        !put(d.get(), "date_size", to_py(s.date_size)) || !put(d.get(), "ratio_mean", to_py(s.ratio_mean)) ||
        !put(d.get(), "hedge_annualized_return", to_py(s.hedge_annualized_return)) ||
        !put(d.get(), "hedge_annualized_sharpe_ratio", to_py(s.hedge_annualized_sharpe_ratio)) ||
        !put(d.get(), "hedge_max_drawdown", to_py(s.hedge_max_drawdown)))
        return nullptr;
    return d.release();
}

PyObject* ic_dict(const rr::IcRecord& r) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "factor_name", to_py(r.factor_name)) || !put(d.get(), "dates", list(r.dates)) ||
        !put(d.get(), "values", list(r.values)))
        return nullptr;
    return d.release();
}

// Builds a list by applying one to each record, which must return a new reference or null with an
// exception set. A null result propagates to the caller, where put recognises it; an empty vector
// gives an empty list.
template <class T, class F>
PyObject* records(const std::vector<T>& v, F&& one) {
    Ref l(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* o = one(v[i]);
        if (!o) return nullptr;
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), o);
    }
    return l.release();
}

PyObject* result_dict(const rr::TailTaskResult& r) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // Raw and neu results each come in gap 1 and gap 5 form, with summaries and IC series kept
    // under separate keys. A failed records call yields null, which put turns into false, so one
    // check covers both building and storing.
    if (!put(d.get(), "source_factor", to_py(r.source_factor)) ||
        !put(d.get(), "raw_summary_gap1", records(r.raw_summary_gap1, summary_dict)) ||
        !put(d.get(), "raw_summary_gap5", records(r.raw_summary_gap5, summary_dict)) ||
        !put(d.get(), "neu_summary_gap1", records(r.neu_summary_gap1, summary_dict)) ||
        !put(d.get(), "neu_summary_gap5", records(r.neu_summary_gap5, summary_dict)) ||
        !put(d.get(), "raw_ic_gap1", records(r.raw_ic_gap1, ic_dict)) ||
        !put(d.get(), "raw_ic_gap5", records(r.raw_ic_gap5, ic_dict)) ||
        !put(d.get(), "neu_ic_gap1", records(r.neu_ic_gap1, ic_dict)) ||
        !put(d.get(), "neu_ic_gap5", records(r.neu_ic_gap5, ic_dict)) ||
        !put(d.get(), "derived_factor_count", to_py(r.derived_factor_count)))
        return nullptr;
    return d.release();
}

}  // namespace

ZB_FUNCTION(cand_compute_source_candidates, 3,
            "The TailTaskResult of one source as a dict, or RuntimeError with the failure text.", "source", "path",
            "inputs") {
    rr::StringPairMessage job;
    if (!call.arg<kind::Str>(0, job.source_name) || !call.arg<kind::Str>(1, job.factor_path)) return nullptr;
    auto in = std::make_shared<rr::CandidateSharedInputs>();
    // The dict is parsed while the interpreter lock is held, because the computation below runs
    // without it and can use only the C++ copies.
    if (!parse_inputs(call.slot(2), *in)) return nullptr;
    rr::SourceComputation sc;
    {
        AllowThreads nogil;
        sc = rr::compute_source_candidates(job, *in);
    }
    // An empty result marks failure, and only then is the error text used.
    if (!sc.result) return raise(zb::runtime_error(sc.error));
    return result_dict(*sc.result);
}

ZB_FUNCTION(cand_run_worker_loop, 3,
            "Runs n_workers candidate worker threads over (source, path) jobs; returns the outcomes in arrival order "
            "as ('ok', result) or ('err', source, text). With stop_after, the receiver is dropped after that many "
            "outcomes and the threads are joined.",
            "jobs", "n_workers", "inputs", "stop_after") {
    std::vector<std::tuple<std::string, std::string>> jobs;
    uint64_t n_workers = 0;
    std::optional<uint64_t> stop_after;
    if (!call.arg<kind::List<kind::Tuple<kind::Str, kind::Str>>>(0, jobs) || !call.arg<kind::U64>(1, n_workers) ||
        !call.maybe<kind::U64>(3, stop_after))
        return nullptr;
    // Without a worker nobody would take the jobs, so zero is refused; the upper bound keeps one
    // call from starting an arbitrary number of threads.
    if (n_workers == 0 || n_workers > 64) return raise(zb::value_error("n_workers must be 1 to 64"));
    auto in = std::make_shared<rr::CandidateSharedInputs>();
    if (!parse_inputs(call.slot(2), *in)) return nullptr;
    std::vector<rr::CandidateOutcome> got;
    {
        AllowThreads nogil;
        auto [job_tx, job_rx] = rr::channel::unbounded<rr::StringPairMessage>();
        auto [out_tx, out_rx] = rr::channel::unbounded<rr::CandidateOutcome>();
        // All jobs are queued before any worker exists, and the sending side is then closed, so
        // workers can run out of jobs instead of waiting for more.
        for (auto& [name, path] : jobs) job_tx.send({name, path});
        job_tx.close();
        std::vector<std::thread> threads;
        rr::CandidateSharedInputsHandle shared = in;
        // std::thread copies its arguments, so each worker owns its own job receiver, outcome
        // sender and handle to the shared inputs.
        for (uint64_t i = 0; i < n_workers; ++i) threads.emplace_back(rr::candidate_worker_loop, job_rx, out_tx, shared);
        job_rx.close();
        // This thread's own sender has to go before the receive loop. Without stop_after, the loop
        // ends only when recv comes back empty, and a sender still held here would keep the
        // channel open after the last worker left.
        out_tx.close();
        shared.reset();
        // Outcomes are taken in the order they arrive, which may differ from the job order when
        // several workers run. A stop_after of 0 receives nothing and gives an empty list; a value
        // above the number of outcomes ends through the empty recv.
        while (!stop_after || got.size() < *stop_after) {
            auto o = out_rx.recv();
            if (!o) break;
            got.push_back(std::move(*o));
        }
        // The receiver is closed before the joins so that a worker with an outcome left to send
        // finds nobody receiving. The joins must still follow, because destroying a joinable
        // std::thread terminates the process.
        out_rx.close();
        for (auto& t : threads) t.join();
    }
    Ref l(PyList_New(0));
    if (!l) return nullptr;
    for (const auto& o : got) {
        PyObject* item;
        if (const auto* r = std::get_if<rr::TailTaskResult>(&o)) {
            item = tuple_steal({to_py("ok"), result_dict(*r)});
        } else {
            const auto& f = std::get<rr::CandidateFailure>(o);
            item = tuple_steal({to_py("err"), to_py(f.source_name), to_py(f.error)});
        }
        // PyList_Append does not steal, so the local reference is released on both paths. The
        // failure path uses Py_XDECREF because item itself may be null.
        if (!item || PyList_Append(l.get(), item) != 0) {
            Py_XDECREF(item);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return l.release();
}
