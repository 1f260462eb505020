"""redo_r4_run_fulltest_queue: task keys and order, the pipe documents, the console lines, and whole
runs with real worker processes of the stand-in research package in tests/fixtures/fulltest_root
(each run in its own interpreter with a time limit, which then checks that no child is left)."""
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import msgpack
import pytest

import zembra
import _zembra_testing as zt
from processes import end_leftovers, runs_script, survivors_of_a_killed_caller

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent / "fixtures" / "fulltest_root"
PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]"
BUCKETS = {(5, "raw"): "g5-raw", (5, "neu"): "g5-neu", (1, "raw"): "g1-raw", (1, "neu"): "g1-neu"}


# ------------------------------------------------------------------------------------------
# References written from the definitions
# ------------------------------------------------------------------------------------------

def ref_key(stage, gap, name):
    safe = "".join(c if (c.isascii() and c.isalnum()) or c == "-" else "_" for c in name)
    return f"{stage}_gap{gap}_{safe}"


def ref_tasks(gap5, gap1):
    names = list(dict.fromkeys(list(gap5) + list(gap1)))
    out = []
    for n in names:
        for gap, sel in ((5, gap5), (1, gap1)):
            if n in sel:
                out += [(ref_key(st, gap, n), n, st, gap) for st in ("raw", "neu")]
    return out


def ref_marker(key, name, stage, gap):
    return json.dumps({"task_key": key, "factor_name": name, "stage": stage, "gap": gap}, indent=2, sort_keys=True)


def ref_config(gap5, gap1, temp_root, **kw):
    cfg = {"ver": kw.get("ver", "v1"), "temp_root": temp_root, "source_dir": kw.get("source_dir", "src"),
           "factor_names": list(dict.fromkeys(list(gap5) + list(gap1))),
           "start_date": kw.get("start_date", "2016-01-01"),
           "backtest_start_date": kw.get("backtest_start_date", "2016-02-01"),
           "end_date": kw.get("end_date", "2024-12-31"), "style_data_path": kw.get("style_data_path", "style.parquet"),
           "min_valid": kw.get("min_valid", 12), "index_name": kw.get("index_name", "000905")}
    return json.dumps(cfg, separators=(",", ":"), ensure_ascii=False)


# ------------------------------------------------------------------------------------------
# Scenario runner
# ------------------------------------------------------------------------------------------

HEADER = textwrap.dedent("""\
    import json, os, sys
    import psutil
    import zembra

    TR = os.environ["FT_TEMP_ROOT"]
    os.makedirs(TR, exist_ok=True)

    def run(gap5, gap1, cache="cache", **kw):
        sys.stdout.flush()
        try:
            r = zembra.redo_r4_run_fulltest_queue("v1", gap5, gap1, cache, TR, "src", "style.parquet", **kw)
            out = {"result": r, "keys": list(r)}
        except Exception as e:
            out = {"error": type(e).__name__, "message": str(e)}
        out["children"] = [p.pid for p in psutil.Process().children(recursive=True)]
        sys.stdout.write("\\n@@" + json.dumps(out, ensure_ascii=False) + "\\n")
        sys.stdout.flush()
        return out
    """)

# Put first in the scripts that get SIGINT: a suite started in the background of a non-interactive
# shell inherits SIGINT as ignored, and the interpreter then installs no Ctrl-C handler of its own.
CTRL_C = textwrap.dedent("""\
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    """)


def scenario(tmp_path, body, limit=60, project_root=ROOT, cwd=None, ctrl_c=False):
    script = tmp_path / "scenario.py"
    script.write_text((CTRL_C if ctrl_c else "") + HEADER + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    if project_root is None:
        env.pop("REDO_R4_PROJECT_ROOT", None)
    else:
        env["REDO_R4_PROJECT_ROOT"] = str(project_root)
    env["OMP_NUM_THREADS"] = "16"
    env["ZEMBRA_NUM_THREADS"] = "7"
    env["FT_TEMP_ROOT"] = str(tmp_path / "tr")
    out = subprocess.run([sys.executable, str(script)], cwd=cwd or tmp_path, env=env, capture_output=True,
                         timeout=limit)
    # Decoded by hand: text mode would turn the console lines' "\r" into line ends.
    out.stdout = out.stdout.decode("utf-8")
    out.stderr = out.stderr.decode("utf-8", "replace")
    assert out.returncode == 0, out.stderr + out.stdout
    assert not list(tmp_path.glob("zembra_fulltest_*")), "the run left its script directory behind"
    results = [json.loads(line[2:]) for line in out.stdout.split("\n") if line.startswith("@@")]
    for r in results:
        assert r["children"] == [], f"children left behind: {r}"
    out.results = results
    return out


def markers(tmp_path, cache="cache"):
    d = tmp_path / cache / "postprocess_fulltest" / "done"
    return sorted(p.name for p in d.iterdir()) if d.is_dir() else None


def calls(tmp_path):
    log = tmp_path / "tr" / "calls.log"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]


def started_processes(tmp_path):
    return sorted((tmp_path / "tr").glob("env_*.json"))


# ------------------------------------------------------------------------------------------
# Keys, order, documents, lines (test extension)
# ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("stage,gap,name,key", [
    ("raw", 5, "ret.vol(5)", "raw_gap5_ret_vol_5_"),
    ("neu", 1, "Mom-20_x", "neu_gap1_Mom-20_x"),
    ("raw", 1, "动量α", "raw_gap1____"),
    ("raw", 5, "a😀b", "raw_gap5_a_b"),
    ("neu", 5, "", "neu_gap5_"),
    ("raw", 5, "tab\tnl\n", "raw_gap5_tab_nl_"),
])
def test_task_key(stage, gap, name, key):
    assert zt.fulltest_task_key(stage, gap, name) == key == ref_key(stage, gap, name)


