"""Benchmark runner: imports bench/bench_*.py and prints one table, a row as soon as it is measured.

Each module defines `cases()` yielding tuples
    (case name, zembra callable, peer name, peer callable or None)
Both callables take no arguments; the runner times them the same way: a warm-up call, then the
median of 7 repeats (3 when a single call takes over a second), each repeat long enough to be
measured. A callable yielded more than once is timed once. The ratio is zembra median / peer
median, so below 1 means zembra is faster.

    python bench/run.py [NAME ...]   # NAME is a file stem: `pools` or `bench_pools` selects bench_pools.py
    python bench/run.py --smoke      # every case once at a tiny size, no timing (ZEMBRA_BENCH_SMOKE=1)

With BENCH_JSON=path the table is also written to that file as JSON (rewritten after every row).
A case that raises shows its error in its row (its traceback on stderr) and the run goes on; the
exit status is 1 if any case, any module import or any `cases()` raised. What the measured calls
themselves print on standard output (the pools' progress lines) is discarded, so the table stays
one table.
"""
import contextlib
import importlib
import json
import math
import os
import pathlib
import statistics
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent

SLOW_CALL = 1.0  # seconds; a call slower than this is timed with SLOW_REPEATS
REPEATS = 7
SLOW_REPEATS = 3
MIN_SAMPLE = 0.05  # seconds per timed repeat (fast calls are looped)

HEADER = ("case", "zembra median", "peer", "peer median", "ratio")
WIDTHS = (58, 13, 46, 13, 8)


def median_seconds(fn):
    t0 = time.perf_counter()
    fn()  # warm-up, and the size of one call
    first = time.perf_counter() - t0
    repeat = SLOW_REPEATS if first > SLOW_CALL else REPEATS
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


def error_text(exc):
    text = f"{type(exc).__name__}: {exc}".replace("\n", " ")
    return "ERROR " + (text if len(text) <= 160 else text[:157] + "...")


OUT = sys.stdout  # the table; main() points it at the real standard output


def say(text):
    print(text, file=OUT, flush=True)


def print_row(cells):
    say(" | ".join(str(c).ljust(w) for c, w in zip(cells, WIDTHS)).rstrip())


@contextlib.contextmanager
def table_stream():
    """A stream on the real standard output, while fd 1 (and so sys.stdout and the children that
    inherit it) goes to the null device."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    out = os.fdopen(os.dup(saved), "w", encoding="utf-8", errors="replace")
    try:
        yield out
    finally:
        out.flush()
        out.close()
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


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


class Report:
    """The rows measured so far, as JSON at BENCH_JSON (written to a temporary name, then renamed)."""

    def __init__(self, path, smoke, threads):
        self.path = path
        self.rows = []
        self.meta = {"smoke": smoke, "threads": threads, "cpu_count": os.cpu_count(),
                     "python": sys.version.split()[0], "started": time.strftime("%Y-%m-%d %H:%M:%S")}

    def add(self, **row):
        self.rows.append(row)
        self.write(complete=False)

    def write(self, complete, **extra):
        if not self.path:
            return
        doc = dict(self.meta, complete=complete, **extra, rows=self.rows)
        tmp = f"{self.path}.tmp{os.getpid()}"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1, allow_nan=False)
            f.write("\n")
        os.replace(tmp, self.path)


def _num(x):
    return None if x is None or (isinstance(x, float) and not math.isfinite(x)) else x


def main(argv):
    global OUT
    with table_stream() as OUT:
        return run(argv)


def run(argv):
    smoke = "--smoke" in argv
    names = [a for a in argv if a != "--smoke"]
    stems = select(names)
    if smoke:
        os.environ["ZEMBRA_BENCH_SMOKE"] = "1"  # before any bench module is imported
    os.environ.setdefault("ZEMBRA_NUM_THREADS", str(os.cpu_count() or 1))
    threads = int(os.environ["ZEMBRA_NUM_THREADS"]) if os.environ["ZEMBRA_NUM_THREADS"].isdigit() else None
    # Bench modules are imported by their own names, so the functions they hand to child
    # processes (multiprocessing, ProcessPoolExecutor) can be imported there too.
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    report = Report(os.environ.get("BENCH_JSON") or None, smoke, threads)
    measure = run_once if smoke else median_seconds
    timed = {}  # id(callable) -> (callable, seconds or exception); a callable is measured once

    def timing(fn):
        hit = timed.get(id(fn))
        if hit is not None and hit[0] is fn:
            return hit[1]
        try:
            value = measure(fn)
        except Exception as exc:  # noqa: BLE001 - reported in the row
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            value = exc
        timed[id(fn)] = (fn, value)
        return value

    start = time.perf_counter()
    say(f"zembra benchmarks{' (smoke: one call per case at a tiny size, no timing)' if smoke else ''}; "
        f"ZEMBRA_NUM_THREADS={os.environ['ZEMBRA_NUM_THREADS']}, {os.cpu_count()} CPUs; "
        "ratio = zembra median / peer median")
    print_row(HEADER)
    say("-" * (sum(WIDTHS) + 3 * (len(WIDTHS) - 1)))
    failures = 0
    count = 0
    for stem in stems:
        try:
            mod = importlib.import_module(stem)
            it = iter(mod.cases())
        except Exception as exc:  # noqa: BLE001
            traceback.print_exc(file=sys.stderr)
            failures += 1
            print_row((f"[{stem}]", error_text(exc)))
            report.add(module=stem, case=None, zembra_seconds=None, peer=None, peer_seconds=None, ratio=None,
                       error=error_text(exc))
            continue
        while True:
            try:
                item = next(it)
            except StopIteration:
                break
            except Exception as exc:  # noqa: BLE001 - cases() failed part-way; the module stops here
                traceback.print_exc(file=sys.stderr)
                failures += 1
                print_row((f"[{stem}] cases()", error_text(exc)))
                report.add(module=stem, case=None, zembra_seconds=None, peer=None, peer_seconds=None, ratio=None,
                           error=error_text(exc))
                break
            count += 1
            name, zfn, peer_name, pfn = item
            zt = timing(zfn)
            pt = timing(pfn) if pfn is not None else None
            errors = [v for v in (zt, pt) if isinstance(v, Exception)]
            failures += bool(errors)
            zsec = None if isinstance(zt, Exception) else zt
            psec = None if isinstance(pt, Exception) else pt
            ratio = zsec / psec if zsec is not None and psec else None
            if smoke:
                cells = (name, error_text(zt) if isinstance(zt, Exception) else "ok", peer_name or "-",
                         error_text(pt) if isinstance(pt, Exception) else ("ok" if pfn is not None else "-"), "-")
            else:
                cells = (name, error_text(zt) if isinstance(zt, Exception) else fmt(zsec), peer_name or "-",
                         error_text(pt) if isinstance(pt, Exception) else fmt(psec),
                         f"{ratio:.2f}x" if ratio is not None else "-")
            print_row(cells)
            report.add(module=stem, case=name, zembra_seconds=_num(zsec), peer=peer_name if pfn is not None else None,
                       peer_seconds=_num(psec), ratio=_num(ratio),
                       error="; ".join(error_text(e) for e in errors) or None)
    elapsed = time.perf_counter() - start
    report.write(complete=True, seconds=round(elapsed, 3), failures=failures)
    say(f"{count} cases in {elapsed:.1f} s; {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
