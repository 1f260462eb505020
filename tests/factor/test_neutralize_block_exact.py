"""Exact legacy neutralization: redo_r4_neutralize_block_exact and RedoR4LegacyStyleData."""
import threading

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import zembra

NAN = np.float32(np.nan)


def write_style(path, per_date, seed=0):
    """per_date: {date: [codes]}; returns {date: (codes, X)} with X = styles + intercept."""
    rng = np.random.default_rng(seed)
    dates, codes, rows, out = [], [], [], {}
    for d, cs in per_date.items():
        vals = rng.normal(size=(len(cs), 11))
        dates += [d] * len(cs)
        codes += cs
        rows.append(vals)
        out[d] = (list(cs), np.column_stack([vals, np.ones(len(cs))]))
    vals = np.vstack(rows)
    cols = [pa.array(dates, pa.int64()), pa.array(codes)] + [pa.array(vals[:, k]) for k in range(11)]
    pq.write_table(pa.table(cols, names=["date", "code"] + [f"s{k}" for k in range(11)]), path)
    return out


def key(stock):
    b = stock.encode()
    if len(b) == 6 or (len(b) > 6 and (b[6] & 0xC0) != 0x80):
        return b[:6]
    return b


def reference(style, dates, stocks, block, rank_before=True, min_valid=12):
    """The documented algorithm in float64, with P from NumPy over all the date's style rows."""
    out = np.full(block.shape, np.nan, np.float32)
    visit = sorted(range(len(stocks)), key=lambda s: key(stocks[s]))
    for di, d in enumerate(dates):
        if d not in style:
            continue
        codes, X = style[d]
        index = {c.encode(): i for i, c in enumerate(codes)}
        P = np.linalg.solve(X.T @ X, X.T)
        for f in range(block.shape[2]):
            ent = [(s, index[key(stocks[s])], float(block[di, s, f])) for s in visit
                   if key(stocks[s]) in index and np.isfinite(block[di, s, f])]
            if len(ent) < min_valid or not ent:
                continue
            y = np.array([e[2] for e in ent])
            if rank_before:
                order = np.argsort(y, kind="stable")
                y = np.empty(len(ent))
                y[order] = np.arange(1, len(ent) + 1)
            rows = [e[1] for e in ent]
            beta = P[:, rows] @ y
            res = y - X[rows] @ beta
            for (s, _, _), r in zip(ent, res):
                out[di, s, f] = r
    return out


@pytest.fixture(scope="module")
def style_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("style") / "style.parquet")
    per_date = {
        20240102: [f"{i:06d}" for i in range(40)],
        20240103: [f"{i:06d}" for i in range(5, 35)],
        20240104: [f"{i:06d}" for i in range(0, 40, 2)] + ["600000"],
    }
    return path, write_style(path, per_date)


@pytest.fixture(scope="module")
def legacy(style_file):
    return zembra.RedoR4LegacyStyleData(style_file[0])


def stocks_40():
    return [f"{i:06d}.SZ" for i in range(40)]


def close(got, want):
    assert got.dtype == np.float32 and got.flags.c_contiguous and got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5, equal_nan=True)


@pytest.mark.parametrize("rank_before", [True, False])
def test_against_reference_with_gaps(style_file, legacy, rank_before):
    path, style = style_file
    rng = np.random.default_rng(1)
    dates = [20240102, 20240103, 20240105, 20240104, 20240102]  # absent date, repeated date
    stocks = stocks_40()[::-1] + ["999999"]  # reversed input order, one stock unknown everywhere
    block = rng.normal(size=(len(dates), len(stocks), 4)).astype(np.float32)
    block[rng.random(block.shape) < 0.2] = np.nan
    block[0, 3, 1] = np.inf
    block[4, :, 2] = 7.0  # all equal: ranks follow the visiting order
    want = reference(style, dates, stocks, block, rank_before)
    got = zembra.redo_r4_neutralize_block_exact(path, dates, stocks, block, rank_before, 12)
    close(got, want)
    assert np.isnan(got[2]).all()
    assert got.tobytes() == legacy.neutralize_block_exact(dates, stocks, block, rank_before, 12).tobytes()