def test_task_order_both_lists_and_repeats():
    gap5 = ["ret.vol(5)", "mom", "mom", "liq"]
    gap1 = ["liq", "size", "mom", "size"]
    got = zt.fulltest_task_list(gap5, gap1)
    assert got == ref_tasks(gap5, gap1)
    # ret.vol(5) at gap 5 only; mom in both lists: raw/5, neu/5, raw/1, neu/1; size at gap 1 only.
    assert [(t[1], t[2], t[3]) for t in got[:6]] == [
        ("ret.vol(5)", "raw", 5), ("ret.vol(5)", "neu", 5),
        ("mom", "raw", 5), ("mom", "neu", 5), ("mom", "raw", 1), ("mom", "neu", 1)]
    assert [t[1] for t in got] == ["ret.vol(5)"] * 2 + ["mom"] * 4 + ["liq"] * 4 + ["size"] * 2
    assert zt.fulltest_task_list([], []) == []


def test_task_frame_of_54_bytes_and_string_forms():
    payload = zt.fulltest_encode_task("raw_gap5_abc", "abc", "raw", 5)
    expected = (b"\x84" + b"\xa8task_key" + b"\xac" + b"raw_gap5_abc" + b"\xabfactor_name" + b"\xa3abc" +
                b"\xa5stage" + b"\xa3raw" + b"\xa3gap" + b"\x05")
    assert len(payload) == 54 and payload == expected
    assert struct.pack("<I", len(payload)) == b"\x36\x00\x00\x00"
    for n in (31, 32, 255, 256, 65535, 65536):  # fixstr / str8 / str16 / str32 boundaries
        name = "x" * n
        doc = {"task_key": "neu_gap1_" + name, "factor_name": name, "stage": "neu", "gap": 1}
        assert zt.fulltest_encode_task(doc["task_key"], name, "neu", 1) == msgpack.packb(doc)


GOOD = {"ok": True, "task_key": "raw_gap5_abc", "factor_name": "abc", "stage": "raw", "gap": 5}


@pytest.mark.parametrize("payload,expected", [
    (msgpack.packb({**GOOD, "error": None}), GOOD),
    (msgpack.packb(GOOD), GOOD),
    (msgpack.packb({**GOOD, "ok": False, "error": "bad"}), {**GOOD, "ok": False, "error": "bad"}),
    (msgpack.packb({**GOOD, "error": "kept"}), {**GOOD, "error": "kept"}),
    (msgpack.packb([True, "raw_gap5_abc", "abc", "raw", 5, None]), GOOD),
    (msgpack.packb({"zz": [1, {"a": 2}], 0: True, 1: "raw_gap5_abc", "factor_name": "abc", 3: "raw",
                    "gap": 5, 17: "x"}), GOOD),
    (b"\x85\xa2ok\xc3\xa8task_key\xacraw_gap5_abc\xabfactor_name\xa3abc\xa5stage\xa3raw\xa3gap\xd3" +
     struct.pack(">q", -2 ** 31), {**GOOD, "gap": -2 ** 31}),
])
def test_decode_reply(payload, expected):
    assert zt.fulltest_decode_result(payload) == expected


@pytest.mark.parametrize("payload,message", [
    (b"", "IO error while reading marker"),
    (msgpack.packb({k: v for k, v in GOOD.items() if k != "ok"}), "missing field `ok`"),
    (msgpack.packb({k: v for k, v in GOOD.items() if k != "gap"}), "missing field `gap`"),
    (msgpack.packb([True, "raw_gap5_abc", "abc", "raw", 5]), "invalid length 5"),
    (msgpack.packb([True, "raw_gap5_abc", "abc", "raw", 5, None, 1]), "array had incorrect length"),
    (msgpack.packb({**GOOD, "ok": 1}), "expected a boolean"),
    (msgpack.packb({**GOOD, "gap": 2 ** 31}), "expected i32"),
    (msgpack.packb({**GOOD, "gap": "5"}), "expected i64"),
    (msgpack.packb({**GOOD, "error": 3}), "expected a string"),
    (msgpack.packb(GOOD)[:-1], "failed to fill whole buffer"),
    (b"\x86\xa2ok\xc3\xa2ok\xc2" + msgpack.packb(GOOD)[6:], "duplicate field `ok`"),
    (msgpack.packb("text"), "expected struct RedoR4FulltestWorkerResult"),
])
def test_decode_reply_errors(payload, message):
    with pytest.raises(ValueError) as e:
        zt.fulltest_decode_result(payload)
    assert message in str(e.value)


@pytest.mark.parametrize("args,line", [
    # The example: 12 of 40 done, 4 of them restored, 125.4 s: 30.0%, 0h2m5s, 418.0 - 125.4 -> 292 s.
    ((8, 4, 40, 125_400_000_000, {"g5-raw": 5, "g1-neu": 7}),
     "\r[T] Fulltest 进度 12/40 (30.0%)，已恢复 4 个，g5-raw 5，g5-neu 0，g1-raw 0，g1-neu 7，已用0h2m5s，预计剩余0h4m52s"),
    ((0, 0, 0, 0, {}),
     "\r[T] Fulltest 进度 0/0 (100.0%)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，已用0h0m0s，预计剩余0h0m0s"),
    ((0, 0, 3, 7_265_900_000_000, {}),  # nothing done: the fraction counts as 1, nothing remains
     "\r[T] Fulltest 进度 0/3 (0.0%)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，已用2h1m5s，预计剩余0h0m0s"),
    ((1, 0, 3, 3_600_000_000_000, {"g5-neu": 1}),
     "\r[T] Fulltest 进度 1/3 (33.3%)，已恢复 0 个，g5-raw 0，g5-neu 1，g1-raw 0，g1-neu 0，已用1h0m0s，预计剩余2h0m0s"),
])
def test_progress_line(args, line):
    assert zt.fulltest_progress_text(*args, "T") == line


