"""One failed allocation inside a call: a small preloaded library (built here with the C compiler)
makes the N-th malloc/calloc/realloc/memalign from the moment it is armed return NULL, once. A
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

SHIM = r'''
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
static _Atomic long countdown;
/* Fails the n-th allocation from now (0: none). */
void zb_fail_nth(long n) { atomic_store(&countdown, n); }
/* Allocations still to come before the failure: 0 once it happened. */
long zb_fail_pending(void) { return atomic_load(&countdown); }
static int fail_now(void) {
    long c = atomic_load_explicit(&countdown, memory_order_relaxed);
    while (c > 0)
        if (atomic_compare_exchange_weak(&countdown, &c, c - 1)) {
            if (c != 1) return 0;
            errno = ENOMEM;
            return 1;
        }
    return 0;
}
void *malloc(size_t n) { return fail_now() ? NULL : __libc_malloc(n); }
void *calloc(size_t a, size_t b) { return fail_now() ? NULL : __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { return fail_now() ? NULL : __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { return fail_now() ? NULL : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return fail_now() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p;
    if (fail_now()) return ENOMEM;
    p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
'''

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
arm, pending = lib.zb_fail_nth, lib.zb_fail_pending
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
    folder = tmp_path_factory.mktemp("failed_allocation")
    src, lib = folder / "fail_nth.c", folder / "fail_nth.so"
    src.write_text(SHIM)
    r = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(lib), str(src)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot build the failing allocator: " + r.stderr[-500:])
    return str(lib)


def sweep_failures(library, folder, setup, call, first=1, last=100_000, timeout=900):
    """Runs the sweep of the N-th allocation failing in `call` (an expression over the names the
    statements `setup` define) in one child; returns its report: "memory_errors" and "served"
    (counts of N), "wrong" ([N, outcome] of any other outcome), "reached" (the last N the call
    reached) and "after" (the call after the sweep gave the reference result). The child works
    in `folder`."""
    env = dict(os.environ, LD_PRELOAD=library, OPENBLAS_NUM_THREADS="1")
    report = os.path.join(folder, "sweep.json")
    r = subprocess.run([sys.executable, "-c", SWEEP, textwrap.dedent(setup), call, str(first), str(last), report],
                       capture_output=True, text=True, timeout=timeout, env=env, cwd=folder)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    with open(report) as f:
        return json.load(f)
