"""Candidate stage driver: the .npy inputs, the metric files, resume and the completed log, the
console lines, the argument checks and the failure behaviour.

Most runs go through `_zembra_testing.candidate_stage_run_stand_in`, the module's own argument
conversion, validation and driver over a stand-in per-source computation: each source's "factor
file" holds the stored result (MessagePack) the source should produce, or "FAIL:<text>", with an
optional leading "SLEEP:<ms>:". That keeps every record exact, NaN and odd names included, so the
metric files can be checked against an independent reference built here with numpy.
"""

import json
import math
import os
import struct
import time

import msgpack
import numpy as np
import pytest

import _zembra_testing as zt

NAN = float("nan")
INF = float("inf")

SUMMARY_KEYS = [
    "factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return", "sharpe_ratio",
    "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return", "hedge_annualized_sharpe_ratio",
    "hedge_max_drawdown",
]
KINDS = ["rolled_gap1", "rolled_gap5", "neu_gap1", "neu_gap5"]
RESULT_SUMMARY = {"rolled_gap1": "raw_summary_gap1", "rolled_gap5": "raw_summary_gap5",
                  "neu_gap1": "neu_summary_gap1", "neu_gap5": "neu_summary_gap5"}
RESULT_IC = {"rolled_gap1": "raw_ic_gap1", "rolled_gap5": "raw_ic_gap5",
             "neu_gap1": "neu_ic_gap1", "neu_gap5": "neu_ic_gap5"}


# ---------------------------------------------------------------------------------------------
# fixtures
# ---------------------------------------------------------------------------------------------

def row(name, source, stage="rolled", gap=1, base=0.1, date_size=200, **over):
    r = {"factor_name": name, "stage": stage, "gap": gap, "source_factor": source,
         "IC_mean": base, "IR": base * 2, "annualized_return": base * 3, "sharpe_ratio": base * 4,
         "max_drawdown": -base, "date_size": date_size, "ratio_mean": 0.99,
         "hedge_annualized_return": base * 5, "hedge_annualized_sharpe_ratio": base * 6,
         "hedge_max_drawdown": -base / 2}
    r.update(over)
    return r


def ic(name, dates, values):
    return {"factor_name": name, "dates": list(dates), "values": list(values)}


def result(source, count=9, **lists):
    r = {"source_factor": source}
    for k in ["raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
              "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5"]:
        r[k] = lists.get(k, [])
    r["derived_factor_count"] = count
    return r


def source_a():
    return result(
        "a",
        raw_summary_gap1=[row("a_smooth_1", "a", base=0.5), row("a_mean_smooth_5", "a", base=NAN, IR=INF)],
        raw_summary_gap5=[row("a_smooth_1", "a", gap=5, base=2.0)],
        neu_summary_gap1=[row("a_smooth_1", "a", stage="neu", base=0.0000123)],
        raw_ic_gap1=[ic("a_smooth_1", [20240102, 20240103], [0.5, -0.25]),
                     ic("a_mean_smooth_5", [20240103, 20240104, 20240105], [0.125, NAN, 1.0])],
        raw_ic_gap5=[ic("a_smooth_1", [20240105], [0.75])],
        neu_ic_gap1=[ic("a_smooth_1", [20240102], [0.0625])],
    )


def source_b():
    return result(
        "b",
        raw_summary_gap1=[row('b "q"\nx', "b", base=1.23e-6)],
        neu_summary_gap5=[row("b_因子", "b", stage="neu", gap=5, base=1e16, date_size=-7)],
        raw_ic_gap1=[ic('b "q"\nx', [20240101, 20240104], [0.25, 0.5, 9.0])],  # one value more than dates
        neu_ic_gap5=[ic("b_因子", [20240110, 20240108, 20240110], [1.0, 2.0, 3.0])],  # repeated date
    )


def write_source(path, res, prefix=b""):
    with open(path, "wb") as f:
        f.write(prefix + msgpack.packb(res))
    return str(path)


def write_inputs(d, dates=4, stocks=3):
    d.mkdir(exist_ok=True)
    paths = {}
    rng = np.random.default_rng(7)
    for name in ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5", "restrict"]:
        p = d / f"{name}.npy"
        np.save(p, rng.standard_normal((dates, stocks)).astype(np.float32))
        paths[name + "_path"] = str(p)
    p = d / "index_ret.npy"
    np.save(p, rng.standard_normal(dates).astype(np.float32))
    paths["index_ret_path"] = str(p)
    return paths


def args(tmp_path, names, paths, n_jobs=2, **over):
    inputs = write_inputs(tmp_path / "inputs")
    kw = dict(factor_names=names, factor_paths=paths, dates=[20240102, 20240103, 20240104, 20240105],
              stocks=["000001", "000002", "000003"], windows=[5, 20], fold=False, n_jobs=n_jobs, min_valid=3,
              cache_root=str(tmp_path / "cache"), style_data_path=str(tmp_path / "style.parquet"),
              backtest_start=20240101, **inputs)
    kw.update(over)
    return kw


def run(tmp_path, names, paths, **over):
    return zt.candidate_stage_run_stand_in(**args(tmp_path, names, paths, **over))


