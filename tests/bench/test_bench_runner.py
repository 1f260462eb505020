"""The benchmark runner, run as a child process over small bench files of its own: rows as they are
measured, errors in their rows, exit status, file selection, the smoke pass, JSON, child-process
peers, and bench files whose process dies or overruns its limit. The runner's own copy sits beside
the fake bench files, so it globs only those."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "bench" / "run.py"

FILES = {
    "bench_ok": """
        import os
        def fast():
            return sum(range(50))
        def cases():
            os.write(1, b"NOISE from a measured call\\n")
            yield ("ok fast", fast, "same fast", fast)
            yield ("ok no peer", fast, "nothing", None)
    """,
    "bench_bad": """
        def boom():
            raise ValueError("case went wrong")
        def cases():
            yield ("bad first", boom, "ok peer", lambda: 1)
            yield ("bad second ok", lambda: 2, "peer boom", boom)
    """,
    "bench_broken": """
        raise ImportError("module cannot load")
    """,
    "bench_halfway": """
        def cases():
            yield ("halfway ok", lambda: 3, "p", lambda: 4)
            raise RuntimeError("cases stopped")
    """,
    "bench_pools": """
        def cases():
            yield ("pools case", lambda: 0, "p", None)
    """,
    "bench_ols": """
        import os
        SIZE = "tiny" if os.environ.get("ZEMBRA_BENCH_SMOKE") == "1" else "full"
        def cases():
            yield (f"ols {SIZE}", lambda: 0, "p", None)
    """,
    "bench_spawn": """
        import concurrent.futures
        import multiprocessing

        def square(x):
            return x * x

        def _pool():
            with multiprocessing.get_context("spawn").Pool(2) as p:
                assert p.map(square, range(4)) == [0, 1, 4, 9]

        def _executor():
            ctx = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
                assert list(ex.map(square, range(4))) == [0, 1, 4, 9]

        def cases():
            yield ("spawn peers", lambda: None, "multiprocessing.Pool", _pool)
            yield ("spawn peers", lambda: None, "ProcessPoolExecutor", _executor)
    """,
}


@pytest.fixture(scope="module")
def bench_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("bench")
    shutil.copy(RUNNER, d / "run.py")
    for stem, text in FILES.items():
        (d / f"{stem}.py").write_text(textwrap.dedent(text))
    return d


def run(bench_dir, *args, json_path=None):
    env = {k: v for k, v in os.environ.items() if k not in ("ZEMBRA_BENCH_SMOKE", "BENCH_JSON")}
    if json_path:
        env["BENCH_JSON"] = str(json_path)
    p = subprocess.run([sys.executable, str(bench_dir / "run.py"), *args], capture_output=True, text=True,
                       env=env, cwd=bench_dir, timeout=120)
    rows = {}
    for line in p.stdout.splitlines():
        if " | " in line:
            cells = [c.strip() for c in line.split(" | ")]
            rows.setdefault(cells[0], []).append(cells)
    return p, {name: found[0] if len(found) == 1 else found for name, found in rows.items()}


def test_smoke_reports_every_failure_and_goes_on(bench_dir, tmp_path):
    out = tmp_path / "smoke.json"
    p, rows = run(bench_dir, "--smoke", json_path=out)
    assert p.returncode == 1, p.stdout + p.stderr
    assert rows["bad first"][1] == "ERROR ValueError: case went wrong" and rows["bad first"][3] == "ok"
    assert rows["bad second ok"][1] == "ok" and rows["bad second ok"][3] == "ERROR ValueError: case went wrong"
    assert rows["[bench_broken]"][1] == "ERROR ImportError: module cannot load"
    assert rows["halfway ok"][1] == "ok"
    assert rows["[bench_halfway] cases()"][1] == "ERROR RuntimeError: cases stopped"
    # the files after the failing ones still ran, and the spawned children found `square`
    assert rows["ok fast"][1:4] == ["ok", "same fast", "ok"]
    assert rows["ols tiny"][1] == "ok"
    assert [r[2:4] for r in rows["spawn peers"]] == [["multiprocessing.Pool", "ok"], ["ProcessPoolExecutor", "ok"]]
    assert "NOISE" not in p.stdout
    assert "ValueError: case went wrong" in p.stderr  # the traceback
    assert p.stdout.rstrip().endswith("4 failed")

    doc = json.loads(out.read_text())
    assert doc["complete"] and doc["smoke"] and doc["failures"] == 4 and doc["cpu_count"] == os.cpu_count()
    bad = [r for r in doc["rows"] if r["case"] == "bad first"][0]
    assert bad["zembra_seconds"] is None and bad["error"] == "ERROR ValueError: case went wrong"


def test_timed_rows_json_and_selection_by_whole_stem(bench_dir, tmp_path):
    out = tmp_path / "t.json"
    p, rows = run(bench_dir, "ok", "ols", json_path=out)
    assert p.returncode == 0, p.stdout + p.stderr
    assert set(rows) == {"case", "ok fast", "ok no peer", "ols full"}  # `ols` is not a part of `pools`
    assert rows["ok fast"][4] == "1.00x"  # one callable on both sides is timed once
    assert rows["ok no peer"][3:5] == ["-", "-"]
    doc = json.loads(out.read_text())
    assert doc["complete"] and not doc["smoke"] and doc["threads"] >= 1 and doc["failures"] == 0
    fast = doc["rows"][0]
    assert fast["case"] == "ok fast" and fast["peer"] == "same fast" and fast["ratio"] == 1.0
    assert 0 < fast["zembra_seconds"] == fast["peer_seconds"] < 1e-3
    assert doc["rows"][1]["peer"] is None and doc["rows"][1]["ratio"] is None

    p, rows = run(bench_dir, "bench_pools.py")
    assert p.returncode == 0 and set(rows) == {"case", "pools case"}
    p, _ = run(bench_dir, "pool")
    assert p.returncode != 0 and "no benchmark file named 'pool'" in p.stderr


DYING = {
    "bench_a_ok": """
        def cases():
            yield ("a one", lambda: 1, "p", lambda: 2, {"threads": 3})
            big = []
            yield ("a big", lambda: big.append(bytearray(b"x") * (120 << 20)) or big.clear(), "p small", lambda: 0)
    """,
    "bench_b_killed": """
        import os, signal
        def cases():
            yield ("b before", lambda: 1, "p", None)
            yield ("b killed", lambda: os.kill(os.getpid(), signal.SIGKILL), "p", lambda: 1)
            yield ("b after", lambda: 1, "p", None)
    """,
    "bench_c_hang": """
        import time
        def cases():
            yield ("c first", lambda: 1, "p", None)
            yield ("c hangs", lambda: time.sleep(60), "p", None)
            yield ("c never", lambda: 1, "p", None)
    """,
    "bench_d_hog": """
        import time
        def hog():
            held = bytearray(b"x") * (500 << 20)
            time.sleep(10)  # the limit ends the file first when the memory watch misses the buffer
        def cases():
            yield ("d hog", hog, "p", None)
    """,
    "bench_e_ok": """
        def cases():
            yield ("e last", lambda: 1, "p", lambda: 1)
    """,
}


def test_dying_and_hanging_files_are_failed_rows_and_the_run_goes_on(tmp_path):
    d = tmp_path / "bench"
    d.mkdir()
    shutil.copy(RUNNER, d / "run.py")
    for stem, text in DYING.items():
        (d / f"{stem}.py").write_text(textwrap.dedent(text))
    out = tmp_path / "t.json"
    env = {k: v for k, v in os.environ.items() if k != "ZEMBRA_BENCH_SMOKE"}
    env.update(BENCH_JSON=str(out), ZEMBRA_BENCH_MAX_RSS_MB="300", ZEMBRA_NUM_THREADS="2")
    p = subprocess.Popen([sys.executable, str(d / "run.py"), "--smoke", "--file-timeout=3"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env, cwd=d)
    # While "c hangs" runs, the rows so far are on disk and the table is not complete.
    seen = None
    for _ in range(100):
        try:
            doc = json.loads(out.read_text())
        except (OSError, ValueError):
            doc = None
        if doc and any(r["case"] == "c first" for r in doc["rows"]):
            seen = doc
            break
        p.poll()
        subprocess.run(["sleep", "0.1"])
    stdout, stderr = p.communicate(timeout=60)
    assert seen is not None and seen["complete"] is False, stdout + stderr
    assert [r["case"] for r in seen["rows"]][:5] == ["a one", "a big", "b before", "b killed", "b after"]

    assert p.returncode == 1, stdout + stderr
    lines = {line.split(" | ")[0].strip(): [c.strip() for c in line.split(" | ")] for line in stdout.splitlines()
             if " | " in line}
    assert lines["b killed"][1] == "FAILED killed by SIGKILL"
    assert lines["c hangs"][1] == "FAILED still running after the file's limit of 3 s"
    assert lines["d hog"][1] == "FAILED resident memory above the limit of 300 MB"
    assert "c never" not in lines  # the limit ends the file
    for name in ("a one", "a big", "b before", "b after", "c first", "e last"):
        assert not lines[name][1].startswith(("FAILED", "ERROR")), lines[name]
    assert stdout.rstrip().endswith("3 failed")

    doc = json.loads(out.read_text())
    assert doc["complete"] and doc["failures"] == 3
    rows = {r["case"]: r for r in doc["rows"]}
    assert rows["b killed"]["error"] == "FAILED killed by SIGKILL" and rows["b killed"]["module"] == "bench_b_killed"
    assert rows["a one"]["threads"] == 3 and rows["e last"]["threads"] == 2
    # The high-water mark is taken per callable: the 120 MB buffer shows on its side only.
    assert rows["a big"]["zembra_peak_mb"] >= 120 > rows["a big"]["peer_peak_mb"]
    assert {f["module"]: f["status"] for f in doc["files"]} == {
        "bench_a_ok": "ok", "bench_b_killed": "failed", "bench_c_hang": "failed", "bench_d_hog": "failed",
        "bench_e_ok": "ok"}
