"""Personalized peer meeting features on CSV tick files written to a temporary data root, against
pandas / pyarrow readers and a plain Python version of the context and meeting steps."""
import atexit
import os
import shutil
import sys
import tempfile

import numpy as np
import pandas as pd

import zembra

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tick"))
import peer_meeting_ref as ref  # noqa: E402
from peer_tick_writer import book_path, hms, trade_path  # noqa: E402

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
DATE = 20240102
DAY_TRADES, DAY_SNAPS = (2_000, 200) if SMOKE else (100_000, 5_000)
GROUP, GROUP_SNAPS = (30, 50) if SMOKE else (2_000, 200)
FULL_STOCKS, FULL_TRADES, FULL_SNAPS = (8, 500, 100) if SMOKE else (100, 10_000, 1_000)
REF_STOCKS = 4 if SMOKE else 10


def fast_stock(rng, n_trades, n_snaps, base=10.0):
    """Trades and snapshots as column arrays over the trading grid (vectorised for large days)."""
    grid = np.array(ref.GRID)
    def times(k):
        m = np.sort(rng.choice(grid, size=k))
        return (m // 60) * 10**7 + (m % 60) * 10**5 + rng.integers(0, 60_000, k)
    px = np.round(base * np.exp(np.cumsum(rng.normal(0, 0.001, n_trades))), 2)
    vol = rng.integers(100, 5_000, n_trades)
    trades = pd.DataFrame({"time": times(n_trades), "price": px, "volume": vol, "turnover": np.round(px * vol, 2),
                           "flag": rng.choice([66, 83], n_trades)}).sort_values("time", kind="stable")
    bpx = np.round(base * np.exp(np.cumsum(rng.normal(0, 0.001, n_snaps))), 2)
    book = pd.DataFrame({"time": times(n_snaps), "last_prc": bpx,
                         **{k: rng.integers(100, 10_000, n_snaps) for k in ("bid_vol1", "ask_vol1", "bid_vol10",
                                                                            "ask_vol10")}})
    return trades, book.sort_values("time", kind="stable")


def write_day(root, code, trades, book):
    for path, df in ((trade_path(root, DATE, code), trades), (book_path(root, DATE, code), book)):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        df.to_csv(path, index=False)


def pandas_minute_bars(root, code, reader):
    """The trade and book minute bars by a CSV reader plus groupby."""
    t = reader(trade_path(root, DATE, code))
    t = t[t["flag"] != 32]
    t["minute"] = (t["time"] // 10**7) * 60 + (t["time"] // 10**5) % 100
    t["buy"] = np.where(t["flag"] == 66, t["turnover"], 0.0)
    t["sell"] = np.where(t["flag"] == 83, t["turnover"], 0.0)
    d = t["price"].diff()
    t["up"], t["down"] = (d > 0).astype(float), (d < 0).astype(float)
    tb = t.groupby("minute").agg(open=("price", "first"), high=("price", "max"), low=("price", "min"),
                                 close=("price", "last"), turnover=("turnover", "sum"), volume=("volume", "sum"),
                                 count=("price", "size"), buy=("buy", "sum"), sell=("sell", "sum"),
                                 up=("up", "sum"), down=("down", "sum"))
    b = reader(book_path(root, DATE, code))
    b = b[b["last_prc"] > 0]
    b["minute"] = (b["time"] // 10**7) * 60 + (b["time"] // 10**5) % 100
    bb = b.groupby("minute").agg(open=("last_prc", "first"), high=("last_prc", "max"), low=("last_prc", "min"),
                                 last=("last_prc", "last"), b1=("bid_vol1", "sum"), a1=("ask_vol1", "sum"),
                                 b10=("bid_vol10", "sum"), a10=("ask_vol10", "sum"), n=("last_prc", "size"))
    return tb, bb


def read_arrow(path):
    import pyarrow.csv
    return pyarrow.csv.read_csv(path).to_pandas()


def pandas_ret_corr_peers(root, codes, anchor, k):
    """5 peers by the correlation of minute returns, with pandas and NumPy."""
    rets = []
    for c in codes:
        b = pd.read_csv(book_path(root, DATE, c), usecols=["time", "last_prc", "bid_vol10", "ask_vol10"])
        b = b[b["last_prc"] > 0]
        m = (b["time"] // 10**7) * 60 + (b["time"] // 10**5) % 100
        binn = np.where((m >= 570) & (m <= 690), m - 570, np.where((m >= 780) & (m <= 897), m - 659, -1))
        b = b.assign(bin=binn)[binn >= 0]
        g = b.groupby("bin")["last_prc"].agg(["first", "last"]).reindex(range(239))
        close = g["last"].ffill().bfill().fillna(0.0).to_numpy()
        open_ = np.where(np.isnan(g["first"].to_numpy()), close, g["first"].to_numpy())
        pc = np.concatenate([[close[0]], close[:-1]])
        d = np.where(np.abs(open_) > 1e-12, open_, np.maximum(pc, 1e-6))
        rets.append(close / d - 1)
    r = np.array(rets)
    a = codes.index(anchor)
    x = r - r.mean(axis=1, keepdims=True)
    den = np.sqrt((x * x).sum(axis=1) * (x[a] * x[a]).sum())
    score = np.where(den > 1e-12, (x @ x[a]) / np.where(den > 0, den, 1), 0.0)
    score[a] = -np.inf
    order = sorted(range(len(codes)), key=lambda i: (-score[i], codes[i]))[: k - 1]
    return sorted([codes[i] for i in order] + [anchor])


def cases():
    tmp = tempfile.mkdtemp(prefix="zb_bench_peers_")
    atexit.register(shutil.rmtree, tmp, True)
    os.environ["ZEMBRA_MEETING_DATA_ROOT"] = tmp
    rng = np.random.default_rng(7)

    # one stock-day into minute bars (the single-stock call also runs the four personalities)
    write_day(tmp, "300001", *fast_stock(rng, DAY_TRADES, DAY_SNAPS))
    yield (f"stock-day {DAY_TRADES} trades {DAY_SNAPS} snapshots (call with universe_size 1)",
           lambda: zembra.personalized_meeting_features(DATE, "300001", 1),
           "pandas.read_csv + groupby", lambda: pandas_minute_bars(tmp, "300001", pd.read_csv))
    try:
        import pyarrow.csv  # noqa: F401  (optional peer: only where pyarrow is installed)

        yield ("stock-day (same call)", lambda: zembra.personalized_meeting_features(DATE, "300001", 1),
               "pyarrow.csv.read_csv + groupby", lambda: pandas_minute_bars(tmp, "300001", read_arrow))
    except ImportError:
        pass

    # five peers by ret_corr among a large group (the selection reads every market_data file)
    group = [f"6{k:05d}" for k in range(GROUP)]
    for c in group:
        write_day(tmp, c, *fast_stock(rng, 20, GROUP_SNAPS))
    anchor = group[len(group) // 2]
    yield (f"5 peers among {GROUP} stocks by ret_corr (whole call)",
           lambda: zembra.personalized_meeting_features(DATE, anchor, 5, "ret_corr"),
           "pandas/NumPy ret_corr selection", lambda: pandas_ret_corr_peers(tmp, group, anchor, 5))

    # a full call for 100 stocks; the loading alone, and a plain Python context + meetings at 10 stocks
    full = [f"0{k:05d}" for k in range(FULL_STOCKS)]
    frames = {}
    for c in full:
        frames[c] = fast_stock(rng, FULL_TRADES, FULL_SNAPS)
        write_day(tmp, c, *frames[c])
    small = [(c, list(frames[c][0].itertuples(index=False, name=None)),
              list(frames[c][1].itertuples(index=False, name=None))) for c in full[:REF_STOCKS]]
    anchor_full = full[FULL_STOCKS // 2]
    yield (f"full call {FULL_STOCKS} stocks x {FULL_TRADES} trades",
           lambda: zembra.personalized_meeting_features(DATE, anchor_full, FULL_STOCKS),
           f"Python context + 4 meetings at {REF_STOCKS} stocks (x{FULL_STOCKS // REF_STOCKS} to compare)",
           lambda: [ref.meeting(ctx, p) for ctx in [ref.context(small, small[0][0])] for p in ref.PERSONALITIES])
    try:
        import _zembra_testing as zt
    except ImportError:
        return
    yield (f"loading alone {FULL_STOCKS} stocks", lambda: zt.peer_minute_bars(full, DATE),
           f"pandas.read_csv + groupby {FULL_STOCKS} stocks",
           lambda: [pandas_minute_bars(tmp, c, pd.read_csv) for c in full])


if __name__ == "__main__":
    import _peak
    _peak.main(os.path.abspath(__file__), cases)
