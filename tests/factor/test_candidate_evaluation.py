"""Candidate evaluation of one source factor: the legacy backtest, the Parquet factor panel, the
fold, the derived names, the selection and the worker loop (through the test-only extension)."""
import math

import numpy as np
import pytest
from scipy import stats

try:
    import _zembra_testing as zt
except ImportError:  # the test-only extension is optional
    zt = None

pytestmark = pytest.mark.skipif(zt is None, reason="test-only extension not built")

NAN = float("nan")
F32 = np.float32


def same(a, b):
    """Equal floats, NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


# ------------------------------------------------------------------------------------------------
# reference of the legacy backtest, written from its definition
# ------------------------------------------------------------------------------------------------

METRICS = ["IC_mean", "IR", "annualized_return", "sharpe_ratio", "max_drawdown", "date_size", "ratio_mean",
           "hedge_annualized_return", "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"]


def empty_row():
    row = {"ic_dates": [], "ic_values": []}
    row.update({m: NAN for m in METRICS})
    return row


def ordinal_ranks(values):
    key = [(1 if math.isnan(v) else 0, 0.0 if math.isnan(v) else float(v), i) for i, v in enumerate(values)]
    order = sorted(range(len(values)), key=lambda i: key[i])
    ranks = [0] * len(values)
    for p, i in enumerate(order):
        ranks[i] = p
    return ranks


def series_metrics(series):
    vals = [v for v in series if not math.isnan(v)]
    c = len(vals)
    ann = sum(vals) / c * 250 if c else NAN
    sharpe = NAN
    if c >= 2:
        mean = sum(vals) / c
        v = sum((x - mean) ** 2 for x in vals) / (c - 1)
        if v >= 0 and math.sqrt(v) > 1e-12:
            sharpe = mean / math.sqrt(v) * 15.811388300841896
    s = peak = dd = 0.0
    for x in series:
        if not math.isnan(x):
            s += x
        peak = max(peak, s)
        dd = max(dd, peak - s)
    return ann, sharpe, dd


def ref_backtest(F, R, Q, M, I, dates, start, gap):
    D, S, K = F.shape
    rows = []
    for k in range(K):
        if D < 2:
            rows.append(empty_row())
            continue
        seen = set()
        for t in range(D - 1):
            for v in F[t, :, k]:
                if np.isfinite(v):
                    seen.add(np.float32(v).view(np.uint32).item())
        if len(seen) < 10:
            rows.append(empty_row())
            continue
        pos = [t for t in range(1, D) if dates[t] > start and np.isfinite(F[t - 1, :, k]).any()]
        n = len(pos)
        if n == 0:
            rows.append(empty_row())
            continue
        ic_dates, ic_values, ic64 = [], [], []
        G = np.zeros((10, n))
        ratio = [NAN] * n
        for p, tp in enumerate(pos):
            if p % gap == 0:
                s = r = tp - 1
            valid = [j for j in range(S) if np.isfinite(F[s, j, k]) and np.isfinite(M[r, j]) and M[r, j] == 0
                     and np.isfinite(R[tp, j])]
            x = [F[s, j, k] for j in valid]
            y = [float(R[tp, j]) for j in valid]
            z = [Q[tp, j] for j in valid]
            m = len(valid)
            if (p + 1) % gap == 0:
                if m < 2:
                    ic = NAN
                else:
                    a, b = ordinal_ranks(z), ordinal_ranks(x)
                    d2 = sum((ai - bi) ** 2 for ai, bi in zip(a, b))
                    ic = 1 - 6 * d2 / ((m * m - 1) * m)
                ic_dates.append(int(dates[tp]))
                ic_values.append(float(np.float32(ic)))
                ic64.append(ic)
            if m >= 10:
                c = int((M[tp - 1, :] == 0).sum())
                if c > 0:
                    ratio[p] = m / c
                avg = stats.rankdata(np.asarray(x, dtype=np.float64), method="average")
                sums, cnts = [0.0] * 10, [0] * 10
                for q in range(m):
                    g = min(max(math.floor(avg[q] / m * 10), 0), 9)
                    sums[g] += y[q]
                    cnts[g] += 1
                for g in range(10):
                    G[g, p] = sums[g] / cnts[g] if cnts[g] else 0.0
        A0, A9 = G[0].sum(), G[9].sum()
        lg, sg = (0, 9) if A0 > A9 else (9, 0)
        LS = [G[lg, p] - G[sg, p] for p in range(n)]
        H = [G[lg, p] - float(I[tp]) for p, tp in enumerate(pos)]
        row = {"ic_dates": ic_dates, "ic_values": ic_values}
        icv = [v for v in ic64 if not math.isnan(v)]
        row["IC_mean"] = sum(icv) / len(icv) if icv else NAN
        row["IR"] = NAN
        if icv:
            sigma = math.sqrt(sum((v - row["IC_mean"]) ** 2 for v in icv) / len(icv))
            if sigma > 1e-12:
                row["IR"] = abs(row["IC_mean"]) / sigma * math.sqrt(250 / gap)
        row["annualized_return"], row["sharpe_ratio"], row["max_drawdown"] = series_metrics(LS)
        row["date_size"] = float(n)
        rv = [v for v in ratio if not math.isnan(v)]
        row["ratio_mean"] = sum(rv) / len(rv) if rv else NAN
        (row["hedge_annualized_return"], row["hedge_annualized_sharpe_ratio"],
         row["hedge_max_drawdown"]) = series_metrics(H)
        rows.append(row)
    return rows


def rows_identical(a, b):
    """The same rows bit for bit (NaN equal to NaN)."""
    def key(rows):
        return [[r["ic_dates"], np.asarray(r["ic_values"], F32).tobytes()] + [np.float64(r[m]).tobytes() for m in METRICS]
                for r in rows]
    return key(a) == key(b)


def assert_rows_close(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g["ic_dates"] == w["ic_dates"]
        np.testing.assert_allclose(g["ic_values"], w["ic_values"], rtol=1e-6, atol=1e-7)
        for m in METRICS:
            if math.isnan(w[m]):
                assert math.isnan(g[m]), m
            else:
                assert g[m] == pytest.approx(w[m], rel=1e-9, abs=1e-12), m


def market(D, S, seed, nan_frac=0.1):
    rng = np.random.default_rng(seed)
    R = rng.normal(0, 0.02, (D, S)).astype(F32)
    R[rng.random((D, S)) < nan_frac] = NAN
    Q = (R + rng.normal(0, 0.01, (D, S))).astype(F32)
    Q[rng.random((D, S)) < nan_frac] = NAN
    M = (rng.random((D, S)) < 0.1).astype(F32)
    M[rng.random((D, S)) < 0.05] = NAN
    I = rng.normal(0, 0.01, D).astype(F32)
    dates = [20200101 + t for t in range(D)]
    return R, Q, M, I, dates


def backtest(F, R, Q, M, I, dates, start, gap):
    return zt.cand_legacy_backtest_block(F, R, Q, M, I, dates, start, gap)


# ------------------------------------------------------------------------------------------------
# ordinal ranks and the IC
# ------------------------------------------------------------------------------------------------

def test_ic_example_nan_ranks_above_every_number():
    assert zt.cand_ordinal_ranks_f32([0.3, NAN, 0.1]) == [1, 2, 0]
    assert zt.cand_ordinal_ranks_f32([1, 2, 3]) == [0, 1, 2]
    assert zt.cand_rank_ic([0.3, NAN, 0.1], [1, 2, 3]) == (6, -0.5)


@pytest.mark.parametrize("values", [
    [2.0, 1.0, 2.0, NAN, 1.0, NAN, -0.0, 0.0, float("inf"), float("-inf")],
    list(np.random.default_rng(3).integers(0, 5, 200).astype(float)),
    list(np.where(np.random.default_rng(4).random(100) < 0.3, NAN, np.random.default_rng(5).normal(size=100))),
    [],
    list(np.random.default_rng(6).choice([NAN, -0.0, 0.0, 1.5, -2.25, float("inf"), float("-inf"), 1e-40, -1e-40],
                                         1000)),
    list(np.random.default_rng(9).normal(size=5000) * 10.0 ** np.random.default_rng(10).integers(-30, 30, 5000)),
])
def test_ordinal_ranks_total_order(values):
    assert zt.cand_ordinal_ranks_f32(values) == ordinal_ranks([float(np.float32(v)) for v in values])


def test_rank_ic_matches_spearman_without_ties():
    rng = np.random.default_rng(7)
    z, x = rng.normal(size=300).astype(F32), rng.normal(size=300).astype(F32)
    d2, ic = zt.cand_rank_ic(list(z), list(x))
    a, b = np.argsort(np.argsort(z)), np.argsort(np.argsort(x))
    assert d2 == int(((a - b) ** 2).sum())
    assert ic == pytest.approx(stats.spearmanr(z, x).statistic, abs=1e-12)


# ------------------------------------------------------------------------------------------------
# legacy backtest
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("gap", [1, 5])
@pytest.mark.parametrize("start_at", [0, 7])
@pytest.mark.parametrize("D, S", [(40, 37), (14, 300)])
def test_backtest_matches_reference(gap, start_at, D, S):
    K = 3
    rng = np.random.default_rng(11 + gap)
    R, Q, M, I, dates = market(D, S, 20 + gap)
    F = rng.normal(size=(D, S, K)).astype(F32)
    F[rng.random((D, S, K)) < 0.15] = NAN
    F[:, :, 1] = np.round(F[:, :, 1] * 2)          # ties in x
    F[5, :, 2] = NAN                                # one date without a signal
    I[9] = NAN                                      # a hedge term dropped
    start = dates[start_at]
    got = backtest(F, R, Q, M, I, dates, start, gap)
    assert_rows_close(got, ref_backtest(F, R, Q, M, I, dates, start, gap))
    # any strides: a transposed copy read through its strides gives the same rows
    Ft = np.ascontiguousarray(F.transpose(2, 1, 0)).transpose(2, 1, 0)
    assert rows_identical(got, backtest(Ft, R, Q, M, I, dates, start, gap))


def test_gap5_twelve_positions_hold_the_signal():
    D, S = 13, 30
    R, Q, M, I, dates = market(D, S, 3, nan_frac=0.0)
    M[:] = 0
    rng = np.random.default_rng(5)
    F = rng.normal(size=(D, S, 1)).astype(F32)
    rows = backtest(F, R, Q, M, I, dates, 0, 5)
    assert rows[0]["date_size"] == 12.0
    # positions are t = 1..12; periods end at positions 4 and 9 (t = 5 and t = 10)
    assert rows[0]["ic_dates"] == [dates[5], dates[10]]
    # the signal of t = 0 is held for positions 0..4: changing rows 1..4 changes nothing
    F2 = F.copy()
    F2[1:5] = rng.normal(size=(4, S, 1))
    F2[5:10] = F[5:10]
    assert backtest(F2, R, Q, M, I, dates, 0, 5)[0]["ic_values"] == rows[0]["ic_values"]
    # while changing the refresh row t = 5 (signal of positions 5..9) changes the second IC
    F3 = F.copy()
    F3[5] = rng.normal(size=(S, 1))
    changed = backtest(F3, R, Q, M, I, dates, 0, 5)[0]["ic_values"]
    assert changed[0] == rows[0]["ic_values"][0] and changed[1] != rows[0]["ic_values"][1]
    assert_rows_close(rows, ref_backtest(F, R, Q, M, I, dates, 0, 5))


def _is_empty(row):
    return row["ic_dates"] == [] and row["ic_values"] == [] and all(math.isnan(row[m]) for m in METRICS)


def test_empty_rows():
    D, S = 20, 25
    R, Q, M, I, dates = market(D, S, 9)
    rng = np.random.default_rng(1)
    # one date only
    one = backtest(rng.normal(size=(1, S, 2)).astype(F32), R[:1], Q[:1], M[:1], I[:1], dates[:1], 0, 1)
    assert len(one) == 2 and all(_is_empty(r) for r in one)
    F = np.empty((D, S, 4), F32)
    F[:, :, 0] = rng.integers(0, 9, (D, S))        # nine levels
    F[:, :, 1] = 1.0                                # a constant
    F[:, :, 2] = rng.integers(0, 9, (D, S))
    F[-1, :, 2] = np.arange(S)                      # variety only on the last date does not count
    F[:, :, 3] = rng.normal(size=(D, S))
    F[:3, 0, 3] = [0.0, -0.0, 0.0]                  # -0.0 and 0.0 are two values
    rows = backtest(F, R, Q, M, I, dates, 0, 1)
    assert [_is_empty(r) for r in rows] == [True, True, True, False]
    F[:, :, 0] = rng.integers(0, 10, (D, S))        # ten levels pass
    assert not _is_empty(backtest(F, R, Q, M, I, dates, 0, 1)[0])
    # no position: every date on or before the start
    assert all(_is_empty(r) for r in backtest(F, R, Q, M, I, dates, dates[-1], 1))
    # distinct by bit pattern: nine levels plus -0.0 next to 0.0
    G = np.zeros((D, S, 1), F32)
    G[:, :, 0] = rng.integers(1, 9, (D, S))
    G[0, 0, 0], G[0, 1, 0] = 0.0, -0.0
    assert not _is_empty(backtest(G, R, Q, M, I, dates, 0, 1)[0])
    G[0, 1, 0] = 0.0
    assert _is_empty(backtest(G, R, Q, M, I, dates, 0, 1)[0])


def test_small_positions_one_stock_and_fewer_than_ten():
    D, S = 6, 12
    rng = np.random.default_rng(2)
    F = rng.normal(size=(D, S, 1)).astype(F32)
    R = rng.normal(0, 0.02, (D, S)).astype(F32)
    Q = rng.normal(0, 0.02, (D, S)).astype(F32)
    M = np.zeros((D, S), F32)
    I = np.array([0.0, 0.01, -0.02, 0.03, 0.005, 0.0], F32)
    dates = [20240101 + t for t in range(D)]
    M[1, 1:] = 1.0        # position t = 2: one valid stock
    M[2, 5:] = 1.0        # position t = 3: five valid stocks
    rows = backtest(F, R, Q, M, I, dates, 0, 1)
    r = rows[0]
    assert r["ic_dates"] == dates[1:]
    assert math.isnan(r["ic_values"][1]) and not math.isnan(r["ic_values"][2])
    assert_rows_close(rows, ref_backtest(F, R, Q, M, I, dates, 0, 1))
    # positions with m < 10 have LS 0 and H = -I: with only such positions the long-short is 0
    M[:] = 1.0
    M[:, :5] = 0.0
    r = backtest(F, R, Q, M, I, dates, 0, 1)[0]
    assert r["annualized_return"] == 0.0 and math.isnan(r["sharpe_ratio"]) and math.isnan(r["ratio_mean"])
    H = [-float(I[t]) for t in range(1, D)]
    assert r["hedge_annualized_return"] == pytest.approx(sum(H) / len(H) * 250, rel=1e-12)


def test_identical_ics_and_coverage_without_zero():
    D, S = 8, 15
    rng = np.random.default_rng(8)
    base = rng.normal(size=S).astype(F32)
    F = np.tile(base, (D, 1))[:, :, None].astype(F32)
    R = np.tile(base, (D, 1)).astype(F32)       # perfectly ranked: every IC is 1
    Q = R.copy()
    M = np.zeros((D, S), F32)
    I = np.zeros(D, F32)
    dates = list(range(1, D + 1))
    r = backtest(F, R, Q, M, I, dates, 0, 1)[0]
    assert r["IC_mean"] == 1.0 and math.isnan(r["IR"])
    assert r["ratio_mean"] == 1.0
    # no zero in the restriction row of the date before a position: ratio NaN at that position
    M2 = M.copy()
    M2[3, :] = NAN
    rows = backtest(F, R, Q, M2, I, dates, 0, 1)
    assert_rows_close(rows, ref_backtest(F, R, Q, M2, I, dates, 0, 1))


@pytest.mark.parametrize("bad", ["ret", "ret_sum", "restriction", "index_ret", "dates"])
def test_backtest_shape_mismatch(bad):
    D, S = 5, 4
    args = dict(block=np.zeros((D, S, 2), F32), ret=np.zeros((D, S), F32), ret_sum=np.zeros((D, S), F32),
                restriction=np.zeros((D, S), F32), index_ret=np.zeros(D, F32), dates=list(range(D)))
    args[bad] = args[bad][:-1] if bad in ("index_ret", "dates") else args[bad][:, :-1]
    with pytest.raises(RuntimeError, match="^legacy backtest 输入形状不匹配$"):
        zt.cand_legacy_backtest_block(**args, backtest_start=0, gap=1)


# ------------------------------------------------------------------------------------------------
# dates of instants
# ------------------------------------------------------------------------------------------------

import datetime as _dt  # noqa: E402

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402


def ymd_of_days(days):
    d = _dt.date(1970, 1, 1) + _dt.timedelta(days=days)
    return d.year * 10000 + d.month * 100 + d.day


def test_ns_to_yyyymmdd():
    assert zt.cand_ns_to_yyyymmdd(0) == 19700101
    assert zt.cand_ns_to_yyyymmdd(-1) == 19691231
    assert zt.cand_ns_to_yyyymmdd(86_400 * 10**9 - 1) == 19700101
    assert zt.cand_ns_to_yyyymmdd(86_400 * 10**9) == 19700102
    rng = np.random.default_rng(0)
    for ns in [int(v) for v in rng.integers(-2**63, 2**63 - 1, 200, dtype=np.int64)] + [-2**63, 2**63 - 1]:
        assert zt.cand_ns_to_yyyymmdd(ns) == ymd_of_days(ns // (86_400 * 10**9)), ns


@pytest.mark.parametrize("per_day", [86_400_000, 86_400_000_000])
def test_timestamp_dates_exact_in_their_own_unit(per_day):
    # values far beyond the nanosecond range still get their exact date (year 9999, year 1)
    last = (_dt.date(9999, 12, 31) - _dt.date(1970, 1, 1)).days
    first = (_dt.date(1, 1, 1) - _dt.date(1970, 1, 1)).days
    for days, frac in [(last, per_day - 1), (first, 0), (-1, per_day - 1), (0, 0), (19_724, per_day // 2)]:
        assert zt.cand_timestamp_to_yyyymmdd(days * per_day + frac, per_day) == ymd_of_days(days)


# ------------------------------------------------------------------------------------------------
# factor panel reader
# ------------------------------------------------------------------------------------------------

DATES = [20240102, 20240103, 20240104, 20240105]
STOCKS = ["000001.SZ", "000002.SZ", "600000.SH", "300750.SZ"]


def write(tmp_path, columns, name="f.parquet", **kw):
    path = tmp_path / name
    pq.write_table(pa.table(columns) if isinstance(columns, dict) else columns, path, **kw)
    return str(path)


def read(path, dates=DATES, stocks=STOCKS):
    return zt.cand_read_factor_panel(path, dates, stocks)


def utc_noon_ns(ymd):
    d = _dt.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, 12, tzinfo=_dt.timezone.utc)
    return int(d.timestamp()) * 10**9


def date_column(kind, ymds):
    if kind == "int32":
        return pa.array(ymds, pa.int32())
    if kind == "int64":
        return pa.array(ymds, pa.int64())
    unit, tz = kind.split("/", 1)
    div = {"ns": 1, "us": 1000, "ms": 10**6}[unit]
    return pa.array([utc_noon_ns(v) // div for v in ymds], pa.timestamp(unit, tz=tz or None))


@pytest.mark.parametrize("kind", ["int32", "int64", "ns/", "us/", "ms/", "ns/Asia/Shanghai", "ms/America/New_York"])
def test_date_column_kinds_give_one_panel(tmp_path, kind):
    ymds = [20240104, 20240102, 20231229, 20240105]   # file order differs from `dates`; one date unknown
    cols = {"date": date_column(kind, ymds),
            "600000.SH": pa.array([1.5, 2.5, 3.5, None]),
            "extra": pa.array(["a", "b", "c", "d"]),
            "000001.SZ": pa.array([10, 20, 30, 40], pa.float32())}
    got = read(write(tmp_path, cols))
    want = np.full((4, 4), NAN, F32)
    want[2, 2], want[0, 2] = 1.5, 2.5
    want[2, 0], want[0, 0], want[3, 0] = 10, 20, 40
    np.testing.assert_array_equal(got, want)
    assert got.dtype == F32


def test_timestamp_time_zone_is_ignored(tmp_path):
    sh = _dt.timezone(_dt.timedelta(hours=8))
    local = [_dt.datetime(2024, 1, 3, 23, 30, tzinfo=sh),  # 15:30 UTC the same day
             _dt.datetime(2024, 1, 5, 5, 0, tzinfo=sh)]    # 21:00 UTC the day before
    ns = [int(d.timestamp()) * 10**9 for d in local]
    cols = {"date": pa.array(ns, pa.timestamp("ns", tz="Asia/Shanghai")), "600000.SH": pa.array([1.0, 2.0])}
    got = read(write(tmp_path, cols))
    np.testing.assert_array_equal(got[:, 2], [NAN, 1.0, 2.0, NAN])


def test_panel_values_overwrites_and_maps(tmp_path):
    cols = {"date": pa.array([20240102, 20240103, 20240102, 20240104], pa.int64()),
            "000002.SZ": pa.array([1.0, float("inf"), None, 7.0]),
            "300750.SZ": pa.array([0.1, -float("inf"), 5.0, float("nan")]),
            "zzz": pa.array([1, 2, 3, 4], pa.int8())}   # not a stock: ignored whatever its type
    path = write(tmp_path, cols)
    got = read(path)
    # the later row of 20240102 wins, a null as well; infinities are NaN
    np.testing.assert_array_equal(got[0], [NAN, NAN, NAN, np.float32(5.0)])
    np.testing.assert_array_equal(got[1], [NAN, NAN, NAN, NAN])
    np.testing.assert_array_equal(got[2], [NAN, 7.0, NAN, NAN])
    assert np.isnan(got[3]).all()
    # a float64 value is narrowed to float32
    path = write(tmp_path, {"date": pa.array([20240102], pa.int32()), "000001.SZ": pa.array([0.1])}, "n.parquet")
    assert read(path)[0, 0] == np.float32(0.1)
    # a code or a date listed twice maps to its last position
    got = zt.cand_read_factor_panel(path, [20240102, 20240102], ["000001.SZ", "x", "000001.SZ"])
    np.testing.assert_array_equal(got, np.array([[NAN, NAN, NAN], [NAN, NAN, np.float32(0.1)]], F32))
    # the Int64 date keeps its low 32 bits
    path = write(tmp_path, {"date": pa.array([20240102 + 2**32], pa.int64()), "000001.SZ": pa.array([3.0])}, "w.parquet")
    assert read(path)[0, 0] == 3.0
    # the last field named "date" is the date column
    t = pa.Table.from_arrays([pa.array([20240103], pa.int32()), pa.array([20240102], pa.int32()),
                              pa.array([9.0])], names=["date", "date", "000001.SZ"])
    assert read(write(tmp_path, t, "d.parquet"))[0, 0] == 9.0


def test_batches_in_file_order(tmp_path):
    n = 20_000   # three record batches of 8,192 rows
    dates = np.full(n, 19990101, np.int32)
    vals = np.arange(n, dtype=np.float64)
    dates[10] = dates[9_000] = dates[19_999] = 20240103
    dates[5] = 20240102
    strs = pa.array(["s"] * n)
    t = pa.table({"date": dates, "000001.SZ": vals, "000002.SZ": strs})
    path = write(tmp_path, t, row_group_size=7_000)
    # the string column is paired but only tested when a row of the batch takes a value
    got = zt.cand_read_factor_panel(path, DATES, ["000001.SZ"])
    np.testing.assert_array_equal(got[:, 0], [5.0, 19_999.0, NAN, NAN])
    with pytest.raises(RuntimeError) as e:
        zt.cand_read_factor_panel(path, DATES, ["000001.SZ", "000002.SZ"])
    assert str(e.value) == f"股票列类型不是 float: {path} / col_idx=2"
    # a batch without a row of `dates` raises nothing, even with a string column paired
    dates2 = np.full(n, 19990101, np.int32)
    dates2[-1] = 20240105
    t2 = pa.table({"date": dates2, "000002.SZ": strs, "000001.SZ": vals})
    path2 = write(tmp_path, t2, "late.parquet")
    with pytest.raises(RuntimeError, match="col_idx=1$"):
        zt.cand_read_factor_panel(path2, DATES, ["000001.SZ", "000002.SZ"])
    np.testing.assert_array_equal(zt.cand_read_factor_panel(path2, DATES[:3], ["000002.SZ"]), np.full((3, 1), NAN, F32))


def test_reader_failure_texts(tmp_path):
    missing = str(tmp_path / "missing.parquet")
    with pytest.raises(RuntimeError) as e:
        read(missing)
    assert str(e.value) == f"打开因子文件失败 {missing}: No such file or directory"
    junk = tmp_path / "junk.parquet"
    junk.write_bytes(b"not a parquet file at all")
    with pytest.raises(RuntimeError) as e:
        read(str(junk))
    assert str(e.value).startswith(f"创建 parquet 读取器失败 {junk}: ")
    no_date = write(tmp_path, {"day": pa.array([20240102], pa.int32()), "000001.SZ": pa.array([1.0])}, "nd.parquet")
    with pytest.raises(RuntimeError) as e:
        read(no_date)
    assert str(e.value) == f"因子文件缺少 date 列: {no_date}"
    stock_int = write(tmp_path, {"date": pa.array([20240102], pa.int32()), "x": pa.array([1.0]),
                                 "600000.SH": pa.array([1], pa.int64())}, "si.parquet")
    with pytest.raises(RuntimeError) as e:
        read(stock_int)
    assert str(e.value) == f"股票列类型不是 float: {stock_int} / col_idx=2"


@pytest.mark.parametrize("col", [
    pa.array([_dt.date(2024, 1, 2)], pa.date32()),
    pa.array([_dt.date(2024, 1, 2)], pa.date64()),
    pa.array(["20240102"]),
    pa.array([20240102], pa.uint32()),
    pa.array([20240102.0]),
])
def test_unsupported_date_types(tmp_path, col):
    path = write(tmp_path, {"date": col, "000001.SZ": pa.array([1.0])})
    with pytest.raises(RuntimeError, match="^不支持的 date 列类型$"):
        read(path)


def test_seconds_timestamps_come_back_as_milliseconds(tmp_path):
    secs = [utc_noon_ns(v) // 10**9 for v in DATES]
    path = write(tmp_path, {"date": pa.array(secs, pa.timestamp("s")), "000001.SZ": pa.array([1.0, 2, 3, 4])})
    assert pq.read_schema(path).field("date").type == pa.timestamp("ms")
    np.testing.assert_array_equal(read(path)[:, 0], [1, 2, 3, 4])


# ------------------------------------------------------------------------------------------------
# fold, names, decisions
# ------------------------------------------------------------------------------------------------

def test_fold_panel():
    x = np.array([[1.0, 3.0, NAN, 8.0],
                  [NAN, NAN, NAN, NAN],
                  [0.1, 0.2, 0.7, NAN]], F32)
    got = zt.cand_fold_panel(x)
    want = np.full_like(x, NAN)
    for t in range(x.shape[0]):
        fin = np.isfinite(x[t])
        if fin.any():
            m = np.float32(x[t][fin].astype(np.float64).mean())
            want[t][fin] = np.abs(x[t][fin] - m)
    np.testing.assert_array_equal(got, want)
    assert got.dtype == F32


def test_derived_factor_names():
    assert zt.cand_derived_factor_names("f1", []) == ["f1_smooth_1"]
    assert zt.cand_derived_factor_names("f1_fold", [5, 20]) == [
        "f1_fold_smooth_1",
        "f1_fold_mean_smooth_5", "f1_fold_max_smooth_5", "f1_fold_min_smooth_5", "f1_fold_std_smooth_5",
        "f1_fold_mean_smooth_20", "f1_fold_max_smooth_20", "f1_fold_min_smooth_20", "f1_fold_std_smooth_20"]


@pytest.mark.parametrize("ratio, ret, ic, cover, want", [
    (0.96, 1.0, 1.0, 0.97, False),        # below coverage: rejected
    (NAN, 0.2, 0.0, 0.97, True),          # a NaN coverage is not below
    (0.98, 0.13, 0.0, 0.97, True),        # return threshold met exactly
    (0.98, 0.12, -0.02, 0.97, True),      # |IC| meets the IC threshold
    (0.98, 0.12, 0.0199, 0.97, False),
    (0.98, NAN, NAN, 0.97, False),        # NaN never meets a threshold
    (0.0, 0.2, 0.0, 0.0, True),           # cover_rate 0 rejects nothing on coverage
])
def test_selection_decision(ratio, ret, ic, cover, want):
    assert zt.cand_selected(ratio, ret, ic, cover, 0.13, 0.02) is want


@pytest.mark.parametrize("value, want", [(12.0, 12), (12.9, 12), (-3.7, -3), (NAN, 0), (1e12, 2**31 - 1),
                                         (-1e12, -2**31), (float("inf"), 2**31 - 1)])
def test_summary_date_size_saturates(value, want):
    assert zt.cand_summary_date_size(value) == want


# ------------------------------------------------------------------------------------------------
# one source: panel -> fold -> rank roll -> four evaluations -> selection
# ------------------------------------------------------------------------------------------------

SUMMARY_KEYS = ["factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return",
                "sharpe_ratio", "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return",
                "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"]
LISTS = ["raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
         "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5"]


def stock_key(stock):
    b = stock.encode()
    if len(b) == 6 or (len(b) > 6 and (b[6] & 0xC0) != 0x80):
        return b[:6]
    return b


def neutralize_ref(block, dates, stocks, style, min_valid):
    """Legacy exact neutralization with ranks, from the loader's own design and projection."""
    D, S, K = block.shape
    keys = [stock_key(s) for s in stocks]
    known = set()
    for codes, _, _, _ in style.values():
        known.update(c.encode() for c in codes)
    visit = sorted([s for s in range(S) if keys[s] in known], key=lambda s: keys[s])
    out = np.full(block.shape, NAN, F32)
    for d in range(D):
        if dates[d] not in style:
            continue
        codes, index, X, P = style[dates[d]]
        rows = {s: index.get(keys[s].decode()) for s in visit}
        for f in range(K):
            entries = [(float(block[d, s, f]), s, rows[s]) for s in visit
                       if rows[s] is not None and np.isfinite(block[d, s, f])]
            if len(entries) < min_valid:
                continue
            order = sorted(range(len(entries)), key=lambda q: entries[q][0])
            y = [0.0] * len(entries)
            for rank, q in enumerate(order, 1):
                y[q] = float(rank)
            b = [0.0] * 12
            for q, (_, _, row) in enumerate(entries):
                for c in range(12):
                    b[c] += P[c, row] * y[q]
            for q, (_, s, row) in enumerate(entries):
                fit = 0.0
                for c in range(12):
                    fit += X[row, c] * b[c]
                out[d, s, f] = np.float32(y[q] - fit)
    return out


