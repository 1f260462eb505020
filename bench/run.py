"""Benchmark runner: runs every bench/bench_*.py in a child process of its own and prints one table, a
row as soon as it is measured.

Each module defines `cases()` yielding tuples
    (case name, zembra callable, peer name, peer callable or None[, {"threads": n}])
Both callables take no arguments; the child times them the same way: a warm-up call, then the
median of up to 5 repeats that together take about a second (5 for calls under 0.2 s, 3 around a
third of a second, 1 from about 0.7 s on), each repeat looped until it lasts 30 ms; a call over
1.5 s is timed by its warm-up alone; a callable with a `seconds()` method is timed by that method
instead (in the smoke pass too, its value unused). A callable yielded more than once is timed once. The ratio is zembra median / peer
median, so below 1 means zembra is faster. Every row also records its thread count (the optional
fifth element, else ZEMBRA_NUM_THREADS) and the resident high-water mark of the child while the
zembra callable ran (and while the peer ran), in MB.

    python bench/run.py [NAME ...]   # NAME is a file stem: `pools` or `bench_pools` selects bench_pools.py
    python bench/run.py --smoke      # every case once at a tiny size, no timing (ZEMBRA_BENCH_SMOKE=1)
    python bench/run.py --file-timeout=SEC ...   # the limit of one file (also ZEMBRA_BENCH_FILE_TIMEOUT)

A file whose child dies (a crash, the kernel's out-of-memory killer, more resident memory than
ZEMBRA_BENCH_MAX_RSS_MB, default half the machine's memory, 0 for no limit) gets a failed row for the
case that was running, and its child is started again after that case; a file that runs past its
time limit (default 600 s, 120 s for the smoke pass) is ended with its worker processes and gets a
failed row. The run goes on with the next file either way.

With BENCH_JSON=path the table is also written to that file as JSON, rewritten after every row, with
"complete" false until the run has ended. A case that raises shows its error in its row (its
traceback on stderr). The exit status is 1 if any case, module import, `cases()` or child failed.
What the measured calls print on standard output (the pools' progress lines) is discarded, so the
table stays one table. The largest sizes of some files run only with ZEMBRA_BENCH_LARGE=1.
"""
import importlib
import json
import math
import os
import pathlib
import resource
import selectors
import signal
import statistics
import subprocess
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent

SAMPLE_BUDGET = 1.0  # seconds the timed repeats of one callable take together, about
VERY_SLOW_CALL = 1.5  # seconds; a call slower than this is timed by its first call alone
REPEATS = 5  # at most
MIN_SAMPLE = 0.03  # seconds per timed repeat (fast calls are looped)
FILE_TIMEOUT, SMOKE_FILE_TIMEOUT = 600.0, 120.0  # seconds per bench file
POLL = 0.2  # seconds between two looks at a child's memory and clock

HEADER = ("case", "zembra median", "peer", "peer median", "ratio", "threads", "zembra peak")
WIDTHS = (58, 13, 46, 13, 8, 7, 11)


def median_seconds(fn):
    t0 = time.perf_counter()
    fn()  # warm-up, and the size of one call
    first = time.perf_counter() - t0
    if first > VERY_SLOW_CALL:
        return first
    repeat = max(1, min(REPEATS, round(SAMPLE_BUDGET / max(first, MIN_SAMPLE))))
    number = 1
    if first < MIN_SAMPLE:
        while True:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            dt = time.perf_counter() - t0
            if dt >= MIN_SAMPLE or number >= 1 << 20:
                break
            number *= 4 if dt < MIN_SAMPLE / 8 else 2
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - t0) / number)
    return statistics.median(samples)


def run_once(fn):
    fn()
    return None


def fmt(sec):
    if sec is None or (isinstance(sec, float) and math.isnan(sec)):
        return "-"
    if sec < 1e-6:
        return f"{sec * 1e9:.1f} ns"
    if sec < 1e-3:
        return f"{sec * 1e6:.2f} us"
    if sec < 1:
        return f"{sec * 1e3:.2f} ms"
    return f"{sec:.3f} s"


def fmt_mb(mb):
    return "-" if mb is None else f"{mb:.0f} MB"


def error_text(exc):
    text = f"{type(exc).__name__}: {exc}".replace("\n", " ")
    return "ERROR " + (text if len(text) <= 160 else text[:157] + "...")