@pytest.mark.parametrize("name", ["abc", "动量", "a😀b", 'q"uo\\te', "ctl\x00\x01\x1f\x7f\t\n\r\b\f", "é/ü "])
def test_marker_is_json_dumps_indent_2_sorted(name):
    for stage, gap in (("raw", 5), ("neu", 1)):
        key = ref_key(stage, gap, name)
        assert zt.fulltest_marker_text(key, name, stage, gap) == ref_marker(key, name, stage, gap)


@pytest.mark.parametrize("root", [b"/opt/my proj", b"/tmp/q'uo\"te\\ x", "/数据/根".encode(), b"/bad/\xff\xfe dir"])
def test_script_fallback_root_is_escaped(root):
    text = zt.fulltest_script_text(root)
    lines = text.split("\n")
    assert lines[0] == "#!/usr/bin/env python3"
    assert "from vellum_kit.redo_r4 import run_redo_r4_fulltest_worker" in lines
    line = next(l for l in lines if l.startswith("project_root = "))
    ns = {"os": type("E", (), {"environ": {}, "fsdecode": staticmethod(os.fsdecode)})}
    exec(line, ns)
    assert ns["project_root"] == os.fsdecode(root)


def test_relay_lines_and_lossy_decoding(capfd):
    data = b"one\r\ntwo \xff\xfe three\n" + b"x" * 200_000 + b"\nafter\nlast without end"
    zt.fulltest_relay_stderr(data, 3, True)
    err = capfd.readouterr().err
    p = "[Redo R4 Fulltest][worker 3] "
    assert err == (p + "one\n" + p + "two \ufffd\ufffd three\n" + p + "x" * 200_000 + "\n" + p + "after\n" +
                   p + "last without end\n")
    zt.fulltest_relay_stderr(data * 3, 1, False)  # drained, nothing shown
    assert capfd.readouterr().err == ""


# ------------------------------------------------------------------------------------------
# Argument refusals (nothing is started or created)
# ------------------------------------------------------------------------------------------

def _call(tmp_path, *a, **kw):
    base = ["v1", ["a"], ["b"], str(tmp_path / "cache"), "tr", "src", "style.parquet"]
    base[:len(a)] = a
    return zembra.redo_r4_run_fulltest_queue(*base, **kw)


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"fulltest_jobs": 0}, ValueError, "fulltest_jobs 必须大于 0"),
    ({"fulltest_jobs": 0, "resume": False}, ValueError, "fulltest_jobs 必须大于 0"),
    ({"gap5_selected": "abc"}, TypeError, "argument 'gap5_selected': Can't convert a 'str' to a list"),
    ({"gap1_selected": ["a", 3]}, TypeError, "argument 'gap1_selected': 'int' object cannot be converted to 'str'"),
    ({"resume": 1}, TypeError, "argument 'resume': 'int' object cannot be converted to 'bool'"),
    ({"resume": None}, TypeError, "argument 'resume': 'NoneType' object cannot be converted to 'bool'"),
    ({"verbose": "yes"}, TypeError, "argument 'verbose': 'str' object cannot be converted to 'bool'"),
    ({"python_path": None}, TypeError, "argument 'python_path': 'NoneType' object cannot be converted to 'str'"),
    ({"fulltest_jobs": None}, TypeError, "argument 'fulltest_jobs'"),
    ({"min_valid": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"gap5_selected": ["ret.vol", "ret vol"]}, ValueError,
     '因子 "ret.vol" 与 "ret vol" 的 fulltest 任务键相同 (raw_gap5_ret_vol)，它们会共用一个 done 标记'),
    ({"gap5_selected": ["x" * 300]}, ValueError, "done 标记文件名不能超过 255 字节"),
    ({"cache_root": "ca\x00che"}, ValueError, "cache_root 不能包含空字符"),
    ({"python_path": "py\x00thon"}, ValueError, "python_path 不能包含空字符"),
])
def test_refusals_create_nothing(tmp_path, kwargs, exc, message):
    done = tmp_path / "cache" / "postprocess_fulltest" / "done"
    if kwargs.get("resume") is False:
        done.mkdir(parents=True)
        (done / "raw_gap5_a.json").write_text("{}")
    kw = dict(kwargs)
    positional = {"gap5_selected": 1, "gap1_selected": 2, "cache_root": 3}
    args = ["v1", ["a"], ["b"], str(tmp_path / "cache"), "tr", "src", "style.parquet"]
    for name, i in positional.items():
        if name in kw:
            args[i] = kw.pop(name)
    with pytest.raises(exc) as e:
        zembra.redo_r4_run_fulltest_queue(*args, **kw)
    assert message in str(e.value)
    if kwargs.get("resume") is False:
        assert (done / "raw_gap5_a.json").exists()  # not deleted
    else:
        assert not (tmp_path / "cache").exists()


def test_same_name_at_different_gaps_is_no_conflict():
    tasks = zt.fulltest_task_list(["ret.vol"], ["ret vol"])
    assert [t[0] for t in tasks] == ["raw_gap5_ret_vol", "neu_gap5_ret_vol", "raw_gap1_ret_vol", "neu_gap1_ret_vol"]


# ------------------------------------------------------------------------------------------
# Whole runs
# ------------------------------------------------------------------------------------------