def read(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def nan_to_none(x):
    return None if isinstance(x, float) and not math.isfinite(x) else x


def expected_ic(records):
    """Reference matrix, names and dates of one kind's IC map (a later record of a name wins)."""
    by_name = {}
    for r in records:
        by_name[r["factor_name"]] = r
    names = sorted(by_name, key=lambda s: s.encode("utf-8"))
    dates = sorted({d for r in by_name.values() for d in r["dates"]})
    m = np.full((len(dates), len(names)), np.nan, dtype=np.float32)
    for c, n in enumerate(names):
        r = by_name[n]
        for d, v in list(zip(r["dates"], r["values"])):
            m[dates.index(d), c] = np.float32(v)
    return m, names, np.array(dates, dtype=np.int32)


def check_metric_files(cache, results):
    metrics = os.path.join(cache, "metrics")
    for kind in KINDS:
        rows = [r for res in results for r in res[RESULT_SUMMARY[kind]]]
        text = read(os.path.join(metrics, f"summary_{kind}_candidates.json"))
        assert " " not in text.replace('b \\"q\\"', "") and "\n" not in text
        got = json.loads(text)
        assert [list(o) for o in got] == [SUMMARY_KEYS] * len(rows)
        assert got == [{k: nan_to_none(v) for k, v in r.items()} for r in rows]

        m, names, dates = expected_ic([r for res in results for r in res[RESULT_IC[kind]]])
        ic_dir = os.path.join(metrics, "ic_ts")
        for stem, want in [(f"ic_{kind}.npy", m), (f"ic_{kind}_dates.npy", dates)]:
            raw = read(os.path.join(ic_dir, stem), "rb")
            assert raw[6:8] == b"\x01\x00"
            assert (10 + struct.unpack("<H", raw[8:10])[0]) % 64 == 0
            got = np.load(os.path.join(ic_dir, stem))
            assert got.dtype == want.dtype and got.shape == want.shape
            np.testing.assert_array_equal(got, want)
        assert json.loads(read(os.path.join(ic_dir, f"ic_{kind}_names.json"))) == names


# ---------------------------------------------------------------------------------------------
# .npy inputs
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("dtype", ["<f4", ">f4"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_npy_reader_takes_every_version_byte_order_and_memory_order(tmp_path, version, dtype, order):
    a = (np.arange(15, dtype=np.float32).reshape(3, 5) - 7) / 4
    a[1, 2] = np.nan
    p = tmp_path / "x.npy"
    with open(p, "wb") as f:
        np.lib.format.write_array(f, np.asarray(a, dtype=dtype, order=order), version=version)
    shape, flat = zt.candidate_npy_read_f32(str(p), 2)
    assert shape == (3, 5)
    np.testing.assert_array_equal(flat.reshape(shape), a)

    v = np.asarray([1.5, -2.0, np.inf], dtype=dtype)
    with open(p, "wb") as f:
        np.lib.format.write_array(f, v, version=version)
    shape, flat = zt.candidate_npy_read_f32(str(p), 1)
    assert shape == (3,)
    np.testing.assert_array_equal(flat, v.astype(np.float32))


@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (0,), (1, 1)])
def test_npy_reader_empty_and_tiny_shapes(tmp_path, shape):
    p = tmp_path / "x.npy"
    np.save(p, np.ones(shape, dtype=np.float32))
    got_shape, flat = zt.candidate_npy_read_f32(str(p), len(shape))
    assert got_shape == shape and flat.size == int(np.prod(shape))


def npy_bytes(a, version=(1, 0)):
    import io
    b = io.BytesIO()
    np.lib.format.write_array(b, a, version=version)
    return b.getvalue()


GOOD = npy_bytes(np.zeros((2, 3), np.float32))
BAD_NPY = {
    "missing": None,
    "empty": b"",
    "magic": b"\x93NUMPX" + GOOD[6:],
    "version": GOOD[:6] + b"\x04\x00" + GOOD[8:],
    "float64": npy_bytes(np.zeros((2, 3))),
    "int32": npy_bytes(np.zeros((2, 3), np.int32)),
    "rank": npy_bytes(np.zeros((2, 3, 1), np.float32)),
    "short": GOOD[:-1],
    "long": GOOD + b"\x00",
    "header_cut": GOOD[:20],
    "header_garbage": GOOD[:10] + b"{'descr': '<f4', 'shape': (2, 3), }".ljust(len(GOOD) - 10 - 24, b" ") + b"\n"
    + b"\x00" * 24,
}


@pytest.mark.parametrize("case", sorted(BAD_NPY))
def test_npy_reader_refuses_what_its_header_does_not_describe_exactly(tmp_path, case):
    p = tmp_path / "bad.npy"
    if BAD_NPY[case] is not None:
        p.write_bytes(BAD_NPY[case])
    with pytest.raises(RuntimeError) as e:
        zt.candidate_npy_read_f32(str(p), 2)
    assert str(e.value)


def test_npy_reader_refuses_a_directory_and_a_fifo_without_blocking(tmp_path):
    with pytest.raises(RuntimeError):
        zt.candidate_npy_read_f32(str(tmp_path), 2)
    fifo = tmp_path / "fifo.npy"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError):
        zt.candidate_npy_read_f32(str(fifo), 2)


ARRAY_ORDER = ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5", "restrict", "index_ret"]


@pytest.mark.parametrize("first_bad", range(6))
def test_input_arrays_fail_with_the_prefix_of_the_first_bad_one_in_table_order(tmp_path, first_bad):
    kw = args(tmp_path, [], [])
    for name in ARRAY_ORDER[first_bad:]:
        # rank 2 where 1 is needed and the other way round, so each one is bad on its own
        bad = np.zeros(3, np.float32) if name != "index_ret" else np.zeros((3, 1), np.float32)
        np.save(kw[name + "_path"], bad)
    with pytest.raises(RuntimeError) as e:
        zt.candidate_stage_run_stand_in(**kw)
    assert str(e.value).startswith(f"读取 {ARRAY_ORDER[first_bad]}.npy 失败: ")
    assert not os.path.exists(os.path.join(kw["cache_root"], "metrics"))


def test_missing_input_names_the_fixed_file_name_not_the_path(tmp_path):
    kw = args(tmp_path, [], [], ret_sum_gap5_path=str(tmp_path / "elsewhere" / "r.npy"))
    with pytest.raises(RuntimeError, match="^读取 ret_sum_gap5.npy 失败: "):
        zt.candidate_stage_run_stand_in(**kw)