def test_full_coverage_is_ordinary_least_squares(style_file, legacy):
    _, style = style_file
    codes, X = style[20240103]
    rng = np.random.default_rng(2)
    block = rng.normal(size=(1, len(codes), 3)).astype(np.float32)
    got = legacy.neutralize_block_exact([20240103], codes, block, rank_before=False)
    y = block[0].astype(np.float64)
    ols = y - X @ np.linalg.lstsq(X, y, rcond=None)[0]
    np.testing.assert_allclose(got[0], ols, rtol=0, atol=1e-5)
    ranked = legacy.neutralize_block_exact([20240103], codes, block)
    r = np.argsort(np.argsort(y, axis=0, kind="stable"), axis=0, kind="stable") + 1.0
    np.testing.assert_allclose(ranked[0], r - X @ np.linalg.lstsq(X, r, rcond=None)[0], rtol=0, atol=1e-4)
    assert abs(float(ranked[0].astype(np.float64).sum())) < 1e-3  # the intercept


def test_ranks_are_ordinal_in_visiting_order(legacy):
    # 12 usable stocks; the first three carry the example values.
    stocks = [f"{i:06d}" for i in range(12)]
    def run(values, rank_before, order=None):
        s = stocks if order is None else [stocks[i] for i in order]
        b = np.array(values, np.float32).reshape(1, 12, 1)
        return legacy.neutralize_block_exact([20240102], s, b, rank_before)
    base = [5.0, 1.0, 3.0] + [10.0 + i for i in range(9)]
    assert run(base, True).tobytes() == run([3.0, 1.0, 2.0] + [4.0 + i for i in range(9)], False).tobytes()
    ties = [2.0, 2.0, 1.0] + [10.0 + i for i in range(9)]
    assert run(ties, True).tobytes() == run([2.0, 3.0, 1.0] + [4.0 + i for i in range(9)], False).tobytes()
    zeros = [0.0, -0.0, 1.0] + [10.0 + i for i in range(9)]  # -0.0 equals 0.0: visiting order
    assert run(zeros, True).tobytes() == run([1.0, 2.0, 3.0] + [4.0 + i for i in range(9)], False).tobytes()
    # Input order reversed: the equal values keep the key order (000000 before 000001).
    rev = list(range(11, -1, -1))
    got = run([ties[i] for i in rev], True, rev)
    assert got[0, :, 0].tobytes() == run(ties, True)[0, rev, 0].tobytes()


def test_min_valid_and_keys(style_file, legacy):
    _, style = style_file
    codes, X = style[20240104]  # 21 style stocks, 600000 among them
    stocks = [c + ".SH" for c in codes[:20]] + ["600000.SH", "600000", "6000001", "60000", "0000020"]
    rng = np.random.default_rng(3)
    block = rng.normal(size=(1, len(stocks), 2)).astype(np.float32)
    block[0, 21:23] = block[0, 20]
    block[0, :20, 0] = NAN
    block[0, 2:10, 1] = NAN
    got = legacy.neutralize_block_exact([20240104], stocks, block, False, 12)
    # factor 0: 600000.SH, 600000, 6000001 and 0000020 (key 000002) usable: 4 < 12
    assert np.isnan(got[0, :, 0]).all()
    # factor 1: 12 + 4 usable entries; 60000 has no style row
    assert np.isfinite(got[0, [0, 1, 10, 19, 20, 21, 22, 24], 1]).all() and np.isnan(got[0, 23, 1])
    assert got[0, 20, 1] == got[0, 21, 1] == got[0, 22, 1]
    assert got[0, 24, 1] != got[0, 1, 1]  # same style row, different values
    close(got, reference(style, [20240104], stocks, block, False, 12))
    for usable, finite in [(11, False), (12, True)]:
        b = np.full((1, 20, 1), NAN)
        b[0, :usable, 0] = np.arange(usable)
        r = legacy.neutralize_block_exact([20240104], codes[:20], b, True, 12)
        assert np.isfinite(r[0, :usable, 0]).all() == finite and np.isnan(r[0, usable:, 0]).all()
    r = legacy.neutralize_block_exact([20240104], codes[:20], b, True, 0)
    assert np.isfinite(r[0, :12, 0]).all()


