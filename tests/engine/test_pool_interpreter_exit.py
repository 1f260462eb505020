"""The interpreter's exit while daemon threads are inside the three pools (and a threaded call)
ends the process as it ends without zembra: status 0, nothing on standard error, and no child
of the runs left running. The runs' own threads (workers, monitors, collectors, relays) used to
run on while the process ran its static destructors (a worker decoding a reply read the field
names of a destroyed table), and some exits ended in SIGSEGV.

The moment of the exit varies from run to run and the fault showed in only some of them: many
short caller interpreters, a few at a time."""
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time

from processes import runs_script

PYTHON = sys.executable
RUNS = 10
AT_ONCE = 4
LIMIT = 180  # seconds for one caller: a hang at the exit fails the test

# Each task leaves its child's pid in PIDS, named by its pool; the main thread waits until every
# pool has run a task, then ends a little later (the delay varies with the run).
CALLER = textwrap.dedent("""\
    import os, sys, threading, time
    import numpy as np
    import zembra

    PIDS = os.environ["ZB_EXIT_PIDS"]

    # The children know only builtins and what a function imports itself.
    def queue_task(date, code):
        import os, time
        open(os.path.join(os.environ["ZB_EXIT_PIDS"], f"queue_{os.getpid()}"), "w").close()
        time.sleep(0.2)
        return [1.0, 2.0]

    def date_task(date):
        import os, time
        import pandas as pd
        open(os.path.join(os.environ["ZB_EXIT_PIDS"], f"date_{os.getpid()}"), "w").close()
        time.sleep(0.2)
        return [pd.Series({"000001": 1.0, "000002": 2.0})]

    def simple_task(date, code):
        import os, time
        open(os.path.join(os.environ["ZB_EXIT_PIDS"], f"simple_{os.getpid()}"), "w").close()
        time.sleep(0.2)

    def looping(call):
        def loop():
            n = 0
            while True:
                n += 1
                call(n)
        threading.Thread(target=loop, daemon=True).start()

    tasks = [[20220101 + i, "000001"] for i in range(60)]
    looping(lambda n: zembra.run_pools_queue(queue_task, tasks, 2, f"q{n}.bin", 2, return_results=False))
    looping(lambda n: zembra.run_pools_queue_date_only(date_task, [d for d, _ in tasks], 2, f"d{n}.bin", 1))
    looping(lambda n: zembra.run_pools_simple(simple_task, tasks, 2, f"s{n}.log"))
    x = np.random.default_rng(0).random((2000, 20))
    looping(lambda n: (zembra.fast_correlation_matrix(x, max_workers=2), time.sleep(0.005)))

    end = time.monotonic() + 120
    while {n.split("_")[0] for n in os.listdir(PIDS)} != {"queue", "date", "simple"}:
        if time.monotonic() > end:
            sys.exit("not every pool ran a task")
        time.sleep(0.02)
    time.sleep(float(sys.argv[1]))
    """)


def run_caller(script, folder, delay):
    pids = folder / "pids"
    tmp = folder / "tmp"
    pids.mkdir(parents=True)
    tmp.mkdir()
    env = dict(os.environ, ZB_EXIT_PIDS=str(pids), TMPDIR=str(tmp))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        out = subprocess.run([PYTHON, str(script), f"{delay:.3f}"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=LIMIT)
        status, err = out.returncode, out.stderr
    except subprocess.TimeoutExpired:
        status, err = "hang", ""
    # The children's command lines name their scripts, which lie in this caller's TMPDIR.
    children = [int(n.split("_")[1]) for n in os.listdir(pids)]
    marker = os.fsencode(str(tmp))
    end = time.monotonic() + 30
    while any(runs_script(p, marker) for p in children) and time.monotonic() < end:
        time.sleep(0.05)
    left = [p for p in children if runs_script(p, marker)]
    for p in left:
        os.kill(p, signal.SIGKILL)
    return delay, status, err, left


def test_exit_with_daemon_threads_inside_every_pool_is_clean(tmp_path):
    script = tmp_path / "caller.py"
    script.write_text(CALLER, encoding="utf-8")
    # From at once to 0.7 s after every pool's first task: between tasks and inside one.
    delays = [(i % 8) * 0.1 for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        results = list(pool.map(lambda i: run_caller(script, tmp_path / f"run{i}", delays[i]), range(RUNS)))
    bad = [r for r in results if r[1:3] != (0, "")]
    assert not bad, f"{len(bad)} of {RUNS} exits were not clean; first: " + repr(bad[0])[:2000]
    orphans = [r for r in results if r[3]]
    assert not orphans, "children of the runs outlived their caller: " + repr(orphans[0])
