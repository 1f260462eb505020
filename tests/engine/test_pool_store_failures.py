"""A pool run whose results cannot all be stored: refused at the start when the backup file can
never be written, stopped with OSError when the writes fail during the run, with everything
stored kept exact and a rerun computing the rest. Real child interpreters and real files; a full
disk is RLIMIT_FSIZE in a child interpreter (CPython ignores SIGXFSZ, so writes fail with EFBIG)."""
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import zembra
import _zembra_testing as zt
import backup_format_ref as ref

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
NF = 3
RS = 68 + 8 * NF


def factor(date, code):
    import os
    marker = os.environ.get("ZB_CALLED")
    if marker:
        open(marker, "w").close()
    return [float(date % 100), float(int(code[-6:])), 0.5]


def daily(date):
    import os
    import pandas as pd
    marker = os.environ.get("ZB_CALLED")
    if marker:
        open(marker, "w").close()
    codes = [f"{i:06d}" for i in range(4)]
    return [pd.Series([float(date % 100)] * 4, index=codes), pd.Series([float(i) for i in range(4)], index=codes),
            pd.Series([0.5] * 4, index=codes)]


POOLS = {
    "queue": lambda path, **kw: zembra.run_pools_queue(factor, [[20240101, f"{i:06d}"] for i in range(4)], 1, path,
                                                       NF, **kw),
    "date_only": lambda path, **kw: zembra.run_pools_queue_date_only(daily, [20240101, 20240102], 1, path, NF, **kw),
}


def file_records(path):
    data = open(path, "rb").read()
    count = struct.unpack_from("<Q", data, 12)[0]
    assert len(data) == 64 + count * RS, "the file length is not exact"
    return ref.read_records(path)


