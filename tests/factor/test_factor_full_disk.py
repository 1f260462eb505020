"""Writers of the factor pipeline on a full disk: the batch neutralization's output files, the
candidate stage's task results and metric files, and the full-test queue's done markers.

Each call runs in a child interpreter whose file-size limit (RLIMIT_FSIZE) is set just before the
call: the interpreter ignores SIGXFSZ, so every write past the limit fails with EFBIG ("File too
large") the way a write fails on a full disk. The inputs are prepared here, before the limit, and
the limits are chosen from the sizes an unlimited run writes, so that some output fits.
"""
import os
import re

import msgpack
import numpy as np
import pyarrow.parquet as pq
import pytest

import _zembra_testing as zt
import zembra
from test_batch_neutralization import write_factor, write_style
from test_candidate_stage import real_inputs
from test_fulltest_queue import ROOT, markers, ref_marker, ref_tasks, scenario

from full_disk import FULL, under_limit


# ----------------------------------------------------------------------------------------------
# Batch neutralization: a file that cannot be written is reported, the others are written
# ----------------------------------------------------------------------------------------------

def test_batch_neutralization_reports_the_file_a_full_disk_refused_and_writes_the_rest(tmp_path):
    rng = np.random.default_rng(29)
    universe = [f"{i:06d}" for i in range(300)]
    dates = list(range(20240101, 20240141))
    style_path = write_style(tmp_path / "style.parquet", {d: (universe, rng.normal(size=(300, 11))) for d in dates})
    fdir = tmp_path / "factors"
    fdir.mkdir()
    write_factor(fdir / "wide.parquet", dates, universe, rng.normal(size=(40, 300)))  # about 100 KB out
    write_factor(fdir / "small.parquet", dates[:6], universe[:15], rng.normal(size=(6, 15)))  # a few KB out
    ref = tmp_path / "ref"
    zembra.batch_factor_neutralization_io_optimized(style_path, str(fdir), str(ref))
    limit = 65536
    assert os.path.getsize(ref / "small.parquet") < limit < os.path.getsize(ref / "wide.parquet")

    out_dir = tmp_path / "out"
    out_dir.mkdir()
    older = b"an older output, kept whole"
    (out_dir / "wide.parquet").write_bytes(older)
    body = f"result = zembra.batch_factor_neutralization_io_optimized({style_path!r}, {str(fdir)!r}, {str(out_dir)!r})"
    out, stdout, stderr = under_limit(tmp_path, limit, body)
    # The call goes on with the other files and returns None; the refused file is reported on
    # stderr and in the summary, which counts it as failed.
    assert out == {"result": "None"}
    failures = re.findall(r"❌ I/O优化处理失败: (\S+) \(\d+\.\d{3}s\) - RuntimeError: (写入数据失败|关闭写入器失败): ", stderr)
    assert [f[0] for f in failures] == ["wide.parquet"], stderr
    assert FULL in stderr
    assert "   总文件数: 2\n   成功处理: 1 (50.0%)\n   失败文件: 1\n" in stdout
    assert "⚠️  警告: 1个文件处理失败，请检查错误日志\n" in stdout
    assert (out_dir / "wide.parquet").read_bytes() == older
    assert pq.read_table(out_dir / "small.parquet").equals(pq.read_table(ref / "small.parquet"))
    assert sorted(os.listdir(out_dir)) == ["small.parquet", "wide.parquet"]  # no temporary file left


# ----------------------------------------------------------------------------------------------
# Candidate stage: a task result or a metric file that cannot be written ends the run
# ----------------------------------------------------------------------------------------------

METRIC_FILES = []  # the twelve files in the order they are written, with their failure prefixes
for _kind in ["rolled_gap1", "rolled_gap5", "neu_gap1", "neu_gap5"]:
    METRIC_FILES.append((f"summary_{_kind}_candidates.json", "写 summary json 失败: "))
for _kind in ["rolled_gap1", "rolled_gap5", "neu_gap1", "neu_gap5"]:
    METRIC_FILES += [(f"ic_ts/ic_{_kind}.npy", "写 ic npy 失败: "), (f"ic_ts/ic_{_kind}_names.json", "写 ic names json 失败: "),
                     (f"ic_ts/ic_{_kind}_dates.npy", "写 ic dates npy 失败: ")]


def tree(root):
    return {os.path.relpath(os.path.join(d, f), root): open(os.path.join(d, f), "rb").read()
            for d, _, fs in os.walk(root) for f in fs}