def selected(row, cover, ret_thr, ic_thr):
    if row["ratio_mean"] < cover:
        return False
    return row["hedge_annualized_return"] >= ret_thr or abs(row["IC_mean"]) >= ic_thr


def summary_ref(name, stage, gap, source, row):
    s = {"factor_name": name, "stage": stage, "gap": gap, "source_factor": source}
    s.update({m: row[m] for m in METRICS if m != "date_size"})
    s["date_size"] = 0 if math.isnan(row["date_size"]) else int(row["date_size"])
    return s


def ic_ref(name, row):
    return {"factor_name": name, "dates": row["ic_dates"], "values": row["ic_values"]}


def names_ref(panel, windows):
    out = [f"{panel}_smooth_1"]
    for w in windows:
        out += [f"{panel}_{k}_smooth_{w}" for k in ("mean", "max", "min", "std")]
    return out


def expected_result(source, panel, inputs, style):
    """The whole source computation composed from separately tested pieces."""
    th = {**DEFAULT_THRESHOLDS, **{k: v for k, v in inputs.items() if k in DEFAULT_THRESHOLDS}}
    res = {k: [] for k in LISTS}
    res["source_factor"] = source
    res["derived_factor_count"] = 0
    panels = [(source, panel)]
    if inputs["fold"]:
        panels.append((source + "_fold", zt.cand_fold_panel(panel)))
    common = (inputs["restrict"], inputs["index_ret"], inputs["dates"], inputs["backtest_start"])
    for pname, p in panels:
        block = zt.rank_roll_block(p, inputs["windows"], False)
        names = names_ref(pname, inputs["windows"])
        res["derived_factor_count"] += block.shape[2]

        def bt(b, gap):
            return backtest(b, inputs[f"ret_gap{gap}"], inputs[f"ret_sum_gap{gap}"], common[0], common[1],
                            common[2], common[3], gap)
        raw1, raw5 = bt(block, 1), bt(block, 5)
        neu = neutralize_ref(block, inputs["dates"], inputs["stocks"], style, inputs["min_valid"])
        neu1, neu5 = bt(neu, 1), bt(neu, 5)
        for i, name in enumerate(names):
            r1 = selected(raw1[i], th["cover_rate"], th["ret_point_gap1"], th["ic_point_gap1"])
            r5 = selected(raw5[i], th["cover_rate"], th["ret_point_gap5"], th["ic_point_gap5"])
            n1 = selected(neu1[i], th["cover_rate"], th["ret_point_neu_gap1"], th["ic_point_neu_gap1"])
            n5 = selected(neu5[i], th["cover_rate"], th["ret_point_neu_gap5"], th["ic_point_neu_gap5"])
            if r1:
                res["raw_summary_gap1"].append(summary_ref(name, "rolled", 1, source, raw1[i]))
                res["raw_ic_gap1"].append(ic_ref(name, raw1[i]))
            if r5:
                res["raw_summary_gap5"].append(summary_ref(name, "rolled", 5, source, raw5[i]))
                res["raw_ic_gap5"].append(ic_ref(name, raw5[i]))
            if n1:
                res["neu_summary_gap1"].append(summary_ref(name, "neu", 1, source, neu1[i]))
            if n5:
                res["neu_summary_gap5"].append(summary_ref(name, "neu", 5, source, neu5[i]))
            if r1 or n1:
                res["neu_ic_gap1"].append(ic_ref(name, neu1[i]))
            if r5 or n5:
                res["neu_ic_gap5"].append(ic_ref(name, neu5[i]))
    return res


