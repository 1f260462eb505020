// Test entries for the factor panel reader and the batch neutralization internals that have no
// Python entry of their own.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "binding/binding.hpp"
#include "core/thread_pool.hpp"
#include "factor/neutralization/batch_driver.hpp"
#include "factor/neutralization/factor_panel.hpp"

using namespace zb::py;
namespace fio = zb::factorio;

// These entries expose the steps around batch neutralization one at a time: reading a panel,
// matching stock columns, listing files, formatting progress, running the reporter and the named
// pool, and a whole run with a failing pool. Library errors arrive as results and are raised as
// Python exceptions. The two probes that wait on threads release the interpreter lock in an inner
// scope, so that it is held again before a Python object is built.
ZB_FUNCTION(factor_panel_read, 1,
            "Reads a factor file; returns (dates, stock names, T x N float64 array, file size).", "path",
            "log_detailed") {
    std::string path;
    bool log = false;
    if (!call.arg<kind::Str>(0, path) || !call.opt<kind::Bool>(1, log)) return nullptr;
    auto r = fio::read_factor_panel(path, log);
    if (!r.ok()) return raise(r.error());
    // p refers to the value inside r, so r has to stay alive until the tuple is built.
    fio::FactorPanel& p = r.value();
    const std::size_t t = p.rows(), n = p.stocks();
    zb::Matrix<double> m;
    m.rows = t;
    m.cols = n;
    m.data.resize(t * n);
    // Copies cell by cell through at() into row-major order, so the result does not depend on how
    // the panel stores its values. With 3 stocks, cell (2, 1) lands at 2 * 3 + 1 = 7.
    for (std::size_t i = 0; i < t; ++i)
        for (std::size_t j = 0; j < n; ++j) m.data[i * n + j] = p.at(i, j);
    return tuple_steal({list(p.dates), list(p.stock_names), array(std::move(m)),
                        to_py(static_cast<uint64_t>(p.file_size))});
}

ZB_FUNCTION(factor_panel_map_stock_columns, 2, "map_stock_columns over field names.", "field_names", "stock_names") {
    std::vector<std::string> fields, names;
    if (!call.arg<kind::List<kind::Str>>(0, fields) || !call.arg<kind::List<kind::Str>>(1, names)) return nullptr;
    std::vector<uint64_t> out;
    // The result keeps the order map_stock_columns returns; each column number is widened to
    // uint64_t for the list conversion.
    for (auto c : fio::map_stock_columns(fields, names)) out.push_back(c);
    return list(out);
}

ZB_FUNCTION(batch_format_duration_text, 1, "format_duration_text(seconds).", "seconds") {
    uint64_t s = 0;
    if (!call.arg<kind::U64>(0, s)) return nullptr;
    return to_py(fio::format_duration_text(s));
}

ZB_FUNCTION(batch_progress_line, 4, "Progress line for (processed, failed, total, elapsed seconds), time text 'T'.",
            "processed", "failed", "total", "elapsed") {
    uint64_t p = 0, f = 0, n = 0;
    double e = 0;
    if (!call.arg<kind::U64>(0, p) || !call.arg<kind::U64>(1, f) || !call.arg<kind::U64>(2, n) ||
        !call.arg<kind::Float>(3, e))
        return nullptr;
    return to_py(fio::format_progress_line("T", p, f, n, e));
}

ZB_FUNCTION(batch_list_parquet_factor_files, 1, "list_parquet_factor_files(dir) as [(path, size)].", "dir") {
    std::string dir;
    if (!call.arg<kind::Str>(0, dir)) return nullptr;
    auto r = fio::list_parquet_factor_files(dir);
    if (!r.ok()) return raise(r.error());
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    for (const auto& e : r.value()) {
        PyObject* item = tuple_steal({to_py(e.path), to_py(static_cast<uint64_t>(e.size))});
        // PyList_Append takes a reference of its own, so ours is dropped after a successful
        // append. On failure both the item, which may be null, and the unfinished list are
        // released.
        if (!item || PyList_Append(out, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return out;
}

ZB_FUNCTION(batch_progress_reporter_probe, 5,
            "Runs the progress reporter over counters (processed, failed) of `total` files with an interval "
            "of `interval` seconds for `run_for` seconds, then stops it; returns the seconds the stop took.",
            "total", "processed", "failed", "interval", "run_for") {
    uint64_t n = 0, p = 0, f = 0;
    double interval = 0, run_for = 0;
    if (!call.arg<kind::U64>(0, n) || !call.arg<kind::U64>(1, p) || !call.arg<kind::U64>(2, f) ||
        !call.arg<kind::Float>(3, interval) || !call.arg<kind::Float>(4, run_for))
        return nullptr;
    double stop_took = 0;
    {
        AllowThreads nogil;
        fio::BatchCounters counters;
        // The counters are filled before the reporter exists, so its first line can already show
        // them. They are also declared before it and so outlive it.
        counters.processed = p;
        counters.failed = f;
        const auto start = std::chrono::steady_clock::now();
        fio::ProgressReporter reporter(
            n, start, counters,
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval)));
        std::this_thread::sleep_for(std::chrono::duration<double>(run_for));
        // Only stop() is timed. With an interval of 10 s and a run of 0.1 s, a reporter that wakes
        // at once gives nearly 0, while one that sleeps out its interval gives about 9.9.
        const auto before = std::chrono::steady_clock::now();
        reporter.stop();
        stop_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    }
    return to_py(stop_took);
}

ZB_FUNCTION(batch_named_pool_probe, 2,
            "Maps a short sleep over `count` items on the named pool of `threads` threads; returns the "
            "sorted distinct worker names seen (the calling thread's empty name included).",
            "threads", "count") {
    uint64_t threads = 0, count = 0;
    if (!call.arg<kind::U64>(0, threads) || !call.arg<kind::U64>(1, count)) return nullptr;
    std::set<std::string> names;
    std::mutex mu;
    // A placeholder success, so that r can be declared outside the scope without the interpreter
    // lock and be assigned inside it.
    zb::Result<void> r = zb::Unit{};
    {
        AllowThreads nogil;
        r = fio::run_on_named_pool(threads, static_cast<std::size_t>(count), [&](std::size_t) {
            // The pause keeps a thread busy long enough for others to pick up items. It comes
            // before the lock; inside it the sleeps would run one after another.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The callback runs on several threads at once and std::set does not allow concurrent
            // inserts.
            std::lock_guard<std::mutex> lock(mu);
            names.insert(fio::current_worker_name());
        });
    }
    if (!r.ok()) return raise(r.error());
    // The set has already removed duplicates and iterates in ascending order, so no sort is
    // needed.
    return list(std::vector<std::string>(names.begin(), names.end()));
}

ZB_FUNCTION(batch_run_with_pool_failure, 3,
            "run_batch_neutralization with the next pool build failing with the given OS text; returns "
            "None or raises its error.",
            "style_data_path", "factor_files_dir", "output_dir", "io_text") {
    fio::BatchOptions opts;
    std::string text = "injected";
    if (!call.arg<kind::Str>(0, opts.style_data_path) || !call.arg<kind::Str>(1, opts.factor_files_dir) ||
        !call.arg<kind::Str>(2, opts.output_dir) || !call.opt<kind::Str>(3, text))
        return nullptr;
    // Armed after the arguments are converted, so a bad argument returns without leaving a pending
    // failure behind for a later pool build.
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    zb::Result<void> r = fio::run_batch_neutralization(opts);
    if (!r.ok()) return raise(r.error());
    return none();
}
