"""Tasks that crash their child in a block (a corrupt day of data, a native library that fails on
every code of a date) cost those tasks only: the worker starts a fresh child at once and the run
goes on, the run's one warning counts the lost tasks, and a rerun computes them alone. A child
that cannot take a task at all still ends the run with the error that names the interpreter.
Real child interpreters and backup files; every scenario runs in its own subprocess."""
import collections
import re

import pytest

from test_pool_child_deaths import (CRASHES, calls, queue_died, queue_heading, recorded, research, same_rows,
                                    scenario, stored, tagged)

SEGFAULT = CRASHES[0][1]
SEGFAULT_HOW = CRASHES[0][2]
EXIT3, EXIT3_HOW = CRASHES[2][1], CRASHES[2][2]
START_LINE = "Python进程启动成功, PID: "


def blocked_research(params, bad_test, crash):
    """A research function that logs each entry and crashes on the keys `bad_test` picks while
    the file "second_run" does not exist."""
    key = "f'{date} {code}'" if "code" in params else "str(date)"
    tail = ('return [float(date % 100), float(int(code))]' if "code" in params else
            'import pandas as pd\n'
            'return [pd.Series({"000001": float(date % 100), "000002": 1.0}), pd.Series({"000001": 2.0})]')
    return research(params, f"""
        import os
        with open("calls.txt", "a") as f:
            f.write({key} + "\\n")
        if ({bad_test}) and not os.path.exists("second_run"):
            {crash}
        """, tail)


def value(date, code):
    return [float(date % 100), float(int(code))]


def day(date, n, first=0):
    return [[date, f"{first + i:06d}"] for i in range(n)]


# Layouts of a queue run: the tasks, the date whose every task crashes, the crash, how often each
# crashing task is entered (a child that exits with a status is tried once more), the workers.
QUEUE_BLOCKS = [
    ("first date segfaults", day(20220103, 20) + day(20220104, 20, 20) + day(20220105, 20, 40), 20220103,
     SEGFAULT, SEGFAULT_HOW, 1, 2),
    ("middle date segfaults", day(20220103, 15) + day(20220104, 30, 15) + day(20220105, 15, 45)
     + day(20220106, 15, 60), 20220104, SEGFAULT, SEGFAULT_HOW, 1, 2),
    ("first date exits", day(20220103, 12) + day(20220104, 12, 12), 20220103, EXIT3, EXIT3_HOW, 2, 2),
]


@pytest.mark.parametrize("tasks, bad, crash, how, tries, n_jobs", [b[1:] for b in QUEUE_BLOCKS],
                         ids=[b[0] for b in QUEUE_BLOCKS])
def test_queue_block_of_crashing_tasks(tmp_path, tasks, bad, crash, how, tries, n_jobs):
    call = f"zembra.run_pools_queue(research, {tasks!r}, {n_jobs}, 'b.bin', 2)"
    out = scenario(tmp_path, blocked_research("date, code", f"date == {bad}", crash), recorded("FIRST", call), """
        print("ROWS " + json.dumps(len(result)), flush=True)
        shutil.copy("b.bin", "first.bin")
        os.rename("calls.txt", "first_calls.txt")
        open("second_run", "w").close()
        """, recorded("SECOND", call))
    lost = [(d, c) for d, c in tasks if d == bad]
    healthy = {(d, c): value(d, c) for d, c in tasks if d != bad}
    same_rows(stored(tmp_path / "first.bin"), healthy)
    assert tagged(out, "ROWS") == len(healthy)
    caught = tagged(out, "FIRST")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    heading, line = caught[0][1].split("\n")
    assert heading == queue_heading(len(lost))
    assert re.fullmatch(re.escape(queue_died(len(lost), bad, "@", how)).replace("@", r"\d{6}"), line), line
    assert calls(tmp_path / "first_calls.txt") == collections.Counter(
        {f"{d} {c}": tries if d == bad else 1 for d, c in tasks})
    # The rerun computes the lost tasks alone.
    assert tagged(out, "SECOND") == []
    assert calls(tmp_path / "calls.txt") == collections.Counter(f"{d} {c}" for d, c in lost)
    same_rows(stored(tmp_path / "b.bin"), {(d, c): value(d, c) for d, c in tasks})