def test_run_markers_lines_config_rerun_and_fresh_start(tmp_path):
    gap5 = ["ret.vol(5)", "mom", "mom"]
    gap1 = ["mom", "liq", "动量"]
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("mine")
    out = scenario(tmp_path, f"""
        g5, g1 = {gap5!r}, {gap1!r}
        run(g5, g1, fulltest_jobs=3)
        print("##RERUN", flush=True)
        run(g5, g1, fulltest_jobs=3)
        done = os.path.join("cache", "postprocess_fulltest", "done")
        open(os.path.join(done, "stale.json"), "w").write("{{}}")
        os.mkdir(os.path.join(done, "sub"))
        os.symlink({str(outside)!r}, os.path.join(done, "sub", "link"))
        print("##FRESH", flush=True)
        run(g5, g1, fulltest_jobs=2, resume=False)
        """)
    tasks = ref_tasks(gap5, gap1)
    buckets = {}
    for _, _, st, gap in tasks:
        buckets[BUCKETS[gap, st]] = buckets.get(BUCKETS[gap, st], 0) + 1
    first, rerun, fresh = out.results
    assert first["result"] == {"processed_tasks": 10, "restored_tasks": 0, "bucket_counts": buckets}
    assert first["keys"] == ["processed_tasks", "restored_tasks", "bucket_counts"]
    assert rerun["result"] == {"processed_tasks": 0, "restored_tasks": 10, "bucket_counts": buckets}
    assert fresh["result"] == first["result"]

    # One marker per task, each exactly json.dumps(indent=2, sort_keys=True); no temporary file left.
    assert markers(tmp_path) == sorted(t[0] + ".json" for t in tasks)
    done = tmp_path / "cache" / "postprocess_fulltest" / "done"
    for t in tasks:
        assert (done / (t[0] + ".json")).read_text(encoding="ascii") == ref_marker(*t)
    assert (outside / "keep.txt").read_text() == "mine"  # the fresh start did not follow the link

    # Every task ran once per run that was not restored: twice in all; the rerun started no process.
    c = [x for x in calls(tmp_path) if x["what"] == "done"]
    assert sorted((x["task_key"], x["factor_name"], x["stage"], x["gap"]) for x in c) == sorted(tasks * 2)
    envs = [json.loads(p.read_text(encoding="utf-8")) for p in started_processes(tmp_path)]
    assert len(envs) == 3 + 2
    for e in envs:
        assert e["config"] == ref_config(gap5, gap1, str(tmp_path / "tr"))
        assert e["env"] == {**{v: "1" for v in ["OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                                 "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS",
                                                 "POLARS_MAX_THREADS", "ZEMBRA_NUM_THREADS"]},
                            "PYTHONPATH": str(ROOT), "REDO_R4_PROJECT_ROOT": str(ROOT)}
        assert re.search(r"/zembra_fulltest_[^/]+/redo_r4_fulltest_worker_[0-2]\.py$", e["argv0"])
        assert e["script_dir_mode"] == 0o700  # a private directory per call

    # Console: the start line, one progress line per recorded task, a line feed at the end.
    first_out, rest = out.stdout.split("##RERUN")
    assert re.match(r"\r" + STAMP + r" Fulltest 启动，待处理 10/10 个任务，已恢复 0 个\r", first_out)
    done_counts = re.findall(r"\r" + STAMP + r" Fulltest 进度 (\d+)/10 \(\d+\.\d%\)，已恢复 0 个，g5-raw \d+，"
                             r"g5-neu \d+，g1-raw \d+，g1-neu \d+，已用\d+h\d+m\d+s，预计剩余\d+h\d+m\d+s", first_out)
    assert done_counts == [str(i) for i in range(1, 11)]
    assert "g5-raw 2，g5-neu 2，g1-raw 3，g1-neu 3，已用" in first_out and "\n\n@@" in first_out
    rerun_out = rest.split("##FRESH")[0]
    assert re.search(r"\r" + STAMP + r" Fulltest 启动，待处理 0/10 个任务，已恢复 10 个\r" + STAMP +
                     r" Fulltest 进度 10/10 \(100\.0%\)，已恢复 10 个，g5-raw 2，g5-neu 2，g1-raw 3，g1-neu 3，"
                     r"已用0h0m0s，预计剩余0h0m0s\n", rerun_out)


@pytest.mark.timed
def test_worker_count_follows_total_and_jobs(tmp_path):
    names = [f"f{i}" for i in range(5)]
    done = tmp_path / "cache" / "postprocess_fulltest" / "done"
    done.mkdir(parents=True)
    for t in ref_tasks(names, [])[1:]:
        (done / (t[0] + ".json")).write_text("anything")
    out = scenario(tmp_path, f"""
        run({names!r}, [], fulltest_jobs=32)
        run(["a", "b"], ["c", "d"], cache="cache2", fulltest_jobs=2)
        """)
    r1, r2 = out.results
    assert r1["result"] == {"processed_tasks": 1, "restored_tasks": 9, "bucket_counts": {"g5-raw": 5, "g5-neu": 5}}
    assert r2["result"]["processed_tasks"] == 8
    # Ten processes for ten tasks (nine found the queue empty), then two for eight pending tasks.
    assert len(started_processes(tmp_path)) == 10 + 2
    # Which of the two children takes which task is the scheduler's choice.
    pids = {x["pid"] for x in calls(tmp_path) if x["factor_name"] in "abcd"}
    assert 1 <= len(pids) <= 2


def test_both_lists_empty(tmp_path):
    # The old done directory is a link: resume=False removes the link, not what it points to.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "raw_gap5_a.json").write_text("mine")
    (tmp_path / "cache" / "postprocess_fulltest").mkdir(parents=True)
    (tmp_path / "cache" / "postprocess_fulltest" / "done").symlink_to(outside)
    out = scenario(tmp_path, "run([], [], resume=False)")
    assert out.results[0]["result"] == {"processed_tasks": 0, "restored_tasks": 0, "bucket_counts": {}}
    done = tmp_path / "cache" / "postprocess_fulltest" / "done"
    assert done.is_dir() and not done.is_symlink() and (outside / "raw_gap5_a.json").read_text() == "mine"
    assert re.match(r"\r" + STAMP + r" Fulltest 启动，待处理 0/0 个任务，已恢复 0 个\r" + STAMP +
                    r" Fulltest 进度 0/0 \(100\.0%\)，已恢复 0 个，g5-raw 0，g5-neu 0，g1-raw 0，g1-neu 0，"
                    r"已用0h0m0s，预计剩余0h0m0s\n", out.stdout)
    assert markers(tmp_path) == [] and started_processes(tmp_path) == []


