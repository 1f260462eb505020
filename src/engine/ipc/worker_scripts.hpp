// The worker programs the pools run in their child interpreters, kept as text in the module
// and written per run into a private directory.
//
// Every script keeps its protocol streams to itself before any user code runs: frames are
// read from a private duplicate of stdin and written to a private duplicate of stdout (both
// non-inheritable), while fd 0 is pointed at /dev/null and fd 1 and sys.stdout at stderr. A
// print() in the user's function therefore lands in the pool's log instead of the reply
// stream, and a process the function starts inherits no protocol pipe.
#pragma once

#include <string>
#include <string_view>

#include "engine/ipc/parent_watch.hpp"

namespace zb::pools {

// Assembles the Python program that a pool's child interpreter runs, picked by ScriptKind.
// worker_script_text joins constant text pieces and passes the result through with_parent_watch,
// and worker_script_prefix gives the matching file name. All three programs loop over frames made
// of a 4-byte little-endian length and a msgpack map holding the user's source and one task. They
// run the first callable in that source whose name has no leading underscore. Persistent and
// DateOnly answer with a msgpack frame of values and count errors to decide when to exit, while
// Simple answers only that the task is over.
enum class ScriptKind { Persistent, DateOnly, Simple };

namespace scripts {

// Shared start of the persistent and date-only scripts: private protocol streams.
inline constexpr std::string_view kProtocolStreams = R"PY(
def _private_streams():
    """Keep the protocol pipes private; user output goes to stderr."""
    fd_in = os.dup(0)
    fd_out = os.dup(1)
    os.set_inheritable(fd_in, False)
    os.set_inheritable(fd_out, False)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    try:
        sys.stdout.flush()
    except Exception:
        pass
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    sys.stdin = open(os.devnull, "r")
    return fd_in, fd_out


PROTO_IN, PROTO_OUT = _private_streams()


def _read_exact(n):
    chunks = []
    left = n
    while left > 0:
        chunk = os.read(PROTO_IN, min(left, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def _write_all(data):
    view = memoryview(data)
    while len(view) > 0:
        written = os.write(PROTO_OUT, view)
        view = view[written:]


_rss_source = [None, None]  # [pid, psutil.Process of it]; False once psutil is known missing


def resident_mb():
    """This process's resident set in MB, through psutil; None when psutil cannot be imported or
    the size cannot be read. The import and the Process handle are kept for the child's life."""
    pid, proc = _rss_source
    if proc is False:
        return None
    if proc is None or pid != os.getpid():
        try:
            import psutil
        except ImportError:
            _rss_source[1] = False
            return None
        try:
            proc = psutil.Process(os.getpid())
        except Exception:
            return None
        _rss_source[0], _rss_source[1] = os.getpid(), proc
    try:
        return proc.memory_info().rss / 1024 / 1024
    except Exception:
        return None


def normalize_value(x):
    if x is None:
        return math.nan
    try:
        v = float(x)
    except (ValueError, TypeError):
        return math.nan
    if math.isinf(v) or math.isnan(v):
        return math.nan
    return v


ISSUE_TEXT_MAX = 300


def _exception_text(e):
    try:
        text = f"{type(e).__name__}: {e}"
    except BaseException:
        text = type(e).__name__
    return text[:ISSUE_TEXT_MAX]


def _type_text(out):
    """The type of a result, as "dict", "pandas.DataFrame" or "numpy.ndarray，形状 (2, 3)"."""
    try:
        t = type(out)
        module = str(t.__module__)
        name = t.__qualname__ if module == "builtins" else f"{module.split('.')[0]}.{t.__qualname__}"
        np = sys.modules.get("numpy")
        if np is not None and isinstance(out, np.ndarray):
            name += f"，形状 {out.shape}"
    except Exception:
        name = "未知类型的对象"
    return name[:ISSUE_TEXT_MAX]


def find_user_function(namespace, skip=()):
    for name, value in namespace.items():
        if callable(value) and not name.startswith("_") and name not in skip:
            return value
    return None
)PY";

// Must open with "#!" as its very first characters, so the raw string starts right at the
// parenthesis, unlike the pieces joined after it, which start with a newline. It also imports os,
// sys and math for kProtocolStreams, which has no top-level imports of its own. NumPy is left out
// on purpose of _is_vector, which looks in sys.modules, so a function that returns plain lists
// does not pay for loading it.
inline constexpr std::string_view kPersistentHead = R"PY(#!/usr/bin/env python3
import sys
import msgpack
import time
import struct
import math
import signal
import os
import traceback
)PY";

// should_restart() runs before a frame is read, so a restart with exit code 1 drops no request
// already taken. Five errors in a row, 100 in total or more than 1024 MB resident trigger it;
// without psutil the memory test is skipped. Thirty seconds without input, end of input, a zero
// length or a length above 104857600 bytes ends the loop normally. expected_length lives outside
// the loop so that the failure reply, with date 0 and an empty code, can use the last length
// received. sys.exit() passes the `except Exception` handlers because SystemExit is not an
// Exception.
inline constexpr std::string_view kPersistentBody = R"PY(
MAX_MESSAGE_BYTES = 100 * 1024 * 1024
READ_TIMEOUT_SECONDS = 30


class WorkerHealthManager:
    def __init__(self):
        self.task_count = 0
        self.error_count = 0
        self.consecutive_errors = 0
        self.start_time = time.time()
        self.max_consecutive_errors = 5
        self.max_errors = 100
        self.max_memory_mb = 1024

