"""Benchmark runner: imports every bench/bench_*.py and prints one table.

Each module defines `cases()` yielding tuples
    (case name, zembra callable, peer name, peer callable)
Both callables take no arguments; the runner times them the same way (median of repeats).
Run with `make bench` or `python bench/run.py [substring ...]` to filter modules.
"""
import importlib.util
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def median_seconds(fn, repeat=7, min_time=0.05):
    fn()  # warm-up
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time or number >= 1 << 20:
            break
        number *= 4
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - t0) / number)
    return statistics.median(samples)


def fmt(sec):
    if sec < 1e-6:
        return f"{sec * 1e9:.1f} ns"
    if sec < 1e-3:
        return f"{sec * 1e6:.2f} us"
    if sec < 1:
        return f"{sec * 1e3:.2f} ms"
    return f"{sec:.3f} s"


def load_modules(filters):
    for path in sorted(HERE.glob("bench_*.py")):
        if filters and not any(f in path.stem for f in filters):
            continue
        loader = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(loader)
        loader.loader.exec_module(mod)
        yield path.stem, mod


def main(argv):
    os.environ.setdefault("ZEMBRA_NUM_THREADS", str(os.cpu_count() or 1))
    rows = []
    for _, mod in load_modules(argv):
        for name, zfn, peer_name, pfn in mod.cases():
            zt = median_seconds(zfn)
            pt = median_seconds(pfn) if pfn is not None else float("nan")
            rows.append((name, fmt(zt), peer_name, fmt(pt) if pfn is not None else "-", zt / pt if pfn else float("nan")))
    header = ("case", "zembra median", "peer", "peer median", "ratio")
    widths = [max(len(str(r[i])) if i < 4 else 8 for r in rows + [header]) for i in range(5)]
    line = " | ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        cells = list(r[:4]) + [f"{r[4]:.2f}x"]
        print(" | ".join(str(c).ljust(w) for c, w in zip(cells, widths)))


if __name__ == "__main__":
    main(sys.argv[1:])
