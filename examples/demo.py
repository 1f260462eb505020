"""A short tour of zembra on generated data, ending with the batch engine.

The batch engine part runs a factor function over a few thousand (date, code) tasks in child
processes, streams the results into a backup file, interrupts a run once its first results are
stored, resumes it and queries the stored results; its folder is removed at the end.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import zembra


def factor(date, code):
    """A toy factor: a few statistics of a price path seeded by the task key."""
    import math
    import random
    import time as _t

    rnd = random.Random(date * 1_000_003 + int(code))
    p = [100.0]
    for _ in range(200):
        p.append(p[-1] * math.exp(rnd.gauss(0.0, 0.01)))
    rets = [math.log(b / a) for a, b in zip(p, p[1:])]
    mean = sum(rets) / len(rets)
    var = sum((r - mean) ** 2 for r in rets) / (len(rets) - 1)
    _t.sleep(0.01)
    return [mean, math.sqrt(var), p[-1] / p[0] - 1.0, max(p) / min(p)]


def tasks():
    dates = [20240101 + d for d in range(20)]
    codes = [f"{600000 + c:06d}" for c in range(150)]
    return [[d, c] for d in dates for c in codes]


BATCH = 300  # results per write to the backup


def run_engine(backup, n_jobs=4, return_results=True):
    return zembra.run_pools_queue(factor, tasks(), n_jobs, backup, 4, backup_batch_size=BATCH,
                                  return_results=return_results)


def tour_of_functions():
    rng = np.random.default_rng(7)
    print("functions available:", len(zembra.__all__))
    print("sum_as_string(3, 4) =", zembra.sum_as_string(3, 4))
    x = rng.normal(size=(500, 3))
    y = 1.0 + x @ np.array([0.5, -2.0, 3.0]) + rng.normal(scale=0.1, size=500)
    print("ols coefficients + R2:", np.round(zembra.ols(x, y), 4))
    x[10, 1] = np.nan
    res = zembra.ols_residuals(x, y)
    print("ols_residuals: NaN rows =", int(np.isnan(res).sum()), "std =", round(float(np.nanstd(res)), 4))
    s = rng.integers(0, 10, size=12).astype(float).tolist()
    print("series:", s)
    print("max_range_loop:", zembra.max_range_loop(s))
    print("min_range_loop:", zembra.min_range_loop(s, allow_equal=False))


def stored_count(backup):
    """Records in the backup so far (0 while the file has no committed batch yet)."""
    try:
        stored = zembra.query_backup(backup)
    except (OSError, ValueError, RuntimeError):
        return 0
    return 0 if stored is None else len(stored)


def interrupted_run(backup, at_least):
    """Starts the engine in a child and sends it Ctrl-C (SIGINT) once `at_least` records are stored,
    whatever the machine's speed; returns the child's last lines."""
    log_path = backup + ".log"
    with open(log_path, "w+") as log:
        child = subprocess.Popen([sys.executable, __file__, "--engine-only", backup],
                                 stdout=log, stderr=subprocess.STDOUT, text=True)
        try:
            while stored_count(backup) < at_least:
                if child.poll() is not None:
                    log.seek(0)
                    raise RuntimeError("the engine ended before storing a batch:\n" + log.read())
                time.sleep(0.05)
        finally:
            # On every way out the engine is stopped as by Ctrl-C, so that it ends its workers and
            # removes its own run folder; it is killed only if it does not end.
            if child.poll() is None:
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        log.seek(0)
        return log.read().strip().splitlines()[-3:]


def tour_of_batch_engine():
    workdir = tempfile.mkdtemp(prefix="zembra_demo_")
    try:
        engine_in(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def engine_in(workdir):
    backup = os.path.join(workdir, "factors.bin")
    n = len(tasks())
    print(f"\n== batch engine: {n} tasks, 4 workers, backup file {backup}")

    # A first run, interrupted with Ctrl-C (SIGINT) once its first batch is stored: what was
    # collected is kept.
    said = interrupted_run(backup, BATCH)
    print("interrupted run said:", *said, sep="\n  ")
    print("records stored before the interruption:", stored_count(backup))

    # The resume runs only the pending tasks and returns every result.
    t0 = time.time()
    result = run_engine(backup)
    print(f"resumed run finished in {time.time() - t0:.1f}s; result shape {result.shape}")

    # Query the store: one date, two codes.
    q = zembra.query_backup_fast(backup, dates=[20240105], codes=["600000", "600001"])
    print("query date 20240105, codes 600000/600001:")
    for d, c, f in zip(q["date"], q["code"], q["factors"]):
        print(f"  {d} {c} vol={f[1]:.5f} ret={f[2]:+.4f}")


def main(argv):
    if len(argv) == 2 and argv[0] == "--engine-only":
        try:
            run_engine(argv[1], return_results=False)
        except KeyboardInterrupt:
            print("run interrupted; collected results were saved")
        return
    tour_of_functions()
    tour_of_batch_engine()


if __name__ == "__main__":
    main(sys.argv[1:])