def _num(x):
    return None if x is None or (isinstance(x, float) and not math.isfinite(x)) else x


def bench_files():
    return {p.stem: p for p in sorted(HERE.glob("bench_*.py"))}


def select(names):
    """Whole file stems, with or without the `bench_` prefix or `.py`; unknown names are an error."""
    files = bench_files()
    if not names:
        return list(files)
    chosen = []
    for n in names:
        stem = n[:-3] if n.endswith(".py") else n
        stem = stem if stem.startswith("bench_") else "bench_" + stem
        if stem not in files:
            known = ", ".join(s[len("bench_"):] for s in files)
            raise SystemExit(f"no benchmark file named {n!r} (known: {known})")
        if stem not in chosen:
            chosen.append(stem)
    return chosen


def env_threads():
    t = os.environ.get("ZEMBRA_NUM_THREADS", "")
    return int(t) if t.isdigit() else None


# ---- the child: one bench file --------------------------------------------------------------------
class PeakMemory:
    """The resident high-water mark over a call, in MB: the kernel's mark is reset before the call
    where it can be (/proc/self/clear_refs), else it is the process's mark so far."""

    def __init__(self):
        self.resettable = self._reset()

    @staticmethod
    def _reset():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def around(self, fn):
        if self.resettable:
            self._reset()
        value = fn()
        return value, self.high_water_mb()

    @staticmethod
    def high_water_mb():
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(stem, smoke, skip, out):
    """Runs the cases of `stem` after the first `skip`, one JSON line on `out` per event."""

    def send(**msg):
        out.write(json.dumps(msg, allow_nan=False) + "\n")
        out.flush()

    # Bench modules are imported by their own names, so the functions they hand to child
    # processes (multiprocessing, ProcessPoolExecutor) can be imported there too.
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    def measure(fn):
        own = getattr(fn, "seconds", None)  # a callable that times itself (bench_small_calls.py)
        if own is not None:
            value = own()
            return None if smoke else value
        return run_once(fn) if smoke else median_seconds(fn)

    peak = PeakMemory()
    timed = {}  # id(callable) -> (callable, (seconds or exception, peak MB)); a callable is measured once

    def timing(fn):
        hit = timed.get(id(fn))
        if hit is not None and hit[0] is fn:
            return hit[1]
        try:
            value, mb = peak.around(lambda: measure(fn))
        except Exception as exc:  # noqa: BLE001 - reported in the row
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            value, mb = exc, peak.high_water_mb()
        timed[id(fn)] = (fn, (value, mb))
        return value, mb

    try:
        mod = importlib.import_module(stem)
        it = iter(mod.cases())
    except Exception as exc:  # noqa: BLE001
        traceback.print_exc(file=sys.stderr)
        send(error=error_text(exc), where="")
        send(done=True)
        return
    index = -1
    while True:
        try:
            item = next(it)
        except StopIteration:
            break
        except Exception as exc:  # noqa: BLE001 - cases() failed part-way; the module stops here
            traceback.print_exc(file=sys.stderr)
            send(error=error_text(exc), where=" cases()")
            break
        index += 1
        if index < skip:
            continue
        name, zfn, peer_name, pfn = item[:4]
        extra = item[4] if len(item) > 4 and isinstance(item[4], dict) else {}
        threads = extra.get("threads", env_threads())
        send(start=name, index=index, peer=peer_name if pfn is not None else None, threads=threads)
        zt, zmb = timing(zfn)
        pt, pmb = timing(pfn) if pfn is not None else (None, None)
        errors = [v for v in (zt, pt) if isinstance(v, Exception)]
        zsec = None if isinstance(zt, Exception) else zt
        psec = None if isinstance(pt, Exception) else pt
        ratio = zsec / psec if zsec is not None and psec else None
        send(row=dict(case=name, zembra_seconds=_num(zsec), peer=peer_name if pfn is not None else None,
                      peer_seconds=_num(psec), ratio=_num(ratio), threads=threads,
                      zembra_peak_mb=round(zmb, 1) if zmb is not None else None,
                      peer_peak_mb=round(pmb, 1) if pmb is not None else None,
                      error="; ".join(error_text(e) for e in errors) or None),
             cells=[name, error_text(zt) if isinstance(zt, Exception) else ("ok" if smoke else fmt(zsec)),
                    peer_name or "-",
                    error_text(pt) if isinstance(pt, Exception) else
                    ("-" if pfn is None else ("ok" if smoke else fmt(psec))),
                    "-" if smoke or ratio is None else f"{ratio:.2f}x"])
    send(done=True)


