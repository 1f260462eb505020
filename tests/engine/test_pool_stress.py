"""run_pools_queue under faults: a task function that raises, sleeps past the time limit, kills
or stops its own process, returns the wrong number of values or prints, over many tasks with
frequent batch appends and restart signals. The run must return, leave a valid file, store every
healthy task exactly once with its value, and a second call must rerun exactly the missing keys.

CI size by default; ZEMBRA_FULL_FAULT_SUITES=1 runs 10,000 tasks on 8 workers."""
import math
import os
import re
import sys
import collections

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from pool_fault_support import (FULL, KINDS, MONITOR_CHECK, MONITOR_TIMEOUT, NF, classify, expected,  # noqa: E402
                                read_checked, run_scenario, stuck_keys)

if FULL:
    DATES, CODES, JOBS, BATCH = 50, 200, 8, 500
    CUTS = [10, 13, 18, 20, 25, 35]          # per mille: raise, sleep, kill, stop, wrong length, print
else:
    DATES, CODES, JOBS, BATCH = 4, 60, 4, 40
    CUTS = [40, 62, 87, 100, 125, 165]

SCENARIO = """
    tasks = [[20240101 + d, f"c{{c:04d}}"] for d in range({dates}) for c in range({codes})]
    os.environ["ZB_FAULT_DIR"] = os.path.abspath("markers")
    os.makedirs("markers")
    os.environ["ZB_FAULT_CUTS"] = "{cuts}"
    kw = dict(restart_interval=3, task_timeout={timeout}, health_check_interval={check}, backup_batch_size={batch})
    for call in (1, 2):
        os.environ["ZB_CALL_LOG"] = os.path.abspath(f"calls{{call}}.log")
        open(os.environ["ZB_CALL_LOG"], "w").close()
        print(f"=== CALL {{call}}", flush=True)
        t0 = time.monotonic()
        r = zembra.run_pools_queue(fault_factor, tasks, {jobs}, "stress.bin", 20, **kw)
        print(f"=== RETURNED {{call}} {{time.monotonic() - t0:.1f}}", flush=True)
        np.save(f"returned{{call}}.npy", r)
        shutil.copy("stress.bin", f"after{{call}}.bin")
"""


def _calls(path):
    return collections.Counter(tuple((int(a), b)) for a, b in (l.split() for l in open(path) if l.strip()))


def test_stress_with_injected_faults(tmp_path):
    body = SCENARIO.format(dates=DATES, codes=CODES, jobs=JOBS, batch=BATCH, cuts=",".join(map(str, CUTS)),
                           timeout=MONITOR_TIMEOUT, check=MONITOR_CHECK)
    out = run_scenario(tmp_path, body, limit=3000 if FULL else 300)
    assert out.returncode == 0, out.stderr[-4000:] + out.stdout[-4000:]
    stdout = out.stdout
    first, second = stdout.split("=== CALL 2")
    assert "=== RETURNED 1" in first and "=== RETURNED 2" in second
    assert not list(tmp_path.glob("zembra_pools_*")), "a run left its script directory behind"

    tasks = [(20240101 + d, f"c{c:04d}") for d in range(DATES) for c in range(CODES)]
    kind = {k: classify(*k, CUTS) for k in tasks}
    by_kind = collections.defaultdict(set)
    for k, v in kind.items():
        by_kind[v].add(k)
    for v in KINDS:
        assert by_kind[v], f"the task set injects no {v!r} fault; pick other thresholds"

    # After the first call: a valid file, every key a task, every value right.
    rec1, _ = read_checked(tmp_path / "after1.bin")
    assert set(rec1) <= set(tasks)
    nan_kinds = {"raise", "sleep"}
    for k, (_, facs) in rec1.items():
        if kind[k] in nan_kinds:
            assert all(math.isnan(x) for x in facs), (k, kind[k], facs)
        else:
            assert facs == expected(*k), (k, kind[k], facs)
    missing1 = set(tasks) - set(rec1)
    # A task past its time limit is answered with NaN by its child; the monitor, which shares the
    # limit, may kill the child first. Such a key must then be in the stuck table.
    sleep_lost = missing1 & by_kind["sleep"]
    stuck1 = stuck_keys(first)
    assert sleep_lost <= stuck1, sorted(sleep_lost - stuck1)
    assert missing1 - sleep_lost == by_kind["kill"] | by_kind["stop"] | by_kind["wrong_length"], (
        sorted((k, kind[k]) for k in (missing1 - sleep_lost) ^ (by_kind["kill"] | by_kind["stop"]
                                                                 | by_kind["wrong_length"])))
    assert by_kind["stop"] <= stuck1, "a stopped child was not found by the monitor"
    # The returned array is the file's content.
    r1 = np.load(tmp_path / "returned1.npy")
    assert r1.shape == (len(rec1), NF + 3)
    assert "WARNING: Record size mismatch: got 236, expected 228, skipping" in out.stderr

    # The second call reruns exactly the missing keys, once each, and stores the recoverable ones.
    assert re.search(rf"待处理: {len(missing1)}, 已完成: {len(rec1)}\b", second), second[:2000]
    calls2 = _calls(tmp_path / "calls2.log")
    assert set(calls2) == missing1, sorted(set(calls2) ^ missing1)
    assert max(calls2.values()) == 1
    rec2, data2 = read_checked(tmp_path / "after2.bin")
    assert set(rec2) == set(tasks) - by_kind["wrong_length"]
    data1 = (tmp_path / "after1.bin").read_bytes()
    assert data2[64:len(data1)] == data1[64:], "the second call changed records of the first"
    for k in missing1 - by_kind["wrong_length"]:
        assert rec2[k][1] == expected(*k), (k, kind[k])
    r2 = np.load(tmp_path / "returned2.npy")
    assert r2.shape == (len(rec2), NF + 3)

    calls1 = _calls(tmp_path / "calls1.log")
    batches = len(re.findall(r"💾 第 \d+/\d+ 次备份", first))
    figures = {"tasks": len(tasks), "workers": JOBS, "batch": BATCH, "restart_interval": 3,
               **{f"injected_{v}": len(by_kind[v]) for v in KINDS},
               "calls_first": sum(calls1.values()), "stored_first": len(rec1), "missing_first": len(missing1),
               "sleepers_lost_to_monitor": len(sleep_lost), "stuck_rows_first": len(stuck1),
               "batch_appends_first": batches, "restart_signals_from_batches": batches // 3, "rerun_second": sum(calls2.values()),
               "stored_second": len(rec2), "missing_second": len(set(tasks) - set(rec2))}
    times = re.findall(r"=== RETURNED (\d) ([\d.]+)", stdout)
    figures.update({f"seconds_call{c}": t for c, t in times})
    print("\n[pool stress] " + ", ".join(f"{k}={v}" for k, v in figures.items()))
