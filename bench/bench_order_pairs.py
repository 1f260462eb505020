"""Order pairs across two days against a pandas/NumPy formulation of the same comparison."""
import os
import sys

import numpy as np
import pandas as pd

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _day(n, orders, base, seed):
    """n trades of about `orders` active orders whose ids start at `base`, over a 4-hour day."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0, 4 * 3600, n))
    p = 10 * np.exp(np.cumsum(rng.normal(0, 2e-4, n)))
    v = rng.integers(1, 100, n).astype(float) * 100
    f = rng.choice([66.0, 83.0], n)
    # an order's trades lie close together in time: ids rise with time, with some spread
    active = base + np.clip(np.arange(n) * orders // n + rng.integers(-3, 4, n), 0, None)
    passive = base + rng.integers(0, orders * 5, n)
    b = np.where(f == 66.0, active, passive)
    s = np.where(f == 66.0, passive, active)
    return np.column_stack([t, p, v, p * v, f, b, s])


def _pandas_pairs(today, yesterday, tol=0.001):
    cols = ["t", "p", "v", "a", "f", "b", "s"]
    days = []
    for arr in (today, yesterday):
        df = pd.DataFrame(arr, columns=cols).sort_values("t", kind="stable")
        df["key"] = np.where(df["f"] == 66, df["b"], df["s"]).astype(np.int64)
        df["cp"] = np.where(df["f"] == 66, df["s"], df["b"]).astype(np.int64)
        g = df.groupby("key", sort=True).agg(start=("t", "min"), end=("t", "max"), amount=("a", "sum"),
                                             volume=("v", "sum"), n=("t", "size"), cp=("cp", "mean"),
                                             buy=("f", lambda x: x.iloc[0] == 66))
        g["vwap"] = g["amount"] / g["volume"]
        t = df["t"].to_numpy()
        # concurrent sets: orders whose spans overlap, by searchsorted on the start times
        g2 = g.sort_values("start")
        starts, ends, ids = g2["start"].to_numpy(), g2["end"].to_numpy(), g2.index.to_numpy()
        hi = np.searchsorted(starts, ends, side="right")
        sets = {}
        for i in range(len(ids)):
            s = set(ids[i + 1:hi[i]])
            j = i - 1
            while j >= 0 and ends[j] >= starts[i]:
                s.add(ids[j])
                j -= 1
            sets[ids[i]] = s
        days.append((g, t, df["p"].to_numpy(), df["a"].to_numpy(), df["f"].to_numpy(), sets))
    (gt, tt, pt, at, ft, st), (gy, ty, py, ay, fy, sy) = days
    rows = []
    for buy in (True, False):
        tid = gt.index[gt["buy"] == buy].to_numpy()
        yid = np.sort(gy.index[gy["buy"] == buy].to_numpy())
        if len(yid) == 0:
            continue
        lo = np.searchsorted(yid, ((1 - tol) * tid).astype(np.int64))
        hi = np.searchsorted(yid, (tid * (1 + tol)).astype(np.int64), side="right")
        for k, t_id in enumerate(tid):
            if lo[k] >= hi[k]:
                continue
            c = yid[lo[k]:hi[k]]
            y_id = c[np.argmin(np.abs(c - t_id))]
            a, b = gt.loc[t_id], gy.loc[y_id]
            out = [float(t_id)]
            for o, times, prices, amounts, flags in ((b, ty, py, ay, fy), (a, tt, pt, at, ft)):
                w0, w1 = np.searchsorted(times, [o["end"], o["end"] + 10], side="right")
                win = prices[w0:w1]
                imp = np.max(np.abs(win - o["vwap"]) / o["vwap"]) if len(win) else 0.0
                b0, b1 = np.searchsorted(times, [o["start"] - 10, o["start"]])
                tot = amounts[b0:b1].sum()
                ratio = amounts[b0:b1][flags[b0:b1] == 66].sum() / tot if tot > 0 else 0.5
                out += [imp, ratio, np.ptp(win) if len(win) else 0.0]
            A, B = st[t_id], sy[y_id]
            u = len(A | B)
            out += [b["amount"] - a["amount"], b["cp"] - a["cp"], len(A & B) / u if u else 0.0]
            rows.append(out)
    return np.array(rows)


def cases():
    n, orders = (2000, 200) if SMOKE else (200_000, 20_000)
    today = _day(n, orders, 1_000_000, 1)
    yesterday = _day(n, orders, 1_000_300, 2)
    yield (f"calculate_order_pair_metrics {n} trades/day",
           lambda: zembra.calculate_order_pair_metrics(today, yesterday),
           "pandas groupby + searchsorted + sets", lambda: _pandas_pairs(today, yesterday))
    yield (f"calculate_order_pair_metrics_more {n} trades/day",
           lambda: zembra.calculate_order_pair_metrics_more(today, yesterday), "-", None)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    import _peak

    _peak.main(__file__, cases)
