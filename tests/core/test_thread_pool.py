"""The per-call thread pool, the default pool's size and the checked-arithmetic helpers,
through the test-only extension."""
import json
import math
import os
import subprocess
import sys

import pytest

t = pytest.importorskip("_zembra_testing")


@pytest.mark.parametrize("n", [1, 2, 3, 7])
def test_dedicated_pool_runs_every_index_once_on_at_most_n_threads(n):
    size, inside, total, threads = t.pool_run_probe(n, 20000)
    assert size == n and inside == n
    assert total == 20000 * 19999 // 2
    assert 1 <= threads <= n


def test_pool_of_zero_threads_takes_the_default_size():
    default = t.pool_sizes()[0]
    size, inside, total, _ = t.pool_run_probe(0, 100)
    assert size == default == inside and total == 4950


def test_empty_range_runs_nothing():
    assert t.pool_run_probe(3, 0)[2:] == (0, 0)


@pytest.mark.parametrize(
    "kind, text, shown",
    [
        (0, "", "The global thread pool has already been initialized."),
        (1, "", "The current thread is already part of another thread pool."),
        (2, "Resource temporarily unavailable (os error 11)", "Resource temporarily unavailable (os error 11)"),
    ],
)
@pytest.mark.parametrize("prefix", ["创建线程池失败: ", "线程池创建失败: "])
def test_failed_build_becomes_runtime_error_with_the_callers_prefix(kind, text, shown, prefix):
    with pytest.raises(RuntimeError) as e:
        t.pool_run_probe(4, fail_kind=kind, io_text=text, prefix=prefix)
    assert str(e.value) == prefix + shown
    # The injected failure is used up: the next build succeeds.
    assert t.pool_run_probe(2, 10)[0] == 2


def test_raw_build_error_and_shared_routine():
    assert t.pool_try_build_probe(2, "boom") == ("boom", "创建线程池失败: boom")
    assert t.pool_try_build_probe(0) == (
        "The global thread pool has already been initialized.",
        "创建线程池失败: The global thread pool has already been initialized.",
    )


def _sizes_in_child(env_value):
    env = dict(os.environ)
    env.pop("ZEMBRA_NUM_THREADS", None)
    if env_value is not None:
        env["ZEMBRA_NUM_THREADS"] = env_value
    code = "import _zembra_testing as t; print(*t.pool_sizes())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60, check=True)
    return tuple(int(v) for v in out.stdout.split())


@pytest.mark.parametrize("value, expect", [("3", 3), ("1", 1), (None, None), ("0", None), ("abc", None), ("", None)])
def test_default_pool_size_from_environment(value, expect):
    default, cpus, current, inside = _sizes_in_child(value)
    assert default == (expect if expect is not None else cpus)
    assert current == inside == default


@pytest.mark.parametrize(
    "x, expect",
    [
        (math.nan, (0, 0, 0, 0)),
        (1e300, (2**63 - 1, 2**31 - 1, 2**64 - 1, 255)),
        (-math.inf, (-(2**63), -(2**31), 0, 0)),
        (-3.7, (-3, -3, 0, 0)),
        (300.9, (300, 300, 300, 255)),
        (2.0**63, (2**63 - 1, 2**31 - 1, 2**63, 255)),
    ],
)
def test_saturating_conversion(x, expect):
    assert t.saturate_probe(x) == expect


def test_checked_square_size():
    assert t.checked_square_probe(0) == 0
    assert t.checked_square_probe(3000) == 9_000_000
    for n in (2**32, 2**62):
        with pytest.raises(MemoryError):
            t.checked_square_probe(n)


# Calls whose pools have a fixed size (10 for the rolling DTW, 5 for the parallel contamination,
# 8 by default for the neighbourhood analysis, 16 when asked for), each on a machine with fewer
# CPUs than that (the child's affinity set), then again on all of them.
FIXED_POOLS_CHILD = """
import hashlib, json, os, sys
cpus = sys.argv[1]
if cpus != "all":
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(cpus)]))
import numpy as np
import zembra

rng = np.random.default_rng(3)
n = 400
son = rng.standard_normal(n)
exch = np.cumsum(rng.integers(1, 3000, n)).astype(np.float64)
out = {"dtw": zembra.rolling_dtw_distance(son, rng.standard_normal(15), exch, 1.0)}
m = 5000
time = np.sort(rng.integers(0, 10**9, m)).astype(np.int64)
order = rng.integers(1, 300, m).astype(np.int64)
volume = rng.integers(1, 1000, m).astype(np.int64)
out["contamination"] = zembra.order_contamination_parallel(time, order, volume, 10.0, 1.0)
out["contamination_serial"] = zembra.order_contamination(time, order, volume, 10.0, 1.0)
ask = rng.integers(1, 2000, m).astype(np.int64)
bid = rng.integers(1, 2000, m).astype(np.int64)
out["neighbourhood"] = zembra.order_neighborhood_analysis(ask, bid, volume.astype(float), time)[0]
out["neighbourhood_16"] = zembra.order_neighborhood_analysis(ask, bid, volume.astype(float), time, num_threads=16)[0]
digest = {k: hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest() for k, v in out.items()}
print(json.dumps({"digest": digest, "cpus": len(os.sched_getaffinity(0))}))
"""


@pytest.mark.timed
def test_fixed_size_pools_print_nothing_on_a_smaller_machine_and_give_the_same_results():
    runs = {}
    for cpus in ("2", "all"):
        r = subprocess.run([sys.executable, "-c", FIXED_POOLS_CHILD, cpus], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        runs[cpus] = json.loads(r.stdout)
    assert runs["2"]["cpus"] == min(2, runs["all"]["cpus"])
    assert runs["2"]["digest"] == runs["all"]["digest"]
    d = runs["2"]["digest"]
    assert d["contamination"] == d["contamination_serial"] and d["neighbourhood"] == d["neighbourhood_16"]