def child_main(argv):
    stem, smoke = argv[0], "--smoke" in argv
    skip = next((int(a.split("=", 1)[1]) for a in argv if a.startswith("--skip=")), 0)
    if smoke:
        os.environ["ZEMBRA_BENCH_SMOKE"] = "1"  # before the bench module is imported
    # The table goes to the runner through the original fd 1; fd 1 itself (and so sys.stdout and
    # the processes the measured calls start) goes to the null device.
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="replace")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    try:
        child(stem, smoke, skip, out)
    finally:
        out.close()
    return 0


# ---- the parent: one child per file ---------------------------------------------------------------
def say(text):
    print(text, flush=True)


def print_row(cells):
    say(" | ".join(str(c).ljust(w) for c, w in zip(cells, WIDTHS)).rstrip())


class Report:
    """The rows so far, as JSON at BENCH_JSON (written to a temporary name, then renamed)."""

    def __init__(self, path, smoke, threads):
        self.path = path
        self.rows = []
        self.files = []
        self.meta = {"smoke": smoke, "threads": threads, "cpu_count": os.cpu_count(),
                     "python": sys.version.split()[0], "started": time.strftime("%Y-%m-%d %H:%M:%S"),
                     "large": os.environ.get("ZEMBRA_BENCH_LARGE") == "1"}

    def add(self, **row):
        self.rows.append(row)
        self.write(complete=False)

    def write(self, complete, **extra):
        if not self.path:
            return
        doc = dict(self.meta, complete=complete, **extra, files=self.files, rows=self.rows)
        tmp = f"{self.path}.tmp{os.getpid()}"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1, allow_nan=False)
            f.write("\n")
        os.replace(tmp, self.path)


def resident_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def default_max_rss_mb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) / 1024 / 2
    except OSError:
        pass
    return None


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def death_text(code, why):
    if why:
        return why
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"killed by {name}"
    return f"exited with status {code} before its cases were done"


