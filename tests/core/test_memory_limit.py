"""Results (and working matrices) that grow with the square of an input are refused with a
MemoryError naming the size they need when it is more than the memory available, before anything is
allocated or filled: with overcommit, such a block would be granted and the process killed while
filling it. The limit is lowered in a child through RLIMIT_AS, which the check counts; a size beyond
any machine's memory is refused in this process."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import zembra

# (function, call on a size n, n x n float64 blocks the call needs at once)
CASES = [
    ("difference_matrix", "f(np.zeros(n))", 1),
    ("difference_matrix_memory_efficient", "f(np.zeros(n))", 1),
    ("cosine_similarity_matrix", "f(np.ones(n), np.ones(n), np.ones(n))", 1),
    ("vector_similarity_matrices", "f(np.ones(n), np.ones(n), np.ones(n))", 2),
    ("fast_correlation_matrix", "f(np.zeros((3, n)))", 1),
    ("fast_correlation_matrix_v2", "f(np.zeros((3, n)))", 1),
    ("rolling_correlation_mean", "f(np.zeros((3, n)), 2)", 1),
    ("rolling_correlation_skew", "f(np.zeros((3, n)), 2)", 1),
    ("check_string_proximity_matrix", "f(['ab'] * n)", 1),
    ("check_string_proximity_matrix_with_tolerance", "f(['ab'] * n, 1)", 1),
    # one column: its difference matrix and the eigenvalue routine's copy
    ("matrix_eigenvalue_analysis_modified", "f(np.zeros((n, 1)))", 2),
    ("matrix_eigenvalue_analysis_modified_ultra", "f(np.zeros((n, 1)))", 2),
    # ridge 0: the full covariance of n blocks, its ridged copy and the factor
    ("distances_to_frontier", "f(np.random.default_rng(1).normal(0, 0.01, 2 * n), 2, ridge=0.0)", 3),
]
IDS = [c[0] for c in CASES]

CHILD = r'''
import json, resource, sys
import numpy as np
import zembra
name, call, n_big, n_small = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
f = getattr(zembra, name)
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
out = {}
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    eval(call, {"f": f, "np": np, "n": n_big})
    out["big"] = "returned"
except MemoryError as e:
    out["big"] = str(e)
out["rss_growth_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
eval(call, {"f": f, "np": np, "n": n_small})  # a small call still runs under the same limit
out["small"] = "ok"
print(json.dumps(out))
'''


def run_child(*args):
    # NumPy's OpenBLAS starts its own threads when it loads, and they retry their buffers for ever
    # in a process short of address space: the child runs with one thread of each pool, so that only
    # the call under test meets the limit.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", ZEMBRA_NUM_THREADS="2", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def need_text(n, copies):
    return f"{n * n * 8 * copies / 2**30:.1f} GiB"


def assert_refusal(message, n, copies):
    what = f"{copies} 个 {n} x {n}" if copies > 1 else f"{n} x {n}"
    assert re.fullmatch(rf"所需内存过大，无法分配 {what} 的矩阵：需要 {re.escape(need_text(n, copies))}，"
                        r"当前可用内存仅 \d+(\.\d)? (bytes|KiB|MiB|GiB|TiB)", message), message


@pytest.mark.parametrize("name, call, copies", CASES, ids=IDS)
def test_square_results_refused_under_a_lowered_limit(name, call, copies):
    # 2 GiB per block against 1 GiB of address space left: refused with the size, having touched
    # nothing; a small call works under the same limit.
    n = 1 << 14
    out = run_child(name, call, str(n), "8")
    assert_refusal(out["big"], n, copies)
    assert out["rss_growth_kb"] < 64 * 1024, out
    assert out["small"] == "ok"


@pytest.mark.parametrize("name, call, copies", CASES, ids=IDS)
def test_square_results_beyond_any_machine_are_refused(name, call, copies):
    # 128 GiB per block: more than this machine (or CI's) holds, refused here before any allocation.
    n = 1 << 17
    with pytest.raises(MemoryError) as e:
        eval(call, {"f": getattr(zembra, name), "np": np, "n": n})
    assert_refusal(str(e.value), n, copies)


def test_dtw_grid_keeps_its_message_under_the_shared_check():
    out = run_child("dtw_distance", "f(np.zeros(n), np.zeros(n))", str(1 << 14), "8")
    assert out["big"].startswith("DTW距离矩阵过大，无法分配 (16384+1) x (16384+1) 个 float64 单元的完整矩阵"), out