@pytest.mark.parametrize("bad,message", [
    ("fail_msg", "fulltest 任务 raw_gap5_fail_msg 失败: boom fail_msg"),
    ("fail_nil", "fulltest 任务 raw_gap5_fail_nil 失败: 未知错误"),
    ("fail_absent", "fulltest 任务 raw_gap5_fail_absent 失败: 未知错误"),
    ("die", "读取 fulltest worker 结果长度失败: unexpected end of stream；任务 raw_gap5_die（因子 \"die\"，raw，gap 5）；"
            "worker 进程以退出状态 3 结束；它的标准错误没有输出"),
    ("empty", "解析 fulltest worker 结果失败: IO error while reading marker: failed to fill whole buffer"),
    ("wrongkey", '解析 fulltest worker 结果失败: 回复的 task_key "../../outside" 与发送的任务 "raw_gap5_wrongkey" 不符'),
    ("print", "读取 fulltest worker 结果失败: announced frame length exceeds 104857600 bytes"),
    ("huge", "读取 fulltest worker 结果失败: announced frame length exceeds 104857600 bytes"),
])
def test_failures_keep_earlier_markers_and_leave_no_child(tmp_path, bad, message):
    out = scenario(tmp_path, f'run(["good", {bad!r}], ["good"], fulltest_jobs=1)', limit=30)
    r = out.results[0]
    assert r["error"] == "RuntimeError" and r["message"] == message, r
    good = ["raw_gap5_good", "neu_gap5_good", "raw_gap1_good", "neu_gap1_good"]
    assert markers(tmp_path) == sorted(k + ".json" for k in good)
    assert not (tmp_path / "outside.json").exists() and not (tmp_path / "cache" / "outside.json").exists()
    # The queue stopped at the failed task: the tasks after it never reached a worker.
    assert [x["task_key"] for x in calls(tmp_path) if x["what"] == "start"] == good + ["raw_gap5_" + bad]
    assert out.stdout.endswith("\n\n@@" + json.dumps(r, ensure_ascii=False) + "\n")


def test_missing_interpreter(tmp_path):
    out = scenario(tmp_path, 'run(["a"], [], python_path=os.path.abspath("no/such/python"))')
    r = out.results[0]
    assert r["error"] == "RuntimeError" and r["children"] == []
    # the start's own text, then the interpreter and how to choose another one
    head = "启动 fulltest worker 失败: No such file or directory（Python解释器 " + str(tmp_path / "no/such/python") + "）"
    assert r["message"].startswith(head) and "python_path" in r["message"] and "PYTHON_INTERPRETER" in r["message"]
    assert markers(tmp_path) == []


def test_stop_waits_for_tasks_in_hand_and_records_none_of_them(tmp_path):
    # Three workers: two are busy until after the third has failed.
    out = scenario(tmp_path, 'run(["await_fail_a", "fail_msg_b"], [], fulltest_jobs=3)')
    r = out.results[0]
    assert r["message"] == "fulltest 任务 raw_gap5_fail_msg_b 失败: boom fail_msg_b"
    done = [x["task_key"] for x in calls(tmp_path) if x["what"] == "done"]
    # The busy ones finished their tasks, then stopped.
    assert sorted(done) == ["neu_gap5_await_fail_a", "raw_gap5_await_fail_a", "raw_gap5_fail_msg_b"]
    assert markers(tmp_path) == []  # replies that came after the stop are not recorded
    assert "neu_gap5_fail_msg_b" not in {x["task_key"] for x in calls(tmp_path)}


def test_reply_forms_that_succeed(tmp_path):
    out = scenario(tmp_path, 'run(["okerr", "array", "extra"], ["array"], fulltest_jobs=2)')
    assert out.results[0]["result"]["processed_tasks"] == 8
    assert len(markers(tmp_path)) == 8


def test_verbose_relays_stderr_lossily(tmp_path):
    out = scenario(tmp_path, """
        run(["stderr_a"], [], fulltest_jobs=1, verbose=True)
        run(["stderr_b"], [], cache="quiet", fulltest_jobs=1)
        """)
    assert [r["result"]["processed_tasks"] for r in out.results] == [2, 2]
    p = "[Redo R4 Fulltest][worker 0] "
    lines = out.stderr.split("\n")
    assert lines[:3] == [p + "line one", p + "bad \ufffd byte", p + "line three"]
    assert p + "last without endline one" in lines  # the second task's text continues the unended line
    assert lines.count(p + "line three") == 2 and lines[-2] == p + "last without end"
    assert len([l for l in lines if l]) == 7  # nothing of the quiet run


@pytest.mark.parametrize("where", ["env", "cwd"])
def test_project_root_with_blanks_and_quotes(tmp_path, where):
    root = tmp_path / "my 'odd\" root $HOME"
    shutil.copytree(ROOT, root)
    out = scenario(tmp_path, f'run(["a"], [], cache={str(tmp_path / "cache")!r})',
                   project_root=root if where == "env" else None, cwd=root)
    assert out.results[0]["result"]["processed_tasks"] == 2
    env = json.loads(started_processes(tmp_path)[0].read_text(encoding="utf-8"))["env"]
    assert env["PYTHONPATH"] == env["REDO_R4_PROJECT_ROOT"] == str(root)


