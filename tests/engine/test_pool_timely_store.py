"""Computed results reach the backup file within seconds, not only in batches of
backup_batch_size: a reader in another process sees a slow run's progress, a SIGKILL of the
caller loses only its last seconds of work, and a rerun completes every task once. The extra
appends are no batches of restart_interval. Real child interpreters and files."""
import collections
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
import zembra
from pool_fault_support import PYTHON
from processes import runs_script
from test_pool_child_deaths import calls, scenario, stored, tagged

SLOW = textwrap.dedent("""\
    import os, zembra
    def research(date, code):
        import time
        time.sleep(0.25)
        with open("calls.txt", "a") as f:
            f.write(f"{date} {code}\\n")
        return [float(date % 100), float(int(code))]
    tasks = [[20220103 + i // 16, f"{i:06d}"] for i in range(64)]
    zembra.run_pools_queue(research, tasks, 2, "b.bin", 2, return_results=False)
    """)
TASKS = [(20220103 + i // 16, f"{i:06d}") for i in range(64)]


def rows_now(path):
    """Rows a reader sees in the file right now (0 while it does not exist or is mid-append)."""
    try:
        return len(zembra.query_backup_fast(str(path))["date"]) if path.exists() else 0
    except Exception:  # noqa: BLE001 - a read that meets an append in progress counts as none
        return 0


@pytest.mark.timed
def test_slow_run_is_seen_by_a_reader_and_survives_sigkill(tmp_path):
    (tmp_path / "caller.py").write_text(SLOW, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    marker = os.fsencode(str(tmp_path))  # the children's scripts lie in the caller's TMPDIR
    caller = subprocess.Popen([sys.executable, "caller.py"], cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    # Timed from the first finished task, so that a slow start of the interpreters does not count.
    calls_file, first_done, first_seen, done_then = tmp_path / "calls.txt", None, None, None
    deadline = time.monotonic() + 120
    try:
        while time.monotonic() < deadline and caller.poll() is None:
            now = time.monotonic()
            if first_done is None and calls_file.exists():
                first_done = now
            if first_done is not None and first_seen is None and rows_now(tmp_path / "b.bin") > 0:
                first_seen, done_then = now - first_done, sum(calls(calls_file).values())
            if first_seen is not None and now - first_done > first_seen + 1.0:
                break
            time.sleep(0.1)
    finally:
        children = [int(p) for p in os.listdir("/proc") if p.isdigit() and runs_script(int(p), marker)]
        caller.kill()
        caller.wait(10)
    assert first_seen is not None and first_seen < 5.0, first_seen
    assert done_then < len(TASKS), "the rows were seen only once the run was over"
    # Children still in a task finish it and then find their caller gone.
    end = time.monotonic() + 30
    while any(runs_script(p, marker) for p in children) and time.monotonic() < end:
        time.sleep(0.05)
    got = stored(tmp_path / "b.bin")
    computed = calls(tmp_path / "calls.txt")
    assert {f"{d} {c}" for d, c in got} <= set(computed)
    # Two workers at four tasks a second: at most the last seconds of work are not in the file.
    assert sum(computed.values()) - len(got) <= 26, (sum(computed.values()), len(got))
    os.rename(tmp_path / "calls.txt", tmp_path / "first_calls.txt")
    for left in tmp_path.glob("zembra_pools_*"):  # the killed caller could not remove its script folder
        shutil.rmtree(left)
    out = scenario(tmp_path, SLOW.split("tasks = ")[0].replace("import os, zembra\n", ""),
                   f"zembra.run_pools_queue(research, {[list(t) for t in TASKS]!r}, 2, 'b.bin', 2)\n"
                   'print("DONE " + json.dumps(1), flush=True)')
    assert tagged(out, "DONE") == 1
    assert calls(tmp_path / "calls.txt") == collections.Counter(f"{d} {c}" for d, c in TASKS if (d, c) not in got)
    assert set(stored(tmp_path / "b.bin")) == set(TASKS)


@pytest.mark.timed
def test_extra_appends_are_no_batches_of_restart_interval(tmp_path):
    # One worker, 24 tasks of 0.3 s, batches of 16: the batch fills after about 4.8 s, while the
    # held results are appended after about 2 s. The 14th task reads the file's record count
    # after about 4 s.
    fn = textwrap.dedent("""\
        def research(date, code):
            import struct, time
            time.sleep(0.3)
            if code == "000013":
                with open("b.bin", "rb") as f:
                    head = f.read(64)
                open("seen.txt", "w").write(str(struct.unpack_from("<Q", head, 12)[0] if len(head) == 64 else 0))
            return [float(date % 100), float(int(code))]
        """)
    tasks = [[20220103, f"{i:06d}"] for i in range(24)]
    out = scenario(tmp_path, fn, f"""
        zembra.run_pools_queue(research, {tasks!r}, 1, 'b.bin', 2, restart_interval=1, backup_batch_size=16,
                               return_results=False, debug_log=True)
        """)
    assert int((tmp_path / "seen.txt").read_text()) >= 5
    assert len(stored(tmp_path / "b.bin")) == 24
    log = (tmp_path / "run_pools_queue.log").read_text(encoding="utf-8")
    assert log.count("Worker检测到重启信号，正在重启") == 1, log
    assert out.stdout.count("次备份。已用") == 1 and "💾 第 1/2 次备份" in out.stdout, out.stdout


@pytest.mark.timed
def test_date_only_dates_reach_the_file_before_a_batch_fills(tmp_path):
    # One worker, 8 dates of 0.6 s, two records a date, the default batch of 5,000 records: the
    # 7th date reads the file's record count after about 4.2 s.
    fn = textwrap.dedent("""\
        def research(date):
            import struct, time
            import pandas as pd
            time.sleep(0.6)
            if date == 20220109:
                with open("b.bin", "rb") as f:
                    head = f.read(64)
                open("seen.txt", "w").write(str(struct.unpack_from("<Q", head, 12)[0] if len(head) == 64 else 0))
            return [pd.Series({"000001": 1.0, "000002": 2.0}), pd.Series({"000001": 3.0, "000002": 4.0})]
        """)
    dates = list(range(20220103, 20220111))
    scenario(tmp_path, fn, f"zembra.run_pools_queue_date_only(research, {dates!r}, 1, 'b.bin', 2)\n")
    assert int((tmp_path / "seen.txt").read_text()) >= 2
    assert sorted({d for d, _ in stored(tmp_path / "b.bin")}) == dates


@pytest.mark.parametrize("pool", ["queue", "date-only"])
def test_console_counts_the_extra_appends_in_their_batch(tmp_path, pool):
    # One worker: the first task's results wait while the second runs for 4 s, so they are
    # appended on the way, before the run ends; the second gives nothing to store (the date-only
    # function returns no Series) or one result. The console shows the last batch as a run without
    # those appends would: whole, counted once.
    if pool == "queue":
        fn = textwrap.dedent("""\
            def research(date, code):
                import time
                if code == "000002":
                    time.sleep(4)
                return [1.0, 2.0]
            """)
        call = "zembra.run_pools_queue(research, [[20220103, '000001'], [20220103, '000002']], 1, 'b.bin', 2)"
        lines = ["💾 保存最终剩余结果: 2 个", "✅ 最终备份成功！", "📊 收集器统计: 总收集2个结果，进行了1次备份"]
        keys = {(20220103, "000001"), (20220103, "000002")}
    else:
        fn = textwrap.dedent("""\
            def research(date):
                import time
                import pandas as pd
                if date == 20220104:
                    time.sleep(4)
                    return []
                return [pd.Series({"000001": 1.0, "000002": 2.0, "000003": 3.0}), pd.Series({"000001": 4.0})]
            """)
        call = "zembra.run_pools_queue_date_only(research, [20220103, 20220104], 1, 'b.bin', 2)"
        lines = ["💾 保存最终剩余结果: 3 条", "✅ 最终备份成功！", "📊 收集器: 总收集 3 条记录，1 次备份"]
        keys = {(20220103, c) for c in ("000001", "000002", "000003")}
    out = scenario(tmp_path, fn, call)
    shown = [line.split("] ", 1)[-1] for line in out.stdout.splitlines()]
    # Once each, in the collector's order (the other threads' lines may come between).
    assert all(shown.count(line) == 1 for line in lines), shown
    assert sorted(lines, key=shown.index) == lines, shown
    assert set(stored(tmp_path / "b.bin")) == keys