# ---------------------------------------------------------------------------------------------
# JSON forms and console lines
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("x, text", [
    (NAN, "null"), (INF, "null"), (-INF, "null"), (2.0, "2.0"), (0.0, "0.0"), (-0.0, "-0.0"), (0.5, "0.5"),
    (123.456, "123.456"), (0.0000123, "0.0000123"), (0.00001, "0.00001"), (-0.00001, "-0.00001"),
    (1.23e-6, "1.23e-6"), (9.99999e-6, "9.99999e-6"), (1e15, "1000000000000000.0"),
    (123456789012345.6, "123456789012345.6"), (1e16, "1e16"), (1.5e16, "1.5e16"), (-2.5e20, "-2.5e20"),
    (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e308"), (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"),
])
def test_json_number_forms(x, text):
    assert zt.candidate_json_number(x) == text


def test_json_numbers_read_back_exactly():
    rng = np.random.default_rng(3)
    xs = np.concatenate([rng.standard_normal(300) * 10.0 ** rng.integers(-30, 30, 300),
                         rng.integers(-10**6, 10**6, 50).astype(float)])
    for x in xs:
        t = zt.candidate_json_number(float(x))
        assert json.loads(t) == x and "+" not in t and "E" not in t


@pytest.mark.parametrize("s, text", [
    ('a"b', '"a\\"b"'), ("a\\b", '"a\\\\b"'), ("\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'),
    ("\x00\x01\x1f", '"\\u0000\\u0001\\u001f"'), ("\x7f/", '"\x7f/"'), ("因子é", '"因子é"'), ("", '""'),
])
def test_json_string_escapes(s, text):
    assert zt.candidate_json_string(s) == text
    assert json.loads(zt.candidate_json_string(s)) == s


@pytest.mark.parametrize("k, p, r, elapsed, tail", [
    (1, 3, 0, 10.5, "进度 1/3 (33.3%)，已恢复 0 个，已用0h0m10s，预计剩余0h0m21s"),
    (3, 3, 2, 3725.9, "进度 3/3 (100.0%)，已恢复 2 个，已用1h2m5s，预计剩余0h0m0s"),
    (2, 3, 1, 0.0, "进度 2/3 (66.7%)，已恢复 1 个，已用0h0m0s，预计剩余0h0m0s"),
    (1, 7, 0, 100.0, "进度 1/7 (14.3%)，已恢复 0 个，已用0h1m40s，预计剩余0h10m0s"),
])
def test_progress_line(k, p, r, elapsed, tail):
    assert zt.candidate_progress_line("T", k, p, r, elapsed) == "\r[T] Redo R4 " + tail
    assert zt.candidate_start_line("T", 2, 5, 3) == "\r[T] Redo R4 启动，待处理 2/5 个原始因子，已恢复 3 个"


# ---------------------------------------------------------------------------------------------
# runs
# ---------------------------------------------------------------------------------------------

def test_empty_lists_write_empty_metric_files(tmp_path, capfd):
    out = run(tmp_path, [], [])
    assert out == {"processed_sources": 0, "restored_sources": 0,
                   "candidate_counts": {"rolled_gap1": 0, "rolled_gap5": 0, "neu_gap1": 0, "neu_gap5": 0}}
    assert list(out) == ["processed_sources", "restored_sources", "candidate_counts"]
    assert capfd.readouterr().out == ""
    cache = tmp_path / "cache"
    for kind in KINDS:
        assert read(cache / "metrics" / f"summary_{kind}_candidates.json") == "[]"
        assert np.load(cache / "metrics" / "ic_ts" / f"ic_{kind}.npy").shape == (0, 0)
        assert np.load(cache / "metrics" / "ic_ts" / f"ic_{kind}_dates.npy").shape == (0,)
        assert read(cache / "metrics" / "ic_ts" / f"ic_{kind}_names.json") == "[]"
    assert sorted(os.listdir(cache)) == ["logs", "metrics", "task_results"]
    assert not (cache / "logs" / "completed_sources.txt").exists()


def test_two_sources_then_a_rerun_restores_both(tmp_path, capfd):
    pa = write_source(tmp_path / "a.src", source_a())
    pb = write_source(tmp_path / "b.src", source_b())
    out = run(tmp_path, ["a", "b"], [pa, pb])
    assert out == {"processed_sources": 2, "restored_sources": 0,
                   "candidate_counts": {"rolled_gap1": 3, "rolled_gap5": 1, "neu_gap1": 1, "neu_gap5": 1}}
    console = capfd.readouterr().out
    parts = console.split("\r")
    assert parts[0] == "" and console.endswith("\n") and console.count("\n") == 1
    assert parts[1].endswith("] Redo R4 启动，待处理 2/2 个原始因子，已恢复 0 个")
    assert "] Redo R4 进度 1/2 (50.0%)，已恢复 0 个，已用0h0m" in parts[2]
    assert "] Redo R4 进度 2/2 (100.0%)，已恢复 0 个，已用0h0m" in parts[3]

    cache = tmp_path / "cache"
    log = read(cache / "logs" / "completed_sources.txt")
    assert sorted(log.splitlines()) == ["a", "b"] and log.endswith("\n")
    for name, res in [("a", source_a()), ("b", source_b())]:
        stored = msgpack.unpackb(read(cache / "task_results" / f"{name}.msgpack", "rb"))
        assert list(stored) == list(res) and stored["source_factor"] == name
        assert stored["derived_factor_count"] == 9
        assert stored["raw_summary_gap1"][0]["factor_name"] == res["raw_summary_gap1"][0]["factor_name"]
    check_metric_files(str(cache), [source_a(), source_b()] if log.startswith("a") else [source_b(), source_a()])
    before = {f: read(os.path.join(r, f), "rb") for r, _, fs in os.walk(cache / "metrics") for f in fs}

    again = run(tmp_path, ["a", "b"], [pa, pb])
    assert again == {**out, "processed_sources": 0, "restored_sources": 2}
    assert capfd.readouterr().out == ""
    assert read(cache / "logs" / "completed_sources.txt") == log
    # restored in input order
    check_metric_files(str(cache), [source_a(), source_b()])
    after = {f: read(os.path.join(r, f), "rb") for r, _, fs in os.walk(cache / "metrics") for f in fs}
    if log.startswith("a"):
        assert after == before


def test_metric_files_describe_the_records(tmp_path):
    # overlapping dates, a later record of the same name replacing the earlier, NaN IC values,
    # more values than dates, a repeated date, names that need escapes, byte order of names
    later = result("c", raw_ic_gap1=[ic("a_smooth_1", [20240109], [3.5]), ic("Z", [20240101], [1.0]),
                                     ic("é", [20240102], [2.0])],
                   raw_summary_gap1=[row("a_smooth_1", "c", base=-3.0)])
    paths = [write_source(tmp_path / f"{n}.src", r) for n, r in [("a", source_a()), ("b", source_b()), ("c", later)]]
    run(tmp_path, ["a", "b", "c"], paths, n_jobs=1)
    check_metric_files(str(tmp_path / "cache"), [source_a(), source_b(), later])
    names = json.loads(read(tmp_path / "cache" / "metrics" / "ic_ts" / "ic_rolled_gap1_names.json"))
    assert names == ['Z', 'a_mean_smooth_5', 'a_smooth_1', 'b "q"\nx', 'é']
    raw = read(tmp_path / "cache" / "metrics" / "summary_neu_gap5_candidates.json", "rb")
    assert '"factor_name":"b_因子"'.encode() in raw and b'"IC_mean":1e16' in raw and b'"date_size":-7' in raw
    raw = read(tmp_path / "cache" / "metrics" / "summary_rolled_gap1_candidates.json", "rb")
    assert b'"IC_mean":null,"IR":null' in raw and b'"b \\"q\\"\\nx"' in raw and b'"IC_mean":1.23e-6' in raw
    raw = read(tmp_path / "cache" / "metrics" / "summary_rolled_gap5_candidates.json", "rb")
    assert b'"gap":5,' in raw and b'"IC_mean":2.0,' in raw
    assert b'"IC_mean":0.0000123,' in read(tmp_path / "cache" / "metrics" / "summary_neu_gap1_candidates.json", "rb")


@pytest.mark.parametrize("damage", ["truncated", "empty", "other_record"])
def test_unreadable_stored_result_is_computed_again_and_logged_twice(tmp_path, damage, capfd):
    pa = write_source(tmp_path / "a.src", source_a())
    run(tmp_path, ["a"], [pa])
    target = tmp_path / "cache" / "task_results" / "a.msgpack"
    good = read(target, "rb")
    target.write_bytes({"truncated": good[:-3], "empty": b"", "other_record": msgpack.packb([1, 2])}[damage])
    capfd.readouterr()
    out = run(tmp_path, ["a"], [pa])
    assert (out["processed_sources"], out["restored_sources"]) == (1, 0)
    assert "启动，待处理 1/1 个原始因子，已恢复 0 个" in capfd.readouterr().out
    assert read(target, "rb") == good
    assert read(tmp_path / "cache" / "logs" / "completed_sources.txt") == "a\na\n"


def test_result_stored_with_another_source_name_is_restored_under_the_listed_name(tmp_path):
    (tmp_path / "cache" / "task_results").mkdir(parents=True)
    write_source(tmp_path / "cache" / "task_results" / "x.msgpack", source_b())
    out = run(tmp_path, ["x"], [str(tmp_path / "never_read")])
    assert out["restored_sources"] == 1 and out["processed_sources"] == 0
    assert out["candidate_counts"]["rolled_gap1"] == 1
    check_metric_files(str(tmp_path / "cache"), [source_b()])


def test_same_name_twice_is_merged_twice(tmp_path):
    pa = write_source(tmp_path / "a.src", source_a())
    out = run(tmp_path, ["a", "a"], [pa, pa])
    assert out["processed_sources"] == 2 and out["candidate_counts"]["rolled_gap1"] == 4
    assert read(tmp_path / "cache" / "logs" / "completed_sources.txt") == "a\na\n"
    again = run(tmp_path, ["a", "a"], [pa, pa])
    assert again["restored_sources"] == 2 and again["candidate_counts"] == out["candidate_counts"]
    m = np.load(tmp_path / "cache" / "metrics" / "ic_ts" / "ic_rolled_gap1.npy")
    assert m.shape == (4, 2)  # one column per name, not per merge


def test_dotted_source_name_is_the_file_stem(tmp_path):
    p = write_source(tmp_path / "s.src", result("a.b"))
    run(tmp_path, ["a.b"], [p])
    assert sorted(os.listdir(tmp_path / "cache" / "task_results")) == ["a.b.msgpack"]


def tree(d):
    return sorted(os.path.relpath(os.path.join(r, f), d) for r, ds, fs in os.walk(d) for f in fs + ds)


@pytest.mark.parametrize("bad", ["../../victim", "../victim", "ABSOLUTE", "sub/x", "x/", "/", "a\0b", "\0"])
def test_a_name_that_is_no_file_name_is_refused_before_anything_is_written(tmp_path, bad):
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "victim.msgpack").write_bytes(b"keep")
    good = write_source(work / "good.src", result("good"))
    if bad == "ABSOLUTE":
        bad = str(tmp_path / "victim")
    kw = args(work, ["good", bad], [good, good])
    before = tree(tmp_path)
    with pytest.raises(ValueError) as e:
        zt.candidate_stage_run_stand_in(**kw)
    assert str(e.value).startswith("factor_names 中的名称不能用作文件名")
    assert str(e.value).endswith(": " + repr(bad))
    assert tree(tmp_path) == before and not (work / "cache").exists()
    assert (tmp_path / "victim.msgpack").read_bytes() == b"keep"


