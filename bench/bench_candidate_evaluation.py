"""Candidate evaluation of one source factor: the Parquet panel, the fold, the rank-rolled layers,
the legacy backtest raw and neutralized at gaps 1 and 5, and the selection.

zembra side: the source computation of the candidate workers, reached through the test-only
extension (skipped when it is not built). Peer: the same computation as a researcher writes it in
pandas and NumPy: `pd.read_parquet`, `DataFrame.rank(axis=1)` and `rolling(...)` layers, per-date
`P[:, rows] @ y` residuals, and a quantile backtest with `groupby` over (date, group) and rank ICs.
Default size 250 x 1,000 with windows 5, 20 and the fold; ZEMBRA_BENCH_LARGE=1 runs the full
2,500 x 5,000 source with windows 5, 10, 20, 60, 120 (minutes per side, about 1 GB per block).
Run as a script for the time and peak memory of each case (one child process per case)."""
import atexit
import contextlib
import os
import shutil
import sys
import tempfile

import numpy as np
import pandas as pd

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1" and not SMOKE
if SMOKE:
    D, S, WINDOWS = 30, 40, [3, 5]
elif LARGE:
    D, S, WINDOWS = 2500, 5000, [5, 10, 20, 60, 120]
else:
    D, S, WINDOWS = 250, 1000, [5, 20]
STYLE_COUNT = 11


