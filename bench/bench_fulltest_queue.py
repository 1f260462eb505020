"""Full-test queue against concurrent.futures.ProcessPoolExecutor(8) on the same task list: no-op tasks
and tasks of 20 ms on 8 workers. The workers of redo_r4_run_fulltest_queue run the stand-in research
package of the tests (tests/fixtures/fulltest_root); each call starts afresh (resume=False) and
writes one done marker per task. The peer maps a function over the same (factor, stage, gap) tasks.

Default sizes: 400 no-op tasks and 80 tasks of 20 ms; ZEMBRA_BENCH_LARGE=1: 2,000 and 200.

    python bench/bench_fulltest_queue.py    # per-task overhead, efficiency and peak memory per case

Run directly, each side is called in a fresh interpreter (median of 3): "ovh ms/task" is the worker
time per task beyond the task's own work ((seconds x workers - work) / tasks), "effic." the share of
worker time spent in the 20 ms tasks, "peak MB" the calling process's peak resident size and
"worker MB" the largest worker's.
"""
import concurrent.futures
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time

import zembra

HERE = pathlib.Path(__file__).resolve().parent
PROJECT_ROOT = HERE.parent / "tests" / "fixtures" / "fulltest_root"
SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
WORKERS = 2 if SMOKE else 8
NOOP_TASKS, SLOW_TASKS = (8, 4) if SMOKE else (2_000, 200) if LARGE else (400, 80)
TASK_SECONDS = 0.02


def _names(prefix, n_tasks):
    # Each factor selected at gap 5 gives two tasks (raw and neu).
    return [f"{prefix}{i}" for i in range(n_tasks // 2)]


def noop_task(name, stage, gap):
    return True


def slow_task(name, stage, gap):
    time.sleep(TASK_SECONDS)
    return True


def _fulltest_run(names):
    def run():
        os.environ["REDO_R4_PROJECT_ROOT"] = str(PROJECT_ROOT)
        with tempfile.TemporaryDirectory() as d:
            r = zembra.redo_r4_run_fulltest_queue("bench", names, [], d, d, d, os.path.join(d, "style.parquet"),
                                                  fulltest_jobs=WORKERS, python_path=sys.executable, resume=False)
        assert r["processed_tasks"] == 2 * len(names)
    return run


def _executor_run(fn, names):
    tasks = [(n, st, 5) for n in names for st in ("raw", "neu")]

    def run():
        ctx = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=ctx) as ex:
            out = list(ex.map(fn, *zip(*tasks)))
        assert len(out) == len(tasks)
    return run


def cases():
    for prefix, fn, n, label in [("noop", noop_task, NOOP_TASKS, f"{NOOP_TASKS:,} no-op tasks"),
                                 ("slow20_", slow_task, SLOW_TASKS, f"{SLOW_TASKS:,} tasks of 20 ms")]:
        names = _names(prefix, n)
        yield (f"redo_r4_run_fulltest_queue {label}, {WORKERS} workers", _fulltest_run(names),
               f"ProcessPoolExecutor({WORKERS}).map", _executor_run(fn, names))


# ------------------------------------------------------------------------------------------
# Run directly: one call of each side in a child process, with its own and its workers' peak memory
# ------------------------------------------------------------------------------------------

_CHILD = """
import importlib, os, resource, sys, time
# Imported by name, so that the peer's spawned workers find the task functions.
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
mod = importlib.import_module("bench_fulltest_queue")
case = list(mod.cases())[int(sys.argv[2])]
fn = case[1] if sys.argv[3] == "zembra" else case[3]
saved = os.dup(1)
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
t0 = time.perf_counter()
fn()
dt = time.perf_counter() - t0
os.dup2(saved, 1)
own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{dt} {own} {workers}")
"""


def _measure(index, side, repeats=3):
    import subprocess
    runs = []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", _CHILD, __file__, str(index), side], capture_output=True, text=True,
                             check=True).stdout.split()
        runs.append(tuple(float(x) for x in out))
    runs.sort()
    return runs[len(runs) // 2]


def main():
    print(f"{'case':<56} {'side':<30} {'s/call':>8} {'ovh ms/task':>11} {'effic.':>7} {'peak MB':>8} {'worker MB':>10}")
    for i, (name, _, peer_name, _) in enumerate(cases()):
        n = NOOP_TASKS if "no-op" in name else SLOW_TASKS
        work = 0.0 if "no-op" in name else n * TASK_SECONDS
        for side, label in (("zembra", "redo_r4_run_fulltest_queue"), ("peer", peer_name)):
            dt, own, workers = _measure(i, side)
            # Overhead per task beyond the task's own work on the workers; efficiency of the 20 ms tasks.
            overhead = (dt * WORKERS - work) / n * 1000
            eff = f"{work / (WORKERS * dt):.2f}" if work else "-"
            print(f"{name:<56} {label:<30} {dt:>8.3f} {overhead:>11.3f} {eff:>7} {own:>8.1f} {workers:>10.1f}",
                  flush=True)


if __name__ == "__main__":
    main()