def test_odd_names_that_are_file_names_are_used_as_they_are(tmp_path):
    names = [" two  spaces ", "因子 α", ".hidden", "...", "..x", "a\\b", "line\nfeed", "-", "good", "good", "", ".",
             ".."]
    paths = [write_source(tmp_path / f"{i}.src", result(n)) for i, n in enumerate(names)]
    out = run(tmp_path, names, paths, n_jobs=3)
    assert out["processed_sources"] == len(names)
    assert sorted(os.listdir(tmp_path / "cache" / "task_results")) == sorted({n + ".msgpack" for n in names})
    for n in names:
        stored = msgpack.unpackb(read(tmp_path / "cache" / "task_results" / f"{n}.msgpack", "rb"))
        assert stored["source_factor"] == n
    again = run(tmp_path, names, paths)
    assert (again["restored_sources"], again["processed_sources"]) == (len(names), 0)


# The stage's threads are counted in a fresh interpreter. The test process has threads that other
# layers start lazily and keep, or that come and go on their own (parked call runners, the
# process-wide pool, timers of earlier tests), so a count of all its threads is not the stage's.
# The child runs the same call once first, into a cache of its own, so that what a first call
# starts for the process is in the baseline; the watcher leaves itself out by its thread id, as
# CPython's join returns before the joined thread has left the task list.
THREAD_WATCH_CHILD = """
import json, os, threading, time
import _zembra_testing as zt


def tasks():
    return set(os.listdir("/proc/self/task"))


def settled():
    # the task list once it has stayed the same for 0.1 s
    last, since = tasks(), time.monotonic()
    while time.monotonic() - since < 0.1:
        time.sleep(0.01)
        now = tasks()
        if now != last:
            last, since = now, time.monotonic()
    return last


def call(kw):
    t0 = time.monotonic()
    try:
        out, error = zt.candidate_stage_run_stand_in(**kw), None
    except RuntimeError as e:
        out, error = None, str(e)
    return out, error, time.monotonic() - t0


kw = {kw!r}
call(dict(kw, cache_root=kw["cache_root"] + "_warm_up"))
base = settled()
watcher, peak, done = set(), [0], threading.Event()


def watch():
    watcher.add(str(threading.get_native_id()))
    while not done.is_set():
        peak[0] = max(peak[0], len(tasks() - base - watcher))
        time.sleep(0.005)


w = threading.Thread(target=watch)
w.start()
out, error, seconds = call(kw)
done.set()
w.join()
# a thread joined by the call leaves the task list a moment after its join returned
deadline = time.monotonic() + 1.0
while (tasks() - base - watcher) and time.monotonic() < deadline:
    time.sleep(0.005)
left = len(tasks() - base - watcher)
print("\\n@@" + json.dumps({{"out": out, "error": error, "seconds": seconds, "peak": peak[0], "left": left}}))
"""


