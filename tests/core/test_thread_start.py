"""A process short of address space: calls whose threads (the pools' workers, the poll clock's thread)
or whose memory cannot be had either give their usual result or raise MemoryError / RuntimeError with
a clear message; the process never aborts or hangs, and its next call is right. Each case runs in a
child interpreter that lowers RLIMIT_AS to its own size after import plus a small margin, so that the
first threads of the call are the ones that meet the limit."""
import hashlib
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import zembra

SETUP = r"""
import numpy as np
rng = np.random.default_rng(3)
x53 = rng.standard_normal((5, 3), dtype=np.float32)
son = np.cumsum(rng.normal(size=70)).round(3)
times = np.cumsum(rng.integers(1, 20, size=70)).astype(np.float64) * 1e9
dragon = np.array([1.0, 3.0, 2.0, 5.0, 4.0])
theme = rng.uniform(0.5, 2.0, (2, 40, 50, 34))
cm = rng.standard_normal((60, 8))
ca, cb = rng.standard_normal((2, 50, 7))
gd = np.repeat(20240100 + np.arange(30), 41)
gf = np.round(rng.normal(0, 1, gd.size), 1)
small = np.array([1.0, 1.1, 1.2, 1.15, 1.3])
"""

CALLS = {
    "tail_v3_rank_roll_block_f32": "z.tail_v3_rank_roll_block_f32(x53, [2, 3])",
    "rolling_dtw_distance": "z.rolling_dtw_distance(son, dragon, times, 2.0)",
    "compute_theme_feature_expansion_from_minute": "z.compute_theme_feature_expansion_from_minute(theme, k=4)",
    "fast_correlation_matrix": "z.fast_correlation_matrix(cm)",
    "rolling_correlation_mean": "z.rolling_correlation_mean(cm, 5)",
    "dataframe_corrwith": "z.dataframe_corrwith(ca, cb)",
    "factor_grouping": "z.factor_grouping(gd, gf, 7)",
    # no pool: only the poll clock's thread may be missing
    "rolling_volatility": "z.rolling_volatility(small, 3, 1)",
}

CHILD = SETUP + r"""
import hashlib, json, pickle, resource, sys
import zembra as z
call, margin = sys.argv[1], int(sys.argv[2])
digest = lambda r: hashlib.sha1(pickle.dumps(r)).hexdigest()
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + margin * 2**20, resource.RLIM_INFINITY))
try:
    out = {"under": digest(eval(call))}
except (MemoryError, RuntimeError) as e:
    out = {"under": f"{type(e).__name__}: {e}"}
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
out["after"] = digest(eval(call))
print(json.dumps(out))
"""


def reference(call):
    ns = {"z": zembra}
    exec(SETUP, ns)
    return hashlib.sha1(pickle.dumps(eval(call, ns))).hexdigest()


@pytest.mark.parametrize("margin_mib", [1, 8, 20, 36])
@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_short_of_threads_or_memory_ends_cleanly(name, margin_mib):
    call = CALLS[name]
    # OpenBLAS starts threads of its own at load time that retry their buffers for ever when the
    # address space is full; the call under test never uses them.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("ZEMBRA_NUM_THREADS", None)
    r = subprocess.run([sys.executable, "-c", CHILD, call, str(margin_mib)], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout.splitlines()[-1])
    want = reference(call)
    under = out["under"]
    if under != want:
        kind, _, message = under.partition(": ")
        assert kind in ("MemoryError", "RuntimeError"), under
        assert "memory" in message or "内存" in message or "线程无法启动" in message, under
        assert "internal error" not in message, under
    assert out["after"] == want


# ---------------------------------------------------------------------------------------------
# Failed starts injected one at a time, through the test-only extension
# ---------------------------------------------------------------------------------------------

EAGAIN = 11


@pytest.mark.parametrize("good", [0, 1, 3])
@pytest.mark.parametrize("code", [EAGAIN, 0])
def test_a_thread_group_keeps_and_joins_what_started(good, code):
    t = pytest.importorskip("_zembra_testing")
    # Every thread that started has run its body by the time the group is gone; none past the failure.
    assert t.thread_group_probe(5, good, code, False) == (good, good)
    assert t.thread_group_probe(3, 3, code, False) == (3, 3)


@pytest.mark.parametrize("code, kind, text", [(EAGAIN, RuntimeError, os.strerror(EAGAIN)), (0, MemoryError, "内存不足")])
def test_a_failed_start_becomes_a_clear_error(code, kind, text):
    t = pytest.importorskip("_zembra_testing")
    with pytest.raises(kind) as e:
        t.thread_group_probe(4, 2, code, True, "启动 worker 线程失败: ")
    assert str(e.value) == "启动 worker 线程失败: 线程无法启动: " + text


@pytest.mark.parametrize("code", [EAGAIN, 0])
def test_a_call_whose_clock_cannot_start_runs_unwatched(code):
    # The first watched call of a fresh process starts the poll clock's thread; when it cannot, the call
    # still runs (its clock stands still), so do the calls of the next second without trying again (a
    # failed start costs many small calls), and the first call after that second starts the clock.
    pytest.importorskip("_zembra_testing")
    r = subprocess.run([sys.executable, "-c", "import _zembra_testing as t, sys; "
                        f"print(*t.watched_calls_with_a_clock_that_cannot_start({code}))"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    first, second, third = map(int, r.stdout.split())
    assert first == 0 and second in (0, -1) and third > 0, (first, second, third)
