"""The per-call thread pool, the default pool's size and the checked-arithmetic helpers,
through the test-only extension."""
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
