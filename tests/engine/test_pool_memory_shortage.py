"""Pools whose caller runs short of memory: a real caller process under RLIMIT_AS (its VmSize after
import and a warm-up run, plus a margin) ends with MemoryError or success, never an abort; what it
stored is whole, and a rerun without the limit computes the rest."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from backup_format_ref import code_hash

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
N_VALUES = 5_000_000  # 40 MB of float64 per result, a 45 MB frame: within the 100 MiB frame limit
TASKS = [[20240101 + i, f"c{i}"] for i in range(4)]

CALLER = textwrap.dedent('''\
    import json, os, resource, sys
    import numpy as np
    import zembra

    def big(date, code):
        return [float(date % 7) + 0.25] * 5_000_000

    def small(date, code):
        return [1.0]

    def vmsize():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    mode, backup = sys.argv[1], sys.argv[2]
    tasks = json.loads(sys.argv[3])
    out = {}
    if mode == "short":
        # The warm-up loads what a run loads (threads, the writer, the reader) before VmSize is read.
        zembra.run_pools_queue(small, [[1, "w"]], 1, os.path.join(os.path.dirname(backup), "warm.bin"), 1)
        resource.setrlimit(resource.RLIMIT_AS, (vmsize() + (int(sys.argv[4]) << 20), resource.RLIM_INFINITY))
    try:
        r = zembra.run_pools_queue(big, tasks, 4, backup, 5_000_000, return_results=(mode == "rerun"))
        out["outcome"] = "ok"
        if r is not None:
            out["rows"] = sorted([int(row[0]), float(row[3]), float(row[-1])] for row in r)
    except MemoryError as e:
        out["outcome"] = "MemoryError"
        out["message"] = str(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    try:
        os.waitpid(-1, os.WNOHANG)
        out["unreaped"] = True
    except ChildProcessError:
        out["unreaped"] = False
    print("OUTCOME " + json.dumps(out), flush=True)
    ''')


def run_caller(tmp_path, mode, backup, margin_mib=0):
    script = tmp_path / "caller.py"
    script.write_text(CALLER, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, str(script), mode, str(backup), json.dumps(TASKS), str(margin_mib)],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, f"caller ended with {p.returncode}: {p.stderr[-3000:]}"
    assert "terminate called" not in p.stderr
    line = next(l for l in p.stdout.splitlines() if l.startswith("OUTCOME "))
    return json.loads(line[len("OUTCOME "):])


def stored_records(path):
    """{date: first factor} of a record-form file of N_VALUES factors, every field and the checksum
    recomputed with numpy from the format's definition."""
    if not os.path.exists(path):
        return {}
    data = open(path, "rb").read()
    version, count, rs, nf = struct.unpack_from("<IQII", data, 8)
    assert data[:8] == b"ZMBACKUP" and version == 2 and nf == N_VALUES and rs == 68 + 8 * N_VALUES
    assert len(data) == 64 + count * rs
    out = {}
    for i in range(count):
        off = 64 + i * rs
        date, h, ts, rnf, clen = struct.unpack_from("<qQqII", data, off)
        raw = data[off + 32:off + 32 + clen]
        assert rnf == N_VALUES and h == code_hash(raw)
        bits = np.frombuffer(data, "<u8", N_VALUES, off + 64)
        s = sum((v & 0xFFFFFFFF) + (v >> 32) for v in (date & 0xFFFFFFFFFFFFFFFF, h)) + (ts & 0xFFFFFFFF) + rnf + clen
        s += int((bits & np.uint64(0xFFFFFFFF)).sum()) + int((bits >> np.uint64(32)).sum())
        (cs,) = struct.unpack_from("<I", data, off + 64 + 8 * N_VALUES)
        assert cs == s & 0xFFFFFFFF, f"record {i}: checksum does not recompute"
        facs = bits.view("<f8")
        assert raw.decode() == f"c{date - 20240101}" and np.all(facs == date % 7 + 0.25)
        assert date not in out
        out[date] = facs[0]
    return out


@pytest.mark.parametrize("margin_mib", [100, 250])
def test_queue_pool_caller_short_of_memory_stores_what_it_received(tmp_path, margin_mib):
    backup = tmp_path / "backup.bin"
    got = run_caller(tmp_path, "short", backup, margin_mib)
    assert got["unreaped"] is False
    assert not [n for n in os.listdir(tmp_path) if n.startswith("zembra_pools_")]
    stored = stored_records(backup)
    if got["outcome"] == "MemoryError":
        msg = got["message"]
        step = re.match(r"run_pools_queue: 内存不足，(.+?)时无法分配内存；运行已停止", msg)
        assert step, msg
        if "结果帧" in step.group(1) or "解码" in step.group(1):
            assert re.search(r"（\d{8} 字节）", step.group(1)), msg  # the size of the 45 MB frame
        m = re.search(r"本次已保存 (\d+) 个结果", msg)
        assert m and int(m.group(1)) == len(stored), (msg, sorted(stored))
    else:
        assert len(stored) == len(TASKS)
    again = run_caller(tmp_path, "rerun", backup)
    assert again["outcome"] == "ok" and again["unreaped"] is False
    assert again["rows"] == sorted([d, d % 7 + 0.25, d % 7 + 0.25] for d, _ in TASKS)
    assert len(stored_records(backup)) == len(TASKS)