    def record_task_success(self):
        self.task_count += 1
        self.consecutive_errors = 0

    def record_task_error(self):
        self.error_count += 1
        self.consecutive_errors += 1

    def should_restart(self):
        if self.consecutive_errors >= self.max_consecutive_errors:
            print(f"Worker restart: 连续错误达到 {self.consecutive_errors} 次", file=sys.stderr, flush=True)
            return True
        if self.error_count >= self.max_errors:
            print(f"Worker restart: 总错误数达到 {self.error_count} 次", file=sys.stderr, flush=True)
            return True
        mb = resident_mb()
        if mb is None:
            return False
        if mb > self.max_memory_mb:
            print(f"Worker restart: 内存使用过高 ({mb:.1f}MB > {self.max_memory_mb}MB)", file=sys.stderr, flush=True)
            return True
        return False

    def get_stats(self):
        return {
            "uptime": time.time() - self.start_time,
            "task_count": self.task_count,
            "error_count": self.error_count,
            "consecutive_errors": self.consecutive_errors,
        }


health = WorkerHealthManager()


def _stats_line(prefix):
    s = health.get_stats()
    return f"{prefix}: uptime={s['uptime']:.1f}s, tasks={s['task_count']}, errors={s['error_count']}"


def _on_signal(signum, frame):
    print(f"Worker received signal {signum}, shutting down gracefully...", file=sys.stderr, flush=True)
    print(_stats_line("Worker stats"), file=sys.stderr, flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, _on_signal)
# A caller that ignores SIGINT (a background job of a shell script) starts its children with it
# ignored: the terminal's Ctrl-C is not theirs.
if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
    signal.signal(signal.SIGINT, _on_signal)


def read_message_with_timeout(timeout=READ_TIMEOUT_SECONDS):
    import select
    ready, _, _ = select.select([PROTO_IN], [], [], timeout)
    if not ready:
        return None
    head = _read_exact(4)
    if head is None or len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    if n == 0:
        return None
    if n > MAX_MESSAGE_BYTES:
        print(f"Message too large: {n} bytes", file=sys.stderr, flush=True)
        return None
    return _read_exact(n)


def write_message(doc):
    try:
        data = msgpack.packb(doc, use_bin_type=True)
        _write_all(struct.pack("<I", len(data)) + data)
    except OSError as e:
        print(f"Failed to write message: {e}", file=sys.stderr, flush=True)
        raise


def _is_vector(out):
    # A one-dimensional NumPy array; numpy is loaded only if the function loaded it.
    np = sys.modules.get("numpy")
    return np is not None and isinstance(out, np.ndarray) and out.ndim == 1


def execute_task_with_timeout(python_code, date, code, expected_length, timeout=__TASK_TIMEOUT__):
    """(factors, timed out, issue): issue is None, or (kind, text) when the function gave no result."""
    import threading
    import queue

    results = queue.Queue()