@pytest.mark.parametrize("shape", [(3, 40, 0), (0, 40, 2), (0, 0, 0)])
def test_empty_blocks(legacy, shape):
    dates = [20240102, 20240103, 20240104][: shape[0]]
    got = legacy.neutralize_block_exact(dates, stocks_40()[: shape[1]], np.zeros(shape, np.float32))
    assert got.shape == shape and got.dtype == np.float32


def test_any_strides_and_input_untouched(style_file, legacy):
    rng = np.random.default_rng(4)
    big = rng.normal(size=(4, 80, 6)).astype(np.float32)
    view = big[::-2, ::2, 1::2]  # negative and non-unit strides
    before = big.copy()
    got = legacy.neutralize_block_exact([20240104, 20240102], stocks_40(), view)
    assert got.tobytes() == legacy.neutralize_block_exact([20240104, 20240102], stocks_40(),
                                                          np.ascontiguousarray(view)).tobytes()
    assert np.array_equal(big, before)
    fortran = np.asfortranarray(view)
    assert got.tobytes() == legacy.neutralize_block_exact([20240104, 20240102], stocks_40(), fortran).tobytes()


def test_concurrent_method_calls(legacy):
    rng = np.random.default_rng(5)
    blocks = [rng.normal(size=(3, 40, 5)).astype(np.float32) for _ in range(6)]
    dates = [20240102, 20240103, 20240104]
    want = [legacy.neutralize_block_exact(dates, stocks_40(), b).tobytes() for b in blocks]
    got = [None] * 24
    def work(i):
        got[i] = legacy.neutralize_block_exact(dates, stocks_40(), blocks[i % 6]).tobytes()
    threads = [threading.Thread(target=work, args=(i,)) for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [want[i % 6] for i in range(24)]


def test_errors(style_file, legacy, tmp_path):
    path, _ = style_file
    blk = np.zeros((1, 2, 1), np.float32)
    f = zembra.redo_r4_neutralize_block_exact
    m = legacy.neutralize_block_exact
    ok = ([20240102], ["000001", "000002"], blk)
    type_errors = [
        (("20240102", ok[1], blk), {}, "dates"),
        (([20240102.0], ok[1], blk), {}, "dates"),
        ((ok[0], "000001", blk), {}, "stocks"),
        ((ok[0], [1, 2], blk), {}, "stocks"),
        ((ok[0], ok[1], blk.astype(np.float64)), {}, "factor_block"),
        ((ok[0], ok[1], blk[0]), {}, "factor_block"),
        ((ok[0], ok[1], blk.tolist()), {}, "factor_block"),
        (ok, {"rank_before": 1}, "rank_before"),
        (ok, {"rank_before": None}, "rank_before"),
        (ok, {"min_valid": None}, "min_valid"),
        (ok, {"min_valid": 1.5}, "min_valid"),
    ]
    for args, kw, name in type_errors:
        for fn, pre in [(f, (path,)), (m, ())]:
            with pytest.raises(TypeError, match=f"argument '{name}'"):
                fn(*pre, *args, **kw)
    for fn, pre in [(f, (path,)), (m, ())]:
        with pytest.raises(OverflowError):
            fn(*pre, *ok, min_valid=-1)
        with pytest.raises(OverflowError):
            fn(*pre, [2**31], ok[1], blk)
        for args in [([1, 2], ok[1], blk), (ok[0], ["000001"], blk)]:
            with pytest.raises(RuntimeError) as e:
                fn(*pre, *args)
            assert str(e.value) == "legacy neutralize exact 输入形状不匹配"
    missing = str(tmp_path / "missing.parquet")
    for call in [lambda: f(missing, [1, 2], ok[1], blk), lambda: zembra.RedoR4LegacyStyleData(missing)]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"获取文件元数据失败: No such file or directory (文件: {missing})"
    with pytest.raises(TypeError):
        zembra.RedoR4LegacyStyleData.neutralize_block_exact(object(), *ok)
    with pytest.raises(TypeError, match="style_data_path"):
        zembra.RedoR4LegacyStyleData(5)


def test_class_and_docstrings(legacy):
    cls = zembra.RedoR4LegacyStyleData
    assert cls.__bases__ == (object,) and "neutralize_block_exact" in cls.__doc__
    assert [n for n in dir(legacy) if not n.startswith("__")] == ["neutralize_block_exact"]
    with pytest.raises(AttributeError):
        legacy.data = 1
    assert zembra.redo_r4_neutralize_block_exact.__text_signature__ == (
        "(style_data_path, dates, stocks, factor_block, rank_before=..., min_valid=...)")
    assert "RedoR4LegacyStyleData" in zembra.redo_r4_neutralize_block_exact.__doc__
    assert cls.neutralize_block_exact.__text_signature__ == (
        "($self, dates, stocks, factor_block, rank_before=..., min_valid=...)")
    assert "redo_r4_neutralize_block_exact" in cls.neutralize_block_exact.__doc__


def test_random_blocks_against_reference(style_file, legacy):
    _, style = style_file
    rng = np.random.default_rng(6)
    pool = [f"{i:06d}" for i in range(42)] + ["600000", "600000.SH", "6000001", "60000", "", "é00001x"]
    for _ in range(30):
        nd, ns, nf = (int(x) for x in rng.integers(0, 6, 3))
        ns = int(rng.integers(0, 60))
        dates = [int(d) for d in rng.choice([20240102, 20240103, 20240104, 20240101], nd)]
        stocks = [str(s) for s in rng.choice(pool, ns)]
        block = (rng.normal(size=(nd, ns, nf)) * rng.choice([1e-30, 1.0, 1e30])).astype(np.float32)
        block[rng.random(block.shape) < 0.15] = np.nan
        block[rng.random(block.shape) < 0.05] = np.inf
        block[rng.random(block.shape) < 0.2] = 1.0  # ties
        rank_before = bool(rng.integers(0, 2))
        min_valid = int(rng.choice([0, 1, 12, 30]))
        got = legacy.neutralize_block_exact(dates, stocks, block, rank_before, min_valid)
        want = reference(style, dates, stocks, block, rank_before, min_valid)
        assert got.shape == block.shape
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        scale = np.nanmax(np.abs(want), initial=1.0)
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * scale, equal_nan=True)


