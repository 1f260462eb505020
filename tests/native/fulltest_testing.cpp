// Test entries for the full-test queue internals: keys, task list, marker and configuration texts,
// the console lines, the pipe documents, the stderr relay and a run with a short exit grace.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "binding/binding.hpp"
#include "engine/ipc/frame_io.hpp"
#include "factor/pipeline/fulltest_queue.hpp"

using namespace zb::py;
namespace rr = zb::redo_r4;

namespace {

// These entries open up the full-test queue piece by piece: keys, task lists, texts, the frames
// exchanged with a worker, the stderr relay and a complete run. Binary payloads cross as Python
// bytes through two helpers, while tasks are passed as plain fields and come back as tuples. Calls
// that wait on a pipe or on workers release the interpreter lock and take it back before building
// their result.
PyObject* bytes_of(const std::vector<uint8_t>& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

// Copies by length, so zero bytes inside the payload survive. For an object that is not bytes it
// returns false with Python's exception already set, so the caller only has to return nullptr.
bool bytes_arg(PyObject* o, std::string& out) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

// The field order here is the one the task list documents: key, factor name, stage, gap.
PyObject* task_tuple(const rr::FulltestTaskRecord& t) {
    return tuple_steal({to_py(t.task_key), to_py(t.factor_name), to_py(t.stage), to_py(t.gap)});
}

}  // namespace

ZB_FUNCTION(fulltest_task_key, 3, "Task key of (stage, gap, factor name).", "stage", "gap", "factor_name") {
    std::string stage, name;
    int32_t gap = 0;
    if (!call.arg<kind::Str>(0, stage) || !call.arg<kind::I32>(1, gap) || !call.arg<kind::Str>(2, name)) return nullptr;
    return to_py(rr::fulltest_task_key(stage, gap, name));
}

ZB_FUNCTION(fulltest_task_list, 2, "Task list as (task_key, factor_name, stage, gap) tuples.", "gap5", "gap1") {
    std::vector<std::string> g5, g1;
    if (!call.arg<kind::List<kind::Str>>(0, g5) || !call.arg<kind::List<kind::Str>>(1, g1)) return nullptr;
    auto tasks = rr::fulltest_task_list(g5, g1);
    Ref l(PyList_New(0));
    if (!l) return nullptr;
    for (const auto& t : tasks) {
        Ref item(task_tuple(t));
        // The append takes its own reference and item drops ours at the end of each round. On an
        // early return the Ref around the list frees the partly filled list.
        if (!item || PyList_Append(l.get(), item.get()) < 0) return nullptr;
    }
    return l.release();
}

ZB_FUNCTION(fulltest_marker_text, 4, "Done marker text of a task.", "task_key", "factor_name", "stage", "gap") {
    rr::FulltestTaskRecord t;
    if (!call.arg<kind::Str>(0, t.task_key) || !call.arg<kind::Str>(1, t.factor_name) ||
        !call.arg<kind::Str>(2, t.stage) || !call.arg<kind::I32>(3, t.gap))
        return nullptr;
    return to_py(rr::fulltest_marker_json(t));
}

ZB_FUNCTION(fulltest_progress_text, 6, "Progress line with a fixed time text and elapsed nanoseconds.", "processed",
            "restored", "total", "elapsed_ns", "buckets", "time_text") {
    uint64_t processed = 0, restored = 0, total = 0;
    int64_t ns = 0;
    PyObject* buckets = nullptr;
    std::string time_text;
    if (!call.arg<kind::U64>(0, processed) || !call.arg<kind::U64>(1, restored) || !call.arg<kind::U64>(2, total) ||
        !call.arg<kind::I64>(3, ns) || !call.arg<kind::Any>(4, buckets) || !call.arg<kind::Str>(5, time_text))
        return nullptr;
    rr::BucketCounts counts;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // PyDict_Next reports no entries for an object that is not a dict, so without this check a
    // wrong type would pass as empty buckets.
    if (!PyDict_Check(buckets)) return PyErr_Format(PyExc_TypeError, "buckets must be a dict");
    while (PyDict_Next(buckets, &pos, &k, &v)) {
        std::string name;
        uint64_t n = 0;
        // k and v are borrowed from the dict and are not released here. A key or count that does
        // not convert ends the call.
        if (!kind::Str::convert(k, name) || !kind::U64::convert(v, n)) return nullptr;
        // Entries are appended in the dict's insertion order, so a test controls the order in
        // which the buckets are handed over.
        counts.entries.emplace_back(name, n);
    }
    return to_py(rr::fulltest_progress_line(time_text, processed, restored, total, std::chrono::nanoseconds(ns), counts));
}

ZB_FUNCTION(fulltest_encode_task, 4, "Task frame payload.", "task_key", "factor_name", "stage", "gap") {
    rr::FulltestTaskRecord t;
    if (!call.arg<kind::Str>(0, t.task_key) || !call.arg<kind::Str>(1, t.factor_name) ||
        !call.arg<kind::Str>(2, t.stage) || !call.arg<kind::I32>(3, t.gap))
        return nullptr;
    // Encoding can fail, so the result is checked before its bytes are copied into a Python
    // object.
    auto r = rr::encode_fulltest_task(t);
    if (!r.ok()) return raise(r.error());
    return bytes_of(r.value());
}

// The decoded reply as a dict ("error" absent when the reply has none); ValueError with the
// decoding error otherwise.
ZB_FUNCTION(fulltest_decode_result, 1, "Decoded worker reply.", "payload") {
    PyObject* o = nullptr;
    std::string data;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, data)) return nullptr;
    rr::RedoR4FulltestWorkerResult r;
    std::string err;
    // On failure the decoder's own message in err becomes the text of the ValueError, and r is not
    // used.
    if (!rr::decode_fulltest_worker_result(reinterpret_cast<const uint8_t*>(data.data()), data.size(), r, err))
        return raise(zb::value_error(err));
    Ref d(PyDict_New());
    if (!d) return nullptr;
    Ref ok(to_py(r.ok)), key(to_py(r.task_key)), name(to_py(r.factor_name)), stage(to_py(r.stage)), gap(to_py(r.gap));
    // All five values are checked for null before the first insertion. PyDict_SetItemString does
    // not take over a reference, so each Ref still releases its own.
    if (!ok || !key || !name || !stage || !gap || PyDict_SetItemString(d.get(), "ok", ok.get()) < 0 ||
        PyDict_SetItemString(d.get(), "task_key", key.get()) < 0 ||
        PyDict_SetItemString(d.get(), "factor_name", name.get()) < 0 ||
        PyDict_SetItemString(d.get(), "stage", stage.get()) < 0 || PyDict_SetItemString(d.get(), "gap", gap.get()) < 0)
        return nullptr;
    // The key is added only when the reply carries an error, so a test can tell a missing error
    // from an empty text.
    if (r.error) {
        Ref e(to_py(*r.error));
        if (!e || PyDict_SetItemString(d.get(), "error", e.get()) < 0) return nullptr;
    }
    return d.release();
}