def run_watching_threads(kw):
    """Runs the stand-in stage on `kw` in a child; returns its result (or RuntimeError text), its
    duration, the most threads of the stage alive at once and the number still alive after it."""
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", THREAD_WATCH_CHILD.format(kw=kw)], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0 and "@@" in r.stdout, (r.stdout, r.stderr)
    return json.loads(r.stdout.rpartition("@@")[2])


@pytest.mark.timed
@pytest.mark.parametrize("n_jobs, sources", [(3, 6), (4, 4), (5, 1), (2, 0)])
def test_exactly_n_jobs_worker_threads(tmp_path, n_jobs, sources):
    paths = [write_source(tmp_path / f"s{i}.src", result(f"s{i}"), prefix=b"SLEEP:600:") for i in range(sources)]
    kw = args(tmp_path, [f"s{i}" for i in range(sources)], paths, n_jobs=n_jobs)
    if sources == 0:
        # nothing pending: the workers start and end at once; the run still returns normally
        assert zt.candidate_stage_run_stand_in(**kw)["processed_sources"] == 0
        return
    got = run_watching_threads(kw)
    assert got["error"] is None and got["out"]["processed_sources"] == sources
    # the surplus workers of a short list end at once, so the peak is only certain when every
    # worker has a sleeping source in hand
    if sources >= n_jobs:
        assert got["peak"] == n_jobs
    assert got["left"] == 0


# ---------------------------------------------------------------------------------------------
# argument checks and failures
# ---------------------------------------------------------------------------------------------

def test_validations_in_order(tmp_path):
    kw = args(tmp_path, ["a"], [], n_jobs=0, ic_more_important_gap5=None)
    with pytest.raises(ValueError, match="^factor_names 和 factor_paths 长度必须一致$"):
        zt.candidate_stage_run_stand_in(**kw)
    kw["factor_paths"] = ["p"]
    with pytest.raises(ValueError, match="^n_jobs 必须大于 0$"):
        zt.candidate_stage_run_stand_in(**kw)
    kw["n_jobs"] = 1
    with pytest.raises(ValueError, match="^ic_more_important_gap5 和 ic_more_important_gap1 必须同时有值或同时为 None$"):
        zt.candidate_stage_run_stand_in(**kw)
    kw.pop("ic_more_important_gap5")
    kw["ic_more_important_gap1"] = None
    with pytest.raises(ValueError, match="必须同时有值或同时为 None"):
        zt.candidate_stage_run_stand_in(**kw)
    assert not (tmp_path / "cache").exists()


def test_none_rules(tmp_path):
    p = write_source(tmp_path / "a.src", source_a())
    with pytest.raises(TypeError, match="cover_rate"):
        run(tmp_path, ["a"], [p], cover_rate=None)
    with pytest.raises(TypeError, match="ic_point_gap1"):
        run(tmp_path, ["a"], [p], ic_point_gap1=None)
    with pytest.raises(TypeError, match="fold"):
        run(tmp_path, ["a"], [p], fold=1)
    with pytest.raises(TypeError, match="factor_names"):
        run(tmp_path, "ab", [p, p])
    with pytest.raises(OverflowError):
        run(tmp_path, ["a"], [p], n_jobs=-1)
    out = run(tmp_path, ["a"], [p], ic_more_important_gap5=None, ic_more_important_gap1=None)
    assert out["processed_sources"] == 1