@pytest.mark.timed
def test_child_that_never_exits_is_killed_after_the_grace(tmp_path):
    out = scenario(tmp_path, f"""
        import _zembra_testing as zt, time
        t0 = time.monotonic()
        print("@@" + json.dumps({{"result": zt.fulltest_run_with_grace(["linger_a"], [], "cache", {PYTHON!r},
                                  {str(ROOT)!r}, 2, 300), "seconds": time.monotonic() - t0,
                                  "children": [p.pid for p in psutil.Process().children(recursive=True)]}}))
        """, limit=60)
    r = out.results[0]
    assert r["result"] == [2, 0] and r["seconds"] < 20


@pytest.mark.timed
def test_ctrl_c_drops_the_tasks_in_hand_and_a_resumed_run_does_exactly_the_rest(tmp_path):
    # SIGINT once the first of twelve 1 s tasks on two workers has its marker: KeyboardInterrupt
    # soon after, the children killed and reaped, the markers written stay; the resumed run restores
    # exactly those and runs the rest, ending with the markers of an uninterrupted run, byte for byte.
    gap5 = [f"sleep_{c}" for c in "abcdef"]
    out = scenario(tmp_path, f"""
        import signal, threading, time
        g5 = {gap5!r}
        def interrupt_after_a_marker():
            done = os.path.join("cut", "postprocess_fulltest", "done")
            while not (os.path.isdir(done) and os.listdir(done)):
                time.sleep(0.02)
            global sent
            sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_after_a_marker, daemon=True).start()
        try:
            run(g5, [], cache="cut", fulltest_jobs=2)
        except KeyboardInterrupt:
            took = time.monotonic() - sent
            children = [p.pid for p in psutil.Process().children(recursive=True)]
            print("\\n@@" + json.dumps({{"interrupted": took, "children": children}}), flush=True)
        run(g5, [], cache="cut", fulltest_jobs=2)
        run(g5, [], cache="full", fulltest_jobs=2)
        """, ctrl_c=True)
    cut, resumed, full = out.results
    assert cut["interrupted"] < 3.0, cut  # of about 5 s of tasks left
    done = tmp_path / "cut" / "postprocess_fulltest" / "done"
    total = 2 * len(gap5)
    r = resumed["result"]
    assert 0 < r["restored_tasks"] < total and r["processed_tasks"] == total - r["restored_tasks"], r
    assert full["result"]["processed_tasks"] == total
    assert markers(tmp_path, "cut") == markers(tmp_path, "full")
    for name in markers(tmp_path, "full"):
        assert (done / name).read_bytes() == (tmp_path / "full" / "postprocess_fulltest" / "done" / name).read_bytes()


# ------------------------------------------------------------------------------------------
# Stopping runs: Ctrl-C in every state, stalled replies, children that cannot start working
# ------------------------------------------------------------------------------------------

@pytest.mark.timed
def test_ctrl_c_while_long_tasks_run_after_another_failed(tmp_path):
    # Two workers are 30 s into their tasks when the third fails; the driver waits for them, and
    # SIGINT then ends the call at once with their children killed and reaped.
    out = scenario(tmp_path, """
        import signal, threading, time
        def interrupt_after_the_failure():
            log = os.path.join(TR, "calls.log")
            while not (os.path.exists(log) and any('"what": "done"' in l and "fail_msg" in l for l in open(log))):
                time.sleep(0.02)
            time.sleep(0.5)
            global sent
            sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt_after_the_failure, daemon=True).start()
        try:
            run(["long_a", "fail_msg_b"], [], fulltest_jobs=3)
        except KeyboardInterrupt:
            took = time.monotonic() - sent
            children = [p.pid for p in psutil.Process().children(recursive=True)]
            print("\\n@@" + json.dumps({"interrupted": took, "children": children}), flush=True)
        """, ctrl_c=True)
    r = out.results[0]
    assert r["interrupted"] < 8.0, r  # of 30 s
    assert [x["task_key"] for x in calls(tmp_path) if x["what"] == "done"] == ["raw_gap5_fail_msg_b"]
    assert markers(tmp_path) == []


@pytest.mark.timed
@pytest.mark.parametrize("stall", ["stall_len", "stall_body"])
def test_reply_that_stalls_after_another_failed_is_given_up(tmp_path, stall):
    # Both stalling workers begin their replies once the third has failed and then send nothing:
    # each is ended after the short grace, and the call returns the first failure.
    out = scenario(tmp_path, f"""
        import time
        t0 = time.monotonic()
        r = run([{stall + "_a"!r}, "fail_msg_b"], [], fulltest_jobs=3)
        print("@@" + json.dumps({{"seconds": time.monotonic() - t0, "children": []}}))
        """, limit=60)
    r, timing = out.results
    assert r["error"] == "RuntimeError" and r["message"] == "fulltest 任务 raw_gap5_fail_msg_b 失败: boom fail_msg_b"
    assert timing["seconds"] < 20, timing


def test_children_that_cannot_import_msgpack_or_the_research_package(tmp_path):
    # An interpreter without msgpack (a bare venv), and a project root without the research package:
    # the interpreter check finds it before any task is sent; the error names the interpreter, the
    # import error and how to choose another interpreter.
    import venv
    venv.EnvBuilder(with_pip=False).create(tmp_path / "bare")
    bare = str(tmp_path / "bare" / "bin" / "python")
    empty = tmp_path / "empty_root"
    empty.mkdir()
    out = scenario(tmp_path, f"""
        run(["a"], [], cache="c1", fulltest_jobs=1, python_path={bare!r})
        os.environ["REDO_R4_PROJECT_ROOT"] = {str(empty)!r}
        run(["b"], [], cache="c2", fulltest_jobs=1)
        """)
    for r, module, interp, root in zip(out.results, ["msgpack", "vellum_kit"], [bare, PYTHON], [ROOT, empty]):
        m = r["message"]
        assert r["error"] == "RuntimeError"
        assert m.startswith(f"Python解释器 {interp} 无法导入 msgpack 或研究包 vellum_kit.redo_r4（"), m
        assert f"项目根目录 {root} " in m and f": ModuleNotFoundError: No module named '{module}'。" in m, m
        assert "PYTHON_INTERPRETER" in m and "python_path" in m and "REDO_R4_PROJECT_ROOT" in m, m
    assert markers(tmp_path, "c1") == [] and markers(tmp_path, "c2") == []