class FileRun:
    """Runs the children of one bench file until its cases are done, its limit is reached, or a
    child dies without having started a case."""

    def __init__(self, stem, smoke, timeout, max_rss_mb, report):
        self.stem, self.smoke, self.timeout, self.max_rss_mb = stem, smoke, timeout, max_rss_mb
        self.report = report
        self.failures = 0
        self.cases = 0
        self.peak_mb = None

    def fail_row(self, case, peer, threads, text):
        self.failures += 1
        label = case if case is not None else f"[{self.stem}]"
        print_row((label, "FAILED " + text, peer or "-", "-", "-", threads if threads is not None else "-", "-"))
        self.report.add(module=self.stem, case=case, zembra_seconds=None, peer=peer, peer_seconds=None, ratio=None,
                        threads=threads, zembra_peak_mb=None, peer_peak_mb=None, error="FAILED " + text)

    def run(self):
        start = time.monotonic()
        deadline = start + self.timeout if self.timeout else None
        skip = 0
        while True:
            outcome, skip = self.attempt(skip, deadline)
            if outcome != "resume":
                break
        seconds = time.monotonic() - start
        status = "failed" if self.failures else "ok"
        self.report.files.append(dict(module=self.stem, status=status, seconds=round(seconds, 3),
                                      peak_mb=round(self.peak_mb, 1) if self.peak_mb is not None else None))
        return seconds

    def attempt(self, skip, deadline):
        cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", self.stem, f"--skip={skip}"]
        if self.smoke:
            cmd.append("--smoke")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, start_new_session=True)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        buf = b""
        running = None  # (case, index, peer, threads) started and not yet reported
        done = False
        why = None
        eof = False
        exited_at = None
        try:
            while True:
                if eof:
                    time.sleep(POLL)
                for _key, _ in sel.select(POLL) if not eof else ():
                    chunk = os.read(proc.stdout.fileno(), 1 << 16)
                    if not chunk:
                        eof = True
                        sel.unregister(proc.stdout)
                        break
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    for line in lines:
                        running, finished = self.handle(json.loads(line), running)
                        done = done or finished
                if proc.poll() is not None:
                    # A process the child forked may hold the pipe open: read on for a moment only.
                    exited_at = exited_at or time.monotonic()
                    if eof or time.monotonic() - exited_at > 2:
                        break
                    continue
                rss = resident_mb(proc.pid)
                if rss is not None:
                    self.peak_mb = rss if self.peak_mb is None else max(self.peak_mb, rss)
                if self.max_rss_mb and rss is not None and rss > self.max_rss_mb:
                    why = f"resident memory above the limit of {self.max_rss_mb:.0f} MB"
                elif deadline is not None and time.monotonic() > deadline:
                    why = f"still running after the file's limit of {self.timeout:g} s"
                if why:
                    break
        except BaseException:
            kill_group(proc)
            proc.wait()
            raise
        finally:
            sel.close()
        if why is not None or proc.poll() is None or proc.returncode != 0:
            kill_group(proc)  # the child if it is ended here, and the worker processes it left behind
        code = proc.wait()
        proc.stdout.close()
        if done and code == 0 and why is None:
            return "done", skip
        text = death_text(code, why)
        if running is not None:
            case, index, peer, threads = running
            self.fail_row(case, peer, threads, text)
            # A death (not the time limit) ends only the case that was running.
            if why is None or why.startswith("resident"):
                return "resume", index + 1
            return "stopped", skip
        self.fail_row(None, None, None, text)
        return "stopped", skip

    def handle(self, msg, running):
        if "start" in msg:
            return (msg["start"], msg["index"], msg["peer"], msg["threads"]), False
        if "row" in msg:
            row = msg["row"]
            self.cases += 1
            self.failures += bool(row["error"])
            print_row(msg["cells"] + [row["threads"] if row["threads"] is not None else "-",
                                      fmt_mb(row["zembra_peak_mb"])])
            self.report.add(module=self.stem, **row)
            return None, False
        if "error" in msg:
            self.failures += 1
            print_row((f"[{self.stem}]{msg['where']}", msg["error"]))
            self.report.add(module=self.stem, case=None, zembra_seconds=None, peer=None, peer_seconds=None,
                            ratio=None, threads=None, zembra_peak_mb=None, peer_peak_mb=None, error=msg["error"])
            return running, False
        return running, bool(msg.get("done"))


def option(argv, name, env, default):
    for a in argv:
        if a.startswith(name + "="):
            return float(a.split("=", 1)[1])
    value = os.environ.get(env)
    return float(value) if value else default


def run(argv):
    smoke = "--smoke" in argv
    names = [a for a in argv if a != "--smoke" and not a.startswith("--file-timeout=")]
    stems = select(names)
    timeout = option(argv, "--file-timeout", "ZEMBRA_BENCH_FILE_TIMEOUT", SMOKE_FILE_TIMEOUT if smoke else FILE_TIMEOUT)
    max_rss = float(os.environ.get("ZEMBRA_BENCH_MAX_RSS_MB") or default_max_rss_mb() or 0)
    os.environ.setdefault("ZEMBRA_NUM_THREADS", str(os.cpu_count() or 1))
    report = Report(os.environ.get("BENCH_JSON") or None, smoke, env_threads())
    start = time.perf_counter()
    say(f"zembra benchmarks{' (smoke: one call per case at a tiny size, no timing)' if smoke else ''}; "
        f"ZEMBRA_NUM_THREADS={os.environ['ZEMBRA_NUM_THREADS']}, {os.cpu_count()} CPUs; "
        "ratio = zembra median / peer median; each file in its own process "
        f"(limit {timeout:g} s{f', {max_rss:.0f} MB' if max_rss else ''})")
    print_row(HEADER)
    say("-" * (sum(WIDTHS) + 3 * (len(WIDTHS) - 1)))
    failures = 0
    count = 0
    for stem in stems:
        f = FileRun(stem, smoke, timeout, max_rss, report)
        f.run()
        failures += f.failures
        count += f.cases
    elapsed = time.perf_counter() - start
    report.write(complete=True, seconds=round(elapsed, 3), failures=failures)
    say(f"{count} cases in {elapsed:.1f} s; {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        sys.exit(child_main(sys.argv[2:]))
    sys.exit(run(sys.argv[1:]))
