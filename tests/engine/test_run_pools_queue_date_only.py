"""run_pools_queue_date_only end to end: real child interpreters, real backup files. Every scenario
that starts children runs in its own subprocess with a time limit."""
import collections
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import zembra
from pool_fault_support import DATE_ONLY_MONITOR_CHECK, DATE_ONLY_MONITOR_TIMEOUT, slow_restart

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
HEADER = textwrap.dedent("""\
    import math, os, signal, sys, time
    import numpy as np
    import pandas as pd
    import zembra
    CODES = ["000001", "000002", "600000"]

    def two_series(date):
        import os
        import pandas as pd
        codes = ["000001", "000002", "600000"]
        if str(date) == os.environ.get("ZB_FAIL_DATE"):
            raise RuntimeError("no data for this date")
        first = pd.Series({c: float(date % 100) + i for i, c in enumerate(codes)})
        second = pd.Series({c: float(os.environ.get("OMP_NUM_THREADS", "nan")) for c in codes[:2]})
        return [first, second]
    """)


def scenario_env(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    return env


def assert_no_scripts_left(tmp_path):
    assert not list(tmp_path.glob("zembra_date_only_*")), "the run left its script directory behind"
    assert not list(tmp_path.glob("date_only_worker_*")), "a worker script was left behind"


def scenario(tmp_path, body, limit=120):
    script = tmp_path / "scenario.py"
    script.write_text(HEADER + textwrap.dedent(body), encoding="utf-8")
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=scenario_env(tmp_path),
                         capture_output=True, text=True, timeout=limit)
    assert_no_scripts_left(tmp_path)
    return out


def rows_by_date(path):
    """(date -> sorted list of (code, f0, f1)) of a backup file, and the number of rows."""
    arr = zembra.query_backup(str(path))
    by_date = collections.defaultdict(list)
    for row in arr.tolist():
        by_date[int(row[0])].append((int(row[1]), row[3], row[4]))
    return {d: sorted(v) for d, v in by_date.items()}, arr.shape[0]


def expected_rows(date, threads):
    # Codes are stored as numbers: "000001" -> 1, "600000" -> 600000. The second Series has no
    # value for the third code.
    return sorted([(1, float(date % 100), threads), (2, float(date % 100) + 1, threads),
                   (600000, float(date % 100) + 2, float("nan"))])


def same_rows(got, want):
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        assert g[0] == w[0] and g[1] == w[1], (got, want)
        assert (g[2] != g[2] and w[2] != w[2]) or g[2] == w[2], (got, want)