GOLDEN_CASE = dict(D=40, N=300, F=5, seed=3)


def golden_inputs(tmp_path):
    """A seeded style file and block with NaNs, missing stocks and a missing date."""
    c = GOLDEN_CASE
    rng = np.random.default_rng(c["seed"])
    codes = [f"{600000 + i}" for i in range(c["N"])]
    per_date = {20240101 + d: [s for s in codes if rng.random() > 0.1] for d in range(c["D"]) if d != 7}
    path = tmp_path / "golden_style.parquet"
    write_style(path, per_date, seed=c["seed"])
    stocks = [s + (".SH" if i % 3 == 0 else "") for i, s in enumerate(codes)]
    block = rng.standard_normal((c["D"], c["N"], c["F"])).astype(np.float32)
    block[rng.random(block.shape) < 0.05] = np.nan
    return str(path), [20240101 + d for d in range(c["D"])], stocks, block


# sha256 of the result bytes, as the kernel has always computed them
GOLDEN = {True: "fbdbca48b73fa1700a8e925ce607b19ed89dff7321c22e37f176e6e882b91c2f",
          False: "453f7f0fdb374f02d5f09b5df69f170a466241bd21209ccb4ed859409447a5ee"}


@pytest.mark.parametrize("rank_before", [True, False])
def test_golden_bits(tmp_path, rank_before):
    import hashlib
    path, dates, stocks, block = golden_inputs(tmp_path)
    by_method = zembra.RedoR4LegacyStyleData(path).neutralize_block_exact(dates, stocks, block, rank_before, 12)
    by_function = zembra.redo_r4_neutralize_block_exact(path, dates, stocks, block, rank_before, 12)
    assert by_method.tobytes() == by_function.tobytes()
    assert hashlib.sha256(by_method.tobytes()).hexdigest() == GOLDEN[rank_before]


