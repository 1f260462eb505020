"""Writes per-stock CSV tick files of one date below a data root, as the peer features read them."""
import os

import numpy as np

TRADE_HEADER = ["time", "price", "volume", "turnover", "flag"]
BOOK_HEADER = ["time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"]


def hms(h, m, s=0, ms=0):
    """HHMMSSmmm as an integer."""
    return h * 10**7 + m * 10**5 + s * 10**3 + ms


def grid_minutes():
    return list(range(570, 691)) + list(range(780, 898))


def write_csv(path, header, rows, newline="\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        lines = [",".join(header)] + [",".join(str(v) for v in r) for r in rows]
        f.write((newline.join(lines) + newline).encode())


def trade_path(root, date, code):
    return os.path.join(str(root), str(date), "transaction", f"{code}_{date}_transaction.csv")


def book_path(root, date, code):
    return os.path.join(str(root), str(date), "market_data", f"{code}_{date}_market_data.csv")


def write_stock(root, date, code, trades=(), book=(), trade_header=TRADE_HEADER, book_header=BOOK_HEADER):
    """trades: rows (time, price, volume, turnover, flag); book: rows (time, last_prc, bid1, ask1, bid10, ask10)."""
    write_csv(trade_path(root, date, code), trade_header, trades)
    write_csv(book_path(root, date, code), book_header, book)


def random_stock(rng, n_trades=300, n_snaps=300, base=10.0, minutes=None):
    """A synthetic stock-day over the trading grid: trades and snapshots at random grid minutes."""
    minutes = np.array(grid_minutes() if minutes is None else minutes)
    def times(k):
        m = np.sort(rng.choice(minutes, size=k))
        sec = rng.integers(0, 60, size=k)
        return [hms(int(x) // 60, int(x) % 60, int(s)) for x, s in zip(m, sec)]
    px = base * np.exp(np.cumsum(rng.normal(0, 0.002, n_trades)))
    trades = [
        (t, round(float(p), 2), int(v), round(float(p) * int(v), 2), int(f))
        for t, p, v, f in zip(times(n_trades), px, rng.integers(100, 5000, n_trades),
                              rng.choice([66, 83], n_trades))
    ]
    bpx = base * np.exp(np.cumsum(rng.normal(0, 0.002, n_snaps)))
    book = [
        (t, round(float(p), 2), *map(int, rng.integers(100, 10000, 4)))
        for t, p in zip(times(n_snaps), bpx)
    ]
    return trades, book
