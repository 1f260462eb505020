"""A task whose child process ends in the middle of it (a crash in native code, os._exit, SIGKILL
as the OOM killer sends, the monitor's kill) leaves no row, is named in the run's one
RuntimeWarning, and is computed by a rerun on the same backup file. Real child interpreters, real
backup files and logs; every scenario runs in its own subprocess with a time limit, so a crash
cannot take the test process down."""
import collections
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import zembra
from pool_fault_support import MONITOR_CHECK, MONITOR_TIMEOUT, PYTHON, run_scenario

LIMIT = 150


def scenario(tmp_path, *pieces):
    """Runs the pieces of a script, each dedented on its own, in a child interpreter."""
    body = "".join(textwrap.dedent(p).strip("\n") + "\n" for p in pieces)
    out = run_scenario(tmp_path, "import json, warnings\n" + body, LIMIT)
    assert out.returncode == 0, out.stderr[-4000:] + out.stdout[-4000:]
    for pattern in ("zembra_pools_*", "zembra_date_only_*", "zembra_simple_*"):
        assert not list(tmp_path.glob(pattern)), f"the run left {pattern} behind"
    return out


def tagged(out, tag):
    """The JSON a scenario printed after `tag` on a line of its own."""
    lines = [x for x in out.stdout.splitlines() if x.startswith(tag + " ")]
    assert len(lines) == 1, out.stdout[-4000:]
    return json.loads(lines[0][len(tag) + 1:])


def research(params, *bodies):
    """The source of `research(params)` whose body is the given pieces, each dedented on its own."""
    body = "".join(textwrap.dedent(b).strip("\n") + "\n" for b in bodies)
    return f"def research({params}):\n" + textwrap.indent(body, "    ")


def recorded(tag, call):
    """Scenario lines running `call` into `result` and printing its warnings after `tag`."""
    return f"""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = {call}
        print("{tag} " + json.dumps([[w.category.__name__, str(w.message)] for w in caught]), flush=True)
        """


def raising(call, exc):
    """Scenario lines running `call` and printing the text of the `exc` it raised (null if none)."""
    return f"""
        try:
            {call}
            raised = None
        except {exc} as e:
            raised = str(e)
        print("RAISED " + json.dumps(raised), flush=True)
        """


def stored(path):
    """{(date, code): factors} of a backup file ({} when the run wrote none); no key twice."""
    if not path.exists():
        return {}
    d = zembra.query_backup_fast(str(path))
    got = {(int(a), str(c)): list(f) for a, c, f in zip(d["date"].tolist(), d["code"].tolist(),
                                                          d["factors"].tolist())}
    assert len(got) == len(d["date"]), "a key is stored twice"
    return got