def test_run_resume_and_new_date(tmp_path):
    out = scenario(tmp_path, """
        os.environ["OMP_NUM_THREADS"] = "16"   # the children inherit the environment unchanged
        dates = list(range(20220101, 20220107))
        r = zembra.run_pools_queue_date_only(two_series, dates, 2, "b.bin", 2, backup_batch_size=4,
                                             debug_log=True)
        assert r is None
        print("FIRST_DONE", flush=True)
        assert zembra.run_pools_queue_date_only(two_series, dates, 2, "b.bin", 2) is None
        print("SECOND_DONE", flush=True)
        assert zembra.run_pools_queue_date_only(two_series, dates + [20220110], 3, "b.bin", 2,
                                                update_mode=True) is None
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    first, second, third = out.stdout.split("FIRST_DONE")[0], *out.stdout.split("FIRST_DONE")[1].split("SECOND_DONE")
    assert "📋 总日期数: 6, 待处理: 6, 已完成: 0" in first
    assert "🚀 启动 2 个worker处理 6 个日期任务" in first
    # Batches hold whole dates: 3 records per date, a batch of 4 closes after the second date.
    assert "📊 收集器: 总收集 18 条记录，3 次备份" in first
    assert "已完成 6/6 日期 (100.0%), 已收集 18 条记录" in first
    assert "✅ 结果收集器已完成" in first and "✅ 没有任务因超时被跳过" in first
    assert first.rstrip().endswith("✅ 任务完成")
    assert "重试" not in first
    assert "✅ 所有日期任务都已完成" in second and "🚀" not in second
    assert "📋 总日期数: 7, 待处理: 1, 已完成: 6" in third
    assert "💾 保存最终剩余结果: 3 条" in third
    by_date, n = rows_by_date(tmp_path / "b.bin")
    assert n == 21
    assert sorted(by_date) == list(range(20220101, 20220107)) + [20220110]
    for d, rows in by_date.items():
        same_rows(rows, expected_rows(d, 16.0))
    log = (tmp_path / "run_pools_queue_date_only.log").read_text(encoding="utf-8")
    assert "[PROCESS_END] 共处理" in log and "PROCESS_START" not in log


def test_raising_date_is_left_for_the_next_call(tmp_path):
    out = scenario(tmp_path, """
        os.environ["ZB_FAIL_DATE"] = "20220103"
        dates = [20220101, 20220102, 20220103, 20220104]
        zembra.run_pools_queue_date_only(two_series, dates, 2, "b.bin", 2, debug_log=True)
        stored = sorted({int(d) for d in zembra.query_backup("b.bin")[:, 0]})
        assert stored == [20220101, 20220102, 20220104], stored
        print("FIRST_DONE", flush=True)
        os.environ["ZB_FAIL_DATE"] = ""
        zembra.run_pools_queue_date_only(two_series, dates, 2, "b.bin", 2)
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    first, rest = out.stdout.split("FIRST_DONE")
    # An empty answer is no failure: nothing is retried, the date just stays out of the file.
    assert "重试" not in first and "📊 收集器: 总收集 9 条记录" in first
    assert "📋 总日期数: 4, 待处理: 1, 已完成: 3" in rest
    log = (tmp_path / "run_pools_queue_date_only.log").read_text(encoding="utf-8")
    assert "no data for this date" in log
    by_date, n = rows_by_date(tmp_path / "b.bin")
    assert n == 12 and sorted(by_date) == [20220101, 20220102, 20220103, 20220104]
    same_rows(by_date[20220103], expected_rows(20220103, float("nan")))


def test_stopped_child_is_killed_and_its_date_retried(tmp_path):
    # The monitor's limits leave a busy machine room to start a child and run a date: only the
    # stopped child is found stuck.
    out = scenario(tmp_path, f"""
        def stalls_once(date):
            import os, signal
            import pandas as pd
            marker = os.environ["ZB_MARKER"]
            if date == 20220103 and not os.path.exists(marker):
                open(marker, "w").close()
                os.kill(os.getpid(), signal.SIGSTOP)
            return [pd.Series({{"000001": float(date), "000002": 2.0}}), pd.Series({{"000001": 1.0}})]
        os.environ["ZB_MARKER"] = os.path.abspath("stalled")
        dates = [20220101, 20220102, 20220103, 20220104, 20220105]
        zembra.run_pools_queue_date_only(stalls_once, dates, 2, "b.bin", 2,
                                         task_timeout={DATE_ONLY_MONITOR_TIMEOUT},
                                         health_check_interval={DATE_ONLY_MONITOR_CHECK},
                                         debug_monitor=True, debug_log=True)
        print("OK")
        """, limit=300)
    assert out.returncode == 0, out.stderr + out.stdout
    assert os.path.exists(tmp_path / "stalled")
    assert "⚠️ Worker " in out.stdout and "date=Some(20220103)" in out.stdout
    assert "📋 卡死任务统计表" in out.stdout and "│ 20220103 │" in out.stdout
    # The killed child's lost reply does not queue the date a second time.
    assert "🔄 开始重试 1 个失败的任务..." in out.stdout
    assert "🚀 启动 2 个worker重试 1 个任务" in out.stdout
    assert "📊 重试统计: 原失败 1 个，成功重试 1 个，仍有 0 个失败" in out.stdout
    assert "⚠️ 仍有" not in out.stderr
    log = (tmp_path / "run_pools_queue_date_only.log").read_text(encoding="utf-8")
    assert "[STUCK_DETECTED]" in log and "[FORCE_KILL] 强制终止Worker" in log and "读取结果长度失败" in log
    arr = zembra.query_backup(str(tmp_path / "b.bin"))
    keys = [(int(r[0]), int(r[1])) for r in arr.tolist()]
    assert len(keys) == len(set(keys)) == 10
    assert {d for d, _ in keys} == set(range(20220101, 20220106))


def header_count(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except FileNotFoundError:
        return 0
    return struct.unpack_from("<Q", head, 12)[0] if len(head) == 20 else 0


def test_killed_run_resumes_to_whole_dates(tmp_path):
    body = HEADER + textwrap.dedent("""
        def slow(date):
            import time
            import pandas as pd
            time.sleep(0.15)
            codes = ["000001", "000002", "600000"]
            return [pd.Series({c: float(date % 100) + i for i, c in enumerate(codes)}),
                    pd.Series({c: 7.0 for c in codes[:2]})]
        dates = list(range(20220101, 20220131))
        zembra.run_pools_queue_date_only(slow, dates, 2, "b.bin", 2, backup_batch_size=2)
        print("OK")
        """)
    script = tmp_path / "scenario.py"
    script.write_text(body, encoding="utf-8")
    backup = tmp_path / "b.bin"
    proc = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=scenario_env(tmp_path),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 90
        while header_count(backup) < 13 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert proc.poll() is None, "the run ended before it could be interrupted"
        os.killpg(proc.pid, signal.SIGKILL)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    by_date, n = rows_by_date(backup)
    assert 0 < len(by_date) < 30
    for d, rows in by_date.items():
        assert [r[0] for r in rows] == [1, 2, 600000], (d, rows)

    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=scenario_env(tmp_path),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    assert f"已完成: {len(by_date)}" in out.stdout
    by_date, n = rows_by_date(backup)
    assert n == 90 and sorted(by_date) == list(range(20220101, 20220131))
    for d, rows in by_date.items():
        assert [r[0] for r in rows] == [1, 2, 600000], (d, rows)


def test_no_workers_and_preflight(tmp_path):
    bad = tmp_path / "no_pandas_python"
    bad.write_text("#!/bin/sh\necho 'ModuleNotFoundError: No module named pandas' >&2\nexit 1\n")
    bad.chmod(0o755)
    out = scenario(tmp_path, f"""
        zembra.run_pools_queue_date_only(two_series, [20220101, 20220102], 0, "b.bin", 2)
        assert not os.path.exists("b.bin")
        os.environ["PYTHON_INTERPRETER"] = {str(bad)!r}
        try:
            zembra.run_pools_queue_date_only(two_series, [20220101], 1, "b.bin", 2)
        except RuntimeError as e:
            print("PREFLIGHT", e)
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "📊 收集器: 总收集 0 条记录，0 次备份" in out.stdout
    assert "✅ 任务完成" in out.stdout
    assert "PREFLIGHT" in out.stdout and "No module named pandas" in out.stdout


def f(date):
    return []


@pytest.mark.parametrize("call, exc, text", [
    (lambda: zembra.run_pools_queue_date_only(f, (20220101,), 1, "b.bin", 1), TypeError, "argument 'dates': "),
    (lambda: zembra.run_pools_queue_date_only(f, [20220101.0], 1, "b.bin", 1), TypeError,
     "'float' object cannot be interpreted as an integer"),
    (lambda: zembra.run_pools_queue_date_only(f, [2 ** 63], 1, "b.bin", 1), OverflowError, ""),
    (lambda: zembra.run_pools_queue_date_only(f, [], 1, "b.bin", 1, restart_interval=0), ValueError,
     "restart_interval must be greater than 0"),
    (lambda: zembra.run_pools_queue_date_only(f, [], -1, "b.bin", 1), OverflowError, ""),
    (lambda: zembra.run_pools_queue_date_only(f, [], 1, "b.bin", 1, update_mode=None, debug_log=1), TypeError,
     "argument 'debug_log': "),
])
def test_argument_errors(tmp_path, monkeypatch, call, exc, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)
    if exc is TypeError and "float" in text:
        assert "argument" not in str(info.value)
    assert not os.path.exists(tmp_path / "b.bin")


def test_nothing_pending_starts_nothing(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    assert zembra.run_pools_queue_date_only(f, [], 4, "b.bin", 1, restart_interval=None, debug_log=True) is None
    out = capfd.readouterr().out
    assert "✅ 所有日期任务都已完成" in out and "🚀" not in out
    assert (tmp_path / "run_pools_queue_date_only.log").exists()
    assert not (tmp_path / "b.bin").exists()


# ---- the monitor state, through the test-only extension ----

def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("hb_ms, task_ms, alive, reason", [
    (0, 121_000, True, "task_timeout"),
    (0, 119_000, True, ""),
    (0, -1, True, ""),                        # no date: never a task timeout
    (901_000, -1, True, "heartbeat_timeout"),
    (899_000, 119_000, True, ""),
    (901_000, 121_000, True, "heartbeat_timeout"),
    (0, 0, False, "process_death"),          # looked at before any time
])
def test_stuck_check(hb_ms, task_ms, alive, reason):
    t = pytest.importorskip("_zembra_testing")
    pid = os.getpid() if alive else dead_pid()
    assert t.date_only_check_worker(120, 300, hb_ms, task_ms, pid) == reason


def test_stuck_date_is_listed_once_and_entry_kept(capfd):
    t = pytest.importorskip("_zembra_testing")
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        stuck, failed, killed, present = t.date_only_stuck_flow(20220105, True, sleeper.pid)
        assert sleeper.wait(timeout=10) == -signal.SIGKILL
    finally:
        if sleeper.poll() is None:
            sleeper.kill()
    # Found stuck, killed, then its reply lost: on the stuck list only.
    assert (stuck, failed, killed, present) == ([20220105], [], True, True)
    assert "⚠️ Worker 3 卡死 (原因: task_timeout), date=Some(20220105)" in capfd.readouterr().out
    # A lost reply without a stuck record goes on the failed list; a gone process still
    # counts as killed and the entry stays for its own worker thread to remove.
    assert t.date_only_stuck_flow(20220106, False, dead_pid()) == ([], [20220106], True, True)


@pytest.mark.parametrize("moved_on", [False, True])
def test_monitor_kill_names_the_judged_date(moved_on):
    # The overrunning date's reply may already be in the pipe when the monitor kills its child;
    # the worker then holds its next date, which the kill was not aimed at and which must go to a
    # fresh child rather than be given up on. The judged date alone is on the stuck list.
    t = pytest.importorskip("_zembra_testing")
    child = subprocess.Popen(["sleep", "30"])
    try:
        dates, for_other, wrong_pid = t.date_only_kill_record(child.pid, moved_on)
        assert child.wait(timeout=10) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert dates == [20240101]
    assert for_other is moved_on
    assert wrong_pid is False


def test_stuck_table(capfd):
    t = pytest.importorskip("_zembra_testing")
    t.date_only_print_table([])
    assert capfd.readouterr().out == "\n✅ 没有任务因超时被跳过\n"
    t.date_only_print_table([(20220101, 0, 250, "task_timeout"), (20220102, 12, 61_040, "heartbeat_timeout"),
                             (-5, 1, 1_000, "other")])
    out = capfd.readouterr().out
    assert out == ("\n📋 卡死任务统计表\n"
                   "┌──────────┬─────────┬──────────────┬──────────────┐\n"
                   "│   Date   │ Worker  │   Runtime    │    Reason    │\n"
                   "├──────────┼─────────┼──────────────┼──────────────┤\n"
                   "│ 20220101 │       0 │ 250ms        │ 任务超时         │\n"
                   "│ 20220102 │      12 │ 61.0s        │ 心跳超时         │\n"
                   "│       -5 │       1 │ 1.0s         │ other        │\n"
                   "└──────────┴─────────┴──────────────┴──────────────┘\n"
                   "共 3 个任务因超时被跳过\n")


def test_killed_date_is_retried_once_while_a_slow_child_replaces_it(tmp_path):
    # After the kill, the fresh child takes 1.5 check intervals longer to start (an interpreter
    # wrapper sleeps once the marker exists) and, no date being left, is then stopped: the monitor
    # checks the worker meanwhile and must not list the killed date again nor kill the fresh child.
    out = scenario(tmp_path, slow_restart(DATE_ONLY_MONITOR_CHECK) + textwrap.dedent(f"""
        def stalls_once(date):
            import os, signal
            import pandas as pd
            if not os.path.exists(os.environ["ZB_MARKER"]):
                open(os.environ["ZB_MARKER"], "w").close()
                os.kill(os.getpid(), signal.SIGSTOP)
            return [pd.Series({{"000001": float(date)}}), pd.Series({{"000001": 1.0}})]
        zembra.run_pools_queue_date_only(stalls_once, [20220103], 1, "b.bin", 2,
                                         task_timeout={DATE_ONLY_MONITOR_TIMEOUT},
                                         health_check_interval={DATE_ONLY_MONITOR_CHECK}, debug_log=True)
        print("OK")
        """), limit=300)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "共 1 个任务因超时被跳过" in out.stdout, out.stdout
    assert "📊 重试统计: 原失败 1 个，成功重试 1 个，仍有 0 个失败" in out.stdout, out.stdout
    log = (tmp_path / "run_pools_queue_date_only.log").read_text(encoding="utf-8")
    assert log.count("[STUCK_DETECTED]") == 1 and log.count("[FORCE_KILL]") == 1, log
    assert rows_by_date(tmp_path / "b.bin")[1] == 1


@pytest.mark.parametrize("update_mode,done", [(False, 5), (True, 2)])
def test_resume_counts_the_stored_dates(tmp_path, update_mode, done):
    """The resume counts the distinct dates of the file (in update mode those of the list alone),
    however many records each has and in whatever order they were stored."""
    import _zembra_testing as zt
    import numpy as np
    dates = np.array([20220103, 20220101, 20220101, 20220105, 20220102, 20220103, 20220104, 20220101])
    zt.store_append_columns(str(tmp_path / "b.bin"), dates, [f"{i:06d}" for i in range(dates.size)],
                            np.arange(dates.size), np.ones((dates.size, 2)), 3)
    out = scenario(tmp_path, f"""
        assert zembra.run_pools_queue_date_only(two_series, [20220101, 20220104, 20220110], 1, "b.bin", 2,
                                                update_mode={update_mode}) is None
        print("OK")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert f"📋 总日期数: 3, 待处理: 1, 已完成: {done}" in out.stdout
    by_date, n = rows_by_date(tmp_path / "b.bin")
    assert n == dates.size + 3 and set(by_date) == set(dates.tolist()) | {20220110}