MARGINS_MIB = [-16, 0, 1, 2, 4, 8, 16, 32, 64, 128]
# A worker or monitor thread that cannot be created ends a run with its own RuntimeError.
THREAD_START = ("RuntimeError: 创建worker线程失败", "RuntimeError: 创建监控线程失败")

SWEEP = f"MARGINS = {MARGINS_MIB}\n" + textwrap.dedent('''\
    import os, resource, sys, warnings
    import zembra

    def work(date, code):
        return [float(len(code))] * 1000

    def work_by_date(date):
        import pandas as pd
        return [pd.Series({"a": 1.0, "b": 2.0})]

    def vmsize():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    pool = sys.argv[1]
    tasks = [[20240101 + i, f"c{i}"] for i in range(6)]
    def call(k):
        if pool == "run_pools_simple":
            zembra.run_pools_simple(work, tasks, 2, log_path=f"simple_{k}.log")
        elif pool == "run_pools_queue_date_only":
            zembra.run_pools_queue_date_only(work_by_date, [d for d, _ in tasks], 2, f"backup_{k}.bin", 1)
        else:
            zembra.run_pools_queue(work, tasks, 2, f"backup_{k}.bin", 1000, return_results=False)
    call("warm")
    base = vmsize()
    # From below what the process maps already (no new mapping at all) to room for the whole run.
    for k, margin in enumerate(MARGINS):
        resource.setrlimit(resource.RLIMIT_AS, (base + margin * (1 << 20), resource.RLIM_INFINITY))
        try:
            call(k)
            outcome = "ok"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print("OUTCOME", margin, outcome, flush=True)
    ''')


@pytest.mark.parametrize("pool", ["run_pools_simple", "run_pools_queue", "run_pools_queue_date_only"])
def test_pool_under_tight_address_space_fails_only_with_memory_error(tmp_path, pool):
    script = tmp_path / "sweep.py"
    script.write_text(SWEEP, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, str(script), pool], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=600)
    assert p.returncode == 0, f"sweep ended with {p.returncode}: {p.stderr[-3000:]}"
    outcomes = [l.split(" ", 2)[2] for l in p.stdout.splitlines() if l.startswith("OUTCOME ")]
    assert len(outcomes) == len(MARGINS_MIB)
    for o in outcomes:
        assert o == "ok" or o.startswith((f"MemoryError: {pool}: 内存不足",) + THREAD_START), o
    assert not [n for n in os.listdir(tmp_path) if n.startswith("zembra_")]


def test_zero_health_check_interval_names_itself(tmp_path):
    # The children start slowly (a wrapper sleeps first), so the monitor, whose heartbeat limit is
    # then zero, ends each one before it can read its task.
    slow = tmp_path / "slow_python"
    slow.write_text(f"#!/bin/sh\nsleep 0.5\nexec {PYTHON} \"$@\"\n")
    slow.chmod(0o755)
    body = textwrap.dedent(f'''\
        import zembra
        def f(date, code):
            return [1.0]
        try:
            zembra.run_pools_queue(f, [[20240101, "a"], [20240102, "b"]], 2, "backup.bin", 1,
                                   health_check_interval=0)
            print("MESSAGE none")
        except RuntimeError as e:
            print("MESSAGE " + str(e))
        ''')
    script = tmp_path / "hci.py"
    script.write_text(body, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=str(slow),
               TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=600)
    msg = next(l for l in p.stdout.splitlines() if l.startswith("MESSAGE "))[len("MESSAGE "):]
    assert msg.startswith("所有worker的子进程都在完成第一个任务前被监控器终止"), msg
    assert "health_check_interval=0" in msg and "未完成任务数: 2" in msg
    assert "反复退出" not in msg and "调试日志" not in msg


def factor(date, code):
    return [1.0]


def factor_by_date(date):
    import pandas as pd
    return [pd.Series({"a": 1.0})]


def _raise_memory_error(*args, **kwargs):
    raise MemoryError("no memory for this")


POOL_CALLS = {
    "run_pools_queue": lambda zb, d: zb.run_pools_queue(factor, [[20240101, "a"]], 1, str(d / "q.bin"), 1),
    "run_pools_queue_date_only": lambda zb, d: zb.run_pools_queue_date_only(factor_by_date, [20240101], 1,
                                                                            str(d / "d.bin"), 1),
    "run_pools_simple": lambda zb, d: zb.run_pools_simple(factor, [[20240101, "a"]], 1, str(d / "s.log")),
}


@pytest.mark.parametrize("module, name", [("inspect", "getsource"), ("builtins", "compile")])
@pytest.mark.parametrize("pool", sorted(POOL_CALLS))
def test_memory_error_while_reading_the_function_stays_memory_error(tmp_path, monkeypatch, pool, module, name):
    # A source that cannot be read or compiled for lack of memory is no fault of the function:
    # neither the pickle fallback nor the refusal of an uncompilable source may replace it.
    import importlib

    import zembra
    raised = None
    with monkeypatch.context() as m:  # put back before anything is asserted
        m.setattr(importlib.import_module(module), name, _raise_memory_error)
        try:
            POOL_CALLS[pool](zembra, tmp_path)
        except BaseException as e:  # noqa: BLE001 - the type is the point
            raised = e
    assert isinstance(raised, MemoryError) and str(raised) == "no memory for this", repr(raised)
    assert not list(tmp_path.iterdir())  # refused before any log, backup or run folder