// Feeds `data` to the relay through a pipe (then closes it) and waits until the relay ends.
ZB_FUNCTION(fulltest_relay_stderr, 3, "Runs the stderr relay over the given bytes.", "data", "index", "verbose") {
    PyObject* o = nullptr;
    std::string data;
    uint64_t index = 0;
    bool verbose = false;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, data) || !call.arg<kind::U64>(1, index) ||
        !call.arg<kind::Bool>(2, verbose))
        return nullptr;
    int fds[2];
    if (::pipe(fds) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    {
        // Both the write and the join can block, so other Python threads are allowed to run
        // meanwhile.
        AllowThreads nogil;
        // The reader has to run before the write starts: a payload larger than the pipe's buffer
        // would otherwise block write_all with nobody to drain it.
        std::thread relay(rr::relay_fulltest_worker_stderr, fds[0], static_cast<std::size_t>(index), verbose, nullptr);
        zb::pools::write_all(fds[1], data.data(), data.size());
        ::close(fds[1]);
        // The write end is closed before this join, because the relay sees the end of its input
        // only then; joining first would wait forever.
        relay.join();
    }
    return none();
}

ZB_FUNCTION(fulltest_script_text, 1, "Worker script text for a project root (bytes).", "project_root") {
    PyObject* o = nullptr;
    std::string root;
    // The root is taken as bytes, so a path that is not valid UTF-8 can be tested as well.
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, root)) return nullptr;
    return to_py(rr::fulltest_worker_script(root));
}

// A run with the given exit grace (milliseconds); the research settings take fixed texts.
ZB_FUNCTION(fulltest_run_with_grace, 7, "run_fulltest_queue with a chosen exit grace.", "gap5", "gap1", "cache_root",
            "python_path", "project_root", "fulltest_jobs", "exit_grace_ms") {
    rr::FulltestSettings s;
    s.ver = "v";
    uint64_t grace = 0;
    if (!call.arg<kind::List<kind::Str>>(0, s.gap5_selected) || !call.arg<kind::List<kind::Str>>(1, s.gap1_selected) ||
        !call.arg<kind::Str>(2, s.cache_root) || !call.arg<kind::Str>(3, s.python_path) ||
        !call.arg<kind::Str>(4, s.project_root) || !call.arg<kind::U64>(5, s.fulltest_jobs) ||
        !call.arg<kind::U64>(6, grace))
        return nullptr;
    // The grace is given in milliseconds so that a test can choose a short one; 50 means 0.05 s.
    s.exit_grace = std::chrono::milliseconds(grace);
    // Only a starting value, needed because r is declared outside the scope below; the run
    // overwrites it.
    zb::Result<rr::FulltestOutcome> r = zb::runtime_error("");
    {
        // All settings were copied into s beforehand, so the run needs no Python object while the
        // lock is released.
        AllowThreads nogil;
        r = rr::run_fulltest_queue(s);
    }
    if (!r.ok()) return raise(r.error());
    return tuple_steal({to_py(r.value().processed), to_py(r.value().restored)});
}
