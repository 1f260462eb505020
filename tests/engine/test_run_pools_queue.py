"""run_pools_queue end to end: real child interpreters, real backup files. Every scenario runs in
its own subprocess with a time limit."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import zembra
from pool_fault_support import MONITOR_CHECK, MONITOR_TIMEOUT, slow_restart

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
HEADER = textwrap.dedent("""\
    import math, os, re, signal, sys, time
    import numpy as np
    import zembra
    """)

# Put first in the scripts that get SIGINT: a suite started in the background of a non-interactive
# shell inherits SIGINT as ignored, and the interpreter then installs no Ctrl-C handler of its own.
CTRL_C = textwrap.dedent("""\
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    """)


def scenario(tmp_path, body, limit=120, interpreter=PYTHON, ctrl_c=False):
    script = tmp_path / "scenario.py"
    script.write_text((CTRL_C if ctrl_c else "") + HEADER + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = interpreter
    env["TMPDIR"] = str(tmp_path)
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=limit)
    assert not list(tmp_path.glob("zembra_pools_*")), "the run left its script directory behind"
    return out


def factor(date, code):
    return [float(date % 100), float(len(code))]


def test_run_resume_and_counts(tmp_path):
    out = scenario(tmp_path, """
        def factor(date, code):
            return [float(date % 100), float(int(code) * 2)]
        tasks = [[20220101 + i % 4, f"{i:06d}"] for i in range(200)]
        r = zembra.run_pools_queue(factor, tasks, 4, "b.bin", 2, debug_log=True)
        assert r.shape == (200, 5), r.shape
        rows = sorted(map(tuple, r[:, [0, 1, 3, 4]].tolist()))
        assert rows == sorted((d, float(int(c)), float(d % 100), float(int(c) * 2)) for d, c in tasks)
        assert zembra.query_backup("b.bin").shape == (200, 5)
        print("FIRST_DONE", flush=True)
        r2 = zembra.run_pools_queue(factor, tasks, 4, "b.bin", 2, debug_log=True)
        assert r2.shape == (200, 5)
        log = open("run_pools_queue.log", encoding="utf-8").read()
        assert "PROCESS_START" not in log and "[INIT]" in log, log
        more = tasks + [[20220201, f"{i:06d}"] for i in range(10)]
        r3 = zembra.run_pools_queue(factor, more, 2, "b.bin", 2, return_results=False)
        assert r3 is None
        assert zembra.query_backup("b.bin").shape == (210, 5)
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    first, rest = out.stdout.split("FIRST_DONE")
    assert "📋 总任务数: 200, 待处理: 200, 已完成: 0" in first
    assert "🚀 启动 4 个worker处理 200 个任务" in first
    assert "📊 收集器统计: 总收集200个结果，进行了1次备份" in first
    assert "✅ 所有任务都已完成，从备份文件读取结果" in rest
    assert "📋 总任务数: 210, 待处理: 10, 已完成: 200" in rest
    assert "✅ 任务完成，不返回结果" in rest
    assert rest.rstrip().endswith("OK")


def test_batches_thread_variables_and_update_mode(tmp_path):
    out = scenario(tmp_path, """
        def env_factor(date, code):
            import os
            names = ["OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                     "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS", "POLARS_MAX_THREADS", "ZEMBRA_NUM_THREADS"]
            return [float(os.environ.get(n, "nan")) for n in names]
        os.environ["OMP_NUM_THREADS"] = "16"
        tasks = [[20220101 + i % 3, str(i)] for i in range(12000)]
        r = zembra.run_pools_queue(env_factor, tasks, 4, "b.bin", 8, backup_batch_size=5000)
        assert r.shape == (12000, 11)
        assert (r[:, 3:] == 1.0).all()
        sub = [[20220102, "1"], [20220103, "2"], [20220102, "4"]]
        u = zembra.run_pools_queue(env_factor, sub, 2, "b.bin", 8, update_mode=True)
        # requested dates x requested codes that exist: (20220102, "1"), (20220103, "2"), (20220102, "4")
        assert sorted(map(tuple, u[:, :2].tolist())) == [(20220102.0, 1.0), (20220102.0, 4.0), (20220103.0, 2.0)]
        print("OK")
        """, limit=300)
    assert out.returncode == 0, out.stderr + out.stdout
    s = out.stdout
    assert re.search(r"💾 第 1/3 次备份。已用\d+小时\d+分钟\d+秒，预余\d+小时\d+分钟\d+秒", s)
    assert "💾 第 2/3 次备份。" in s
    assert "💾 保存最终剩余结果: 2000 个" in s
    assert "📊 收集器统计: 总收集12000个结果，进行了3次备份" in s
    assert "🔍 使用过滤模式读取 2 个日期和 3 个代码" in s


