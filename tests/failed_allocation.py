"""One failed allocation inside a call: a small preloaded library (tests/failing_allocations.c, built
here with the C compiler) makes the N-th malloc/calloc/realloc/memalign from the moment it is armed
return NULL, once. A
child interpreter builds its inputs, makes one call that succeeds (its reference result, and the
process's lasting state: pools, caches), then arms N = 1, 2, ... before the same call until the
call no longer reaches the N-th allocation. Each call must give the reference result or raise
MemoryError, never end or hang the process, and a call after the sweep must still give the result."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_allocations.c")

SWEEP = r'''
import ctypes, json, math, sys
import numpy as np
import zembra
setup, call, first, last, report = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
env = {"np": np, "zembra": zembra}
exec(setup, env)
code = compile(call, "call", "eval")

def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=np.asarray(a).dtype.kind in "fc")
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b

want = eval(code, env)
lib = ctypes.CDLL(None)
arm, pending = lib.failing_allocations_arm, lib.failing_allocations_pending
arm.argtypes, pending.restype = [ctypes.c_long], ctypes.c_long
out = {"memory_errors": 0, "served": 0, "wrong": [], "reached": 0}
for n in range(first, last + 1):
    arm(n)
    try:
        got, err = eval(code, env), None
    except MemoryError as e:
        got, err = None, e
    except BaseException as e:
        got, err = None, e
    left = pending()
    arm(0)
    if left > 0:  # the call ended before its n-th allocation
        break
    out["reached"] = n
    if isinstance(err, MemoryError) and str(err):
        out["memory_errors"] += 1
    elif err is None and same(got, want):
        out["served"] += 1
    else:
        out["wrong"].append([n, repr(got)[:200] if err is None else type(err).__name__ + ": " + str(err)[:300]])
out["after"] = same(eval(code, env), want)
with open(report, "w") as f:
    json.dump(out, f, ensure_ascii=False)
'''


@pytest.fixture(scope="session")
def failing_allocator(tmp_path_factory):
    """Path of the preloadable library; skipped without a C compiler or glibc's allocator entries."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler on Linux")
    lib = tmp_path_factory.mktemp("failed_allocation") / "libfailing_allocations.so"
    r = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(lib), SHIM, "-ldl"], capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        pytest.skip("cannot build the failing allocator: " + r.stderr[-500:])
    return str(lib)


def sweep_failures(library, folder, setup, call, first=1, last=100_000, timeout=900):
    """Runs the sweep of the N-th allocation failing in `call` (an expression over the names the
    statements `setup` define) in one child; returns its report: "memory_errors" and "served"
    (counts of N), "wrong" ([N, outcome] of any other outcome), "reached" (the last N the call
    reached) and "after" (the call after the sweep gave the reference result). The child works
    in `folder`."""
    env = dict(os.environ, LD_PRELOAD=library, FAILING_ALLOCATIONS="1", OPENBLAS_NUM_THREADS="1")
    report = os.path.join(folder, "sweep.json")
    r = subprocess.run([sys.executable, "-c", SWEEP, textwrap.dedent(setup), call, str(first), str(last), report],
                       capture_output=True, text=True, timeout=timeout, env=env, cwd=folder)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    with open(report) as f:
        return json.load(f)
