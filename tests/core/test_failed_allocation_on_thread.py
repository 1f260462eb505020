"""One failed allocation on the calling thread, at every point of a call in turn: the call gives its result or
raises MemoryError, and the process goes on (its next call gives the result). Each case runs in a child
forked after its inputs were built, with an allocator shim (tests/failing_allocations.c, compiled here, loaded
with LD_PRELOAD) that fails the N-th allocation of the thread that armed it, for N = 1, 2, ... . The forked
children meet the state a fork leaves: the scheduler's library not yet used by them, the C library's stacks
of threads that ended in the parent, thread-local tables grown since."""
import json
import os
import subprocess
import sys

import pytest

from failed_allocation import failing_allocator  # noqa: F401


CHILD = r"""
import ctypes, hashlib, json, os, pickle, signal, sys, threading
name, grown, last = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
if grown:
    # Stacks of ended threads kept by the C library, then libraries with thread-local storage loaded.
    ts = [threading.Thread(target=lambda: None) for _ in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    import pyarrow.parquet, pandas, scipy.linalg
import numpy as np
import zembra as z
rng = np.random.default_rng(3)
cm = rng.standard_normal((60, 8))
gd = np.repeat(20240100 + np.arange(30), 41)
gf = np.round(rng.normal(0, 1, gd.size), 1)
son = np.cumsum(rng.normal(size=70)).round(3)
times = np.cumsum(rng.integers(1, 20, size=70)).astype(np.float64) * 1e9
dragon = np.array([1.0, 3.0, 2.0, 5.0, 4.0])
small = np.array([1.0, 1.1, 1.2, 1.15, 1.3])
calls = {
    "fast_correlation_matrix": lambda: z.fast_correlation_matrix(cm),
    "factor_grouping": lambda: z.factor_grouping(gd, gf, 7),
    "rolling_dtw_distance": lambda: z.rolling_dtw_distance(son, dragon, times, 2.0),
    "rolling_volatility": lambda: z.rolling_volatility(small, 3, 1),  # no pool: the poll clock's thread
}
call = calls[name]
digest = lambda: hashlib.sha1(pickle.dumps(call())).hexdigest()
if last == 0:
    print(digest())
    sys.exit(0)
fail = ctypes.CDLL(None).failing_allocations_arm_thread
outcomes = {}
for n in range(1, last + 1):
    pid = os.fork()
    if pid == 0:
        signal.alarm(120)  # a child that hangs ends, rather than outliving the test
        code = 0
        fail(n)
        try:
            call()
        except MemoryError:
            code = 3
        except BaseException:
            code = 4
        fail(0)
        try:
            code = code if digest() == os.environ["WANT"] else 5
        except BaseException:
            code = 6
        os._exit(code)
    _, st = os.waitpid(pid, 0)
    how = f"exit {os.WEXITSTATUS(st)}" if os.WIFEXITED(st) else f"signal {os.WTERMSIG(st)}"
    outcomes.setdefault(how, []).append(n)
print(json.dumps(outcomes))
"""


def run_child(library, name, grown, last, want):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", WANT=want, LD_PRELOAD=library, FAILING_ALLOCATIONS="1")
    env.pop("ZEMBRA_NUM_THREADS", None)
    r = subprocess.run([sys.executable, "-c", CHILD, name, "1" if grown else "0", str(last)], capture_output=True,
                       text=True, timeout=600, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1]), r.stderr


def reference(name):
    # the same call in the same kind of child, with no allocation failed
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("ZEMBRA_NUM_THREADS", None)
    r = subprocess.run([sys.executable, "-c", CHILD, name, "0", "0"], capture_output=True, text=True, timeout=120,
                       env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout.split()[-1]


# The first parallel call of a forked child (the scheduler's library first used there), and the poll
# clock's thread started in a child where the C library keeps stacks of threads that ended before
# libraries with thread-local storage were loaded.
@pytest.mark.parametrize("name, grown", [("fast_correlation_matrix", False), ("factor_grouping", False),
                                         ("rolling_dtw_distance", False), ("rolling_volatility", True)])
def test_one_failed_allocation_is_a_memory_error_or_nothing(failing_allocator, name, grown):
    want = reference(name)
    outcomes, err = run_child(failing_allocator, name, grown, 60, want)
    # exit 0: the result, exit 3: MemoryError; then the next call's result, in both
    assert set(outcomes) <= {"exit 0", "exit 3"}, (outcomes, err[-2000:])
    assert "exit 3" in outcomes  # the failures did reach the call
