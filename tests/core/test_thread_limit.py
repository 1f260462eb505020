"""A process that may start no more threads or processes (a container's pids limit, `ulimit -u`): the
pools say that a thread or a process could not start (the system's text and the limit), never that
memory ran out or that the interpreter is at fault; the scheduler prints nothing; parallel calls give
their usual bits on the threads there are. Each case runs in a child interpreter that, after its
imports, moves itself into a pids cgroup holding its own threads and `room` more."""
import hashlib
import json
import os
import pickle
import subprocess
import sys
import uuid

import pytest

PIDS_ROOT = "/sys/fs/cgroup/pids"


@pytest.fixture
def pids_group():
    if not (os.path.isdir(PIDS_ROOT) and os.access(PIDS_ROOT, os.W_OK)):
        pytest.skip("no writable pids cgroup")
    path = os.path.join(PIDS_ROOT, "zb-" + uuid.uuid4().hex[:12])
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip(f"cannot make a pids cgroup: {e}")
    yield path
    # the child has ended: the group is empty
    try:
        os.rmdir(path)
    except OSError:
        pass


ENTER = r"""
import os, sys
def enter_group(group, room):
    threads = int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("Threads:")))
    open(os.path.join(group, "pids.max"), "w").write(str(threads + room))
    open(os.path.join(group, "cgroup.procs"), "w").write(str(os.getpid()))
"""

POOL_CHILD = ENTER + r"""
import json, tempfile
import zembra as z
group, which, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = tempfile.mkdtemp()
open(os.path.join(d, "limit_factors.py"), "w").write('''
def per_code(date, code):
    return [1.0, 2.0]
def per_date(date):
    import pandas as pd
    return [pd.Series([1.0, 2.0], index=["000001", "000002"])]
''')
sys.path.insert(0, d)
import limit_factors as m
enter_group(group, room)
try:
    if which == "queue":
        z.run_pools_queue(m.per_code, [[20240101 + i, "000001"] for i in range(12)], 3, os.path.join(d, "b.bin"), 2)
    else:
        z.run_pools_queue_date_only(m.per_date, [20240101 + i for i in range(12)], 3, os.path.join(d, "b.bin"), 1)
    print(json.dumps("ok"))
except Exception as e:
    print(json.dumps(f"{type(e).__name__}: {e}", ensure_ascii=False))
"""


def run_child(script, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                       timeout=180, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1]), r.stderr


# room for: nothing at all (the interpreter check's child), a few threads (the workers, the monitor),
# the first children (their relays), and the whole run
@pytest.mark.parametrize("room", [0, 2, 4, 7, 9, 60])
@pytest.mark.parametrize("which", ["queue", "date_only"])
def test_a_pool_short_of_threads_or_processes_says_so(pids_group, which, room):
    out, err = run_child(POOL_CHILD, pids_group, which, room)
    assert "TBB Warning" not in err
    if out == "ok":
        return
    kind, _, message = out.partition(": ")
    assert kind == "RuntimeError", out
    assert "无法启动: " + os.strerror(11) in message and "pids.max" in message, out
    assert "内存不足" not in message and "PYTHON_INTERPRETER" not in message, out


CALL_CHILD = ENTER + r"""
import hashlib, json, pickle
import numpy as np
import zembra as z
group, room = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(3)
gd = np.repeat(20240100 + np.arange(30), 41)
gf = np.round(rng.normal(0, 1, gd.size), 1)
cm = rng.standard_normal((60, 8))
calls = [lambda: z.factor_grouping(gd, gf, 7), lambda: z.fast_correlation_matrix(cm),
         lambda: z.fast_correlation_matrix(cm, max_workers=4)]
if group != "-":
    enter_group(group, room)
print(json.dumps([hashlib.sha1(pickle.dumps(c())).hexdigest() for c in calls]))
"""


@pytest.mark.parametrize("threads", ["", "4", "40"])
@pytest.mark.parametrize("room", [0, 1, 3])
def test_parallel_calls_short_of_threads_keep_their_bits_and_print_nothing(pids_group, monkeypatch, threads, room):
    monkeypatch.setenv("ZEMBRA_NUM_THREADS", threads)
    want, _ = run_child(CALL_CHILD, "-", 0)
    got, err = run_child(CALL_CHILD, pids_group, room)
    assert got == want
    assert err == ""