    def run():
        try:
            namespace = {"__builtins__": __builtins__}
            exec(python_code, namespace)
            fn = find_user_function(namespace, skip=("execute_task",))
            if fn is None:
                results.put(([math.nan] * expected_length, ("raised", "代码中没有找到函数")))
                return
            out = fn(date, code)
            if isinstance(out, (list, tuple)) or _is_vector(out):
                results.put(([normalize_value(v) for v in out], None))
            else:
                results.put(([math.nan] * expected_length, ("returned", _type_text(out))))
        except BaseException as e:
            print(f"Task execution error for {date}, {code}: {e}", file=sys.stderr, flush=True)
            results.put(([math.nan] * expected_length, ("raised", _exception_text(e))))

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    try:
        value, issue = results.get(timeout=timeout) if timeout > 0 else results.get_nowait()
        worker.join(1.0)
        return value, False, issue
    except queue.Empty:
        print(f"Task timeout for {date}, {code} after {timeout}s", file=sys.stderr, flush=True)
        return [math.nan] * expected_length, True, ("timeout", f"超过 {timeout}s 没有结果")
    except Exception as e:
        print(f"Task error for {date}, {code}: {e}", file=sys.stderr, flush=True)
        return [math.nan] * expected_length, False, ("raised", _exception_text(e))


def _reply(result, issue):
    doc = {"result": result}
    if issue is not None:
        doc["issue"] = {"kind": issue[0], "text": issue[1]}
    return doc


def main():
    print(f"🚀 Enhanced worker started (PID: {os.getpid()})", file=sys.stderr, flush=True)
    expected_length = None
    while True:
        try:
            if health.should_restart():
                print("🔄 Worker initiating restart due to health check", file=sys.stderr, flush=True)
                sys.exit(1)
            raw = read_message_with_timeout()
            if raw is None:
                break
            try:
                msg = msgpack.unpackb(raw, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr, flush=True)
                continue
            if not isinstance(msg, dict):
                print(f"Error: Expected dict, got {type(msg)}: {msg}", file=sys.stderr, flush=True)
                continue
            if "expected_result_length" in msg:
                expected_length = msg["expected_result_length"]
            python_code = msg["python_code"]
            task = msg["task"]
            expected = msg["expected_result_length"]
            timestamp = int(time.time() * 1000)
            date = task["date"]
            code = task["code"]
            timed_out = False
            try:
                facs, timed_out, issue = execute_task_with_timeout(python_code, date, code, expected,
                                                                   __TASK_TIMEOUT__)
                if timed_out:
                    health.record_task_error()
                else:
                    health.record_task_success()
            except Exception as e:
                print(f"Task execution failed for {date}, {code}: {e}", file=sys.stderr, flush=True)
                facs = [math.nan] * expected
                issue = ("raised", _exception_text(e))
                health.record_task_error()
            write_message(_reply({"date": date, "code": code, "timestamp": timestamp, "facs": facs}, issue))
            if timed_out:
                print(f"Worker restarting after task timeout for {date}, {code}", file=sys.stderr, flush=True)
                sys.exit(1)
        except OSError as e:
            print(f"🏁 Worker I/O error: {e}", file=sys.stderr, flush=True)
            break
        except Exception as e:
            print(f"Worker error: {e}", file=sys.stderr, flush=True)
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            health.record_task_error()
            failure = _reply({"date": 0, "code": "", "timestamp": int(time.time() * 1000),
                              "facs": [math.nan] * expected_length}, ("raised", _exception_text(e)))
            try:
                write_message(failure)
            except Exception as e2:
                print(f"Failed to send error result: {e2}", file=sys.stderr, flush=True)
                break
    print("🏁 Enhanced worker finished", file=sys.stderr, flush=True)
    print(_stats_line("Final stats"), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
)PY";

inline constexpr std::string_view kDateOnlyHead = R"PY(#!/usr/bin/env python3
import sys
import msgpack
import time
import struct
import math
import signal
import os
import traceback
import pandas as pd
import numpy as np
)PY";

// transpose_series_list turns one series per factor into one record per code, with codes as text
// in order of first appearance. For an expected length of 2 and the series {600000: 1.5} and
// {"600000": 2.0, "000001": 3.0}, the text "600000" is missing from the first index, so int(code)
// finds 1.5, and the record is [1.5, 2.0]. "000001" becomes 1, which the first series lacks, so
// its record is [NaN, 3.0]. An item that is not a series leaves NaN at its position, which keeps
// the later factors in their places.
inline constexpr std::string_view kDateOnlyBody = R"PY(
MAX_MESSAGE_BYTES = 100 * 1024 * 1024
READ_TIMEOUT_SECONDS = 30


class WorkerHealthManager:
    def __init__(self):
        self.task_count = 0
        self.error_count = 0
        self.consecutive_errors = 0
        self.start_time = time.time()
        self.max_consecutive_errors = 5
        self.max_errors = 100
        self.max_memory_mb = 1024

