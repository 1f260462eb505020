"""run_pools_simple end to end: real child interpreters, real marker files and logs. Every scenario
runs in its own subprocess with a time limit."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
HEADER = textwrap.dedent("""\
    import os, signal, sys
    import zembra
    """)
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]"


def scenario(tmp_path, body, limit=60, interpreter=PYTHON):
    script = tmp_path / "scenario.py"
    script.write_text(HEADER + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = interpreter
    env["TMPDIR"] = str(tmp_path)
    env["OMP_NUM_THREADS"] = "16"
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, timeout=limit)
    # Decoded by hand: text mode would turn the progress line's "\r" into a line end.
    out.stdout = out.stdout.decode("utf-8")
    out.stderr = out.stderr.decode("utf-8", "replace")
    assert not list(tmp_path.glob("zembra_simple_*")), "the run left its script directory behind"
    return out


def log_lines(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    for line in lines:
        assert re.match(STAMP + r" \[Worker \d+\] \[[A-Z_]+\] ", line), line
    return lines


def test_three_marker_files_progress_summary_and_log(tmp_path):
    (tmp_path / "run_pools_simple.log").write_text("older run\n")
    out = scenario(tmp_path, """
        def mark(date, code):
            import os
            names = ["OMP_NUM_THREADS", "MKL_NUM_THREADS", "POLARS_MAX_THREADS", "ZEMBRA_NUM_THREADS"]
            with open(f"mark_{date}_{code}.txt", "w") as f:
                f.write(",".join(os.environ.get(n, "unset") for n in names))
        r = zembra.run_pools_simple(mark, [[20220101, "000001"], [20220102, "000002"], [20220103, "000003"]], 2)
        print("RESULT", r)
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    marks = sorted(p.name for p in tmp_path.glob("mark_*.txt"))
    assert marks == ["mark_20220101_000001.txt", "mark_20220102_000002.txt", "mark_20220103_000003.txt"]
    assert {(tmp_path / m).read_text() for m in marks} == {"1,1,1,1"}

    text = out.stdout
    assert re.search(STAMP + r" 📋 总任务数: 3\n" + STAMP + r" 🚀 启动 2 个worker处理任务\n", text), text
    progress = re.findall(r"\r" + STAMP + r" 📊 已完成 (\d)/3 个任务", text)
    assert progress == ["1", "2", "3"]
    # The waiting line follows the last progress text on the same console line.
    assert re.search(r"📊 已完成 3/3 个任务" + STAMP + r" ⏳ 等待所有worker完成\.\.\.\n", text), text
    summary = re.search(STAMP + r" ✅ 任务完成！共处理 (\d+) 个任务，耗时: ([0-9.]+)(s|ms|µs|ns)\n", text)
    assert summary and summary.group(1) == "3", text
    assert text.rstrip().endswith("RESULT None")

    log = tmp_path / "run_pools_simple.log"
    assert "older run" not in log.read_text(encoding="utf-8")
    log_lines(log)