@pytest.mark.timed
@pytest.mark.parametrize("slow_kind", ["SLEEP", "HOLD"])
def test_failing_source_ends_the_run_at_once_and_keeps_what_finished(tmp_path, slow_kind):
    """"bad" fails 100 ms in while "slow" runs on the other worker. A source that looks at the stop
    flag (SLEEP, 20 s) is left at once and the error comes at once; one that finishes while the run
    is being stopped (HOLD, 400 ms) is still stored. No worker is left, no metric file is written."""
    ok = write_source(tmp_path / "ok.src", result("ok"))
    slow_ms = 20_000 if slow_kind == "SLEEP" else 400
    slow = write_source(tmp_path / "slow.src", result("slow"), prefix=f"{slow_kind}:{slow_ms}:".encode())
    (tmp_path / "bad.src").write_bytes("SLEEP:100:FAIL:boom 出错".encode())
    later = [write_source(tmp_path / f"l{i}.src", result(f"l{i}"), prefix=b"SLEEP:250:") for i in range(4)]
    names = ["ok", "slow", "bad"] + [f"l{i}" for i in range(4)]
    paths = [ok, slow, str(tmp_path / "bad.src")] + later
    kw = args(tmp_path, names, paths, n_jobs=2)
    got = run_watching_threads(kw)
    assert got["error"] == "处理因子 bad 失败: boom 出错\n"
    assert got["left"] == 0
    stored = ["ok"] if slow_kind == "SLEEP" else ["ok", "slow"]
    if slow_kind == "SLEEP":
        assert got["seconds"] < 8.0  # not the 20 s of "slow"
    else:
        assert got["seconds"] >= 0.35
    cache = tmp_path / "cache"
    assert read(cache / "logs" / "completed_sources.txt") == "".join(n + "\n" for n in stored)
    assert sorted(os.listdir(cache / "task_results")) == [n + ".msgpack" for n in stored]
    assert not (cache / "metrics").exists()

    # the rerun restores what was stored and computes the rest
    (tmp_path / "bad.src").write_bytes(msgpack.packb(result("bad")))
    out = run(tmp_path, names, paths)
    assert (out["restored_sources"], out["processed_sources"]) == (len(stored), 7 - len(stored))


def test_directory_failures(tmp_path):
    (tmp_path / "cache").write_text("x")
    with pytest.raises(RuntimeError, match="^创建 task_results 目录失败: "):
        run(tmp_path, [], [])
    os.remove(tmp_path / "cache")
    (tmp_path / "cache" / "logs").parent.mkdir()
    (tmp_path / "cache" / "logs").write_text("x")
    with pytest.raises(RuntimeError, match="^创建 logs 目录失败: "):
        run(tmp_path, [], [])
    os.remove(tmp_path / "cache" / "logs")

    (tmp_path / "cache" / "metrics").write_text("x")
    with pytest.raises(RuntimeError, match="^创建 metrics 目录失败: "):
        run(tmp_path, [], [])
    os.remove(tmp_path / "cache" / "metrics")
    (tmp_path / "cache" / "metrics").mkdir()
    (tmp_path / "cache" / "metrics" / "ic_ts").write_text("x")
    with pytest.raises(RuntimeError, match="^创建 ic 目录失败: "):
        run(tmp_path, [], [])
    # the summaries before it were written
    assert read(tmp_path / "cache" / "metrics" / "summary_neu_gap5_candidates.json") == "[]"


# ---------------------------------------------------------------------------------------------
# the module's run: style file, Parquet panels, the candidate computation of each source
# ---------------------------------------------------------------------------------------------

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as papq  # noqa: E402

import zembra  # noqa: E402

RD, RN = 30, 16
R_DATES = [20240101 + i for i in range(RD)]
R_STOCKS = [f"{600000 + i}" for i in range(RN)]


def market_files(d, rng, dates, stocks):
    """The style file and the return, restriction and index matrices of a run over `dates` x
    `stocks`, written into `d`; their path arguments."""
    D, N = len(dates), len(stocks)
    style = {"date": np.repeat(np.array(dates, dtype=np.int64), N), "code": stocks * D}
    for k in range(11):
        style[f"s{k}"] = rng.standard_normal(D * N)
    papq.write_table(pa.table(style), d / "style.parquet")
    paths = {}
    for name in ["ret_gap1", "ret_sum_gap1", "ret_gap5", "ret_sum_gap5"]:
        np.save(d / f"{name}.npy", (rng.standard_normal((D, N)) * 0.02).astype(np.float32))
        paths[name + "_path"] = str(d / f"{name}.npy")
    np.save(d / "restrict.npy", np.zeros((D, N), np.float32))
    np.save(d / "index_ret.npy", (rng.standard_normal(D) * 0.01).astype(np.float32))
    paths.update(restrict_path=str(d / "restrict.npy"), index_ret_path=str(d / "index_ret.npy"))
    return paths


def real_inputs(tmp_path):
    rng = np.random.default_rng(11)
    d = tmp_path / "in"
    d.mkdir()
    paths = market_files(d, rng, R_DATES, R_STOCKS)
    sources = []
    for s in range(2):
        panel = rng.standard_normal((RD, RN))
        cols = {"date": np.array(R_DATES, dtype=np.int32)}
        cols.update({c: panel[:, j] for j, c in enumerate(R_STOCKS)})
        papq.write_table(pa.table(cols), d / f"f{s}.parquet")
        sources.append(str(d / f"f{s}.parquet"))
    # selection thresholds every finite row passes
    loose = dict(cover_rate=0.0, ret_point_neu_gap5=-1e9, ret_point_neu_gap1=-1e9, ic_point_neu_gap5=0.0,
                 ic_point_neu_gap1=0.0, ret_point_gap5=-1e9, ret_point_gap1=-1e9, ic_point_gap5=0.0,
                 ic_point_gap1=0.0)
    kw = dict(dates=R_DATES, stocks=R_STOCKS, windows=[5], fold=False, n_jobs=2, min_valid=12,
              cache_root=str(tmp_path / "cache"), style_data_path=str(d / "style.parquet"),
              backtest_start=R_DATES[0], **paths, **loose)
    return kw, sources