CTRL_C_CHILD = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import numpy as np
import zembra
path, D, N, F = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
dates = [20200101 + i for i in range(D)]
stocks = [f"{i:06d}" for i in range(N)]
# one date's values for every date: a large block that costs no memory of its own
block = np.broadcast_to(np.random.default_rng(1).standard_normal((1, N, F)).astype(np.float32), (D, N, F))
small = np.ascontiguousarray(block[:3, :, :2])

def attempt(what, call):
    print("@go", what, flush=True)
    try:
        call()
        print("@finished", what, flush=True)
    except KeyboardInterrupt:
        print("@interrupted", what, flush=True)
    sys.stdin.readline()

attempt("load", lambda: zembra.RedoR4LegacyStyleData(path))
obj = zembra.RedoR4LegacyStyleData(path)
before = obj.neutralize_block_exact(dates[:3], stocks, small)
attempt("method", lambda: obj.neutralize_block_exact(dates, stocks, block))
attempt("function", lambda: zembra.redo_r4_neutralize_block_exact(path, dates, stocks, block))
after = obj.neutralize_block_exact(dates[:3], stocks, small)
print("@same" if after.tobytes() == before.tobytes() else "@differs", flush=True)
"""


@pytest.mark.timed
def test_ctrl_c_on_a_large_block_and_during_the_style_load(tmp_path):
    """SIGINT into the style load of the constructor, into the method on a (300, 4000, 60) block
    (seconds of work) and into the module function: KeyboardInterrupt within seconds each, the load
    cut short (its closing line never printed); the next call gives the usual bits."""
    import os
    import signal
    import subprocess
    import sys
    import time

    D, N, F = 300, 4000, 60
    rng = np.random.default_rng(0)
    style = {"date": np.repeat(np.arange(20200101, 20200101 + D, dtype=np.int64), N),
             "code": [f"{i:06d}" for i in range(N)] * D}
    for k in range(11):
        style[f"s{k}"] = rng.standard_normal(D * N)
    path = tmp_path / "style.parquet"
    pq.write_table(pa.table(style), path, row_group_size=100_000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(path), str(D), str(N), str(F)], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = {}
    try:
        for what, delay in (("load", 0.15), ("method", 0.5), ("function", 0.5)):
            lines = []
            for line in iter(p.stdout.readline, ""):
                if line.startswith("@go " + what):
                    break
            time.sleep(delay)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            for line in iter(p.stdout.readline, ""):
                lines.append(line)
                if line.startswith(("@interrupted", "@finished")):
                    break
            seen[what] = (time.monotonic() - sent, lines)
            p.stdin.write("\n")
            p.stdin.flush()
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    for what, (took, lines) in seen.items():
        assert lines[-1].strip() == "@interrupted " + what and took < 5.0, (what, took, lines, err)
    assert not any("加载完成" in line for line in seen["load"][1])
    assert out.split()[-1] == "@same", (out, err)