DEFAULT_THRESHOLDS = dict(cover_rate=0.97, ret_point_neu_gap5=0.055, ret_point_neu_gap1=0.08, ic_point_neu_gap5=0.01,
                          ic_point_neu_gap1=0.006, ret_point_gap5=0.1, ret_point_gap1=0.13, ic_point_gap5=0.03,
                          ic_point_gap1=0.02)


def canonical(result):
    """A result with every float as its bit pattern, so NaN compares equal to NaN."""
    def fix(v):
        if isinstance(v, float):
            return ("f", np.float64(v).tobytes())
        if isinstance(v, list):
            return [fix(x) for x in v]
        if isinstance(v, dict):
            return {k: fix(x) for k, x in v.items()}
        return v
    return fix(result)


class Source:
    """Fixture of one run's shared inputs: a style file and the return, restriction and index arrays."""

    def __init__(self, tmp_path, D=30, S=40, seed=0, windows=(3, 5), fold=True):
        rng = np.random.default_rng(seed)
        self.tmp = tmp_path
        self.dates = [20230101 + 100 * (t // 28) + t % 28 + 1 for t in range(D)]
        codes = [f"{600000 + 3 * j:06d}" for j in range(S)]
        self.stocks = [c + (".SH" if j % 2 else ".SZ") for j, c in enumerate(codes)]
        rows_d, rows_c = [], []
        for t, d in enumerate(self.dates):
            if t == 4:
                continue   # a date without style data: its neutralized row stays NaN
            keep = [c for j, c in enumerate(codes) if (j + t) % 7 != 0]   # some stocks lack a style row
            rows_d += [d] * len(keep)
            rows_c += keep
        vals = rng.normal(size=(len(rows_d), 11))
        cols = [pa.array(rows_d, pa.int64()), pa.array(rows_c)] + [pa.array(vals[:, k]) for k in range(11)]
        self.style_path = str(tmp_path / "style.parquet")
        pq.write_table(pa.table(cols, names=["date", "code"] + [f"s{k}" for k in range(11)]), self.style_path)
        self.style = zt.style_load(self.style_path)
        R, Q, M, I, _ = market(D, S, seed + 1, nan_frac=0.05)
        M = np.where(np.isnan(M), 0, M).astype(F32)
        self.inputs = dict(dates=self.dates, stocks=self.stocks, windows=list(windows), style_data_path=self.style_path,
                           ret_gap1=R, ret_sum_gap1=Q, ret_gap5=(R * 2).astype(F32), ret_sum_gap5=(Q * 2).astype(F32),
                           restrict=M, index_ret=I, min_valid=12, backtest_start=self.dates[2], fold=fold)
        self.rng = rng

    def panel_file(self, name="f1", panel=None):
        D, S = len(self.dates), len(self.stocks)
        if panel is None:
            panel = self.rng.normal(size=(D, S)).astype(F32)
            panel[self.rng.random((D, S)) < 0.1] = NAN
        cols = {"date": pa.array(self.dates, pa.int32())}
        cols.update({s: pa.array(panel[:, j]) for j, s in enumerate(self.stocks)})
        path = str(self.tmp / f"{name}.parquet")
        pq.write_table(pa.table(cols), path)
        return path, panel


def test_neutralize_reference_is_the_core(tmp_path):
    """The reference neutralization agrees bit for bit with the module's core where it is built."""
    zembra = pytest.importorskip("zembra")
    if not hasattr(zembra, "redo_r4_neutralize_block_exact"):
        pytest.skip("exact neutralization not built")
    src = Source(tmp_path, D=10, S=30)
    block = np.random.default_rng(1).normal(size=(10, 30, 3)).astype(F32)
    got = zembra.redo_r4_neutralize_block_exact(src.style_path, src.dates, src.stocks, block, True, 12)
    want = neutralize_ref(block, src.dates, src.stocks, src.style, 12)
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("fold, windows, count", [(True, [3, 5], 18), (False, [3, 5], 9), (False, [], 1),
                                                  (True, [], 2)])
def test_source_matches_composition(tmp_path, fold, windows, count):
    src = Source(tmp_path, windows=windows, fold=fold)
    path, panel = src.panel_file()
    inputs = dict(src.inputs)
    # thresholds near the middle of the metrics, so that some factors pass and some do not
    inputs.update(cover_rate=0.5, ret_point_gap1=0.0, ic_point_gap1=0.05, ret_point_gap5=0.0, ic_point_gap5=0.05,
                  ret_point_neu_gap1=0.0, ic_point_neu_gap1=0.05, ret_point_neu_gap5=0.0, ic_point_neu_gap5=0.05)
    got = zt.cand_compute_source_candidates("f1", path, inputs)
    want = expected_result("f1", panel, inputs, src.style)
    assert got["derived_factor_count"] == count
    assert canonical(got) == canonical(want)
    if fold and windows:
        assert any(got[k] for k in LISTS) and not all(len(got[k]) == count for k in LISTS)
        names = [r["factor_name"] for r in got["neu_ic_gap1"]]
        assert any(n.startswith("f1_fold_") for n in names) or any(
            n.startswith("f1_fold_") for k in LISTS for n in (r["factor_name"] for r in got[k]))


def _only(inputs, **selected_stage):
    """Thresholds that reject everything except the stages given (which select everything)."""
    inf = float("inf")
    out = dict(inputs, cover_rate=0.0)
    for key in DEFAULT_THRESHOLDS:
        if key != "cover_rate":
            out[key] = inf
    for key, on in selected_stage.items():
        if on:
            out[key] = -inf
    return out


def test_selection_places_records(tmp_path):
    src = Source(tmp_path, windows=[3], fold=False)
    path, _ = src.panel_file()
    K = 5
    none = zt.cand_compute_source_candidates("f1", path, _only(src.inputs))
    assert all(none[k] == [] for k in LISTS) and none["derived_factor_count"] == K
    neu1 = zt.cand_compute_source_candidates("f1", path, _only(src.inputs, ret_point_neu_gap1=True))
    assert [k for k in LISTS if neu1[k]] == ["neu_summary_gap1", "neu_ic_gap1"]
    raw1 = zt.cand_compute_source_candidates("f1", path, _only(src.inputs, ret_point_gap1=True))
    assert [k for k in LISTS if raw1[k]] == ["raw_summary_gap1", "raw_ic_gap1", "neu_ic_gap1"]
    # the neutralized IC list of a raw selection carries the neutralized series
    assert canonical(raw1["neu_ic_gap1"]) == canonical(neu1["neu_ic_gap1"])
    assert raw1["raw_ic_gap1"][0]["values"] != raw1["neu_ic_gap1"][0]["values"]
    raw5 = zt.cand_compute_source_candidates("f1", path, _only(src.inputs, ic_point_gap5=True))
    assert [k for k in LISTS if raw5[k]] == ["raw_summary_gap5", "raw_ic_gap5", "neu_ic_gap5"]
    assert [r["factor_name"] for r in raw5["raw_summary_gap5"]] == names_ref("f1", [3])
    assert {r["stage"] for r in raw5["raw_summary_gap5"]} == {"rolled"} and raw5["raw_summary_gap5"][0]["gap"] == 5


def test_empty_rows_are_never_selected(tmp_path):
    src = Source(tmp_path, windows=[], fold=False)
    const = np.ones((len(src.dates), len(src.stocks)), F32)    # one level: every row is the empty row
    path, _ = src.panel_file(panel=const)
    # the raw layer is one value per date: its rows are empty and pass no threshold, however low
    got = zt.cand_compute_source_candidates("c", path, _only(src.inputs, ret_point_gap1=True, ic_point_gap1=True,
                                                             ret_point_gap5=True, ic_point_gap5=True))
    assert all(got[k] == [] for k in LISTS) and got["derived_factor_count"] == 1
    # the neutralized layer (ordinal ranks, so not constant) is evaluated on its own
    got = zt.cand_compute_source_candidates("c", path, _only(src.inputs, ret_point_neu_gap1=True))
    assert [k for k in LISTS if got[k]] == ["neu_summary_gap1", "neu_ic_gap1"]


def test_source_failures_pass_through(tmp_path):
    src = Source(tmp_path, D=12, S=20)
    path, _ = src.panel_file()
    missing = str(tmp_path / "none.parquet")
    with pytest.raises(RuntimeError, match=f"^打开因子文件失败 {missing}: "):
        zt.cand_compute_source_candidates("f1", missing, src.inputs)
    with pytest.raises(RuntimeError, match="^window 必须大于 0$"):
        zt.cand_compute_source_candidates("f1", path, dict(src.inputs, windows=[3, 0]))
    with pytest.raises(RuntimeError) as e:
        zt.cand_compute_source_candidates("f1", path, dict(src.inputs, ret_gap5=src.inputs["ret_gap5"][:, :-1]))
    assert str(e.value) == ("legacy backtest 输入形状不匹配: ret_gap5.npy 的形状为 (12, 19)，"
                            "应为 (len(dates), len(stocks)) = (12, 20)")
    with pytest.raises(RuntimeError) as e:
        zt.cand_compute_source_candidates("f1", path, dict(src.inputs, index_ret=src.inputs["index_ret"][:-1]))
    assert str(e.value) == "legacy backtest 输入形状不匹配: index_ret.npy 的形状为 (11,)，应为 (len(dates),) = (12,)"


# ------------------------------------------------------------------------------------------------
# worker loop
# ------------------------------------------------------------------------------------------------

def test_worker_loop_outcomes(tmp_path):
    src = Source(tmp_path, D=16, S=24, windows=[3], fold=False)
    jobs = [(f"f{i}", src.panel_file(f"f{i}")[0]) for i in range(5)]
    jobs.insert(2, ("bad", str(tmp_path / "missing.parquet")))
    singles = {name: zt.cand_compute_source_candidates(name, path, src.inputs) for name, path in jobs if name != "bad"}
    for n_workers in (1, 3, 8):
        got = zt.cand_run_worker_loop(jobs, n_workers, src.inputs)
        assert len(got) == len(jobs)
        oks = {o[1]["source_factor"]: o[1] for o in got if o[0] == "ok"}
        errs = [o for o in got if o[0] == "err"]
        assert canonical(oks) == canonical(singles)
        assert errs == [("err", "bad", f"打开因子文件失败 {tmp_path / 'missing.parquet'}: No such file or directory")]
    assert zt.cand_run_worker_loop([], 4, src.inputs) == []


def test_worker_loop_leaves_when_the_receiver_is_gone(tmp_path):
    src = Source(tmp_path, D=16, S=24, windows=[3], fold=False)
    path, _ = src.panel_file()
    jobs = [(f"s{i}", path) for i in range(12)]
    got = zt.cand_run_worker_loop(jobs, 2, src.inputs, 1)   # returns only once both threads have ended
    assert len(got) == 1 and got[0][0] == "ok"