    def record_task_success(self):
        self.task_count += 1
        self.consecutive_errors = 0

    def record_task_error(self):
        self.error_count += 1
        self.consecutive_errors += 1

    def should_restart(self):
        if self.consecutive_errors >= self.max_consecutive_errors:
            return True
        if self.error_count >= self.max_errors:
            return True
        mb = resident_mb()
        return mb is not None and mb > self.max_memory_mb


health = WorkerHealthManager()


def _on_signal(signum, frame):
    sys.exit(0)


signal.signal(signal.SIGTERM, _on_signal)
# A caller that ignores SIGINT (a background job of a shell script) starts its children with it
# ignored: the terminal's Ctrl-C is not theirs.
if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
    signal.signal(signal.SIGINT, _on_signal)


def read_message_with_timeout(timeout=READ_TIMEOUT_SECONDS):
    import select
    ready, _, _ = select.select([PROTO_IN], [], [], timeout)
    if not ready:
        return None
    head = _read_exact(4)
    if head is None or len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    if n == 0 or n > MAX_MESSAGE_BYTES:
        return None
    return _read_exact(n)


def write_message(doc):
    data = msgpack.packb(doc, use_bin_type=True)
    _write_all(struct.pack("<I", len(data)) + data)


def transpose_series_list(series_list, expected_length):
    codes = []
    seen = set()
    for s in series_list:
        if not isinstance(s, pd.Series):
            continue
        for label in s.index:
            text = str(label)
            if text not in seen:
                seen.add(text)
                codes.append(text)
    records = []
    for code in codes:
        facs = []
        for i in range(expected_length):
            value = math.nan
            if i < len(series_list) and isinstance(series_list[i], pd.Series):
                s = series_list[i]
                try:
                    if code in s.index:
                        value = normalize_value(s[code])
                    elif code.isdigit() and int(code) in s.index:
                        value = normalize_value(s[int(code)])
                except Exception:
                    value = math.nan
            facs.append(value)
        records.append({"code": code, "facs": facs})
    return records


def main():
    while True:
        try:
            if health.should_restart():
                sys.exit(1)
            raw = read_message_with_timeout()
            if raw is None:
                break
            try:
                msg = msgpack.unpackb(raw, raw=False)
            except Exception as e:
                print(f"Failed to unpack message: {e}", file=sys.stderr, flush=True)
                continue
            if not isinstance(msg, dict):
                continue
            python_code = msg["python_code"]
            task = msg["task"]
            expected = msg["expected_result_length"]
            date = task["date"]
            timestamp = int(time.time() * 1000)
            issue = None
            series_count = None
            try:
                namespace = {"__builtins__": __builtins__}
                exec(python_code, namespace)
                fn = find_user_function(namespace)
                if fn is None:
                    raise ValueError("No user function found")
                out = fn(date)
                if not isinstance(out, (list, tuple)):
                    issue = {"kind": "returned", "text": _type_text(out)}
                    raise ValueError(f"Expected list[pd.Series], got {type(out)}")
                records = transpose_series_list(out, expected)
                if out and len(out) != expected:  # an empty list: no record for this date
                    series_count = len(out)
                health.record_task_success()
            except Exception as e:
                print(f"Task error for date={date}: {e}", file=sys.stderr, flush=True)
                traceback.print_exc(file=sys.stderr)
                sys.stderr.flush()
                records = []
                if issue is None:
                    issue = {"kind": "raised", "text": _exception_text(e)}
                health.record_task_error()
            reply = {"result": {"date": date, "timestamp": timestamp, "records": records}}
            if issue is not None:
                reply["issue"] = issue
            if series_count is not None:
                reply["series_count"] = series_count
            write_message(reply)
        except OSError:
            break
        except Exception as e:
            print(f"Worker error: {e}", file=sys.stderr, flush=True)
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            health.record_task_error()
            try:
                write_message({"result": {"date": 0, "timestamp": int(time.time() * 1000), "records": []}})
            except Exception:
                break


if __name__ == "__main__":
    main()
)PY";

