// Test entries for the worker-pool internals: pipe documents and frames, the debug log, the
// stderr relay, the interpreter choice, the callable source and the duration text.
#include <unistd.h>

#include <cmath>
#include <thread>

#include "binding/binding.hpp"
#include "engine/ipc/callable_source.hpp"
#include "engine/ipc/duration.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/interpreter.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/ipc/worker_scripts.hpp"

using namespace zb::py;
namespace pl = zb::pools;

namespace {

// The length is passed explicitly, so zero bytes inside a binary document do not cut it short. An
// empty vector gives an empty bytes object.
PyObject* to_bytes(const std::vector<uint8_t>& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

// Copies the content of a bytes object into out. Asking for the length lets zero bytes through,
// and the copy can be used by threads while the interpreter lock is released. For any other type
// it returns false with a Python error set, so callers return nullptr at once.
bool bytes_arg(PyObject* o, std::string& out) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

PyObject* float_list(const std::vector<double>& v) { return list(v); }

}  // namespace

// Returns the encoded document alone, without a frame; pool_frame_bytes shows how a document looks
// once it is framed.
ZB_FUNCTION(pool_task_request, 4, "TaskRequest bytes.", "python_code", "date", "code", "expected_result_length") {
    std::string py, code;
    int64_t date = 0;
    uint64_t n = 0;
    if (!call.arg<kind::Str>(0, py) || !call.arg<kind::I64>(1, date) || !call.arg<kind::Str>(2, code) ||
        !call.arg<kind::U64>(3, n))
        return nullptr;
    return to_bytes(pl::write_task_request(py, date, code, n));
}

// The date is text here, while the other two request kinds take it as an integer.
ZB_FUNCTION(pool_simple_request, 3, "SimpleTaskRequest bytes.", "python_code", "date", "code") {
    std::string py, date, code;
    if (!call.arg<kind::Str>(0, py) || !call.arg<kind::Str>(1, date) || !call.arg<kind::Str>(2, code)) return nullptr;
    return to_bytes(pl::write_simple_task_request(py, date, code));
}

// This request has a date but no code, and its date is an integer as in pool_task_request.
ZB_FUNCTION(pool_date_only_request, 3, "DateOnlyTaskRequest bytes.", "python_code", "date", "expected_result_length") {
    std::string py;
    int64_t date = 0;
    uint64_t n = 0;
    if (!call.arg<kind::Str>(0, py) || !call.arg<kind::I64>(1, date) || !call.arg<kind::U64>(2, n)) return nullptr;
    return to_bytes(pl::write_date_only_task_request(py, date, n));
}

// Sends `doc` as a frame (then the stop frame) through a pipe and returns the raw pipe bytes.
ZB_FUNCTION(pool_frame_bytes, 1, "Raw bytes of a frame and a stop frame.", "doc") {
    PyObject* o = nullptr;
    std::string doc;
    // The argument is converted before the pipe is opened, so a wrong type returns without leaving
    // descriptors open.
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, doc)) return nullptr;
    int fds[2];
    if (::pipe(fds) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    std::vector<uint8_t> raw;
    {
        // The interpreter lock is released for the whole exchange, since both sides can block on
        // the pipe. No Python object may be touched in this block.
        AllowThreads nogil;
        // Sending needs a thread of its own because a pipe holds a limited amount, 64 KiB by
        // default on Linux. A larger document sent before the reading starts would block for good.
        std::thread t([&] {
            pl::send_frame(fds[1], std::vector<uint8_t>(doc.begin(), doc.end()));
            pl::send_stop_frame(fds[1]);
            ::close(fds[1]);
        });
        char buf[65536];
        for (;;) {
            ssize_t r = ::read(fds[0], buf, sizeof buf);
            // Zero means that the write end is closed, which the sender does after the stop frame.
            // Without that close this loop would wait for more bytes after the last frame.
            if (r <= 0) break;
            raw.insert(raw.end(), buf, buf + r);
        }
        t.join();
        ::close(fds[0]);
    }
    return to_bytes(raw);
}