def test_raising_function_is_counted_and_logged(tmp_path):
    out = scenario(tmp_path, """
        def boom(date, code):
            raise KeyError("no data for " + code)
        zembra.run_pools_simple(boom, [["20220101", "000001"], ["20220102", "000002"]], 1,
                                log_path=os.path.abspath("custom.log"))
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "✅ 任务完成！共处理 2 个任务" in out.stdout
    assert not (tmp_path / "run_pools_simple.log").exists()
    lines = log_lines(tmp_path / "custom.log")
    stderr_lines = [l.split("[PYTHON_STDERR] ", 1)[1] for l in lines if "[Worker 0] [PYTHON_STDERR] " in l]
    for date, code in [("20220101", "000001"), ("20220102", "000002")]:
        assert f"❌ Worker任务失败: {date}, {code} -> 'no data for {code}'" in stderr_lines
    assert stderr_lines.count("Traceback (most recent call last):") == 2
    assert any(l.startswith("KeyError: ") for l in stderr_lines)


def test_task_values_arrive_as_text_and_indented_source_runs(tmp_path):
    out = scenario(tmp_path, """
        def make():
            def show(date, code):
                with open(f"seen_{date}.txt", "w") as f:
                    f.write(repr((date, code)))
            return show
        zembra.run_pools_simple(make(), [[20220101, 1], [None, 2.5]], 1)
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = sorted(p.read_text() for p in tmp_path.glob("seen_*.txt"))
    assert seen == ["('20220101', '1')", "('None', '2.5')"]


@pytest.mark.parametrize("call, exc, message", [
    ("zembra.run_pools_simple(f, [[1, 'a']], 1, log_path=None)", "TypeError", "argument 'log_path': "),
    ("zembra.run_pools_simple(f, [[1, 'a', 2]], 1)", "ValueError", "Each task should have exactly 2 parameters"),
    ("zembra.run_pools_simple(f, [[1, 'a'], [2]], 1)", "ValueError", "Each task should have exactly 2 parameters"),
    ("zembra.run_pools_simple(f, [('1', 'a')], 1)", "TypeError", "^(?!argument).*list"),
    ("zembra.run_pools_simple(f, ([1, 'a'],), 1)", "TypeError", "argument 'args': .*list"),
    ("zembra.run_pools_simple(f, [[1, 'a']], -1)", "OverflowError", ""),
    ("zembra.run_pools_simple(f, [[Bad(), 'a']], 1)", "ZeroDivisionError", ""),
    ("zembra.run_pools_simple(eval('lambda d, c: None'), [[1, 'a']], 1)", "ValueError",
     "^Cannot serialize the Python function$"),
    ("zembra.run_pools_simple(f, [], 4097)", "ValueError", "^n_jobs过大（最多4096个工作进程）$"),
    ("zembra.run_pools_simple(f, [[1, 'a']], 2**31)", "ValueError", "^n_jobs过大（最多4096个工作进程）$"),
    ("zembra.run_pools_simple(f, [], 2**64 - 1)", "ValueError", "^n_jobs过大（最多4096个工作进程）$"),
])
def test_refusals_before_any_worker(tmp_path, call, exc, message):
    out = scenario(tmp_path, f"""
        def f(date, code):
            pass
        class Bad:
            def __str__(self):
                return 1 / 0
        try:
            {call}
        except Exception as e:
            print("RAISED", type(e).__name__, str(e), sep="|")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    raised = [l for l in out.stdout.splitlines() if l.startswith("RAISED")]
    assert raised, out.stdout
    _, name, text = raised[0].split("|", 2)
    assert name == exc and re.search(message, text), raised[0]
    # Task conversion fails before the task-count line; nothing starts, no log is written.
    assert "🚀" not in out.stdout
    assert not (tmp_path / "run_pools_simple.log").exists()


def test_killed_child_loses_only_its_task(tmp_path):
    out = scenario(tmp_path, """
        def work(date, code):
            import os, signal, time
            if code == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            time.sleep(0.05)
            open(f"done_{code}.txt", "w").close()
        tasks = [["20220101", str(i)] for i in range(3)] + [["20220101", "kill"]] + \\
                [["20220101", str(i)] for i in range(3, 8)]
        print("RESULT", zembra.run_pools_simple(work, tasks, 2))
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert sorted(p.name for p in tmp_path.glob("done_*.txt")) == [f"done_{i}.txt" for i in range(8)]
    assert "📊 已完成 8/9 个任务" in out.stdout
    assert "✅ 任务完成！共处理 8 个任务" in out.stdout
    assert out.stdout.rstrip().endswith("RESULT None")
    protocol = [l for l in log_lines(tmp_path / "run_pools_simple.log") if "[PROTOCOL]" in l]
    assert len(protocol) == 1 and protocol[0].endswith("[PROTOCOL] 收到异常确认信号: "), protocol


def test_child_gone_between_tasks_hands_the_next_task_on(tmp_path):
    # The callable closes the child's request pipe: the task itself is answered, the worker's
    # next write fails, and that task goes to the other worker instead of being lost.
    out = scenario(tmp_path, """
        def work(date, code):
            import os, time, __main__
            if code == "close":
                os.close(__main__.PROTO_IN)
            time.sleep(0.05)
            open(f"done_{code}.txt", "w").close()
        tasks = [["d", "close"]] + [["d", str(i)] for i in range(6)]
        zembra.run_pools_simple(work, tasks, 2)
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert len(list(tmp_path.glob("done_*.txt"))) == 7
    assert "✅ 任务完成！共处理 7 个任务" in out.stdout
    comm = [l for l in log_lines(tmp_path / "run_pools_simple.log") if "[COMMUNICATION]" in l]
    assert len(comm) == 1 and comm[0].endswith("写入任务长度失败"), comm


def test_no_tasks_and_no_workers(tmp_path):
    out = scenario(tmp_path, """
        def f(date, code):
            open("ran.txt", "w").close()
        zembra.run_pools_simple(f, [], 2, log_path="empty.log")
        zembra.run_pools_simple(f, [[1, "a"], [2, "b"]], 0, log_path="zero.log")
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "📋 总任务数: 0" in out.stdout and "🚀 启动 2 个worker处理任务" in out.stdout
    assert "🚀 启动 0 个worker处理任务" in out.stdout
    assert out.stdout.count("✅ 任务完成！共处理 0 个任务") == 2
    assert not (tmp_path / "ran.txt").exists()
    assert (tmp_path / "empty.log").read_text() == "" and (tmp_path / "zero.log").read_text() == ""


def test_interpreter_without_msgpack(tmp_path):
    wrapper = tmp_path / "bare-python"
    wrapper.write_text(f"#!/bin/sh\nexec {PYTHON} -I -S \"$@\"\n")
    wrapper.chmod(0o755)
    out = scenario(tmp_path, """
        def f(date, code):
            pass
        try:
            zembra.run_pools_simple(f, [[1, "a"]], 2)
        except RuntimeError as e:
            print("RUNTIME", e)
        """, interpreter=str(wrapper))
    assert out.returncode == 0, out.stderr + out.stdout
    line = [x for x in out.stdout.splitlines() if x.startswith("RUNTIME")][0]
    assert str(wrapper) in line and "msgpack" in line
    assert "🚀" not in out.stdout


# Every task leaves its pid in "pids" and prints one line into the log; "hang_py" loops in Python,
# "hang_c" locks a held mutex through ctypes.PyDLL: it keeps the child's GIL, and no signal but
# SIGKILL ends the wait.
CTRL_C_BODY = """
    import signal, threading, time
    signal.signal(signal.SIGINT, signal.SIG_IGN if IGNORED else signal.default_int_handler)
    os.mkdir("pids")
    def work(date, code):
        import ctypes, os, time
        open(os.path.join("pids", str(os.getpid())), "w").close()
        print("start", code, flush=True)
        open(f"started_{code}", "w").close()
        if code == "hang_py":
            while True:
                pass
        if code == "hang_c":
            mutex, libc = ctypes.create_string_buffer(64), ctypes.PyDLL(None)
            libc.pthread_mutex_lock(mutex)
            libc.pthread_mutex_lock(mutex)
        time.sleep(0.2)
        open(f"done_{code}.txt", "w").close()

    def alive(pid):
        from processes import runs_script
        return runs_script(pid, b"worker_")

    tasks = [["d", HANG]] * bool(HANG) + [["d", str(i)] for i in range(TASKS)]
    sent = []
    def interrupt():  # once a task has finished and the hanging one has begun, and the next ones are under way
        while not any(n.startswith("done_") for n in os.listdir(".")) or (HANG and not os.path.exists(f"started_{HANG}")):
            time.sleep(0.02)
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        zembra.run_pools_simple(work, tasks, 2)
        print("FINISHED")
    except KeyboardInterrupt:
        print("INTERRUPTED", round(time.monotonic() - sent[0], 2))
    print("LEFT", [int(p) for p in os.listdir("pids") if alive(int(p))])
"""


@pytest.mark.timed
@pytest.mark.parametrize("hang", ["", "hang_py", "hang_c"])
def test_ctrl_c_ends_the_run(tmp_path, hang):
    out = scenario(tmp_path, f"IGNORED = False\nHANG = {hang!r}\nTASKS = 200\n" + textwrap.dedent(CTRL_C_BODY),
                   limit=90)
    assert out.returncode == 0, out.stderr + out.stdout
    took = re.search(r"INTERRUPTED ([0-9.]+)", out.stdout)
    assert took and float(took.group(1)) < 8.0, out.stdout  # of 20 s of tasks
    assert "LEFT []" in out.stdout and "✅ 任务完成" not in out.stdout and "FINISHED" not in out.stdout
    done = {p.name[5:-4] for p in tmp_path.glob("done_*.txt")}
    assert 0 < len(done) < 100
    # The log keeps every task that ran, and names the hung one as cut short (with slow tasks
    # both children may be between two tasks at the interrupt).
    lines = log_lines(tmp_path / "run_pools_simple.log")
    started = {l.rsplit(" ", 1)[1] for l in lines if "[PYTHON_STDERR] start " in l}
    assert done <= started
    if hang:
        assert hang in started and any(l.endswith(f"[INTERRUPT] 任务(date=d, code={hang})因中断未完成") for l in lines)


def test_ignored_sigint_lets_the_run_finish(tmp_path):
    out = scenario(tmp_path, "IGNORED = True\nHANG = ''\nTASKS = 12\n" + textwrap.dedent(CTRL_C_BODY), limit=30)
    assert out.returncode == 0, out.stderr + out.stdout
    assert "FINISHED" in out.stdout and "✅ 任务完成！共处理 12 个任务" in out.stdout
    assert len(list(tmp_path.glob("done_*.txt"))) == 12


GROUP_CTRL_C_CALLER = """\
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import os, sys, time
import zembra

def work(date, code):
    import os, signal, time
    open(f"started_{code}", "w").close()
    if code == "self":
        os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)

tasks = [[20220101, c] for c in sys.argv[1].split(",")]
try:
    print("calling", flush=True)
    zembra.run_pools_simple(work, tasks, len(tasks))
    print("RETURNED")
except KeyboardInterrupt:
    print("INTERRUPTED")
"""


def _group_ctrl_c_run(tmp_path, codes, when):
    """The caller in a session of its own; a terminal's Ctrl-C (SIGINT to the whole group) at
    `when`: a number of seconds after the call started, or "in tasks" once every task has begun."""
    import signal as sig
    import time

    script = tmp_path / "caller.py"
    script.write_text(GROUP_CTRL_C_CALLER, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, str(script), ",".join(codes)], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert proc.stdout.readline() == "calling\n", proc.stderr.read()
        if when == "in tasks":
            end = time.monotonic() + 60
            while not all((tmp_path / f"started_{c}").exists() for c in codes) and time.monotonic() < end:
                time.sleep(0.02)
        else:
            time.sleep(when)
        os.killpg(proc.pid, sig.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, sig.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err
    assert "INTERRUPTED" in out, out + err
    log = tmp_path / "run_pools_simple.log"
    return log_lines(log) if log.exists() else []  # a Ctrl-C before the log was opened


@pytest.mark.timed
@pytest.mark.parametrize("when", ["in tasks", 0.0, 0.15, 0.4])
def test_group_ctrl_c_names_every_stopped_task_interrupt_without_tracebacks(tmp_path, when):
    """Each child gets the terminal's SIGINT itself, often before the run notices it: the task it
    ended is INTERRUPT like the rest, never PROCESS_DIED, and no child's traceback is logged."""
    codes = ["a", "b", "c", "d"]
    lines = _group_ctrl_c_run(tmp_path, codes, when)
    events = [re.sub(STAMP + r" \[Worker \d+\] ", "", l) for l in lines]
    assert not [e for e in events if not e.startswith("[INTERRUPT] ")], events
    named = sorted(re.fullmatch(r"\[INTERRUPT\] 任务\(date=20220101, code=(\w)\)因中断未完成", e).group(1)
                   for e in events)
    assert len(set(named)) == len(named)
    started = sorted(p.name[len("started_"):] for p in tmp_path.glob("started_*"))
    assert set(started) <= set(named)
    if when == "in tasks":
        assert named == codes


def test_a_task_that_interrupts_itself_is_still_a_death_of_its_own(tmp_path):
    """A SIGINT that only the child got (its task sent it) is no Ctrl-C of the run: the run goes
    on, the task is PROCESS_DIED with the signal, and the traceback stays out of the log."""
    out = scenario(tmp_path, """
        import warnings
        def work(date, code):
            import os, signal
            if code == "self":
                os.kill(os.getpid(), signal.SIGINT)
            open(f"done_{code}", "w").close()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zembra.run_pools_simple(work, [["20220101", "self"], ["20220101", "x"], ["20220101", "y"]], 2)
        print("CAUGHT", [str(w.message) for w in caught])
        """)
    assert out.returncode == 0, out.stderr + out.stdout
    how = "子进程被信号 2 (SIGINT) 终止"
    assert f"首个: date 20220101, code self，{how}" in out.stdout
    assert sorted(p.name for p in tmp_path.glob("done_*")) == ["done_x", "done_y"]
    events = [re.sub(STAMP + r" \[Worker \d+\] ", "", l) for l in log_lines(tmp_path / "run_pools_simple.log")]
    assert f"[PROCESS_DIED] 任务(date=20220101, code=self)未完成: {how}" in events
    assert not [e for e in events if "Traceback" in e or "KeyboardInterrupt" in e], events
