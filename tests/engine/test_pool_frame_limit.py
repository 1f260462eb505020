"""The pipe frame of the pools carries at most 104,857,600 bytes. Every request carries the
research function's code, and every answer a task's result: a code text that cannot fit is refused
before any child starts, and a result that cannot fit is counted under its own cause, never as a
crashed child that a rerun would compute.

Sizes are reckoned independently with the `msgpack` package: the requests are the documents the
children decode, the answers those they write."""
import os
import re
import subprocess
import sys
import textwrap

import msgpack
import pytest

LIMIT = 104_857_600
PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)


def _bytes_beside(doc_with, filler_len, real_len):
    """The packed size of a document whose one long text (or list) of `filler_len` items is
    `real_len` long instead; both lengths need the same MessagePack header width."""
    return len(msgpack.packb(doc_with, use_bin_type=True)) - filler_len + real_len


def _run(tmp_path, program, interpreter=PYTHON, limit=240):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]),
               PYTHON_INTERPRETER=str(interpreter), TMPDIR=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    head = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\nimport zembra\n"
    out = subprocess.run([sys.executable, "-c", head + textwrap.dedent(program)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=limit)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def _spy(tmp_path):
    """An "interpreter" that notes each start and fails: no child of a pool can run on it."""
    marker = tmp_path / "child_starts"
    spy = tmp_path / "python_spy"
    spy.write_text(f'#!/bin/sh\necho "$@" >> {marker}\nexit 1\n')
    spy.chmod(0o755)
    return spy, marker


def _big_function_file(path, source_bytes):
    """A module holding only `big(date, code=None)`, whose source is `source_bytes` long: a string
    literal makes up the size, as when a table is pasted into a function."""
    head, tail = "def big(date, code=None):\n    blob = '", "'\n    return [1.0]\n"
    path.write_text(head + "a" * (source_bytes - len(head) - len(tail)) + tail, encoding="ascii")


def test_a_101_mib_source_is_refused_before_any_child_in_every_pool(tmp_path):
    size = 101 * 1024 * 1024
    _big_function_file(tmp_path / "big_src.py", size)
    spy, marker = _spy(tmp_path)
    out = _run(tmp_path, """
        from big_src import big
        calls = [
            lambda: zembra.run_pools_queue(big, [[20220101, "000001"]], 1, "q.bin", 1),
            lambda: zembra.run_pools_queue_date_only(big, [20220101], 1, "d.bin", 1),
            lambda: zembra.run_pools_simple(big, [[20220101, "000001"]], 1, log_path="s.log"),
        ]
        for call in calls:
            try:
                call()
            except ValueError as e:
                print("REFUSED", e)
            else:
                print("RAN")
        """, interpreter=spy)
    lines = [l for l in out.stdout.splitlines() if l.startswith(("REFUSED", "RAN"))]
    assert len(lines) == 3 and all(l.startswith("REFUSED") for l in lines), out.stdout + out.stderr
    for line in lines:
        assert f"研究函数发给子进程的代码有 {size} 字节" in line and "超过管道每帧 104857600 字节的上限" in line, line
    assert not marker.exists(), "a child interpreter was started"
    assert not (tmp_path / "s.log").exists() and not (tmp_path / "q.bin").exists()


def test_the_limit_counts_the_whole_request_to_the_byte(tmp_path):
    """A request of exactly the limit is sent (the run goes on to the interpreter check); one byte
    more, a code one character longer, is refused."""
    date = 20220101
    fits = len(msgpack.packb({"python_code": "x" * 70_000, "task": {"date": date, "code": "00000"},
                              "expected_result_length": 1}))
    source_bytes = LIMIT - (fits - 70_000)
    _big_function_file(tmp_path / "edge_src.py", source_bytes)
    spy, marker = _spy(tmp_path)
    out = _run(tmp_path, f"""
        from edge_src import big
        for code in ("00000", "000001"):
            try:
                zembra.run_pools_queue(big, [[{date}, code]], 1, code + ".bin", 1)
            except ValueError as e:
                print("REFUSED", e)
            except RuntimeError as e:
                print("SENT", e)
        """, interpreter=spy)
    lines = [l for l in out.stdout.splitlines() if l.startswith(("REFUSED", "SENT"))]
    assert [l.split()[0] for l in lines] == ["SENT", "REFUSED"], out.stdout + out.stderr
    assert f"代码有 {source_bytes} 字节，连同任务信息共 {LIMIT + 1} 字节" in lines[1]
    assert marker.read_text().count("\n") >= 1  # only the sent one reached the interpreter check


def _warning_of(stdout):
    found = re.findall(r"WARNING (.*?)\nEND", stdout, re.S)
    assert len(found) == 1, stdout
    return found[0]


def test_a_result_above_the_limit_is_counted_under_its_own_cause(tmp_path):
    """11,650,845 float64 values (9 bytes each in the answer) are just above the limit: that task
    has no row, the other is stored, and the warning names the cause and the answer's size."""
    n = LIMIT // 9 + 1
    date, code = 20220101, "000001"
    answer = _bytes_beside({"result": {"date": date, "code": code, "timestamp": 1_700_000_000_000,
                                       "facs": [0.5] * 70_000}}, 9 * 70_000, 9 * n)
    assert answer > LIMIT
    (tmp_path / "wide_src.py").write_text(textwrap.dedent(f"""\
        def wide(date, code):
            if code == "{code}":
                return [0.5] * {n}
            return [float(date % 100)]
        """))
    out = _run(tmp_path, f"""
        import warnings
        from wide_src import wide
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rows = zembra.run_pools_queue(wide, [[{date}, "{code}"], [20220102, "000002"]], 1, "q.bin", 1)
        print("ROWS", sorted((int(r[0]), int(r[1]), float(r[3])) for r in rows))
        for w in caught:
            print("WARNING", w.message)
            print("END")
        """)
    assert "ROWS [(20220102, 2, 2.0)]" in out.stdout, out.stdout + out.stderr
    text = _warning_of(out.stdout)
    assert "run_pools_queue 有 1 个任务没有得到研究函数的结果" in text
    assert "结果超过管道每帧 104857600 字节的上限" in text
    assert f"首个: date {date}, code {code}，回复 {answer} 字节" in text
    assert "SIGKILL" not in text and "重新运行时会计算" not in text


def test_a_date_whose_answer_is_above_the_limit_is_counted_and_not_retried(tmp_path):
    """Two codes of about 52 MB each (code texts are part of the answer) make one date's answer
    just above the limit: no record of it, no retry pass, the other date is stored."""
    date = 20220101
    half = (LIMIT - 40) // 2
    codes = ["a" * half + "1", "a" * half + "2"]
    filler = ["a" * 70_000 + "1", "a" * 70_000 + "2"]
    answer = _bytes_beside({"result": {"date": date, "timestamp": 1_700_000_000_000,
                                       "records": [{"code": c, "facs": [1.0]} for c in filler]}},
                           2 * 70_001, 2 * (half + 1))
    assert answer > LIMIT
    (tmp_path / "long_src.py").write_text(textwrap.dedent(f"""\
        def long_codes(date):
            import pandas as pd
            if date == {date}:
                return [pd.Series(1.0, index=["a" * {half} + "1", "a" * {half} + "2"])]
            return [pd.Series([2.0], index=["000002"])]
        """))
    out = _run(tmp_path, f"""
        import warnings
        from long_src import long_codes
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zembra.run_pools_queue_date_only(long_codes, [{date}, 20220102], 1, "d.bin", 1)
        print("ROWS", [(int(r[0]), int(r[1]), float(r[3])) for r in zembra.query_backup("d.bin")])
        for w in caught:
            print("WARNING", w.message)
            print("END")
        """)
    assert "ROWS [(20220102, 2, 2.0)]" in out.stdout, out.stdout + out.stderr
    assert "开始重试" not in out.stdout
    text = _warning_of(out.stdout)
    assert "run_pools_queue_date_only 有 1 个日期没有得到研究函数的结果" in text
    assert "结果超过管道每帧 104857600 字节的上限" in text
    assert f"首个: date {date}，回复 {answer} 字节" in text
    assert "SIGKILL" not in text and "重新运行时会计算" not in text