// Feeds `raw` into a pipe and reads frames until the stream ends; returns the list of payloads
// and the final status text ("eof", "too_large", ...).
ZB_FUNCTION(pool_read_frames, 1, "Frames read from raw pipe bytes.", "raw") {
    PyObject* o = nullptr;
    std::string raw;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, raw)) return nullptr;
    int fds[2];
    if (::pipe(fds) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    std::vector<std::vector<uint8_t>> frames;
    pl::IoStatus st;
    {
        AllowThreads nogil;
        // The raw bytes are written as they are, with no frame added, so a test can pass cut-off
        // or oversized frames. The thread keeps an input larger than the pipe from blocking before
        // reading starts.
        std::thread t([&] {
            pl::write_all(fds[1], raw.data(), raw.size());
            ::close(fds[1]);
        });
        for (;;) {
            std::vector<uint8_t> f;
            st = pl::read_frame(fds[0], f, [] { return false; });
            // Any status but Ok ends the loop, and what was read by that last call is not added to
            // the list. Two whole frames followed by the end of the stream give two payloads and
            // "eof".
            if (st != pl::IoStatus::Ok) break;
            frames.push_back(std::move(f));
        }
        ::close(fds[0]);
        // The read end is closed before the join on purpose. If reading stopped early, the writer
        // may still be waiting for room in a full pipe, and only that close lets its write fail so
        // that the thread can end.
        t.join();
    }
    // Only the end of the stream and an oversized frame have names of their own; every other final
    // status is reported as "error".
    const char* s = st == pl::IoStatus::Eof ? "eof" : st == pl::IoStatus::TooLarge ? "too_large" : "error";
    PyObject* l = PyList_New(0);
    if (!l) return nullptr;
    for (auto& f : frames) {
        PyObject* b = to_bytes(f);
        if (!b || PyList_Append(l, b) < 0) {
            Py_XDECREF(b);
            Py_DECREF(l);
            return nullptr;
        }
        Py_DECREF(b);
    }
    return tuple_steal({l, to_py(s)});
}

// The decoder works on a copy of the payload and reports failure through err, whose text becomes
// the ValueError. On success the tuple holds date, code, timestamp and the list of facs, in that
// order.
ZB_FUNCTION(pool_decode_result, 1, "Decodes a SingleResult payload; ValueError with the decoder's text.", "payload") {
    PyObject* o = nullptr;
    std::string raw;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, raw)) return nullptr;
    pl::TaskResult r;
    std::string err;
    if (!pl::read_single_result(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), r, err))
        return raise(zb::value_error(err));
    return tuple_steal({to_py(r.date), to_py(r.code), to_py(r.timestamp), float_list(r.facs)});
}

ZB_FUNCTION(pool_decode_date_only, 1, "Decodes a SingleDateOnlyResultWrapper payload.", "payload") {
    PyObject* o = nullptr;
    std::string raw;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, raw)) return nullptr;
    pl::DateOnlyWorkerResult r;
    std::string err;
    if (!pl::read_date_only_worker_result(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), r, err))
        return raise(zb::value_error(err));
    // The list is created at its full length with empty slots, and each slot is then filled once.
    // Releasing it half filled on failure is allowed, because a list skips empty slots when it is
    // freed.
    PyObject* recs = PyList_New(static_cast<Py_ssize_t>(r.records.size()));
    if (!recs) return nullptr;
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        PyObject* t = tuple_steal({to_py(r.records[i].code), float_list(r.records[i].facs)});
        if (!t) {
            Py_DECREF(recs);
            return nullptr;
        }
        // The list takes over the reference to t, so there is no release after this line.
        PyList_SET_ITEM(recs, static_cast<Py_ssize_t>(i), t);
    }
    return tuple_steal({to_py(r.date), to_py(r.timestamp), recs});
}

// The two payload kinds have separate decoders, so date_only must match the payload. The decoded
// result itself is dropped; only the issue that the decoder fills in on the side is returned.
ZB_FUNCTION(pool_decode_issue, 2,
            "The \"issue\" entry of a SingleResult (or, with date_only, a SingleDateOnlyResultWrapper) "
            "payload as (kind, text), None without one; ValueError with the decoder's text.",
            "payload", "date_only") {
    PyObject* o = nullptr;
    std::string raw;
    bool date_only = false;
    if (!call.arg<kind::Any>(0, o) || !bytes_arg(o, raw) || !call.arg<kind::Bool>(1, date_only)) return nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
    pl::ChildIssue issue;
    std::string err;
    bool ok;
    if (date_only) {
        pl::DateOnlyWorkerResult r;
        std::optional<uint64_t> series_count;
        ok = pl::read_date_only_worker_result(data, raw.size(), r, err, &issue, &series_count);
    } else {
        pl::TaskResult r;
        ok = pl::read_single_result(data, raw.size(), r, err, &issue);
    }
    // The decoder's failure is checked before the issue is looked at, so an undecodable payload
    // raises and is not mistaken for one without an issue.
    if (!ok) return raise(zb::value_error(err));
    switch (issue.kind) {
        case pl::ChildIssue::Kind::Raised: return tuple_steal({to_py("raised"), to_py(issue.text)});
        case pl::ChildIssue::Kind::TimedOut: return tuple_steal({to_py("timeout"), to_py(issue.text)});
        case pl::ChildIssue::Kind::Returned: return tuple_steal({to_py("returned"), to_py(issue.text)});
        default: return none();
    }
}

