"""The benchmark runner, run as a child process over small bench files of its own: rows as they are
measured, errors in their rows, exit status, file selection, the smoke pass, JSON and child-process
peers. The runner's own copy sits beside the fake bench files, so it globs only those."""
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
    assert rows["ok no peer"][3:] == ["-", "-"]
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
