"""Queue pool against the standard library's process pools: 10,000 no-op tasks and 2,000 tasks of
20 ms on 8 workers. Per-task overhead = median / task count; parallel efficiency of the 20 ms case
= 2,000 x 20 ms / (8 x median)."""
import concurrent.futures
import multiprocessing
import os
import sys
import tempfile

import zembra

# The pool's workers run this interpreter, which has what the tasks import (msgpack, zembra).
os.environ["PYTHON_INTERPRETER"] = sys.executable

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
WORKERS = 2 if SMOKE else 8
NOOP_TASKS, SLEEPY_TASKS = (20, 8) if SMOKE else (10_000, 2_000)


def noop(date, code):
    return [1.0]


def sleepy(date, code):
    import time  # the pool's workers run the function's source on its own
    time.sleep(0.02)
    return [1.0]


def _tasks(n):
    return [[20220101 + i % 50, f"{i:06d}"] for i in range(n)]


def _pool_run(fn, n):
    def run():
        with tempfile.TemporaryDirectory() as d:
            zembra.run_pools_queue(fn, _tasks(n), WORKERS, os.path.join(d, "b.bin"), 1, return_results=False)
    return run


# The peers' workers import these functions from this module by name (the runner imports bench
# modules from bench/ on sys.path, which spawned children inherit).
def _star(args):
    return args[0](*args[1])


def _mp_run(fn, n):
    def run():
        with multiprocessing.get_context("spawn").Pool(WORKERS) as p:
            out = list(p.imap_unordered(_star, [(fn, t) for t in _tasks(n)], chunksize=1))
        assert len(out) == n
    return run


def _cf_run(fn, n):
    def run():
        ctx = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=ctx) as ex:
            out = list(ex.map(fn, *zip(*_tasks(n))))
        assert len(out) == n
    return run


def cases():
    for fn, n, label in [(noop, NOOP_TASKS, f"{NOOP_TASKS:,} no-op tasks"),
                         (sleepy, SLEEPY_TASKS, f"{SLEEPY_TASKS:,} tasks of 20 ms")]:
        z = _pool_run(fn, n)
        yield (f"run_pools_queue {label}", z, "multiprocessing.Pool.imap_unordered", _mp_run(fn, n))
        yield (f"run_pools_queue {label}", z, "ProcessPoolExecutor.map", _cf_run(fn, n))