// The simple script's first statements: a Ctrl-C ends the child as before (by SIGINT, the
// task's `finally` blocks run), but without a traceback in the run's log, which names the task
// the interrupt stopped. One that the interpreter drops (raised in a callback of the import
// machinery) is not reported either: the pool's own interrupt of the child follows. The child
// starts with SIGINT blocked (spawn_child's `hold_sigint`), so that a Ctrl-C of the interpreter's
// start-up arrives here, once the hooks are in place.
inline constexpr std::string_view kQuietInterrupt = R"PY(import sys
import _signal


def _quiet_interrupt(kind, value, tb, _report=sys.excepthook):
    if not issubclass(kind, KeyboardInterrupt):
        _report(kind, value, tb)


def _quiet_unraisable(unraisable, _report=sys.unraisablehook):
    if not issubclass(unraisable.exc_type, KeyboardInterrupt):
        _report(unraisable)


sys.excepthook = _quiet_interrupt
sys.unraisablehook = _quiet_unraisable
del _quiet_interrupt, _quiet_unraisable
_signal.pthread_sigmask(_signal.SIG_UNBLOCK, [_signal.SIGINT])
del _signal
)PY";

// Carries its own copy of _private_streams and _read_exact instead of using kProtocolStreams, so a
// change to the stream set-up has to be made in both. The acknowledgement is the five bytes
// "DONE\n", with no length in front. It is sent after a function that raised an Exception too,
// since that error goes only to stderr, and also when the source holds no function.
// textwrap.dedent lets source cut from an indented block run, where exec would otherwise raise an
// IndentationError. A frame that cannot be decoded ends the loop without an acknowledgement.
inline constexpr std::string_view kSimple = R"PY(#!/usr/bin/env python3
import sys
import msgpack
import struct
import os
import textwrap
import traceback


def _private_streams():
    """Keep the protocol pipes private; user output goes to stderr."""
    fd_in = os.dup(0)
    fd_out = os.dup(1)
    os.set_inheritable(fd_in, False)
    os.set_inheritable(fd_out, False)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    try:
        sys.stdout.flush()
    except Exception:
        pass
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    sys.stdin = open(os.devnull, "r")
    return fd_in, fd_out


PROTO_IN, PROTO_OUT = _private_streams()


def _read_exact(n):
    chunks = []
    left = n
    while left > 0:
        chunk = os.read(PROTO_IN, min(left, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def _ack():
    data = memoryview(b"DONE\n")
    while len(data) > 0:
        data = data[os.write(PROTO_OUT, data):]


def main():
    while True:
        try:
            head = _read_exact(4)
            if head is None:
                break
            (n,) = struct.unpack("<I", head)
            if n == 0:
                break
            raw = _read_exact(n)
            if raw is None:
                break
            msg = msgpack.unpackb(raw, raw=False)
            python_code = textwrap.dedent(msg["python_code"])
            task = msg["task"]
            date = task["date"]
            code = task["code"]
            try:
                namespace = {"__builtins__": __builtins__}
                exec(python_code, namespace)
                fn = None
                for name, value in namespace.items():
                    if callable(value) and not name.startswith("_"):
                        fn = value
                        break
                if fn is not None:
                    fn(date, code)
            except Exception as e:
                print(f"❌ Worker任务失败: {date}, {code} -> {e}", file=sys.stderr, flush=True)
                print(traceback.format_exc(), file=sys.stderr, flush=True)
            _ack()
        except Exception:
            break


if __name__ == "__main__":
    main()
)PY";

}  // namespace scripts

