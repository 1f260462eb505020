"""A process forked while another thread of its parent is inside a parallel call (its pool's
threads busy) makes its own parallel calls to their end, with the parent's bits. The fork comes
from the main thread while a second thread runs calls that release the interpreter lock, and from
a signal handler that runs inside a call that keeps the lock (its kernel busy on other threads)."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""\
    import os, signal, sys, threading, time
    import numpy as np
    import zembra

    rng = np.random.default_rng(7)
    small_block = rng.standard_normal((300, 400), dtype=np.float32)
    small_block[::13, ::7] = np.nan
    columns = rng.standard_normal((400, 60))
    columns[::11, ::5] = np.nan
    m = 200_000
    times = np.sort(rng.integers(0, 4 * 3600 * 10**9, m)).astype(np.int64)
    orders = rng.integers(0, m // 20, m).astype(np.int64)
    volumes = (rng.integers(1, 10, m) * rng.choice([1, 100], m, p=[0.95, 0.05])).astype(np.int64)

    def calls():
        return [zembra.tail_v2_rank_roll_factor_f32(small_block, [5, 20, 60]),
                zembra.fast_correlation_matrix_v2(columns, max_workers=3),
                zembra.fast_correlation_matrix_v2(columns, max_workers=0),
                zembra.order_contamination_parallel(times, orders, volumes, 10.0, 60.0)]

    def same(a, b):
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")

    reference = calls()

    def in_child():
        signal.setitimer(signal.ITIMER_REAL, 0)
        os._exit(0 if same(calls(), reference) else 3)

    FORKS = 10
    children = []
    started = 0

    def fork_once():
        global started
        if started == FORKS:
            return
        started += 1
        pid = os.fork()
        if pid == 0:
            in_child()
        children.append(pid)

    if sys.argv[1] == "released":
        big = rng.standard_normal((1500, 5000), dtype=np.float32)
        done = threading.Event()

        def long_calls():
            while not done.is_set():
                zembra.tail_v2_rank_roll_factor_f32(big, [5, 10, 20, 60, 120])

        worker = threading.Thread(target=long_calls)
        worker.start()
        time.sleep(0.3)
        for _ in range(FORKS):
            fork_once()
            time.sleep(0.15)
        done.set()
        worker.join()
    else:
        # Calls that keep the lock and run their pairs on the default pool; the handler runs in a
        # call's wait for its kernel, or between two calls while the pool's threads wind down.
        big = rng.standard_normal((1000, 600))
        big[::7, ::3] = np.nan
        signal.signal(signal.SIGALRM, lambda *_: fork_once())
        signal.setitimer(signal.ITIMER_REAL, 0.3, 0.15)
        while started < FORKS:
            zembra.fast_correlation_matrix_v2(big, max_workers=0)
        signal.setitimer(signal.ITIMER_REAL, 0)

    # Every child gets a generous limit of its own; one that has not ended by then hangs.
    deadline = time.monotonic() + 120
    ends = []
    for pid in children:
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                ends.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                ends.append("hung")
                break
            time.sleep(0.02)
    print(ends)
    print("parent", same(calls(), reference))
""")


@pytest.mark.timed
@pytest.mark.parametrize("lock", ["released", "held"])
def test_forked_child_runs_parallel_calls_with_the_parents_bits(tmp_path, lock):
    script = tmp_path / "forks.py"
    script.write_text(SCRIPT, encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("ZEMBRA_NUM_THREADS", None)
    r = subprocess.run([sys.executable, str(script), lock], env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str([0] * 10), "parent True"], r.stdout + r.stderr