@pytest.mark.parametrize("refused", ["task_result", "metric_file"])
def test_candidate_stage_on_a_full_disk_raises_and_a_resumed_run_ends_like_a_full_one(tmp_path, refused):
    kw, two = real_inputs(tmp_path)
    kw["n_jobs"] = 1
    # Six sources, so that each summary of them all outgrows one source's stored result.
    names = [f"f{i}" for i in range(6)]
    sources = [two[i % 2] for i in range(6)]
    ref = tmp_path / "ref"
    expected = zembra.redo_r4_run_candidates(names, sources, **{**kw, "cache_root": str(ref)})
    results = [os.path.getsize(ref / "task_results" / f"{n}.msgpack") for n in names]
    log_size = os.path.getsize(ref / "logs" / "completed_sources.txt")
    if refused == "task_result":
        limit = min(results) - 1
        prefix = "写入任务结果失败: "
    else:
        limit = max(results + [log_size])
        bigger = [(f, p) for f, p in METRIC_FILES if os.path.getsize(ref / "metrics" / f) > limit]
        assert bigger, "no metric file is larger than a task result"
        prefix = bigger[0][1]

    cache = tmp_path / "cache"
    body = f"result = zembra.redo_r4_run_candidates({names!r}, {sources!r}, **{ {**kw, 'cache_root': str(cache)}!r})"
    out, _, _ = under_limit(tmp_path, limit, body)
    assert out == {"error": "RuntimeError", "message": prefix + FULL}
    stored = sorted(f for f in os.listdir(cache / "task_results") if f.endswith(".msgpack"))
    if refused == "task_result":
        assert stored == [] and not (cache / "logs" / "completed_sources.txt").exists()
        assert not (cache / "metrics").exists()
    else:
        # every result was stored before the metric files, each as the unlimited run stored it
        assert stored == [f"{n}.msgpack" for n in names]
        for n in names:
            assert (msgpack.unpackb((cache / "task_results" / f"{n}.msgpack").read_bytes()) ==
                    msgpack.unpackb((ref / "task_results" / f"{n}.msgpack").read_bytes()))
        assert (cache / "logs" / "completed_sources.txt").read_text() == "".join(n + "\n" for n in names)

    # With room again the run resumes from what was stored and ends where the full run ended.
    again = zembra.redo_r4_run_candidates(names, sources, **{**kw, "cache_root": str(cache)})
    restored = 0 if refused == "task_result" else len(names)
    assert again == {**expected, "processed_sources": len(names) - restored, "restored_sources": restored}
    assert tree(cache / "metrics") == tree(ref / "metrics")


# ----------------------------------------------------------------------------------------------
# Full-test queue: a done marker that cannot be written stops the queue
# ----------------------------------------------------------------------------------------------

def test_fulltest_queue_on_a_full_disk_raises_and_resumes_at_the_unmarked_task(tmp_path):
    # A long name of characters the marker escapes (six bytes each) and the key turns into one
    # "_" each: its markers outgrow the limit while the short name's markers and the worker
    # script fit. The script holds the project root's path, so the name leaves room for a long
    # checkout path; its key stays well inside a file name's 255 bytes.
    long_name = "长" * 200
    gap5 = ["short", long_name]
    tasks = ref_tasks(gap5, [])
    sizes = [len(ref_marker(*t).encode()) for t in tasks]
    script = len(zt.fulltest_script_text(os.fsencode(ROOT)).encode())
    limit = max([script] + sizes[:2]) + 16
    assert limit < min(sizes[2:])

    first = scenario(tmp_path, f"""
        import resource, signal
        TR = os.path.abspath("no_temp_root")  # not a directory: the stand-in writes no files
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        run({gap5!r}, [], fulltest_jobs=1)
        """)
    [r] = first.results
    assert (r["error"], r["message"]) == ("RuntimeError", "写入 fulltest done 失败: " + FULL)
    done = [m for m in markers(tmp_path) if m.endswith(".json")]
    assert done == sorted(t[0] + ".json" for t in tasks[:2])

    second = scenario(tmp_path, f"""
        TR = os.path.abspath("no_temp_root")
        run({gap5!r}, [], fulltest_jobs=1)
        """)
    [r] = second.results
    assert r["result"] == {"processed_tasks": 2, "restored_tasks": 2, "bucket_counts": {"g5-raw": 2, "g5-neu": 2}}
    assert markers(tmp_path) == sorted(t[0] + ".json" for t in tasks)
    d = tmp_path / "cache" / "postprocess_fulltest" / "done"
    for t in tasks:
        assert (d / (t[0] + ".json")).read_text(encoding="ascii") == ref_marker(*t)