@contextlib.contextmanager
def quiet_stdout():
    """The style loader prints status lines; keep them out of the bench's own output."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def _setup(tmp):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(0)
    dates = [int((np.datetime64("2014-01-01") + np.timedelta64(t, "D")).astype(object).strftime("%Y%m%d"))
             for t in range(D)]
    codes = [f"{j:06d}" for j in range(S)]
    stocks = [c + ".SZ" for c in codes]
    panel = rng.normal(size=(D, S)).astype(np.float32)
    panel[rng.random((D, S)) < 0.05] = np.nan
    cols = {"date": pa.array(dates, pa.int32())}
    cols.update({s: pa.array(panel[:, j]) for j, s in enumerate(stocks)})
    factor_path = os.path.join(tmp, "f1.parquet")
    pq.write_table(pa.table(cols), factor_path)
    style_vals = rng.normal(size=(D * S, STYLE_COUNT))
    style = pa.table([pa.array(np.repeat(dates, S), pa.int64()), pa.array(codes * D)] +
                     [pa.array(style_vals[:, k]) for k in range(STYLE_COUNT)],
                     names=["date", "code"] + [f"s{k}" for k in range(STYLE_COUNT)])
    style_path = os.path.join(tmp, "style.parquet")
    pq.write_table(style, style_path)
    ret1 = rng.normal(0, 0.02, (D, S)).astype(np.float32)
    ret5 = rng.normal(0, 0.04, (D, S)).astype(np.float32)
    restrict = (rng.random((D, S)) < 0.05).astype(np.float32)
    inputs = dict(dates=dates, stocks=stocks, windows=WINDOWS, style_data_path=style_path, ret_gap1=ret1,
                  ret_sum_gap1=ret1, ret_gap5=ret5, ret_sum_gap5=ret5, restrict=restrict,
                  index_ret=rng.normal(0, 0.01, D).astype(np.float32), min_valid=12, backtest_start=dates[0],
                  fold=True)
    return factor_path, inputs


# ---- the peer: pandas / NumPy ----

def _layers(panel):
    r = pd.DataFrame(panel).rank(axis=1)
    out = [r]
    for w in WINDOWS:
        roll = r.rolling(w, min_periods=max(w // 2, 1))
        out += [roll.mean(), roll.max(), roll.min(), roll.std()]
    return [x.to_numpy(np.float32) for x in out]


def _projections(style_path, stocks):
    st = pd.read_parquet(style_path)
    keys = pd.Index([s[:6] for s in stocks])
    out = {}
    for d, g in st.groupby("date", sort=False):
        X = np.column_stack([g.iloc[:, 2:13].to_numpy(), np.ones(len(g))])
        P = np.linalg.inv(X.T @ X) @ X.T
        rows = keys.get_indexer(g["code"].to_numpy())   # style row -> stock column
        pos = rows >= 0
        out[int(d)] = (X[pos], P[:, pos], rows[pos])
    return out


def _neutralize(layer, dates, proj):
    out = np.full(layer.shape, np.nan, np.float32)
    for t, d in enumerate(dates):
        if d not in proj:
            continue
        X, P, cols = proj[d]
        y = layer[t, cols].astype(np.float64)
        ok = np.isfinite(y)
        if ok.sum() < 12:
            continue
        y = pd.Series(y[ok]).rank(method="first").to_numpy()
        b = P[:, ok] @ y
        out[t, cols[ok]] = (y - X[ok] @ b).astype(np.float32)
    return out


def _backtest(x, ret, restrict, index_ret, gap):
    Dn = x.shape[0]
    sig = np.full_like(x, np.nan)
    held = np.repeat(np.arange(0, Dn - 1, gap), gap)[: Dn - 1]
    sig[1:] = x[held]
    rst = np.full_like(restrict, np.nan)
    rst[1:] = restrict[held]
    valid = np.isfinite(sig) & (rst == 0) & np.isfinite(ret)
    xs = pd.DataFrame(np.where(valid, sig, np.nan))
    ys = pd.DataFrame(np.where(valid, ret, np.nan))
    rx = xs.rank(axis=1, method="first")
    ry = ys.rank(axis=1, method="first")
    ic = rx.corrwith(ry, axis=1).iloc[gap::gap]
    ranks = xs.rank(axis=1)
    m = valid.sum(axis=1)
    grp = np.floor(ranks.to_numpy() / m[:, None] * 10).clip(0, 9)
    long = pd.DataFrame({"t": np.repeat(np.arange(Dn), x.shape[1]), "g": grp.ravel(), "y": ret.ravel()})
    long = long[valid.ravel()]
    G = long.groupby(["t", "g"])["y"].mean().unstack().reindex(range(Dn)).fillna(0.0)
    g0, g9 = G.get(0.0, 0.0), G.get(9.0, 0.0)
    ls = (g0 - g9) if np.sum(g0) > np.sum(g9) else (g9 - g0)
    hedge = (g0 if np.sum(g0) > np.sum(g9) else g9) - index_ret
    cum = np.cumsum(np.nan_to_num(ls))
    return dict(ic_mean=ic.mean(), ir=ic.mean() / ic.std(ddof=0) * np.sqrt(250 / gap), ann=ls.mean() * 250,
                sharpe=ls.mean() / ls.std() * np.sqrt(250), mdd=np.max(np.maximum.accumulate(cum) - cum),
                hedge=hedge.mean() * 250, ratio=(m / np.maximum((rst == 0).sum(axis=1), 1)).mean())


def peer_source(factor_path, inputs):
    df = pd.read_parquet(factor_path).set_index("date")
    panel = df.reindex(index=inputs["dates"], columns=inputs["stocks"]).to_numpy(np.float32).copy()
    panel[~np.isfinite(panel)] = np.nan
    mean = np.nanmean(panel.astype(np.float64), axis=1).astype(np.float32)
    panels = [panel, np.abs(panel - mean[:, None])]
    proj = _projections(inputs["style_data_path"], inputs["stocks"])
    rows = []
    for p in panels:
        for layer in _layers(p):
            neu = _neutralize(layer, inputs["dates"], proj)
            for blk in (layer, neu):
                for gap in (1, 5):
                    ret = inputs[f"ret_gap{gap}"]
                    rows.append(_backtest(blk, ret, inputs["restrict"], inputs["index_ret"], gap))
    return rows


def cases():
    try:
        import _zembra_testing as zt
    except ImportError:
        return   # the source computation has no entry in zembra itself
    tmp = tempfile.mkdtemp(prefix="zb_bench_cand_")
    atexit.register(shutil.rmtree, tmp, True)
    factor_path, inputs = _setup(tmp)
    K = 1 + 4 * len(WINDOWS)

    def zb():
        with quiet_stdout():
            return zt.cand_compute_source_candidates("f1", factor_path, inputs)

    yield (f"source candidates {D}x{S}, {2 * K} derived, 4 evaluations", zb,
           "pandas rank/rolling + groupby backtest + P@y", lambda: peer_source(factor_path, inputs))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