def _checked_root(tmp_path, in_the_check):
    """A project root whose research package runs `in_the_check` when it is imported by -c (the
    interpreter check) and is the stand-in otherwise: its workers could take tasks."""
    pkg = tmp_path / "checked_root" / "vellum_kit"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    src = ROOT / "vellum_kit" / "redo_r4.py"
    (pkg / "redo_r4.py").write_text(textwrap.dedent(f"""\
        import sys, time
        if sys.argv[0] == "-c":
            {in_the_check}
        exec(compile(open({str(src)!r}, encoding="utf-8").read(), {str(src)!r}, "exec"))
        """), encoding="utf-8")
    return pkg.parent


def test_a_failed_interpreter_check_sends_no_task(tmp_path):
    # The workers' children start beside the check and would work: none of them gets a task.
    root = _checked_root(tmp_path, "import helper_the_research_package_lacks")
    out = scenario(tmp_path, 'run(["a", "b"], ["a"], fulltest_jobs=3)', project_root=root)
    r = out.results[0]
    assert r["error"] == "RuntimeError", r
    assert "ModuleNotFoundError: No module named 'helper_the_research_package_lacks'" in r["message"], r
    assert calls(tmp_path) == [] and markers(tmp_path) == []


@pytest.mark.timed
def test_ctrl_c_during_the_interpreter_check(tmp_path):
    # The check hangs in its import: SIGINT ends the call at once, the check and the children
    # killed and reaped, no task sent.
    root = _checked_root(tmp_path, "time.sleep(60)")
    out = scenario(tmp_path, """
        import signal, threading, time
        threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            run(["a", "b"], [], fulltest_jobs=2)
        except KeyboardInterrupt:
            took = time.monotonic() - t0 - 1.0
            children = [p.pid for p in psutil.Process().children(recursive=True)]
            print("\\n@@" + json.dumps({"interrupted": took, "children": children}), flush=True)
        """, project_root=root, ctrl_c=True)
    r = out.results[0]
    assert r["interrupted"] < 8.0, r  # of a 60 s check
    assert calls(tmp_path) == [] and markers(tmp_path) == []


def test_the_error_keeps_a_bounded_tail_of_standard_error(tmp_path):
    out = scenario(tmp_path, 'run(["good", "noisy"], [], fulltest_jobs=1)')
    m = out.results[0]["message"]
    head, _, tail = m.partition("它的标准错误的最后 12 行:\n")
    assert head.startswith("读取 fulltest worker 结果长度失败: unexpected end of stream；任务 raw_gap5_noisy（")
    assert "worker 进程以退出状态 4 结束" in head and "第一个任务" not in m  # its child had answered before
    assert tail.split("\n") == ["    line %d" % i for i in range(39, 50)] + ["    " + "x" * 400 + "…"]


def test_project_root_that_is_no_directory_is_refused_before_any_child(tmp_path):
    out = scenario(tmp_path, 'run(["a"], [])', project_root=tmp_path / "no_such_root")
    r = out.results[0]
    assert r["error"] == "RuntimeError" and str(tmp_path / "no_such_root") in r["message"], r
    assert "REDO_R4_PROJECT_ROOT" in r["message"] and started_processes(tmp_path) == []


def _runs_a_worker_script(pid):
    return runs_script(pid, b"redo_r4_fulltest_worker_")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
def test_no_worker_outlives_a_driver_killed_by_sigkill(tmp_path):
    # Two workers 30 s into their tasks; the calling process is SIGKILLed.
    script = tmp_path / "scenario.py"
    script.write_text(HEADER + 'run(["long_a"], [], fulltest_jobs=2)\n', encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path), REDO_R4_PROJECT_ROOT=str(ROOT), FT_TEMP_ROOT=str(tmp_path / "tr"))
    with open(tmp_path / "out.txt", "wb") as log:
        driver = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, stdout=log, stderr=log)
    pids = []
    try:
        deadline = time.monotonic() + 60
        while len([x for x in calls(tmp_path) if x["what"] == "start"]) < 2:
            assert driver.poll() is None, (tmp_path / "out.txt").read_text(errors="replace")
            assert time.monotonic() < deadline, "the workers never started their tasks"
            time.sleep(0.05)
        pids = sorted({x["pid"] for x in calls(tmp_path)})
        assert len(pids) == 2 and all(_runs_a_worker_script(p) for p in pids)
        assert not survivors_of_a_killed_caller(driver, pids, _runs_a_worker_script), \
            "worker processes outlived their caller"
    finally:
        end_leftovers(driver, pids, _runs_a_worker_script)