@pytest.mark.timed
def test_queue_run_whose_every_task_crashes(tmp_path):
    tasks = day(20220103, 20) + day(20220104, 20, 20)
    call = f"zembra.run_pools_queue(research, {tasks!r}, 2, 'b.bin', 2, return_results=False, debug_log=True)"
    out = scenario(tmp_path, blocked_research("date, code", "True", SEGFAULT), "t0 = time.monotonic()",
                   recorded("CAUGHT", call), 'print("SECONDS " + json.dumps(time.monotonic() - t0), flush=True)')
    assert not stored(tmp_path / "b.bin")
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    assert caught[0][1].split("\n")[0] == queue_heading(len(tasks))
    assert calls(tmp_path / "calls.txt") == collections.Counter(f"{d} {c}" for d, c in tasks)
    # One fresh child per crash (and the last child of each worker), started without a pause: the
    # whole run is a child start per task, far below the back-off of children that cannot start.
    log = (tmp_path / "run_pools_queue.log").read_text(encoding="utf-8")
    assert log.count(START_LINE) <= len(tasks) + 2, log.count(START_LINE)
    # (a busy machine starts a child in well under a second; the back-off would soon give up)
    assert tagged(out, "SECONDS") < 1.5 * len(tasks), tagged(out, "SECONDS")


def test_date_only_first_dates_crash_on_one_worker(tmp_path):
    dates = list(range(20220103, 20220113))
    bad = dates[:6]
    out = scenario(tmp_path, blocked_research("date", f"date in {bad!r}", SEGFAULT),
                   recorded("CAUGHT", f"zembra.run_pools_queue_date_only(research, {dates!r}, 1, 'b.bin', 2)"))
    got = stored(tmp_path / "b.bin")
    assert sorted({d for d, _ in got}) == dates[6:]
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    assert caught[0][1].startswith(f"run_pools_queue_date_only 有 {len(bad)} 个日期没有得到研究函数的结果:"), caught
    entered = calls(tmp_path / "calls.txt")
    assert all(entered[str(d)] == 2 for d in bad) and all(entered[str(d)] == 1 for d in dates[6:]), entered


# An interpreter that passes the check before the run (it runs `-c` code) but exits at once when it
# is given a script, before it reads its request.
DEAD_ON_SCRIPT = """
    wrapper = os.path.abspath("dead_on_script")
    with open(wrapper, "w") as fh:
        fh.write(f'#!/bin/sh\\nif [ "$1" = "-c" ]; then exec {os.environ["PYTHON_INTERPRETER"]} "$@"; fi\\nexit 7\\n')
    os.chmod(wrapper, 0o755)
    os.environ["PYTHON_INTERPRETER"] = wrapper
    """


@pytest.mark.timed
def test_children_that_cannot_take_a_task_end_the_queue_run(tmp_path):
    tasks = day(20220103, 6)
    out = scenario(tmp_path, blocked_research("date, code", "False", "pass"), DEAD_ON_SCRIPT, f"""
        t0 = time.monotonic()
        try:
            zembra.run_pools_queue(research, {tasks!r}, 2, 'b.bin', 2)
            raised = None
        except RuntimeError as e:
            raised = str(e)
        print("RAISED " + json.dumps([raised, time.monotonic() - t0]), flush=True)
        """)
    raised, seconds = tagged(out, "RAISED")
    assert raised is not None and raised.startswith("所有worker的Python进程都在完成第一个任务前反复退出，已放弃；解释器: ")
    assert f"未完成任务数: {len(tasks)}" in raised, raised
    assert seconds < 40, seconds
    assert not (tmp_path / "calls.txt").exists()


def test_date_only_dates_no_child_could_take_are_counted(tmp_path):
    dates = list(range(20220103, 20220108))
    out = scenario(tmp_path, blocked_research("date", "False", "pass"), DEAD_ON_SCRIPT,
                   recorded("CAUGHT", f"zembra.run_pools_queue_date_only(research, {dates!r}, 2, 'b.bin', 2)"))
    assert not stored(tmp_path / "b.bin")
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    assert caught[0][1].startswith(f"run_pools_queue_date_only 有 {len(dates)} 个日期没有得到研究函数的结果:"), caught


def test_date_only_dates_that_give_no_record_are_not_counted_missing(tmp_path):
    # A date whose function returns no record was answered; only the crashing date is missing.
    dates = list(range(20220103, 20220108))
    empty, bad = dates[1], dates[3]
    body = blocked_research("date", f"date == {bad}", SEGFAULT).replace(
        "def research(date):\n", f"def research(date):\n    if date == {empty}:\n        return []\n", 1)
    out = scenario(tmp_path, body,
                   recorded("CAUGHT", f"zembra.run_pools_queue_date_only(research, {dates!r}, 1, 'b.bin', 2)"))
    assert sorted({d for d, _ in stored(tmp_path / "b.bin")}) == [d for d in dates if d not in (empty, bad)]
    caught = tagged(out, "CAUGHT")
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning", caught
    lines = caught[0][1].split("\n")
    assert lines[0] == "run_pools_queue_date_only 有 1 个日期没有得到研究函数的结果:", caught
    assert len(lines) == 2 and f"首个: date {bad}" in lines[1], caught
