"""A run_pools_queue child told to stop (SIGTERM, SIGINT) while its task is inside a zembra call
ends as its script says, with status 0: the task runs on a daemon thread of the child, and the
child interpreter's exit ends that thread while it is inside the call. The task is then computed
again on a fresh child, and the run ends with every row and no warning (no child "killed by
signal 6 (SIGABRT)"). Real child interpreters, a real backup file."""
import json
import math

import pytest

import zembra
from pool_fault_support import run_scenario

LIMIT = 150
TASKS = [[20220103, "000001"], [20220103, "000002"], [20220104, "000003"], [20220104, "000004"]]

# The first attempt of each task signals its own child 0.3 s into a loop of calls that release
# the interpreter lock (a marker file per task tells the attempts apart); the loop would go on
# for 30 s. The second attempt returns at once.
BODY = """
def research(date, code):
    import os, signal, threading, time
    import numpy as np
    import zembra
    marker = f"attempted_{date}_{code}"
    if not os.path.exists(marker):
        open(marker, "w").close()
        x = np.random.default_rng(0).random(3000)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGNAL_NAME)).start()
        end = time.monotonic() + 30
        while time.monotonic() < end:
            zembra.difference_matrix(x)
    return [float(date % 100), float(int(code))]


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    zembra.run_pools_queue(research, TASKS, 2, "b.bin", 2)
print("WARNINGS " + json.dumps([str(w.message) for w in caught], ensure_ascii=False), flush=True)
"""


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGINT"])
def test_a_child_signalled_inside_a_zembra_call_exits_cleanly(tmp_path, signal_name):
    body = "import json, warnings\nTASKS = " + repr(TASKS) + "\n" + BODY.replace("SIGNAL_NAME", signal_name)
    out = run_scenario(tmp_path, body, LIMIT)
    assert out.returncode == 0, out.stderr[-4000:] + out.stdout[-4000:]
    lines = [x for x in out.stdout.splitlines() if x.startswith("WARNINGS ")]
    assert len(lines) == 1, out.stdout[-4000:]
    assert json.loads(lines[0][len("WARNINGS "):]) == []
    for d, c in TASKS:  # every task was started and signalled once
        assert (tmp_path / f"attempted_{d}_{c}").exists()
    rows = zembra.query_backup_fast(str(tmp_path / "b.bin"))
    got = {(int(d), str(c)): list(f) for d, c, f in zip(rows["date"].tolist(), rows["code"].tolist(),
                                                          rows["factors"].tolist())}
    assert got == {(d, c): [float(d % 100), float(int(c))] for d, c in TASKS}
    assert not any(math.isnan(v) for f in got.values() for v in f)
