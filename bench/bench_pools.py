"""Queue pool against the standard library's process pools: 10,000 no-op tasks and 2,000 tasks of
20 ms on 8 workers. Per-task overhead = median / task count; parallel efficiency of the 20 ms case
= 2,000 x 20 ms / (8 x median).

A research function of about 5 ms of numpy and pandas (a random series of 60,000 values, a rolling
mean, two standard deviations, a percentile) through the three pools and ProcessPoolExecutor with
the spawn context, on 1 worker (600 tasks) and 8 workers (8,000 tasks): the queue pool against the
simple pool and each pool against the executor. The date-only pool runs the same function once per
date, over as many dates as the others have tasks."""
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
# (workers, tasks) of the research-function rows
RESEARCH_RUNS = [(1, 4), (2, 8)] if SMOKE else [(1, 600), (8, 8_000)]


def noop(date, code):
    return [1.0]


def sleepy(date, code):
    import time  # the pool's workers run the function's source on its own
    time.sleep(0.02)
    return [1.0]


def research(date, code):
    import numpy as np  # the pool's workers run the function's source on its own
    import pandas as pd
    rng = np.random.default_rng(int(date) * 1000 + int(code) % 1000)
    s = pd.Series(rng.standard_normal(60_000))
    m = s.rolling(20).mean()
    return [float(m.std()), float(s.std()), float(np.percentile(s.values, 90))]


def research_small_calls(date, code):
    """A research function that calls zembra on one stock's small pieces, 100 times a task."""
    import numpy as np
    import zembra
    rng = np.random.default_rng(int(date) * 1000 + int(code) % 1000)
    p = 10.0 + np.cumsum(rng.normal(0.0, 0.01, 240))
    out = 0.0
    for i in range(25):
        w = p[i * 8:i * 8 + 24]
        out += float(zembra.rolling_volatility(w, 5, 1)[-1]) + float(zembra.rolling_cv(w, 5, 1)[-1])
        out += float(zembra.trend(w.tolist())) + float(zembra.calculate_entropy_1d(np.round(w, 1)))
    return [out, float(p[-1]), float(p.std())]


def research_by_date(date):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(int(date) * 1000)
    s = pd.Series(rng.standard_normal(60_000))
    m = s.rolling(20).mean()
    values = [float(m.std()), float(s.std()), float(np.percentile(s.values, 90))]
    return [pd.Series([v], index=["000001"]) for v in values]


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


def _research_runs(workers, n):
    tasks = _tasks(n)
    dates = [20000101 + i for i in range(n)]

    def queue():
        with tempfile.TemporaryDirectory() as d:
            zembra.run_pools_queue(research, tasks, workers, os.path.join(d, "b.bin"), 3, return_results=False)

    def date_only():
        with tempfile.TemporaryDirectory() as d:
            zembra.run_pools_queue_date_only(research_by_date, dates, workers, os.path.join(d, "b.bin"), 3)

    def simple():
        with tempfile.TemporaryDirectory() as d:
            zembra.run_pools_simple(research, tasks, workers, log_path=os.path.join(d, "s.log"))

    def small_calls():
        with tempfile.TemporaryDirectory() as d:
            zembra.run_pools_queue(research_small_calls, tasks, workers, os.path.join(d, "b.bin"), 3,
                                   return_results=False)

    def executor():
        ctx = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx) as ex:
            out = list(ex.map(research, *zip(*tasks)))
        assert len(out) == n

    queue.small_calls = small_calls
    return queue, date_only, simple, executor


def cases():
    for workers, n in RESEARCH_RUNS:
        queue, date_only, simple, executor = _research_runs(workers, n)
        label = f"5 ms fn, {workers} worker{'s' if workers > 1 else ''}, {n:,} tasks"
        ppe = "ProcessPoolExecutor(spawn).map"
        yield (f"run_pools_queue {label}", queue, "run_pools_simple", simple)
        yield (f"run_pools_queue {label}", queue, ppe, executor)
        yield (f"run_pools_queue_date_only {label.replace('tasks', 'dates')}", date_only, ppe, executor)
        yield (f"run_pools_simple {label}", simple, ppe, executor)
    for fn, n, label in [(noop, NOOP_TASKS, f"{NOOP_TASKS:,} no-op tasks"),
                         (sleepy, SLEEPY_TASKS, f"{SLEEPY_TASKS:,} tasks of 20 ms")]:
        z = _pool_run(fn, n)
        yield (f"run_pools_queue {label}", z, "multiprocessing.Pool.imap_unordered", _mp_run(fn, n))
        yield (f"run_pools_queue {label}", z, "ProcessPoolExecutor.map", _cf_run(fn, n))