ZB_FUNCTION(pool_function_code, 1, "Code text of a callable for a worker child.", "fn") {
    PyObject* fn = nullptr;
    if (!call.arg<kind::Any>(0, fn)) return nullptr;
    std::string out;
    // No exception is raised here, so the helper must have set the Python error itself when it
    // returns false.
    if (!pl::get_python_function_code(fn, out)) return nullptr;
    return to_py(out);
}

ZB_FUNCTION_NOARGS(pool_python_interpreter, "The interpreter the pools would start.") {
    return to_py(pl::get_python_interpreter());
}

// Opens the log (`enabled` as the run's flag) and writes each (level, worker or None, event,
// message) line.
ZB_FUNCTION(pool_log_write, 3, "Writes lines through a PoolLog.", "path", "enabled", "lines") {
    std::string path;
    bool enabled = false;
    std::vector<std::tuple<std::string, PyObject*, std::string, std::string>> lines;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::Bool>(1, enabled) ||
        !call.arg<kind::List<kind::Tuple<kind::Str, kind::Any, kind::Str, kind::Str>>>(2, lines))
        return nullptr;
    auto log = pl::open_pool_log(path, enabled);
    if (!log.ok()) return raise(log.error());
    for (auto& [lv, w, ev, msg] : lines) {
        std::optional<std::size_t> worker;
        // None means a line that belongs to no worker, which the empty optional carries on. Worker
        // 0 is a real id and stays distinct from it.
        if (w != Py_None) {
            std::size_t id = 0;
            // The tuple element was accepted as any object so that None could pass; the number is
            // therefore converted here, and a bad one stops the call after the earlier lines were
            // written.
            if (!kind::USize::convert(w, id)) return nullptr;
            worker = id;
        }
        // Any text other than "INFO" or "WARN" is written at the error level, misspelled names
        // included.
        pl::LogLevel level = lv == "INFO" ? pl::LogLevel::Info : lv == "WARN" ? pl::LogLevel::Warn : pl::LogLevel::Error;
        pl::write_pool_log_line(*log, enabled, level, worker, ev, msg);
    }
    return none();
}

// Pushes `data` through a pipe into the stderr relay of worker `worker_id`; returns when the
// relay has drained the pipe to its end.
ZB_FUNCTION(pool_relay, 4, "Runs the stderr relay over bytes.", "path", "enabled", "worker_id", "data") {
    std::string path, data;
    bool enabled = false;
    std::size_t wid = 0;
    PyObject* o = nullptr;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::Bool>(1, enabled) || !call.arg<kind::USize>(2, wid) ||
        !call.arg<kind::Any>(3, o) || !bytes_arg(o, data))
        return nullptr;
    // The log is opened before the pipe, so a failure here has no descriptors to clean up.
    auto log = pl::open_pool_log(path, enabled);
    if (!log.ok()) return raise(log.error());
    int fds[2];
    if (::pipe(fds) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    {
        AllowThreads nogil;
        // The writer runs beside the relay so that data larger than the pipe's capacity can drain
        // while it is written. Closing the write end afterwards is what lets the relay see the end
        // of the stream.
        std::thread writer([&] {
            pl::write_all(fds[1], data.data(), data.size());
            ::close(fds[1]);
        });
        pl::relay_worker_stderr(fds[0], wid, *log, enabled);
        writer.join();
    }
    return none();
}

ZB_FUNCTION(pool_process_is_alive, 1, "Liveness test by /proc.", "pid") {
    int64_t pid = 0;
    if (!call.arg<kind::I64>(0, pid)) return nullptr;
    return to_py(pl::process_is_alive(static_cast<long>(pid)));
}

ZB_FUNCTION(pool_format_duration, 1, "Duration text of a nanosecond count.", "nanos") {
    uint64_t ns = 0;
    if (!call.arg<kind::U64>(0, ns)) return nullptr;
    // Splits the count into whole seconds and the rest: 1500000000 ns become 1 s and 500000000 ns.
    // The rest is below one thousand million, so it fits into 32 bits.
    return to_py(pl::format_duration(ns / 1000000000u, static_cast<uint32_t>(ns % 1000000000u)));
}

ZB_FUNCTION(pool_worker_script, 1, "Text of a worker script: 'persistent', 'date_only' or 'simple'.", "kind",
            "task_timeout") {
    std::string k;
    // The value used when the caller leaves out task_timeout, the only optional argument here.
    uint64_t timeout = 120;
    if (!call.arg<kind::Str>(0, k) || !call.opt<kind::U64>(1, timeout)) return nullptr;
    pl::ScriptKind sk;
    if (k == "persistent") sk = pl::ScriptKind::Persistent;
    else if (k == "date_only") sk = pl::ScriptKind::DateOnly;
    else if (k == "simple") sk = pl::ScriptKind::Simple;
    else return raise(zb::value_error("unknown script kind"));
    return to_py(pl::worker_script_text(sk, timeout));
}