@pytest.fixture
def called(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "called"
    monkeypatch.setenv("ZB_CALLED", str(marker))
    return marker


# ---- refused at the start ------------------------------------------------------------------

def _not_a_backup(tmp_path):
    p = tmp_path / "prices.csv"
    p.write_text("date,code,close\n20240101,000001,10.5\n")  # 36 bytes
    return p


def _long_csv(tmp_path):
    p = tmp_path / "prices.csv"
    p.write_text("date,code,close\n" + "20240101,000001,10.5\n" * 20)
    return p


def _other_factor_count(tmp_path):
    p = tmp_path / "other.bin"
    zt.store_append_batch(str(p), [(20240101, "000001", 1, [1.0, 2.0])], 2)
    return p


@pytest.mark.parametrize("pool", POOLS)
@pytest.mark.parametrize("make, exc, text", [
    (lambda t: t / "no_such_dir" / "b.bin", FileNotFoundError, "No such file or directory"),
    (lambda t: (t / "a_dir").mkdir() or (t / "a_dir"), OSError, "Is a directory"),
    (lambda t: (t / "plain").write_text("x") and (t / "plain" / "b.bin"), OSError, "Not a directory"),
    (_not_a_backup, ValueError, "too small"),
    (_long_csv, ValueError, "Not a record-form backup file"),
    (_other_factor_count, ValueError, "Factor count mismatch: file has 2, expected 3"),
    (lambda t: str(t / "new_dir") + "/", OSError, "Is a directory"),
], ids=["missing_dir", "directory", "file_as_dir", "small_file", "csv", "factor_count", "trailing_slash"])
def test_unwritable_backup_is_refused_before_any_child(tmp_path, called, capfd, pool, make, exc, text):
    given = str(make(tmp_path))
    path = pathlib.Path(given)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    content = path.read_bytes() if path.is_file() else None
    with pytest.raises(exc, match=re.escape(text)):
        POOLS[pool](given)
    assert not called.exists(), "a child computed for a file that could never be written"
    assert "🚀 启动" not in capfd.readouterr().out
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before, "the check left a file or folder"
    if content is not None:
        assert path.read_bytes() == content


@pytest.mark.parametrize("pool", POOLS)
def test_empty_file_and_real_backup_go_on(tmp_path, called, pool):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    records = 4 if pool == "queue" else 8  # 4 tasks, or 2 dates of 4 codes
    POOLS[pool](str(empty))
    assert len(file_records(empty)) == records
    POOLS[pool](str(empty))  # a rerun on the file it made: nothing to do
    assert len(file_records(empty)) == records


# ---- the collectors' store: a failed append is kept and tried again ---------------------------

@pytest.mark.parametrize("per_date", [0, 5], ids=["queue", "date_only"])
@pytest.mark.parametrize("failing, stopped, unstored", [
    ([], False, 0),
    ([1], False, 0),                       # a brief failure: the next append takes both batches
    ([3], False, 0),
    ([2, 3], True, 0),                     # persists: the run stops, the last append stores the rest
    (list(range(2, 50)), True, None),      # persists to the end: the held results are counted
    ([5], False, 0),                       # the last batch of the run fails once, then goes in
])
def test_collector_keeps_failed_batches(tmp_path, per_date, failing, stopped, unstored):
    path = str(tmp_path / "b.bin")
    n, batch = 43, 10
    got = zt.pool_collect_with_faults(path, NF, n, batch, failing, per_date)
    assert got["stopped"] == stopped and got["stop_calls"] == (1 if stopped else 0)
    recs = file_records(path) if os.path.exists(path) else []
    assert got["stored"] == len(recs) and got["stored"] + got["unstored"] == n
    if unstored is not None:
        assert got["unstored"] == unstored
    else:
        assert got["unstored"] > 0 and got["error"].startswith("injected write failure")
    # What is stored is exact, in the order received, each result once.
    for i, r in enumerate(recs):
        assert (r[1], r[3]) == (f"{i:06d}", [i + 0.5 * k for k in range(NF)])


@pytest.mark.parametrize("failing, unstored", [([], 0), ([1], 0), ([1, 2], 43)])
def test_retry_pass_store_tries_twice(tmp_path, failing, unstored):
    path = str(tmp_path / "b.bin")
    got = zt.pool_collect_with_faults(path, NF, 43, 10, failing, 5, True)
    assert got["attempts"] == min(len(failing) + 1, 2) and got["unstored"] == unstored
    assert got["stored"] == 43 - unstored == (len(file_records(path)) if os.path.exists(path) else 0)


def test_writer_waits_for_another_writer(tmp_path):
    import fcntl
    import threading
    p = str(tmp_path / "b.bin")
    zt.store_append_batch(p, [(20240101, "000000", 1, [1.0, 2.0])], 2)
    f = open(p, "rb")
    fcntl.flock(f, fcntl.LOCK_EX)
    threading.Timer(0.3, lambda: (fcntl.flock(f, fcntl.LOCK_UN), f.close())).start()
    zt.store_append_batch(p, [(20240101, "000001", 1, [1.0, 2.0])], 2)  # waits, then appends
    assert [r[1] for r in ref.read_records(p)] == ["000000", "000001"]


# ---- a full disk during the run ----------------------------------------------------------------

def scenario(tmp_path, body, limit=180):
    script = tmp_path / "scenario.py"
    script.write_text(textwrap.dedent("""\
        import os, re, resource, sys, time, warnings
        import zembra
        """) + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    env.pop("ZB_CALLED", None)
    return subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=limit)


FULL_DISK = {
    "queue": dict(
        define="""
            def f(date, code):
                import os, time
                if os.environ.get("ZB_SLOW"):
                    time.sleep(0.002)
                return [float(date % 100), float(int(code)), 0.5]
            tasks = [[20240101 + i % 3, f"{i:06d}"] for i in range(3000)]
            def run():
                return zembra.run_pools_queue(f, tasks, 2, "b.bin", 3, backup_batch_size=100, return_results=False)
            """,
        total=3000, batch=100, noun="个结果"),
    "date_only": dict(
        define="""
            def f(date):
                import os, time
                import pandas as pd
                if os.environ.get("ZB_SLOW"):
                    time.sleep(0.01)
                codes = [f"{i:06d}" for i in range(100)]
                return [pd.Series([float(date % 100)] * 100, index=codes),
                        pd.Series([float(i) for i in range(100)], index=codes), pd.Series([0.5] * 100, index=codes)]
            tasks = list(range(20240101, 20240101 + 120))
            def run():
                return zembra.run_pools_queue_date_only(f, tasks, 2, "b.bin", 3, backup_batch_size=500)
            """,
        total=12000, batch=500, noun="条记录"),
}


@pytest.mark.parametrize("pool", FULL_DISK)
def test_full_disk_stops_the_run_and_a_rerun_stores_the_rest(tmp_path, pool):
    case = FULL_DISK[pool]
    limit = 64 + RS * case["batch"] * 3 + 40  # room for three batches
    out = scenario(tmp_path, textwrap.dedent(case["define"]) + textwrap.dedent(f"""
        os.environ["ZB_SLOW"] = "1"
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.RLIM_INFINITY))
        try:
            run()
        except OSError as e:
            print("RAISED", type(e).__name__, e, flush=True)
        else:
            print("RETURNED", flush=True)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        os.environ.pop("ZB_SLOW")
        import shutil
        shutil.copy("b.bin", "after_failure.bin")
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            run()
        print("RERUN_WARNINGS", len(w), flush=True)
        """))
    assert out.returncode == 0, out.stderr[-3000:] + out.stdout[-3000:]
    m = re.search(r"RAISED OSError (.*)", out.stdout)
    assert m, out.stdout[-3000:]
    msg = m.group(1)
    assert "b.bin" in msg and "File too large" in msg and "重新运行" in msg, msg
    got = re.search(rf"本次已保存 (\d+) {case['noun']}，(\d+) {case['noun']}已计算但未能保存", msg)
    assert got, msg
    stored, unstored = int(got.group(1)), int(got.group(2))
    first = file_records(tmp_path / "after_failure.bin")
    # Whole appends only: batches, and on a busy machine also the smaller appends of what waited
    # too long, up to the room the limit leaves.
    assert len(first) == stored and 0 < stored <= 3 * case["batch"]
    assert stored + unstored < case["total"] // 2, "the run was not stopped"
    assert "✅ 任务完成" not in out.stdout.split("RERUN_WARNINGS")[0].split("RAISED")[0]
    assert "✅ 最终备份成功" not in out.stdout.split("RAISED")[0]
    # The rerun without the limit stores every task exactly once, the first records unchanged.
    recs = file_records(tmp_path / "b.bin")
    assert recs[:stored] == first
    assert len(recs) == case["total"] and len({(r[0], r[1]) for r in recs}) == case["total"]
    for date, code, _, facs in recs:
        assert facs == [float(date % 100), float(int(code)), 0.5]
    assert "RERUN_WARNINGS 0" in out.stdout


# ---- two runs into one file at once ------------------------------------------------------------

@pytest.mark.parametrize("pool", ["queue", "date_only"])
def test_two_runs_into_one_file_store_every_task_once(tmp_path, pool):
    if pool == "queue":
        body = """
            def f(date, code):
                return [float(date % 100), float(int(code)), 0.5]
            part = int(sys.argv[1])
            tasks = [[20240101, f"{part * 100000 + i:06d}"] for i in range(600)]
            zembra.run_pools_queue(f, tasks, 2, "shared.bin", 3, backup_batch_size=10, return_results=False)
            print("DONE", flush=True)
            """
        want = {(20240101, f"{p * 100000 + i:06d}") for p in (1, 2) for i in range(600)}
    else:
        body = """
            def f(date):
                import pandas as pd
                codes = [f"{i:06d}" for i in range(5)]
                return [pd.Series([float(date % 100)] * 5, index=codes),
                        pd.Series([float(i) for i in range(5)], index=codes), pd.Series([0.5] * 5, index=codes)]
            part = int(sys.argv[1])
            zembra.run_pools_queue_date_only(f, [part * 1000 + d for d in range(120)], 2, "shared.bin", 3,
                                             backup_batch_size=10)
            print("DONE", flush=True)
            """
        want = {(p * 1000 + d, f"{i:06d}") for p in (1, 2) for d in range(120) for i in range(5)}
    script = tmp_path / "run.py"
    script.write_text("import sys\nimport zembra\n" + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    procs = [subprocess.Popen([sys.executable, str(script), str(p)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for p in (1, 2)]
    outs = [p.communicate(timeout=180) for p in procs]
    for p, (o, e) in zip(procs, outs):
        assert p.returncode == 0 and "DONE" in o, e[-3000:]
        assert "备份失败" not in e, e[-3000:]
    recs = file_records(tmp_path / "shared.bin")
    keys = [(r[0], r[1]) for r in recs]
    assert len(keys) == len(set(keys)) and set(keys) == want


# ---- results the file does not take -------------------------------------------------------------

def uneven(date, code):
    return [1.0, 2.0, 3.0] if int(code) % 4 == 0 else [1.0, 2.0, 3.0, 4.0]


def test_wrong_length_results_are_counted_in_one_warning(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    tasks = [[20240101, f"{i:06d}"] for i in range(40)]
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        r = zembra.run_pools_queue(uneven, tasks, 2, "b.bin", 4)
    assert r.shape == (30, 7)
    assert capfd.readouterr().err.count("WARNING: Record size mismatch") == 10
    runtime = [x for x in w if issubclass(x.category, RuntimeWarning)]
    assert len(runtime) == 1, [str(x.message) for x in w]
    assert "10 个结果" in str(runtime[0].message) and "expected_result_length (4)" in str(runtime[0].message)


LONG = "A" * 32


def long_factor(date, code):
    import os
    marker = os.environ.get("ZB_CALLED")
    if marker:
        open(marker, "w").close()
    return [float(len(code)), float(ord(code[-1])), 0.5]


@pytest.mark.parametrize("first, second, refused", [
    ([LONG + "1", LONG + "2"], None, [LONG + "1", LONG + "2"]),          # one date, stored alike
    ([LONG + "1"], [LONG + "3"], [LONG + "3"]),                          # taken for the stored one
    ([LONG + "1"], [LONG], [LONG]),                                      # the 32-byte code itself
    ([LONG + "1", "B" * 32 + "1"], [LONG + "1", "B" * 32 + "1"], None),  # distinct: runs and resumes
    (["é" * 16 + "x", "é" * 16 + "y"], None, ["é" * 16 + "x", "é" * 16 + "y"]),
])
def test_codes_a_record_cannot_tell_apart(tmp_path, called, first, second, refused):
    tasks1 = [[20240101, c] for c in first]
    if second is None:
        with pytest.raises(ValueError, match="32") as e:
            zembra.run_pools_queue(long_factor, tasks1, 1, "b.bin", NF)
        assert all(repr(c) in str(e.value) for c in refused), str(e.value)
        assert not os.path.exists("b.bin") and not called.exists()
        return
    zembra.run_pools_queue(long_factor, tasks1, 1, "b.bin", NF)
    before = open("b.bin", "rb").read()
    tasks2 = [[20240101, c] for c in second]
    if refused:
        called.unlink()
        with pytest.raises(ValueError, match="32") as e:
            zembra.run_pools_queue(long_factor, tasks2, 1, "b.bin", NF)
        assert all(repr(c) in str(e.value) for c in refused), str(e.value)
        assert not called.exists() and open("b.bin", "rb").read() == before
    else:
        r = zembra.run_pools_queue(long_factor, tasks2, 1, "b.bin", NF)
        assert open("b.bin", "rb").read() == before and r.shape == (2, 6)
    # Another date with the same code prefix is another key.
    zembra.run_pools_queue(long_factor, [[20240102, LONG + "9"]], 1, "b.bin", NF)


# 33 bytes each, cut at byte 32 inside the last character: other stored bytes (e6 96, e5 ad),
# the same text read back ("中" * 10 + U+FFFD).
CUT_A, CUT_B = "中" * 10 + "文", "中" * 10 + "字"
SAME_BYTES, SAME_TEXT = "只在第32个字节之后不同", "前32个字节不同，但读回的文本相同"


def test_a_refusal_says_why_the_codes_read_back_alike(tmp_path, called):
    def refusal(codes):
        with pytest.raises(ValueError) as e:
            zembra.run_pools_queue(long_factor, [[20240101, c] for c in codes], 1, "b.bin", NF)
        return str(e.value)

    # one date: a pair that shares its 32 bytes, a pair cut inside different characters
    same, text = refusal([LONG + "1", CUT_A, LONG + "2", CUT_B]).split("；")
    assert SAME_BYTES in same and repr(LONG + "1") in same and repr(LONG + "2") in same and CUT_A not in same
    assert SAME_TEXT in text and repr(CUT_A) in text and repr(CUT_B) in text and LONG not in text
    assert SAME_BYTES not in refusal([CUT_A, CUT_B])
    assert not os.path.exists("b.bin") and not called.exists()
    # resume: a stored CUT_A is taken for CUT_B (other bytes) and for CUT_A + "x" (the same ones)
    zt.store_append_columns("b.bin", np.full(1, 20240101), [CUT_A], np.zeros(1, np.int64), np.zeros((1, NF)), NF)
    before = open("b.bin", "rb").read()
    same, text = refusal([CUT_A + "x"]), refusal([CUT_B])
    assert "前32个字节相同" in same and "续跑" in same and repr(CUT_A + "x") in same
    assert SAME_TEXT in text and "续跑" in text and repr(CUT_B) in text and "前32个字节相同" not in text
    assert not called.exists() and open("b.bin", "rb").read() == before


def clashing_daily(date):
    import pandas as pd
    codes = ["A" * 32 + "1", "A" * 32 + "2", "000001", "中" * 10 + "文", "中" * 10 + "字"]
    return [pd.Series([1.0, 2.0, 3.0, 4.0, 5.0], index=codes)] * 3


def test_date_only_codes_stored_alike_are_warned_of(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        zembra.run_pools_queue_date_only(clashing_daily, [20240101], 1, "b.bin", NF)
    runtime = [str(x.message) for x in w if issubclass(x.category, RuntimeWarning)]
    assert len(runtime) == 1 and "20240101" in runtime[0], runtime
    same, text = runtime[0][runtime[0].index("1 对"):].split("；")
    assert SAME_BYTES in same and repr("A" * 32 + "1") in same and repr("A" * 32 + "2") in same and CUT_A not in same
    assert SAME_TEXT in text and repr(CUT_A) in text and repr(CUT_B) in text
    assert len(file_records("b.bin")) == 5  # stored as before


# ---- a brief failure in a real run: another writer keeps the lock past the wait ----------------

BRIEF = {
    "queue": ("""
        def f(date, code):
            return [float(date % 100), float(int(code)), 0.5]
        zembra.run_pools_queue(f, [[20240101, f"{i:06d}"] for i in range(60)], 1, "b.bin", 3,
                               backup_batch_size=20, return_results=False)
        """, {(20240101, f"{i:06d}") for i in range(60)}),
    "date_only": ("""
        def f(date):
            import pandas as pd
            codes = [f"{i:06d}" for i in range(5)]
            return [pd.Series([float(date % 100)] * 5, index=codes),
                    pd.Series([float(i) for i in range(5)], index=codes), pd.Series([0.5] * 5, index=codes)]
        zembra.run_pools_queue_date_only(f, list(range(20240101, 20240113)), 1, "b.bin", 3, backup_batch_size=20)
        """, {(d, f"{i:06d}") for d in range(20240101, 20240113) for i in range(5)}),
}


@pytest.mark.parametrize("pool", BRIEF)
def test_brief_failure_loses_nothing(tmp_path, pool):
    import fcntl
    body, want = BRIEF[pool]
    (tmp_path / "run.py").write_text("import zembra\n" + textwrap.dedent(body) + "print('RETURNED', flush=True)\n",
                                     encoding="utf-8")
    path = tmp_path / "b.bin"
    path.write_bytes(b"")
    holder = open(path, "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)  # held until the first append has given up on it
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path))
    env.pop("ZB_CALLED", None)
    proc = subprocess.Popen([sys.executable, "run.py"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = []
    try:
        for line in proc.stderr:
            seen.append(line)
            if "次备份失败" in line or "最终备份失败" in line:
                break
    finally:
        holder.close()  # the lock goes with it
    out, err = proc.communicate(timeout=120)
    err = "".join(seen) + err
    assert proc.returncode == 0 and "RETURNED" in out, err[-3000:]
    assert "Backup file is being written by another writer" in err, err[-3000:]
    recs = file_records(path)
    assert {(r[0], r[1]) for r in recs} == want and len(recs) == len(want)