// The script text, which ends with its caller (parent_watch.hpp); the persistent one gets
// `task_timeout` written in decimal at its two places.
inline std::string worker_script_text(ScriptKind kind, uint64_t task_timeout) {
    std::string s;
    switch (kind) {
        case ScriptKind::Persistent: {
            // The head goes first, both for its "#!" line and because the shared block calls
            // _private_streams() while the script is still loading, which needs os and sys to be
            // imported by then.
            s.append(scripts::kPersistentHead);
            // The shared block precedes the body, whose main() uses its names and the descriptors
            // PROTO_IN and PROTO_OUT. Results pass through normalize_value, so [1, None, "2.5",
            // inf] is sent as [1.0, NaN, 2.5, NaN]. resident_mb compares the stored pid with the
            // current one, so a forked copy of the process builds a new psutil handle and does not
            // report its parent's memory.
            s.append(scripts::kProtocolStreams);
            // This body runs the user's function in a daemon thread and waits for its result on a
            // queue. Python cannot stop a thread, so after a timeout main() first sends the NaN
            // reply with a "timeout" issue and then exits with code 1; the daemon flag keeps the
            // stuck thread from holding up that exit. The thread catches BaseException, so a
            // function that calls sys.exit() yields a "raised" issue at once instead of leaving
            // the queue empty until the timeout. A list result keeps the length the function gave
            // it.
            s.append(scripts::kPersistentBody);
            // One mark stands in the default argument of execute_task_with_timeout, the other in
            // the call from main(). Python evaluates a default when it reaches the `def`, so a
            // mark left in the text would stop the child with a NameError before its first task.
            // The spelling here must match the script's exactly.
            const std::string mark = "__TASK_TIMEOUT__";
            const std::string digits = std::to_string(task_timeout);
            // The search resumes just behind the digits written. With a timeout of 120, the 16
            // characters of the mark at p shrink to 3, and the next find starts at p + 3, the
            // first character not yet looked at. Adding the mark's old length instead would jump
            // over 13 characters of unsearched text.
            for (std::size_t p = s.find(mark); p != std::string::npos; p = s.find(mark, p + digits.size()))
                s.replace(p, mark.size(), digits);
            break;
        }
        // This kind ignores `task_timeout`: its text has no mark, and the function runs in the
        // main thread without a time limit. A SIGTERM still ends it, because Python runs the
        // handler in the main thread and the SystemExit raised there gets past `except Exception`.
        case ScriptKind::DateOnly:
            s.append(scripts::kDateOnlyHead);
            s.append(scripts::kProtocolStreams);
            // In this body the kind of issue is decided before the error is raised. A result that
            // is neither a list nor a tuple sets "returned" and then raises ValueError, and the
            // handler fills in "raised" only when no issue is set. A list of 3 series where 2 were
            // expected still gives records of 2 values, and series_count reports the 3. An empty
            // list gives no records and no series_count.
            s.append(scripts::kDateOnlyBody);
            break;
        case ScriptKind::Simple: {
            // kSimple is a whole script, so neither a head nor the shared block is added; a second
            // block would make duplicates of descriptors that already point at /dev/null and
            // stderr. It has no timeout mark either.
            s.append(scripts::kSimple);
            // The quiet interrupt goes before the parent watch, after the "#!" line.
            std::string out = with_parent_watch(s);
            // The insertion point is the character after the first newline: "#!/usr/bin/env
            // python3" has 22 characters, so the text goes in at index 23. It is inserted into the
            // finished text so that the hooks are set and SIGINT is unblocked ahead of the lines
            // below. This relies on the "#!" line still being first after with_parent_watch.
            // kQuietInterrupt ends with a newline of its own, which keeps its last statement apart
            // from the line that follows.
            out.insert(out.find('\n') + 1, scripts::kQuietInterrupt);
            return out;
        }
    }
    // Reached by the two kinds that break out of the switch; Simple has returned already. A new
    // ScriptKind needs its own case above, or its program would consist of nothing but what
    // with_parent_watch adds to an empty text.
    return with_parent_watch(s);
}

// The prefix has to fit the name form that is_run_dir_entry accepts: prefix, digits, ".py".
// "persistent_worker_7.py" passes when "persistent_worker_" is the entry prefix, as only "7"
// remains between the two ends. remove_abandoned_run_dir leaves a directory alone if it holds a
// single name of another form, so after a change of prefix, directories left with the former names
// are no longer cleared. The returned pointer refers to a string literal, so it stays valid and
// must not be freed.
inline const char* worker_script_prefix(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::Persistent: return "persistent_worker_";
        case ScriptKind::DateOnly: return "date_only_worker_";
        // Simple shares this branch with any kind added later, which would get this prefix without
        // a word until it has a case of its own. The default also makes sure that the function
        // returns a value for whatever it is given.
        default: return "simple_worker_";
    }
}

}  // namespace zb::pools