def test_update_mode_reads_back_codes_longer_than_a_record_keeps(tmp_path):
    # A record keeps 32 bytes of its code: the read-back of the requested tasks finds those
    # records by what they keep (a 40-digit code, and one cut inside a three-byte character).
    out = scenario(tmp_path, """
        def factor(date, code):
            return [float(len(code))]
        long_digits, long_text = "7" * 40, "a" + "长" * 11
        tasks = [[20220101, long_digits], [20220101, long_text], [20220101, "1"], [20220102, long_digits]]
        assert zembra.run_pools_queue(factor, tasks, 1, "b.bin", 1).shape == (4, 4)
        u = zembra.run_pools_queue(factor, [[20220101, long_digits], [20220101, long_text]], 1, "b.bin", 1,
                                   update_mode=True)
        assert u.shape == (2, 4), u
        kept = sorted(map(tuple, u[:, [0, 3]].tolist()))
        assert kept == [(20220101.0, 12.0), (20220101.0, 40.0)], kept
        digits = u[u[:, 3] == 40.0][0, 1]
        assert digits == float("7" * 32), digits
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert out.stdout.rstrip().endswith("OK")


def test_argument_errors(tmp_path):
    f = factor
    path = str(tmp_path / "b.bin")
    cases = [
        (dict(args=[[20220101, "a"]], restart_interval=0), ValueError, "restart_interval must be greater than 0"),
        (dict(args=[]), None, None),
        (dict(args=[(20220101, "a")]), TypeError, None),
        (dict(args=[[20220101, "a", 1]]), ValueError, "Each task should have exactly 2 parameters: date and code"),
        (dict(args=[[20220101.0, "a"]]), TypeError, None),
        (dict(args=[[2**63, "a"]]), OverflowError, None),
        (dict(args=[[20220101, 5]]), TypeError, None),
        (dict(args=((20220101, "a"),)), TypeError, "argument 'args'"),
        (dict(args=[[20220101, "a"]], n_jobs=0), ValueError, "n_jobs"),
        (dict(args=[[20220101, "a"]], backup_batch_size=0), ValueError, "backup_batch_size"),
        (dict(args=[[20220101, "a"]], health_check_interval=2**62), ValueError, "health_check_interval"),
    ]
    for kw, exc, msg in cases:
        kw = dict(kw)
        args = kw.pop("args")
        n_jobs = kw.pop("n_jobs", 1)
        if exc is None:
            assert zembra.run_pools_queue(f, args, n_jobs, path, 2, return_results=False, **kw) is None
            continue
        with pytest.raises(exc) as e:
            zembra.run_pools_queue(f, args, n_jobs, path, 2, **kw)
        if msg:
            assert msg in str(e.value)
        elif exc is TypeError:
            assert not str(e.value).startswith("argument"), str(e.value)
    assert not os.path.exists(path)


def test_failures_become_data(tmp_path):
    out = scenario(tmp_path, """
        def f(date, code):
            print("chatty output", code)
            if code == "raise":
                raise RuntimeError("boom")
            if code == "wrong":
                return [1.0, 2.0, 3.0]
            if code == "tuple":
                return (1.0, 2.0)
            return [1.5, float(date % 10)]
        tasks = [[20220101, c] for c in ["ok1", "raise", "wrong", "tuple", "ok2"]]
        r = zembra.run_pools_queue(f, tasks, 2, "b.bin", 2)
        d = zembra.query_backup_fast("b.bin")
        got = dict(zip(d["code"].tolist(), d["factors"].tolist()))
        assert set(got) == {"ok1", "raise", "tuple", "ok2"}, got
        assert got["ok1"] == [1.5, 1.0] and got["ok2"] == [1.5, 1.0] and got["tuple"] == [1.0, 2.0]
        assert all(math.isnan(x) for x in got["raise"])
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "Record size mismatch" in out.stderr
    assert out.stdout.rstrip().endswith("OK")


def test_stuck_child_is_killed_and_listed(tmp_path):
    out = scenario(tmp_path, f"""
        def f(date, code):
            import os, signal
            if code == "stop":
                os.kill(os.getpid(), signal.SIGSTOP)
            return [1.0]
        tasks = [[20220101, "a"], [20220101, "stop"], [20220102, "b"], [20220103, "c"]]
        r = zembra.run_pools_queue(f, tasks, 2, "b.bin", 1, task_timeout={MONITOR_TIMEOUT},
                                   health_check_interval={MONITOR_CHECK}, debug_log=True)
        d = zembra.query_backup_fast("b.bin")
        assert sorted(d["code"].tolist()) == ["a", "b", "c"], d["code"]
        log = open("run_pools_queue.log", encoding="utf-8").read()
        # The task limit and the heartbeat limit (3 intervals) pass at neighbouring checks, so
        # either reason may be the one reported.
        assert re.search(r"\\[STUCK_DETECTED\\] Worker卡死，原因: (task|heartbeat)_timeout", log), log
        assert "[FORCE_KILL] 强制终止Worker进程" in log
        assert "[INCOMPLETE_TASK] 任务未完成: date=20220101, code=stop" in log
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    s = out.stdout
    assert "📋 卡死任务统计表" in s
    assert re.search(r"│ 20220101 │ stop     │       \d │ \d+\.\ds +│ (任务超时|心跳超时) {9}│", s), s
    assert "共 1 个任务因超时被跳过" in s
    assert "总卡死检测次数: 1" in s
    assert "任务超时导致: 1" in s or "心跳超时导致: 1" in s


def test_killed_child_loses_only_its_task(tmp_path):
    out = scenario(tmp_path, """
        def f(date, code):
            import os, signal
            if code == "kill" and not os.path.exists("second_run"):
                os.kill(os.getpid(), signal.SIGKILL)
            return [2.0]
        tasks = [[20220101, c] for c in ["a", "b", "kill", "c", "d", "e"]]
        zembra.run_pools_queue(f, tasks, 1, "b.bin", 1, return_results=False)
        assert sorted(zembra.query_backup_fast("b.bin")["code"].tolist()) == ["a", "b", "c", "d", "e"]
        print("SECOND", flush=True)
        open("second_run", "w").close()
        r = zembra.run_pools_queue(f, tasks, 1, "b.bin", 1)
        assert r.shape == (6, 4)
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "📋 总任务数: 6, 待处理: 1, 已完成: 5" in out.stdout.split("SECOND")[1]


def test_own_time_limit_retries_next_task(tmp_path):
    out = scenario(tmp_path, """
        def f(date, code):
            import time
            if code == "slow":
                time.sleep(600)
            return [3.0]
        tasks = [[20220101, c] for c in ["slow", "next", "last"]]
        # A limit that a task which does not sleep stays far within on a busy machine.
        zembra.run_pools_queue(f, tasks, 1, "b.bin", 1, task_timeout=5, return_results=False)
        d = zembra.query_backup_fast("b.bin")
        got = dict(zip(d["code"].tolist(), d["factors"].tolist()))
        assert set(got) == {"slow", "next", "last"}, got
        assert math.isnan(got["slow"][0]) and got["next"] == [3.0] and got["last"] == [3.0]
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout


@pytest.mark.parametrize("moved_on", [False, True])
def test_monitor_kill_names_the_judged_task(moved_on):
    # The overrunning task's answer may already be in the pipe when the monitor kills its child;
    # the worker then holds its next task, which the kill was not aimed at and which must go to
    # a fresh child rather than be skipped. The judged task alone is in the stuck table.
    zt = pytest.importorskip("_zembra_testing")
    child = subprocess.Popen(["sleep", "30"])
    try:
        codes, for_other, wrong_pid = zt.queue_monitor_kill_record(child.pid, moved_on)
        assert child.wait(timeout=10) == -9
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert codes == ["judged"]
    assert for_other is moved_on
    assert wrong_pid is False


def test_interpreter_without_msgpack(tmp_path):
    wrapper = tmp_path / "bare-python"
    wrapper.write_text(f"#!/bin/sh\nexec {PYTHON} -I -S \"$@\"\n")
    wrapper.chmod(0o755)
    out = scenario(tmp_path, """
        def f(date, code):
            return [1.0]
        try:
            zembra.run_pools_queue(f, [[20220101, "a"]], 2, "b.bin", 1)
        except RuntimeError as e:
            print("RUNTIME", e)
        assert not os.path.exists("b.bin")
        """, interpreter=str(wrapper))
    assert out.returncode == 0, out.stderr + out.stdout
    line = [x for x in out.stdout.splitlines() if x.startswith("RUNTIME")][0]
    assert str(wrapper) in line and "msgpack" in line


@pytest.mark.timed
def test_ctrl_c_stops_the_run(tmp_path):
    out = scenario(tmp_path, """
        import struct, threading
        def f(date, code):
            import time
            time.sleep(0.2)
            return [1.0]
        tasks = [[20220101, str(i)] for i in range(400)]  # 40 s of work on two children
        sent = []
        def stored_count():
            try:
                with open("b.bin", "rb") as fh:
                    head = fh.read(64)
            except FileNotFoundError:
                return 0
            return struct.unpack_from("<Q", head, 12)[0] if len(head) == 64 else 0
        def interrupt():  # once results are in the file
            while stored_count() < 4:
                time.sleep(0.05)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            zembra.run_pools_queue(f, tasks, 2, "b.bin", 1, backup_batch_size=1000)
            print("NO INTERRUPT")
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
            n = zembra.query_backup("b.bin").shape[0]
            print("INTERRUPTED", round(took, 1), n)
            assert took < 20 and 4 <= n < 400, (took, n)
        """, limit=120, ctrl_c=True)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "INTERRUPTED" in out.stdout


def test_killed_task_is_listed_once_while_a_slow_child_replaces_it(tmp_path):
    # After the kill, the fresh child takes 1.5 check intervals longer to start (an interpreter
    # wrapper sleeps once the marker exists) and, the queue being empty, is then stopped: the
    # monitor checks the worker meanwhile and must not judge the fresh child by the killed task's
    # start.
    out = scenario(tmp_path, slow_restart(MONITOR_CHECK) + textwrap.dedent(f"""
        def f(date, code):
            import os, signal
            if not os.path.exists(os.environ["ZB_MARKER"]):
                open(os.environ["ZB_MARKER"], "w").close()
                os.kill(os.getpid(), signal.SIGSTOP)
            return [1.0]
        zembra.run_pools_queue(f, [[20220101, "stop"]], 1, "b.bin", 1, task_timeout={MONITOR_TIMEOUT},
                               health_check_interval={MONITOR_CHECK}, debug_log=True)
        print("OK")
        """))
    assert out.returncode == 0, out.stderr + out.stdout
    assert "共 1 个任务因超时被跳过" in out.stdout, out.stdout
    log = (tmp_path / "run_pools_queue.log").read_text(encoding="utf-8")
    assert log.count("[STUCK_DETECTED]") == 1 and log.count("[FORCE_KILL]") == 1, log