def test_module_run_of_two_sources_and_its_rerun(tmp_path, capfd):
    kw, sources = real_inputs(tmp_path)
    out = zembra.redo_r4_run_candidates(["f0", "f1"], sources, **kw)
    console = capfd.readouterr().out
    assert "] Redo R4 启动，待处理 2/2 个原始因子，已恢复 0 个" in console
    assert "] Redo R4 进度 2/2 (100.0%)" in console
    cache = tmp_path / "cache"
    stored = [msgpack.unpackb(read(cache / "task_results" / f"f{s}.msgpack", "rb")) for s in range(2)]
    for s, r in enumerate(stored):
        assert r["source_factor"] == f"f{s}" and r["derived_factor_count"] == 5
    assert out["processed_sources"] == 2 and out["restored_sources"] == 0
    assert out["candidate_counts"] == {k: sum(len(r[RESULT_SUMMARY[k]]) for r in stored) for k in KINDS}
    assert out["candidate_counts"]["rolled_gap1"] > 0
    log = read(cache / "logs" / "completed_sources.txt")
    assert sorted(log.splitlines()) == ["f0", "f1"]
    order = [int(n[1]) for n in log.splitlines()]
    check_metric_files(str(cache), [stored[i] for i in order])

    again = zembra.redo_r4_run_candidates(["f0", "f1"], sources, **kw)
    assert again == {**out, "processed_sources": 0, "restored_sources": 2}
    assert "Redo R4" not in capfd.readouterr().out
    assert read(cache / "logs" / "completed_sources.txt") == log
    check_metric_files(str(cache), stored)


def test_module_run_failures(tmp_path):
    kw, sources = real_inputs(tmp_path)
    missing = str(tmp_path / "nope.parquet")
    with pytest.raises(RuntimeError) as e:
        zembra.redo_r4_run_candidates(["f0", "gone"], [sources[0], missing], **{**kw, "n_jobs": 1})
    assert str(e.value).startswith(f"处理因子 gone 失败: 打开因子文件失败 {missing}: ")
    assert str(e.value).endswith("\n")
    assert read(tmp_path / "cache" / "logs" / "completed_sources.txt") == "f0\n"
    assert not (tmp_path / "cache" / "metrics").exists()

    # the loader's exception as type and text, naming the file; the type appears once in the text
    with pytest.raises(RuntimeError) as e:
        zembra.redo_r4_run_candidates([], [], **{**kw, "style_data_path": missing})
    assert str(e.value) == f"RuntimeError: 获取文件元数据失败: No such file or directory (文件: {missing})"
    with pytest.raises(RuntimeError, match="^读取 restrict.npy 失败: "):
        zembra.redo_r4_run_candidates([], [], **{**kw, "restrict_path": sources[0]})


@pytest.mark.parametrize("array", ["ret_gap1", "restrict", "index_ret"])
def test_an_array_of_another_shape_is_named_with_both_shapes_and_its_file(tmp_path, array):
    kw, sources = real_inputs(tmp_path)
    path = kw[array + "_path"]
    a = np.load(path)
    np.save(path, a.T if a.ndim == 2 else a[:-1])
    with pytest.raises(RuntimeError) as e:
        zembra.redo_r4_run_candidates(["f0", "f1"], sources, **{**kw, "n_jobs": 1})
    want = (f"(16, 30)，应为 (len(dates), len(stocks)) = (30, 16)" if a.ndim == 2 else
            f"(29,)，应为 (len(dates),) = (30,)")
    assert str(e.value) == f"处理因子 f0 失败: legacy backtest 输入形状不匹配: {array}.npy 的形状为 {want} (文件: {path})\n"


def test_the_module_refuses_such_a_name_before_it_loads_anything(tmp_path, capfd):
    kw, sources = real_inputs(tmp_path)
    with pytest.raises(ValueError, match=r"^factor_names 中的名称不能用作文件名.*: 'f0/\.\./x'$"):
        zembra.redo_r4_run_candidates(["f0/../x"], sources[:1], **kw)
    assert capfd.readouterr().out == ""  # the style loader did not start
    assert not (tmp_path / "cache").exists()


def test_module_signature_and_fold(tmp_path):
    import inspect
    sig = inspect.signature(zembra.redo_r4_run_candidates)
    assert len(sig.parameters) == 28 and list(sig.parameters)[16] == "backtest_start"
    # CPython moves the signature block to __text_signature__; the description names every parameter
    assert zembra.redo_r4_run_candidates.__text_signature__.endswith("ic_more_important_gap1=...)")
    assert all(n in zembra.redo_r4_run_candidates.__doc__ for n in sig.parameters)
    kw, sources = real_inputs(tmp_path)
    zembra.redo_r4_run_candidates(["f0"], sources[:1], **{**kw, "fold": True, "windows": [5, 10]})
    r = msgpack.unpackb(read(tmp_path / "cache" / "task_results" / "f0.msgpack", "rb"))
    assert r["derived_factor_count"] == 18