@pytest.mark.timed
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process start times come from /proc")
def test_the_next_run_removes_the_script_folder_of_a_killed_driver_not_a_live_ones(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp), REDO_R4_PROJECT_ROOT=str(ROOT), FT_TEMP_ROOT=str(tmp_path / "tr"))
    (tmp_path / "killed.py").write_text(HEADER + 'run(["long_a"], [], fulltest_jobs=1)\n', encoding="utf-8")
    (tmp_path / "next.py").write_text(HEADER + 'run(["mom"], [])\n', encoding="utf-8")
    with open(tmp_path / "out.txt", "wb") as log:
        driver = subprocess.Popen([sys.executable, "killed.py"], cwd=tmp_path, env=env, stdout=log, stderr=log)
    pids = []
    live = subprocess.Popen(["sleep", "120"])
    try:
        deadline = time.monotonic() + 60
        while not [x for x in calls(tmp_path) if x["what"] == "start"]:
            assert driver.poll() is None, (tmp_path / "out.txt").read_text(errors="replace")
            assert time.monotonic() < deadline, "the worker never started its task"
            time.sleep(0.05)
        pids = sorted({x["pid"] for x in calls(tmp_path)})
        assert not survivors_of_a_killed_caller(driver, pids, _runs_a_worker_script)
        killed = list(tmp.glob(f"zembra_fulltest_{driver.pid}_*"))
        assert len(killed) == 1 and os.listdir(killed[0]) == ["redo_r4_fulltest_worker_0.py"]
        mine = tmp / f"zembra_fulltest_{live.pid}_Live01"
        mine.mkdir()
        (mine / "redo_r4_fulltest_worker_0.py").write_text("print()\n")
        out = subprocess.run([sys.executable, "next.py"], cwd=tmp_path, env=env, capture_output=True, timeout=60)
        assert out.returncode == 0 and b'"error"' not in out.stdout, out.stdout + out.stderr
        assert sorted(p.name for p in tmp.iterdir()) == [mine.name]
        assert os.listdir(mine) == ["redo_r4_fulltest_worker_0.py"]
    finally:
        live.kill()
        live.wait()
        end_leftovers(driver, pids, _runs_a_worker_script)


# ------------------------------------------------------------------------------------------
# A terminal's Ctrl-C: SIGINT to the caller's whole process group, its children included
# ------------------------------------------------------------------------------------------

GROUP_CALLER = CTRL_C + textwrap.dedent("""\
    import json, os, sys, time
    import psutil
    import zembra

    TR = os.environ["FT_TEMP_ROOT"]
    os.makedirs(TR, exist_ok=True)
    outcome = "returned"
    try:
        sys.stdout.write("calling\\n")
        sys.stdout.flush()
        zembra.redo_r4_run_fulltest_queue("v1", json.loads(sys.argv[1]), [], "cache", TR, "src", "style.parquet",
                                          fulltest_jobs=2)
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    left = [p.pid for p in psutil.Process().children(recursive=True)]
    late = None
    try:
        # A signal the call left pending raises at the latest here.
        for _ in range(20):
            time.sleep(0.05)
    except KeyboardInterrupt:
        late = "KeyboardInterrupt"
    print(json.dumps({"outcome": outcome, "children": left, "late": late}), flush=True)
    """)


def _group_gone(pgid, within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def _ctrl_c_to_the_group(tmp_path, gap5, project_root, when):
    """Runs the call in a caller of a session of its own, sends SIGINT to the whole group once
    `when()` says so, and checks the caller's report: KeyboardInterrupt, no child, nothing later."""
    script = tmp_path / "caller.py"
    script.write_text(GROUP_CALLER, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path), REDO_R4_PROJECT_ROOT=str(project_root), FT_TEMP_ROOT=str(tmp_path / "tr"))
    proc = subprocess.Popen([sys.executable, str(script), json.dumps(gap5)], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        assert proc.stdout.readline() == b"calling\n", proc.stderr.read()
        deadline = time.monotonic() + 60
        while not when():
            assert proc.poll() is None and time.monotonic() < deadline, "the moment never came"
            time.sleep(0.02)
        os.killpg(proc.pid, signal.SIGINT)
        # Every task left sleeps 30 s: only the interrupt ends the call this early.
        out, err = proc.communicate(timeout=25)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    err = err.decode("utf-8", "replace")
    assert proc.returncode == 0, err
    report = json.loads(out.decode("utf-8").replace("\r", "\n").strip().splitlines()[-1])
    assert report == {"outcome": "KeyboardInterrupt", "children": [], "late": None}, err
    assert _group_gone(proc.pid, 10.0), "a process of the caller's group outlived it"
    assert not list(tmp_path.glob("zembra_fulltest_*")), "the run left its script directory behind"


@pytest.mark.timed
@pytest.mark.parametrize("delay_ms", [0, 50, 100, 200, 400, 800])
def test_ctrl_c_to_the_process_group_at_start_up(tmp_path, delay_ms):
    t0 = time.monotonic()
    _ctrl_c_to_the_group(tmp_path, ["long_a", "long_b"], ROOT, lambda: time.monotonic() - t0 >= delay_ms / 1000)
    assert not markers(tmp_path)


@pytest.mark.timed
def test_ctrl_c_to_the_process_group_during_the_interpreter_check(tmp_path):
    # The check's import says it has begun, then hangs: the group's SIGINT reaches it there.
    flag = tmp_path / "checking"
    root = _checked_root(tmp_path, f"open({str(flag)!r}, 'w').close(); time.sleep(60)")
    _ctrl_c_to_the_group(tmp_path, ["long_a", "long_b"], root, flag.exists)
    assert calls(tmp_path) == [] and not markers(tmp_path)


@pytest.mark.timed
@pytest.mark.parametrize("settle_ms", [0, 300])
def test_ctrl_c_to_the_process_group_with_tasks_in_hand_keeps_the_markers(tmp_path, settle_ms):
    # Both workers are in 30 s tasks after the two quick ones have their markers.
    t = {}

    def both_long_tasks_running():
        if len([x for x in calls(tmp_path) if x["what"] == "start" and x["factor_name"] == "long_b"]) < 2:
            return False
        t.setdefault("seen", time.monotonic())
        return time.monotonic() - t["seen"] >= settle_ms / 1000

    _ctrl_c_to_the_group(tmp_path, ["quick_a", "long_b"], ROOT, both_long_tasks_running)
    done = tmp_path / "cache" / "postprocess_fulltest" / "done"
    assert markers(tmp_path) == ["neu_gap5_quick_a.json", "raw_gap5_quick_a.json"]
    for stage in ("raw", "neu"):
        key = ref_key(stage, 5, "quick_a")
        assert (done / f"{key}.json").read_text(encoding="utf-8") == ref_marker(key, "quick_a", stage, 5)