def same_rows(got, want):
    assert sorted(got) == sorted(want)
    for key, v in want.items():
        assert len(got[key]) == len(v) and all(
            (math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(got[key], v)), (key, got[key], v)


def calls(path):
    """How often the research function was entered for each task, from its call log."""
    if not path.exists():
        return collections.Counter()
    return collections.Counter(path.read_text().split("\n")[:-1])


# The ways a child ends in the middle of a task, as the research function brings them about, and
# how the warning tells them. The last column is how often the queue pool enters the task: a
# child that exits with a status is tried once more on a fresh child, one ended by a signal is not.
CRASHES = [
    ("segfault", "import ctypes, resource; resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); ctypes.string_at(0)",
     "子进程被信号 11 (SIGSEGV) 终止", 1),
    ("SIGKILL", "import signal; os.kill(os.getpid(), signal.SIGKILL)", "子进程被信号 9 (SIGKILL) 终止", 1),
    ("exit status", "os._exit(3)", "子进程以退出状态 3 结束", 2),
]
CRASH_IDS = [c[0] for c in CRASHES]
SIGKILL = CRASHES[1][1]
SIGKILL_HOW = CRASHES[1][2]


def crash_guard(key_test, crash, once):
    """Research-function lines that end the child on the tasks `key_test` picks: while the file
    "second_run" does not exist, or, with once=True, on the first attempt only (the file
    "crashed" records it)."""
    cond = f'{key_test} and not os.path.exists("crashed")' if once else f'{key_test} and not os.path.exists("second_run")'
    touch = 'open("crashed", "w").close(); ' if once else ""
    return f"if {cond}:\n    {touch}{crash}\n"


# ---------------------------------------------------------------------------------------------
# run_pools_queue
# ---------------------------------------------------------------------------------------------

TASKS = [[20220103, "000001"], [20220103, "000002"], [20220104, "000003"], [20220104, "000004"],
         [20220104, "000005"], [20220105, "000006"], [20220105, "000007"], [20220106, "000008"]]
DYING = (20220104, "000005")


def value(date, code):
    return [float(date % 100), float(int(code))]


def queue_research(crash, once=False, dying=DYING):
    return research("date, code", """
        import os
        with open("calls.txt", "a") as f:
            f.write(f"{date} {code}\\n")
        """, crash_guard(f"(date, code) == {dying!r}", crash, once), """
        return [float(date % 100), float(int(code))]
        """)


def queue_heading(n):
    return f"run_pools_queue 有 {n} 个任务没有得到研究函数的结果:"


def queue_died(n, date, code, how):
    return (f"  {n} 个任务的子进程在任务中途结束，没有结果，未写入备份文件；用同一备份文件重新运行时会计算这些任务。"
            f"首个: date {date}, code {code}，{how}")


def queue_warning(how, date=DYING[0], code=DYING[1]):
    return queue_heading(1) + "\n" + queue_died(1, date, code, how)


@pytest.mark.parametrize("crash, how, tries", [c[1:] for c in CRASHES], ids=CRASH_IDS)
def test_queue_task_whose_child_died_is_warned_of_and_rerun(tmp_path, crash, how, tries):
    call = f"zembra.run_pools_queue(research, {TASKS!r}, 1, 'b.bin', 2)"
    out = scenario(tmp_path, queue_research(crash), recorded("FIRST", call), """
        print("ROWS " + json.dumps(len(result)), flush=True)
        shutil.copy("b.bin", "first.bin")
        os.rename("calls.txt", "first_calls.txt")
        open("second_run", "w").close()
        """, recorded("SECOND", call), """
        print("ROWS2 " + json.dumps(len(result)), flush=True)
        """)
    everything = {(d, c): value(d, c) for d, c in TASKS}
    # The first run stores every other task, returns them, and names the lost one.
    same_rows(stored(tmp_path / "first.bin"), {k: v for k, v in everything.items() if k != DYING})
    assert tagged(out, "ROWS") == len(TASKS) - 1
    assert tagged(out, "FIRST") == [["RuntimeWarning", queue_warning(how)]]
    first_calls = calls(tmp_path / "first_calls.txt")
    assert first_calls == collections.Counter({f"{d} {c}": tries if (d, c) == DYING else 1 for d, c in TASKS})
    # The rerun computes the lost task alone, stores it once and warns of nothing.
    assert tagged(out, "SECOND") == []
    assert calls(tmp_path / "calls.txt") == collections.Counter({f"{DYING[0]} {DYING[1]}": 1})
    same_rows(stored(tmp_path / "b.bin"), everything)
    assert tagged(out, "ROWS2") == len(TASKS)


def test_queue_child_that_exits_once_is_retried_on_a_fresh_child(tmp_path):
    out = scenario(tmp_path, queue_research("os._exit(3)", once=True),
                   recorded("CAUGHT", f"zembra.run_pools_queue(research, {TASKS!r}, 1, 'b.bin', 2)"))
    assert tagged(out, "CAUGHT") == []
    same_rows(stored(tmp_path / "b.bin"), {(d, c): value(d, c) for d, c in TASKS})
    assert calls(tmp_path / "calls.txt")[f"{DYING[0]} {DYING[1]}"] == 2


def test_queue_deaths_share_the_warning_with_every_other_finding(tmp_path):
    # One worker, tasks in list order: the first case of each kind is known.
    tasks = [[20220103, "000001"], [20220103, "000002"], [20220104, "000003"], [20220104, "000004"],
             [20220104, "000005"], [20220105, "000006"], [20220105, "000007"]]
    fn = research("date, code", f"""
        import os, signal
        if code == "000002":
            raise ValueError("no prices for " + code)
        if code == "000003":
            {SIGKILL}
        if code == "000004":
            return None
        if code == "000005":
            os._exit(3)
        if code == "000006":
            return [1.0, 2.0, 3.0]
        return [float(date % 100), float(int(code))]
        """)
    out = scenario(tmp_path, fn, recorded("CAUGHT", f"zembra.run_pools_queue(research, {tasks!r}, 1, 'b.bin', 2)"))
    nan = [math.nan, math.nan]
    same_rows(stored(tmp_path / "b.bin"), {(20220103, "000001"): value(20220103, "000001"), (20220103, "000002"): nan,
                                           (20220104, "000004"): nan, (20220105, "000007"): value(20220105, "000007")})
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    lines = caught[0][1].split("\n")
    # The wrong-length result is no task without a result: it is its own paragraph, out of the count.
    at = lines.index(queue_heading(4))
    assert lines[at + 1:at + 4] == [
        "  1 个任务抛出异常，已存为 NaN；首个: date 20220103, code 000002: ValueError: no prices for 000002",
        "  1 个任务返回的不是 list、tuple 或一维数组，已存为 NaN；首个: date 20220104, code 000004 返回了 NoneType",
        queue_died(2, 20220104, "000003", SIGKILL_HOW),
    ], lines
    assert "1 个结果的长度不等于 expected_result_length (2)，未写入备份文件；重新运行时会再次计算这些任务" in caught[0][1]
    assert not any(re.match(r"  \d+ 个任务", line) for line in lines[at + 4:]), lines


def test_queue_task_the_monitor_ended(tmp_path):
    # Catastrophic backtracking runs in C and keeps the GIL: the child cannot answer, not even
    # with its own time limit, so the monitor kills it and a fresh child runs the rest.
    tasks = [[20220103, "000001"], [20220104, "000002"], [20220104, "000003"], [20220105, "000004"]]
    fn = research("date, code", """
        if code == "000002":
            import re
            re.match(r"(a*)*b", "a" * 40)
        return [float(date % 100), float(int(code))]
        """)
    out = scenario(tmp_path, fn, recorded("CAUGHT", f"zembra.run_pools_queue(research, {tasks!r}, 1, 'b.bin', 2, "
                                                    f"task_timeout={MONITOR_TIMEOUT}, "
                                                    f"health_check_interval={MONITOR_CHECK})"))
    same_rows(stored(tmp_path / "b.bin"), {(d, c): value(d, c) for d, c in tasks if c != "000002"})
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    line = re.escape(queue_died(1, 20220104, "000002", "@")).replace("@", r"子进程在任务运行 (\d+ms|\d+\.\ds) 后被监控器终止")
    assert re.fullmatch(re.escape(queue_heading(1)) + "\n" + line, caught[0][1]), caught[0][1]


def test_queue_results_all_of_the_wrong_length(tmp_path):
    tasks = [[20220103, "000001"], [20220104, "000002"], [20220105, "000003"]]
    fn = research("date, code", "return [1.0, 2.0, 3.0, 4.0, 5.0]")
    out = scenario(tmp_path, fn, f"""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                zembra.run_pools_queue(research, {tasks!r}, 1, 'b.bin', 4)
                raised = None
            except ValueError as e:
                raised = str(e)
        print("RESULT " + json.dumps([raised, [[w.category.__name__, str(w.message)] for w in caught]]), flush=True)
        """)
    raised, caught = tagged(out, "RESULT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    assert "3 个结果的长度不等于 expected_result_length (4)，未写入备份文件；重新运行时会再次计算这些任务" in caught[0][1]
    assert raised is not None, "the run returned although nothing was stored"
    assert "No records found" not in raised, raised
    assert re.search(r"(?<!\d)3(?!\d)", raised) and "expected_result_length (4)" in raised and "长度为 5" in raised, raised


# ---------------------------------------------------------------------------------------------
# run_pools_queue_date_only
# ---------------------------------------------------------------------------------------------

DATES = [20220103, 20220104, 20220105, 20220106]
DYING_DATE = 20220104


def date_rows(date):
    return {(date, "000001"): [float(date % 100), 2.0], (date, "000002"): [1.0, math.nan]}


def date_only_research(crash, once=False):
    return research("date", """
        import os
        import pandas as pd
        with open("calls.txt", "a") as f:
            f.write(f"{date}\\n")
        """, crash_guard(f"date == {DYING_DATE}", crash, once), """
        return [pd.Series({"000001": float(date % 100), "000002": 1.0}), pd.Series({"000001": 2.0})]
        """)


def date_only_warning(how):
    return (f"run_pools_queue_date_only 有 1 个日期没有得到研究函数的结果:\n"
            f"  1 个日期在重试后仍没有结果，子进程在任务中途结束，未写入备份文件；用同一备份文件重新运行时会计算这些日期。"
            f"首个: date {DYING_DATE}，{how}")


def all_dates(dates):
    return {k: v for d in dates for k, v in date_rows(d).items()}


@pytest.mark.parametrize("crash, how", [c[1:3] for c in CRASHES], ids=CRASH_IDS)
def test_date_only_date_whose_child_died_after_its_retry(tmp_path, crash, how):
    call = f"zembra.run_pools_queue_date_only(research, {DATES!r}, 2, 'b.bin', 2)"
    out = scenario(tmp_path, date_only_research(crash), recorded("FIRST", call), """
        shutil.copy("b.bin", "first.bin")
        os.rename("calls.txt", "first_calls.txt")
        open("second_run", "w").close()
        print("RERUN", flush=True)
        """, recorded("SECOND", call))
    first = out.stdout.split("\nRERUN\n")[0]
    same_rows(stored(tmp_path / "first.bin"), all_dates(d for d in DATES if d != DYING_DATE))
    assert tagged(out, "FIRST") == [["RuntimeWarning", date_only_warning(how)]]
    assert "🔄 开始重试 1 个失败的任务" in first
    assert "📊 重试统计: 原失败 1 个，成功重试 0 个，仍有 1 个失败" in first
    assert "⚠️ 仍有 1 个任务失败" in out.stderr
    first_calls = calls(tmp_path / "first_calls.txt")
    assert first_calls[str(DYING_DATE)] >= 2  # the first pass and the retry pass
    assert all(first_calls[str(d)] == 1 for d in DATES if d != DYING_DATE), first_calls
    # The rerun computes the lost date alone and warns of nothing.
    assert tagged(out, "SECOND") == []
    assert calls(tmp_path / "calls.txt") == collections.Counter({str(DYING_DATE): 1})
    same_rows(stored(tmp_path / "b.bin"), all_dates(DATES))


def test_date_only_date_that_died_once_is_stored_by_the_retry(tmp_path):
    out = scenario(tmp_path, date_only_research(CRASHES[0][1], once=True),
                   recorded("CAUGHT", f"zembra.run_pools_queue_date_only(research, {DATES!r}, 2, 'b.bin', 2)"))
    assert tagged(out, "CAUGHT") == []
    assert "📊 重试统计: 原失败 1 个，成功重试 1 个，仍有 0 个失败" in out.stdout
    same_rows(stored(tmp_path / "b.bin"), all_dates(DATES))


# ---------------------------------------------------------------------------------------------
# run_pools_simple
# ---------------------------------------------------------------------------------------------

SIMPLE_TASKS = [["20220103", "a"], ["20220103", "b"], ["20220104", "d"], ["20220104", "r"], ["20220105", "c"],
                ["20220105", "e"]]
SIMPLE_DONE = ["a", "b", "c", "e"]
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]"


def simple_research(crash):
    return research("date, code", """
        import os
        """, crash_guard('code == "d"', crash, False), """
        if code == "r":
            raise KeyError("no data for " + code)
        open(f"done_{code}", "w").close()
        """)


def simple_warning(how):
    return f"run_pools_simple 有 1 个任务没有完成:\n  1 个任务的子进程在任务中途结束；首个: date 20220104, code d，{how}"


def done(tmp_path):
    return sorted(p.name[len("done_"):] for p in tmp_path.glob("done_*"))


def log_events(path, event):
    lines = path.read_text(encoding="utf-8").splitlines()
    return [re.sub(STAMP + r" \[Worker \d+\] ", "", x) for x in lines if f"] [{event}] " in x or x.endswith(f"] [{event}]")]


@pytest.mark.parametrize("crash, how", [c[1:3] for c in CRASHES], ids=CRASH_IDS)
def test_simple_task_whose_child_died(tmp_path, crash, how):
    # Two workers, one child dies: the other worker runs the rest, no child is restarted. The
    # task that raises is counted done and is no finding.
    out = scenario(tmp_path, simple_research(crash),
                   recorded("CAUGHT", f"zembra.run_pools_simple(research, {SIMPLE_TASKS!r}, 2)"),
                   'print("RETURNED " + json.dumps(result), flush=True)')
    assert done(tmp_path) == SIMPLE_DONE
    assert tagged(out, "CAUGHT") == [["RuntimeWarning", simple_warning(how)]]
    assert tagged(out, "RETURNED") is None
    assert "✅ 任务完成！共处理 5 个任务" in out.stdout
    log = tmp_path / "run_pools_simple.log"
    assert log_events(log, "PROTOCOL") == ["[PROTOCOL] 收到异常确认信号: "]
    assert log_events(log, "PROCESS_DIED") == [f"[PROCESS_DIED] 任务(date=20220104, code=d)未完成: {how}"]


def test_simple_every_child_died_and_tasks_were_left(tmp_path):
    tasks = [["20220103", "k1"], ["20220103", "k2"], ["20220104", "a"], ["20220104", "b"], ["20220105", "c"]]
    fn = research("date, code", f"""
        import os
        if code.startswith("k"):
            {SIGKILL}
        open(f"done_{{code}}", "w").close()
        """)
    out = scenario(tmp_path, fn, recorded("CAUGHT", f"zembra.run_pools_simple(research, {tasks!r}, 2)"))
    assert done(tmp_path) == []
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    assert re.fullmatch(
        re.escape("run_pools_simple 有 5 个任务没有完成:\n  2 个任务的子进程在任务中途结束；首个: date 20220103, code ")
        + "k[12]" + re.escape(f"，{SIGKILL_HOW}\n  3 个任务没有执行：所有worker的子进程都已结束；首个: date 20220104, code a"),
        caught[0][1]), caught[0][1]
    died = log_events(tmp_path / "run_pools_simple.log", "PROCESS_DIED")
    assert sorted(died) == [f"[PROCESS_DIED] 任务(date=20220103, code={c})未完成: {SIGKILL_HOW}" for c in ("k1", "k2")]


def test_simple_run_with_raising_tasks_warns_of_nothing(tmp_path):
    out = scenario(tmp_path, simple_research("pass"),
                   recorded("CAUGHT", f"zembra.run_pools_simple(research, {SIMPLE_TASKS!r}, 2)"))
    assert tagged(out, "CAUGHT") == []
    assert done(tmp_path) == ["a", "b", "c", "d", "e"]
    assert "✅ 任务完成！共处理 6 个任务" in out.stdout
    assert log_events(tmp_path / "run_pools_simple.log", "PROCESS_DIED") == []


# ---------------------------------------------------------------------------------------------
# The warning as an exception comes after everything is stored
# ---------------------------------------------------------------------------------------------

def queue_state(tmp_path):
    same_rows(stored(tmp_path / "b.bin"), {(d, c): value(d, c) for d, c in TASKS if (d, c) != DYING})


def date_only_state(tmp_path):
    same_rows(stored(tmp_path / "b.bin"), all_dates(d for d in DATES if d != DYING_DATE))


def simple_state(tmp_path):
    assert done(tmp_path) == SIMPLE_DONE


ERROR_FILTER = [
    ("queue", queue_research(SIGKILL), f"zembra.run_pools_queue(research, {TASKS!r}, 1, 'b.bin', 2)",
     queue_warning(SIGKILL_HOW), queue_state),
    ("date-only", date_only_research(SIGKILL), f"zembra.run_pools_queue_date_only(research, {DATES!r}, 2, 'b.bin', 2)",
     date_only_warning(SIGKILL_HOW), date_only_state),
    ("simple", simple_research(SIGKILL), f"zembra.run_pools_simple(research, {SIMPLE_TASKS!r}, 2)",
     simple_warning(SIGKILL_HOW), simple_state),
]


@pytest.mark.parametrize("fn, call, warning, state", [e[1:] for e in ERROR_FILTER], ids=[e[0] for e in ERROR_FILTER])
def test_error_filter_raises_after_everything_is_stored(tmp_path, fn, call, warning, state):
    out = scenario(tmp_path, fn, 'warnings.simplefilter("error")', raising(call, "RuntimeWarning"))
    assert tagged(out, "RAISED") == warning
    state(tmp_path)


# ---------------------------------------------------------------------------------------------
# An interpreter that cannot import msgpack
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "zembra.run_pools_queue(f, [[20220103, '000001']], 1, 'b.bin', 1)",
    "zembra.run_pools_queue_date_only(f, [20220103], 1, 'b.bin', 1)",
    "zembra.run_pools_simple(f, [['20220103', '000001']], 1)",
], ids=["queue", "date-only", "simple"])
def test_interpreter_without_msgpack_is_named_with_the_remedy(tmp_path, call):
    # No interpreter is named by the environment, so `python3` on the search path is taken: here
    # a wrapper that hides site-packages.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3").write_text(f'#!/bin/sh\nexec {PYTHON} -I -S "$@"\n')
    (fake / "python3").chmod(0o755)
    script = tmp_path / "scenario.py"
    script.write_text('import json\nimport zembra\ndef f(*args):\n    open("ran", "w").close()\n'
                      + textwrap.dedent(raising(call, "RuntimeError")).lstrip("\n"), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON_INTERPRETER", "CONDA_PREFIX", "VIRTUAL_ENV")}
    env["PATH"] = str(fake) + os.pathsep + env.get("PATH", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["TMPDIR"] = str(tmp_path)
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr + out.stdout
    raised = tagged(out, "RAISED")
    assert raised is not None, out.stdout
    assert "python3" in raised and "msgpack" in raised and "PYTHON_INTERPRETER" in raised, raised
    assert "🚀" not in out.stdout
    assert not (tmp_path / "ran").exists() and not (tmp_path / "b.bin").exists()