@pytest.mark.timed
def test_ctrl_c_keeps_what_is_saved_and_a_resumed_run_does_the_rest(tmp_path):
    """SIGINT mid-run (real child process): KeyboardInterrupt, no worker thread left, the saved
    sources intact; a rerun does exactly the rest and ends where an uninterrupted run ends."""
    import signal
    import subprocess
    import sys
    import textwrap

    names = [f"s{i:02d}" for i in range(16)]
    paths = [write_source(tmp_path / f"{n}.src", result(n, raw_summary_gap1=[row(f"{n}_x", n, base=0.01 * i)]),
                          prefix=b"SLEEP:600:") for i, n in enumerate(names)]
    cut = args(tmp_path, names, paths, cache_root=str(tmp_path / "cut"))
    full = args(tmp_path, names, paths, cache_root=str(tmp_path / "full"))
    assert zt.candidate_stage_run_stand_in(**full)["processed_sources"] == 16
    # a run of one quick source first: the threads a first call starts for the whole process (the
    # clock of the calls' Ctrl-C checks) are then in the count the stage's threads are taken from
    warm = args(tmp_path, names[:1], paths[:1], cache_root=str(tmp_path / "warm"))
    warm_path = write_source(tmp_path / "warm.src", result("w", raw_summary_gap1=[row("w_x", "w", base=0.0)]))
    warm.update(factor_names=["w"], factor_paths=[warm_path])

    # the interpreter's own Ctrl-C handler first, even when the suite inherited SIGINT as ignored
    child = textwrap.dedent(f"""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import os, time
        import _zembra_testing as zt
        zt.candidate_stage_run_stand_in(**{warm!r})
        time.sleep(0.5)
        before = len(os.listdir("/proc/self/task"))
        print("calling", flush=True)
        try:
            zt.candidate_stage_run_stand_in(**{cut!r})
        except KeyboardInterrupt:
            time.sleep(0.3)
            print("\\ninterrupted", len(os.listdir("/proc/self/task")) - before, flush=True)
        else:
            print("finished", flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stored = tmp_path / "cut" / "task_results"
    try:
        for line in p.stdout:  # past the warm-up run's progress lines
            if line.strip() == "calling":
                break
        else:
            pytest.fail(f"the child ended before its call: {p.communicate()}")
        deadline = time.monotonic() + 120  # SIGINT once a source is stored, with 4 s of work left
        while not (stored.is_dir() and any(f.endswith(".msgpack") for f in os.listdir(stored))):
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.01)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    word, threads = out.split()[-2:]
    assert word == "interrupted", (out, err)
    assert int(threads) == 0 and took < 3.0
    cache = tmp_path / "cut"
    saved = sorted(f[:-len(".msgpack")] for f in os.listdir(cache / "task_results"))
    assert 0 < len(saved) < 16
    assert sorted(read(cache / "logs" / "completed_sources.txt").splitlines()) == saved
    for n in saved:
        assert read(cache / "task_results" / f"{n}.msgpack", "rb") == read(tmp_path / "full" / "task_results" / f"{n}.msgpack", "rb")

    again = zt.candidate_stage_run_stand_in(**cut)
    assert (again["processed_sources"], again["restored_sources"]) == (16 - len(saved), len(saved))
    # both caches restored in input order: the same metric files, byte for byte
    metrics = []
    for kw in (cut, full):
        zt.candidate_stage_run_stand_in(**kw)
        root = os.path.join(kw["cache_root"], "metrics")
        metrics.append({f: read(os.path.join(r, f), "rb") for r, _, fs in os.walk(root) for f in fs})
    assert metrics[0] == metrics[1] and metrics[0]


CTRL_C_CHILD = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import json, os, sys, time
import zembra
kw = json.loads(sys.argv[1])
cache = kw["cache_root"]
def files():
    return sorted((r, f, os.path.getsize(os.path.join(r, f))) for r, _, fs in os.walk(cache) for f in fs)
print("calling", flush=True)
try:
    zembra.redo_r4_run_candidates(**kw)
except KeyboardInterrupt:
    print("\\ninterrupted", flush=True)
    seen = files()
    time.sleep(1.0)  # nothing of the call may still write
    print("unchanged" if files() == seen else "changed", flush=True)
else:
    print("\\nfinished", flush=True)
"""


@pytest.mark.timed
def test_module_run_ctrl_c_during_long_sources_keeps_every_finished_one(tmp_path):
    """The real computation: SIGINT as soon as the first source is stored, while others are in
    flight. KeyboardInterrupt within seconds with no thread left; every stored source is restored by
    the rerun, whose metric files equal those of an uninterrupted run."""
    import signal
    import subprocess
    import sys

    rng = np.random.default_rng(5)
    D, N, S = 200, 1500, 6
    dates = [20230101 + i for i in range(D)]
    stocks = [f"{i:06d}" for i in range(N)]
    d = tmp_path / "in"
    d.mkdir()
    paths = market_files(d, rng, dates, stocks)
    names = [f"src{s}" for s in range(S)]
    for n in names:
        panel = rng.standard_normal((D, N))
        cols = {"date": np.array(dates, dtype=np.int32)}
        cols.update({c: panel[:, j] for j, c in enumerate(stocks)})
        papq.write_table(pa.table(cols), d / f"{n}.parquet")
    kw = dict(factor_names=names, factor_paths=[str(d / f"{n}.parquet") for n in names], dates=dates, stocks=stocks,
              windows=[5, 20], fold=False, n_jobs=2, min_valid=12, style_data_path=str(d / "style.parquet"),
              backtest_start=dates[0], cover_rate=0.0, **paths)
    cut = dict(kw, cache_root=str(tmp_path / "cut"))
    results = tmp_path / "cut" / "task_results"

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, json.dumps(cut)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "calling"
        deadline = time.monotonic() + 120
        while not (results.is_dir() and any(f.endswith(".msgpack") for f in os.listdir(results))):
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.01)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = ""
        for line in iter(p.stdout.readline, ""):
            if "interrupted" in line or "finished" in line:
                break
        took = time.monotonic() - sent
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert "interrupted" in line and out.split() == ["unchanged"], (line, out, err)
    assert took < 5.0, took
    saved = sorted(f[:-len(".msgpack")] for f in os.listdir(results))
    assert 0 < len(saved) < S and not [f for f in os.listdir(results) if f.endswith(".tmp")]
    assert sorted(read(tmp_path / "cut" / "logs" / "completed_sources.txt").splitlines()) == saved

    again = zembra.redo_r4_run_candidates(**cut)
    assert (again["processed_sources"], again["restored_sources"]) == (S - len(saved), len(saved))
    full = zembra.redo_r4_run_candidates(**dict(kw, cache_root=str(tmp_path / "full")))
    assert full["candidate_counts"] == again["candidate_counts"]
    metrics = []
    for root in (tmp_path / "cut" / "metrics", tmp_path / "full" / "metrics"):
        metrics.append({f: read(os.path.join(r, f), "rb") for r, _, fs in os.walk(root) for f in fs})
    assert metrics[0] == metrics[1] and metrics[0]
