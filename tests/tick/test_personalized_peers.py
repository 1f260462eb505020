"""Personalized peer features: tick files, minute bars, selection series, peer selection, the meeting
and the features, on real CSV files below a temporary data root."""
import math
import os
import shutil

import numpy as np
import pytest

import zembra
import _zembra_testing as zt
from peer_tick_writer import (BOOK_HEADER, TRADE_HEADER, book_path, grid_minutes, hms, random_stock, trade_path,
                              write_csv, write_stock)
import peer_meeting_ref as ref

DATE = 20240102
features = zembra.personalized_meeting_features


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setenv("ZEMBRA_MEETING_DATA_ROOT", str(tmp_path))
    os.makedirs(tmp_path / str(DATE) / "transaction")
    os.makedirs(tmp_path / str(DATE) / "market_data")
    return tmp_path


def simple_stock(root, code, price=10.0, minutes=(570, 571, 600, 800), date=DATE):
    trades = [(hms(m // 60, m % 60, 1), price + 0.01 * k, 100 + k, (price + 0.01 * k) * (100 + k), 66 if k % 2 else 83)
              for k, m in enumerate(minutes)]
    book = [(hms(m // 60, m % 60, 2), price + 0.01 * k, 10, 20, 30 + k, 40) for k, m in enumerate(minutes)]
    write_stock(root, date, code, trades, book)
    return trades, book


# ---------------------------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------------------------
def test_names_positions():
    scalars, vectors = zembra.personalized_meeting_feature_names()
    assert len(scalars) == 120 and len(vectors) == 80
    assert len(set(scalars)) == 120 and len(set(vectors)) == 80
    assert scalars[0] == "base_cwalk_peer_stability"
    assert scalars[30] == "sensitive_cwalk_peer_stability"
    assert scalars[119] == "crowded_cwalk_tail_heat_asymmetry"
    assert vectors[0] == "base_cwalk_peer_strength_vector"
    assert vectors[79] == "crowded_cwalk_volume_weighted_peer_strength_vector"
    for p, name in enumerate(["base", "sensitive", "smooth", "crowded"]):
        assert all(s.startswith(name + "_cwalk_") for s in scalars[p * 30:(p + 1) * 30])
        assert all(v.startswith(name + "_cwalk_") for v in vectors[p * 20:(p + 1) * 20])


# ---------------------------------------------------------------------------------------------
# Field rules and the CSV dialect
# ---------------------------------------------------------------------------------------------
@pytest.mark.parametrize("text,f,i", [
    ("10.5", 10.5, None),
    ("  10.5\t", 10.5, None),
    ("\u300010.5\u00a0", 10.5, None),
    ("93000000", 93000000.0, 93000000),
    ("93000000.0", 93000000.0, 93000000),
    ("9.3e7", 93000000.0, 93000000),
    ("+5", 5.0, 5),
    ("-7", -7.0, -7),
    (".5", 0.5, None),
    ("5.", 5.0, 5),
    ("12.5", 12.5, None),
    ("12.0000000001", 12.0000000001, 12),
    ("9223372036854775807", 9223372036854775807.0, 9223372036854775807),
    ("9223372036854775808", 9223372036854775808.0, 9223372036854775807),
    ("-9223372036854775809", -9223372036854775809.0, -9223372036854775808),
    ("1e19", 1e19, None),
    ("1e400", math.inf, None),
    ("inf", math.inf, None),
    ("-Infinity", -math.inf, None),
    ("NaN", math.nan, None),
    ("", None, None),
    ("abc", None, None),
    ("1e", None, None),
    ("1,5", None, None),
    ("0x10", None, None),
    ("1 2", None, None),
])
def test_field_rules(text, f, i):
    got_f, got_i = zt.peer_parse_field(text, None)
    if f is None:
        assert got_f is None
    elif math.isnan(f):
        assert math.isnan(got_f)
    else:
        assert got_f == f
    assert got_i == i


@pytest.mark.parametrize("data,rows", [
    (b"a,b\nc,d\n", [[b"a", b"b"], [b"c", b"d"]]),
    (b"a,b\r\nc,d", [[b"a", b"b"], [b"c", b"d"]]),
    (b"a,b\rc,d\r", [[b"a", b"b"], [b"c", b"d"]]),
    (b'"x,""y""",z\n', [[b'x,"y"', b"z"]]),
    (b'"line\nbreak",1\n', [[b"line\nbreak", b"1"]]),
    (b"a,,b,\n", [[b"a", b"", b"b", b""]]),
    (b"a\n\nb\n", [[b"a"], [b""], [b"b"]]),
    (b' a ,\xff\xfe\n', [[b" a ", b"\xff\xfe"]]),
    (b'"a"x,b\nc\n', [None, [b"c"]]),              # text after a closing quote: the row is rejected
    (b'a\n"open,b\nc\n', [[b"a"], ("unterminated", 2)]),  # a quote never closed ends the file
    (b'"x\r\ny",1\r\n\r\n"z\rw\n', [[b"x\r\ny", b"1"], [b""], ("unterminated", 4)]),  # lines counted in quotes
    (b"", []),
    (b"\xef\xbb\xbfa,b\nc\n", [[b"a", b"b"], [b"c"]]),   # a byte-order mark before the header is skipped
    (b'\xef\xbb\xbf"a,b"\n', [[b"a,b"]]),
    (b"\xef\xbb\xbf", []),
    (b"\xef\xbb\xbf\xef\xbb\xbfa\n", [[b"\xef\xbb\xbfa"]]),  # only one, only at the start
    (b"a\n\xef\xbb\xbfb\n", [[b"a"], [b"\xef\xbb\xbfb"]]),
    (b"\xef\xbbx\n", [[b"\xef\xbbx"]]),
    (b"\xef\xbb", [[b"\xef\xbb"]]),
])
def test_csv_dialect(tmp_path, data, rows):
    p = tmp_path / "f.csv"
    p.write_bytes(data)
    assert zt.peer_csv_rows(str(p)) == rows


def test_reader_crosses_buffer_boundaries(tmp_path):
    fields = [("x" * k) for k in range(1, 3000, 7)]
    p = tmp_path / "big.csv"
    p.write_bytes(("\r\n".join(f'"{f}",{f}' for f in fields) + "\r\n").encode())
    assert zt.peer_csv_rows(str(p)) == [[f.encode(), f.encode()] for f in fields]


# ---------------------------------------------------------------------------------------------
# Minute bars
# ---------------------------------------------------------------------------------------------
def test_minute_bars_hand_worked(root):
    trades = [
        (hms(9, 25), 10.0, 100, 1000.0, 66),           # auction minute 565 is kept
        (hms(9, 30, 1), 10.5, 10, 105.0, 83),
        (hms(9, 30, 2), 99.0, 1, 1.0, 32),             # ignored, not the previous price
        (hms(9, 30, 3), 10.5, 20, 210.0, 70),          # same price: no tick; flag 70 only in the totals
        (hms(9, 30, 4), 10.2, 30, 306.0, 66),
        (hms(9, 30, 5), "bad", 30, 306.0, 66),          # unreadable price: skipped
        (hms(15, 0), 10.4, 5, 52.0, 83),                # minute 900
    ]
    book = [
        (hms(9, 30), 10.0, 1, 2, 3, 4),
        (hms(9, 30, 3), 0.0, 100, 100, 100, 100),       # price 0: skipped
        (hms(9, 30, 6), -1.0, 100, 100, 100, 100),
        (hms(9, 30, 9), 10.3, 5, 6, 7, 8),
        ("93100000.0", 10.1, 1, 1, 1, 1),
    ]
    write_stock(root, DATE, "600000", trades, book)
    [(code, tr, bk)] = zt.peer_minute_bars(["600000"], DATE)
    assert code == "600000"
    assert sorted(tr) == [565, 570, 900]
    assert tr[565] == [10.0, 10.0, 10.0, 10.0, 1000.0, 100.0, 1.0, 1000.0, 0.0, 0.0, 0.0]
    # open high low close turnover volume count buy sell up down; 10.0 -> 10.5 is an up tick
    assert tr[570] == [10.5, 10.5, 10.2, 10.2, 621.0, 60.0, 3.0, 306.0, 105.0, 1.0, 1.0]
    assert tr[900][9:] == [1.0, 0.0]
    assert bk[570] == [10.0, 10.3, 10.0, 10.3, 6.0, 8.0, 10.0, 12.0, 2.0]
    assert bk[571] == [10.1, 10.1, 10.1, 10.1, 1.0, 1.0, 1.0, 1.0, 1.0]


def test_header_rules(root):
    # `time` twice: the second wins; extra fields ignored; short rows skipped; bytes that are not
    # UTF-8 in an unused field do not matter, in a used one they skip the row.
    header = ["time", "price", "volume", "turnover", "flag", "time"]
    rows = [
        (1, 10.0, 1, 10.0, 66, hms(9, 31), "extra"),
        (1, 11.0, 1, 11.0),
    ]
    write_csv(trade_path(root, DATE, "600001"), header, rows)
    with open(trade_path(root, DATE, "600001"), "ab") as f:
        f.write(b"1,12.0,1,12.0,66,93200000,\xff\n1,\xff12,1,12.0,66,93300000\n")
    write_csv(book_path(root, DATE, "600001"), BOOK_HEADER, [])
    [(_, tr, bk)] = zt.peer_minute_bars(["600001"], DATE)
    assert sorted(tr) == [571, 572] and bk == {}


def file_error_cases(root):
    t, b = trade_path(root, DATE, "600000"), book_path(root, DATE, "600000")
    yield "missing market_data", lambda: os.remove(b), RuntimeError, f"打开盘口CSV失败: file={b}, err="
    yield "missing transaction", lambda: os.remove(t), RuntimeError, f"打开交易CSV失败: file={t}, err="
    yield ("trade column", lambda: write_csv(t, ["price", "volume", "flag"], []), ValueError,
           f"CSV缺少字段: file={t}, field=time")
    yield ("trade column order", lambda: write_csv(t, ["time", "price", "volume"], []), ValueError,
           f"CSV缺少字段: file={t}, field=turnover")
    yield ("book column order", lambda: write_csv(b, ["time", "last_prc", "bid_vol1", "ask_vol1", "ask_vol10"], []),
           ValueError, f"CSV缺少字段: file={b}, field=bid_vol10")
    yield "empty trade file", lambda: open(t, "wb").close(), ValueError, f"CSV缺少字段: file={t}, field=time"
    yield ("non-UTF-8 header", lambda: open(b, "wb").write(b"time,last\xffprc\n"), ValueError,
           f"CSV列名UTF-8解析失败: file={b}, index=1, err=")
    yield ("directory as a file", lambda: (os.remove(b), os.mkdir(b)), RuntimeError,
           f"读取盘口CSV表头失败: file={b}, err=")
    # a quote opened in line 3 and never closed: an error naming the file and the line, not
    # the rest of the file swallowed as one field
    rows = [(hms(9, 30), 10.0, 100, 1000.0, 66), ('"93100000', 10.1, 5, 50.5, 83), (hms(9, 32), 10.2, 5, 51.0, 66)]
    yield ("unterminated quote", lambda: write_csv(t, TRADE_HEADER, rows, newline="\r\n"), ValueError,
           f"CSV引号未闭合: file={t}, line=3")


@pytest.mark.parametrize("case", range(9))
def test_file_errors(root, case):
    simple_stock(root, "600000")
    for sub in ("transaction", "market_data"):  # keeps the code listed when a spoiled file is gone
        open(root / str(DATE) / sub / "600000_notes.txt", "w").close()
    name, spoil, exc, prefix = list(file_error_cases(root))[case]
    spoil()
    with pytest.raises(exc) as e:
        zt.peer_minute_bars(["600000"], DATE)
    assert str(e.value).startswith(prefix), name
    # the entry reports the same error after the selection ("code" reads no file)
    with pytest.raises(exc) as e2:
        features(DATE, "600000", 1)
    assert str(e2.value) == str(e.value)


# ---------------------------------------------------------------------------------------------
# Selection series
# ---------------------------------------------------------------------------------------------
def test_selection_series_grid_and_ratios(root):
    trades = [(hms(9, 25), 10.0, 1000, 1e4, 66), (hms(9, 30), 10.0, 10, 100.0, 66),
              (hms(9, 31), 10.0, 20, 200.0, 83), (hms(9, 32), 10.0, 30, 300.0, 70),
              (hms(9, 32, 1), 10.0, 99, 990.0, 32), (hms(11, 30, 59), 10.0, 5, 50.0, 66),
              (hms(12, 59), 10.0, 7, 70.0, 66), (hms(13, 0), 10.0, 8, 80.0, 66),
              (hms(14, 57, 30), 10.0, 9, 90.0, 66), (hms(14, 58), 10.0, 11, 110.0, 66)]
    book = [(hms(9, 31), 10.0, 0, 0, 6, 2), (hms(9, 31, 30), 10.4, 0, 0, 2, 2), (hms(9, 33), 10.5, 0, 0, 1, 3),
            (hms(9, 34), 0.0, 0, 0, 9, 9)]
    write_stock(root, DATE, "600000", trades, book)
    [s] = zt.peer_selection_series(["600000"], DATE, True, True)
    vol = np.array(s["volume"])
    expect = np.zeros(239)
    expect[[0, 1, 2, 120, 121, 238]] = [10, 20, 30, 5, 8, 9]
    np.testing.assert_array_equal(vol, expect)
    assert s["volume_ratio"][2] == 30 / ((10 + 20 + 30) / 3 + 1e-6)
    assert s["volume_ratio"][5] == 0.0
    assert s["buy_ratio"][0] == 100 / (100 + 1e-6) and s["buy_ratio"][1] == 0.0 and s["buy_ratio"][2] == 0.0
    # book: bin 1 has two snapshots, bin 3 one; the others are filled from them
    ret, amp, tilt = (np.array(s[k]) for k in ("ret", "amplitude", "book_tilt"))
    assert ret[0] == 0.0 and ret[1] == pytest.approx(10.4 / 10.0 - 1) and ret[2] == 0.0 and ret[3] == 0.0
    assert amp[1] == pytest.approx(0.4 / (10.4 + 1e-6)) and amp[2] == 0.0
    assert tilt[0] == tilt[1] == tilt[2] == pytest.approx(2 / (6 + 1e-6))
    assert tilt[3] == tilt[238] == pytest.approx(-2 / (4 + 1e-6))
    # without the files' switches the series stay 0
    [t_only] = zt.peer_selection_series(["600000"], DATE, True, False)
    assert set(t_only["ret"]) == {0.0}
    os.remove(trade_path(root, DATE, "600000"))
    [b_only] = zt.peer_selection_series(["600000"], DATE, False, True)
    assert set(b_only["volume"]) == {0.0}


def test_stock_without_snapshots_has_no_returns(root):
    write_stock(root, DATE, "600000", [(hms(9, 30), 10.0, 1, 10.0, 66)], [(hms(9, 25), 10.0, 1, 1, 1, 1)])
    [s] = zt.peer_selection_series(["600000"], DATE, True, True)
    for k in ("ret", "amplitude", "book_tilt"):
        assert all(math.isnan(v) for v in s[k])


# ---------------------------------------------------------------------------------------------
# Peer selection
# ---------------------------------------------------------------------------------------------
CODES10 = [f"{k:06d}" for k in range(1, 11)]


@pytest.mark.parametrize("anchor,size,window", [
    ("000010", 4, CODES10[6:]), ("000005", 4, CODES10[3:7]), ("000005", 3, CODES10[3:6]),
    ("000001", 4, CODES10[:4]), ("000005", 0, ["000005"]), ("000005", 50, CODES10),
])
def test_code_window(anchor, size, window):
    assert zt.peer_code_window(CODES10, anchor, size) == window


def test_code_window_errors():
    with pytest.raises(ValueError, match="^同组股票列表为空$"):
        zt.peer_code_window([], "x", 1)
    with pytest.raises(ValueError, match="^未在候选股票中找到锚点股票: 9$"):
        zt.peer_code_window(["1"], "9", 1)


def test_groups_listing_and_duplicates(root):
    for c in ["600000", "600001", "688001", "688002", "000001"]:
        simple_stock(root, c)
    os.remove(book_path(root, DATE, "600001"))   # only one of the two files: not a candidate
    # a second market_data file of the same code lists it twice; a name without "_" is its own code
    write_csv(os.path.join(root, str(DATE), "market_data", "688002_other.csv"), BOOK_HEADER, [])
    assert zt.peer_select(DATE, "688001", 10, "code") == ["688001", "688002", "688002"]
    assert zt.peer_select(DATE, "600000", 10, "code") == ["600000"]
    assert zt.peer_select(DATE, "688001", 1, "code") == ["688001"]


def write_universe(root, n, seed=5, prefix="6000"):
    rng = np.random.default_rng(seed)
    stocks = []
    for k in range(n):
        code = f"{prefix}{k:02d}"
        trades, book = random_stock(rng, 200, 200, base=10 + k)
        write_stock(root, DATE, code, trades, book)
        stocks.append((code, trades, book))
    return stocks


def ref_series(stocks, need_trades, need_book):
    """Selection series from the rows, by the grid rules (numpy)."""
    def bin_of(t):
        m = ref.minute_of(t)
        return m - 570 if 570 <= m <= 690 else m - 659 if 780 <= m <= 897 else -1
    out = []
    for code, trades, book in stocks:
        s = {k: np.zeros(239) for k in ("ret", "volume", "volume_ratio", "turnover_ratio", "buy_ratio", "amplitude",
                                         "book_tilt")}
        if need_trades:
            v, to, buy, sell = (np.zeros(239) for _ in range(4))
            for t, p, vol, tov, f in trades:
                b = bin_of(t)
                if f == 32 or b < 0:
                    continue
                v[b] += vol
                to[b] += tov
                buy[b] += tov if f == 66 else 0
                sell[b] += tov if f == 83 else 0
            div = np.minimum(np.arange(239) + 1, 5)
            v5 = np.array([v[max(0, k - 4):k + 1].sum() for k in range(239)]) / div
            t5 = np.array([to[max(0, k - 4):k + 1].sum() for k in range(239)]) / div
            s["volume"], s["volume_ratio"], s["turnover_ratio"] = v, v / (v5 + 1e-6), to / (t5 + 1e-6)
            s["buy_ratio"] = buy / (sell + buy + 1e-6)
        if need_book:
            import pandas as pd
            o, h, lo, c = (np.full(239, np.nan) for _ in range(4))
            bid, ask, cnt = np.zeros(239), np.zeros(239), np.zeros(239)
            for t, p, _, _, b10, a10 in book:
                b = bin_of(t)
                if not p > 0 or b < 0:
                    continue
                if cnt[b] == 0:
                    o[b] = h[b] = lo[b] = p
                h[b], lo[b], c[b] = max(h[b], p), min(lo[b], p), p
                bid[b] += b10
                ask[b] += a10
                cnt[b] += 1
            with np.errstate(invalid="ignore", divide="ignore"):
                bid, ask = np.where(cnt > 0, bid / cnt, np.nan), np.where(cnt > 0, ask / cnt, np.nan)
            c, bid, ask = (pd.Series(x).ffill().bfill().fillna(0).to_numpy() for x in (c, bid, ask))
            o, h, lo = (np.where(np.isnan(x), c, x) for x in (o, h, lo))
            pc = np.concatenate([[c[0]], c[:-1]])
            d = np.where(np.abs(o) > 1e-12, o, np.maximum(np.nan_to_num(pc, nan=1e-6), 1e-6))
            s["ret"], s["amplitude"] = c / d - 1, (h - lo) / (np.abs(pc) + 1e-6)
            s["book_tilt"] = (bid - ask) / (bid + ask + 1e-6)
        s["code"] = code
        out.append(s)
    return out


def pair_corr(x, y):
    m = np.isfinite(x) & np.isfinite(y)
    if m.sum() < 2:
        return 0.0
    x, y = x[m] - x[m].mean(), y[m] - y[m].mean()
    d = math.sqrt((x * x).sum() * (y * y).sum())
    return 0.0 if d <= 1e-12 else float((x * y).sum() / d)


def profile(s):
    def fm(x):
        x = x[np.isfinite(x)]
        return float(x.mean()) if len(x) else 0.0
    r = s["ret"][np.isfinite(s["ret"])]
    p = [float(np.std(r, ddof=1)) if len(r) > 1 else 0.0, math.log(1 + fm(s["volume"])), fm(s["turnover_ratio"]),
         fm(s["amplitude"]), fm(s["buy_ratio"]), fm(s["book_tilt"]), 0.0, 0.0]
    if len(r) >= 3:
        sd = np.std(r, ddof=1)
        if sd > 1e-12:
            z = (r - r.mean()) / sd
            p[6] = float((z ** 3).sum() / len(r))
            if len(r) >= 4:
                p[7] = float((z ** 4).sum() / len(r) - 3)
    return np.array(p)


TRADES_CRIT = {"vol_corr", "co_burst", "multidim", "turnover_corr", "buy_ratio_corr"}
BOOK_CRIT = {"co_move", "granger", "ret_corr", "multidim", "amplitude_corr", "book_tilt_corr"}
CRITERIA = ["co_move", "granger", "ret_corr", "vol_corr", "co_burst", "multidim", "turnover_corr",
            "amplitude_corr", "book_tilt_corr", "buy_ratio_corr"]


def ref_scores(series, anchor, crit):
    a = next(s for s in series if s["code"] == anchor)
    if crit == "multidim":
        prof = np.array([profile(s) for s in series])
        m = prof.mean(axis=0)
        sd = prof.std(axis=0, ddof=1)
        sd = np.where(sd >= 1e-6, sd, 1e-6)
        z = (prof - m) / sd
        za = z[[s["code"] for s in series].index(anchor)]
        return {s["code"]: -float(np.sqrt(((z[i] - za) ** 2).sum())) for i, s in enumerate(series)
                if s["code"] != anchor}
    out = {}
    for s in series:
        if s["code"] == anchor:
            continue
        if crit == "co_move":
            x, y = a["ret"], s["ret"]
            m = np.isfinite(x) & np.isfinite(y)
            agree = ((x >= 0) & (y >= 0)) | ((x <= 0) & (y <= 0))
            out[s["code"]] = float((agree & m).sum() / m.sum()) if m.sum() else 0.0
        elif crit == "granger":
            out[s["code"]] = max([0.0] + [abs(pair_corr(p[L:], q[:-L])) for L in (1, 2, 3)
                                          for p, q in ((a["ret"], s["ret"]), (s["ret"], a["ret"]))])
        elif crit == "co_burst":
            out[s["code"]] = float(((a["volume_ratio"] >= 1.5) & (s["volume_ratio"] >= 1.5)).sum() / 239)
        else:
            key = {"ret_corr": "ret", "vol_corr": "volume", "turnover_corr": "turnover_ratio",
                   "amplitude_corr": "amplitude", "book_tilt_corr": "book_tilt", "buy_ratio_corr": "buy_ratio"}[crit]
            out[s["code"]] = pair_corr(a[key], s[key])
    return out


def test_selection_series_match_reference(root):
    stocks = write_universe(root, 3)
    got = zt.peer_selection_series([c for c, _, _ in stocks], DATE, True, True)
    for g, r in zip(got, ref_series(stocks, True, True)):
        for k in ("ret", "volume", "volume_ratio", "turnover_ratio", "buy_ratio", "amplitude", "book_tilt"):
            np.testing.assert_allclose(g[k], r[k], rtol=1e-9, atol=1e-12, err_msg=k)


@pytest.mark.parametrize("crit", CRITERIA)
@pytest.mark.parametrize("prefixed", [False, True])
def test_ranked_selection_matches_reference(root, crit, prefixed):
    stocks = write_universe(root, 12)
    anchor, size = "600004", 4
    pool = stocks if not prefixed else stocks  # the window of 300 codes holds the whole group
    series = ref_series(pool, crit in TRADES_CRIT, crit in BOOK_CRIT)
    scores = ref_scores(series, anchor, crit)
    ranked = sorted(scores, key=lambda c: (-scores[c], c))
    # near-ties between the reference and the native arithmetic would make the check flaky
    vals = sorted(scores.values(), reverse=True)
    assume_gap = abs(vals[size - 2] - vals[size - 1]) > 1e-9 if len(vals) >= size else True
    method = ("code_" if prefixed else "") + crit
    got = zt.peer_select(DATE, anchor, size, method)
    if assume_gap:
        assert got == sorted(ranked[:size - 1] + [anchor])
    assert anchor in got and len(got) == size


def test_selection_small_group_and_ties(root):
    # three identical candidates: equal scores, the smaller codes first
    rows = simple_stock(root, "600000")
    for c in ["600001", "600002", "600003"]:
        write_stock(root, DATE, c, *rows)
    assert zt.peer_select(DATE, "600000", 3, "ret_corr") == ["600000", "600001", "600002"]
    assert zt.peer_select(DATE, "600003", 1, "ret_corr") == ["600003"]
    # a pool no larger than the size returns the group sorted, after loading it
    assert zt.peer_select(DATE, "600002", 4, "code_ret_corr") == ["600000", "600001", "600002", "600003"]
    os.remove(book_path(root, DATE, "600003"))
    write_csv(trade_path(root, DATE, "600009"), TRADE_HEADER, [])
    write_csv(book_path(root, DATE, "600009"), ["time"], [])
    with pytest.raises(ValueError, match="field=last_prc"):
        zt.peer_select(DATE, "600002", 4, "code_ret_corr")


def test_no_snapshot_stock_is_not_a_co_move_peer(root):
    stocks = write_universe(root, 4)
    write_stock(root, DATE, "600099", stocks[0][1], [])   # trades only, no snapshot
    got = zt.peer_select(DATE, "600001", 4, "co_move")
    assert "600099" not in got


# ---------------------------------------------------------------------------------------------
# Entry: selection errors and conversions
# ---------------------------------------------------------------------------------------------
def test_entry_errors(root):
    simple_stock(root, "600000")
    simple_stock(root, "600001")
    cases = [
        (dict(universe_size=0), ValueError, "universe_size 必须大于0"),
        (dict(symbol="300001"), ValueError, "未找到与锚点同分组的股票: 300001"),
        (dict(symbol="600002"), ValueError, "未在候选股票中找到锚点股票: 600002"),
        (dict(symbol="600002", selection_method="code_abc"), ValueError, "未在候选股票中找到锚点股票: 600002"),
        (dict(selection_method="code_abc"), ValueError, "不支持的selection_method: abc"),
        (dict(selection_method="abc"), ValueError, "不支持的selection_method: abc"),
        (dict(selection_method="Code"), ValueError, "不支持的selection_method: Code"),
        (dict(symbol="600002", selection_method="ret_corr"), ValueError, "未找到锚点股票: 600002"),
        (dict(symbol="6/../x", selection_method="ret_corr"), ValueError, "未找到锚点股票: 6/../x"),
        (dict(date=20240103), RuntimeError, f"读取交易目录失败: dir={root}/20240103/transaction, err="),
    ]
    for kw, exc, msg in cases:
        args = dict(date=DATE, symbol="600000", universe_size=5, selection_method="code") | kw
        with pytest.raises(exc) as e:
            features(**args)
        assert str(e.value).startswith(msg), kw
    shutil.rmtree(root / str(DATE) / "market_data")
    with pytest.raises(RuntimeError, match="^读取盘口目录失败: dir=.*market_data, err="):
        features(DATE, "600000")


def test_entry_conversions(root):
    with pytest.raises(TypeError, match="universe_size"):
        features(DATE, "600000", None)
    with pytest.raises(TypeError, match="selection_method"):
        features(DATE, "600000", 5, None)
    with pytest.raises(OverflowError):
        features(DATE, "600000", -1)
    with pytest.raises(OverflowError):
        features(2**31, "600000")
    with pytest.raises(TypeError):
        features(DATE, 600000)
    assert "ZEMBRA_MEETING_DATA_ROOT" in features.__doc__


def test_default_data_root(monkeypatch):
    monkeypatch.setenv("ZEMBRA_MEETING_DATA_ROOT", "")
    with pytest.raises(RuntimeError, match="^读取交易目录失败: dir=/ssd_data/stock/-7/transaction, err="):
        features(-7, "600000")


# ---------------------------------------------------------------------------------------------
# Features
# ---------------------------------------------------------------------------------------------
def vectors_of(result, personality):
    return [np.array(v) for v in result[2][personality * 20:(personality + 1) * 20]]


def test_anchor_alone(root):
    rng = np.random.default_rng(1)
    write_stock(root, DATE, "600000", *random_stock(rng))
    res = features(DATE, "600000", 1)
    names = zembra.personalized_meeting_feature_names()
    assert res[1] == names[0] and res[3] == names[1]
    assert len(res[0]) == 120 and len(res[2]) == 80 and all(len(v) == 239 for v in res[2])
    for p in range(4):
        v = vectors_of(res, p)
        s = res[0][p * 30:(p + 1) * 30]
        for k in (0, 2, 15, 16, 17):
            assert set(v[k]) == {0.0}, k
        assert set(v[3]) == {1.0}
        assert v[8][0] == 1.0 and set(v[8][1:]) == {0.0}
        np.testing.assert_array_equal(v[19], v[0])
        assert set(v[1]) == {1.0} and set(v[14]) == {1.0}
        assert s[4] == 0.0 and s[5] == 0.0 and s[6] == 1.0 and s[7] == 0.0 and s[25] == 0.0


def test_volume_share_alone(root):
    trades = [(hms(9, 30, 1), 10.0, 300, 3000.0, 66)]
    book = [(hms(9, 30), 10.0, 1, 1, 1, 1)]
    write_stock(root, DATE, "600000", trades, book)
    v = vectors_of(features(DATE, "600000", 1), 0)
    assert v[7][0] == 300 / 1e-6 and set(v[7][1:]) == {0.0}


@pytest.fixture
def universe(root):
    return write_universe(root, 20, seed=11)


def test_meeting_matches_reference(universe):
    anchor = "600007"
    res = features(DATE, anchor, 20)
    ctx = ref.context(universe, anchor)
    for p, pers in enumerate(ref.PERSONALITIES):
        tr = ref.meeting(ctx, pers)
        v = vectors_of(res, p)
        for k, key in [(0, "strength"), (1, "anchor_heat"), (2, "peer_heat"), (5, "tilt"), (12, "tbr"),
                       (13, "tickr"), (14, "self_rank")]:
            np.testing.assert_allclose(v[k], tr[key], rtol=1e-12, atol=1e-14, err_msg=f"{pers[0]} {k}")
        np.testing.assert_array_equal(v[15], [len(x) for x in tr["peers"]])
        assert set(v[15]) == {min(pers[1], 19)}
        for k in (5, 12, 13, 14):
            assert np.all((v[k] > 0) & (v[k] <= 1))
        np.testing.assert_allclose(v[4], np.array(tr["anchor_heat"]) - tr["thr"], atol=1e-14)
        ret = np.array(ctx["returns"])
        peers_mean = np.array([ret[P, t].mean() for t, P in enumerate(tr["peers"])])
        np.testing.assert_allclose(v[6], ret[ctx["anchor"]] - peers_mean, rtol=1e-9, atol=1e-12)
        jac = [1.0] + [len(set(a) & set(b)) / max(len(set(a) | set(b)), 1)
                       for a, b in zip(tr["peers"], tr["peers"][1:])]
        np.testing.assert_allclose(v[8], jac)
        sd = np.array([np.std(ret[P, t], ddof=1) for t, P in enumerate(tr["peers"])])
        np.testing.assert_allclose(v[17], sd, rtol=1e-9, atol=1e-15)


def test_trades_outside_grid_change_nothing(root, universe):
    base = features(DATE, "600003", 8)
    code, trades, book = universe[3]
    write_stock(root, DATE, code, trades + [(hms(14, 58, 10), 99.0, 10**6, 9.9e7, 66),
                                            (hms(15, 0), 1.0, 10**6, 1e6, 83)], book)
    again = features(DATE, "600003", 8)
    assert again[2] == base[2]


def write_themed(root, seed=3):
    """An anchor trading in bursts, six identical peers bursting two minutes later (their heats tie,
    so they are hot together) and three random stocks: leaders, followers and relays occur."""
    rng = np.random.default_rng(seed)
    g = grid_minutes()

    def day(shift, base):
        mins = [g[s + shift + i] for s in (10, 60, 130, 200) for i in range(4)]
        trades, _ = random_stock(rng, 200, 1, base=base, minutes=mins)
        _, book = random_stock(rng, 1, 300, base=base)
        return sorted(trades), sorted(book)
    stocks = [("600000", *day(0, 10))]
    copy = day(2, 11)
    stocks += [(f"6000{k:02d}", *copy) for k in range(1, 7)]
    stocks += [(f"6000{k:02d}", *random_stock(rng, 200, 200, base=12)) for k in range(7, 10)]
    for code, trades, book in stocks:
        write_stock(root, DATE, code, trades, book)
    return stocks


@pytest.mark.parametrize("n,anchor", [(20, "600007"), (3, "600000"), (2, "600001"), ("themed", "600000")])
def test_features_match_reference(root, n, anchor):
    stocks = write_themed(root) if n == "themed" else write_universe(root, n, seed=n)
    n = len(stocks)
    res = features(DATE, anchor, n)
    ctx = ref.context(stocks, anchor)
    for p, pers in enumerate(ref.PERSONALITIES):
        S, V = ref.features(ctx, ref.meeting(ctx, pers), pers)
        np.testing.assert_allclose(res[0][p * 30:(p + 1) * 30], S, rtol=1e-9, atol=1e-12, err_msg=pers[0])
        for k in range(20):
            np.testing.assert_allclose(res[2][p * 20 + k], V[k], rtol=1e-9, atol=1e-12, err_msg=f"{pers[0]} {k}")


def test_byte_order_mark_at_the_start_of_every_file_changes_nothing(root):
    stocks = write_universe(root, 6, seed=4)
    base = features(DATE, "600002", 6)
    for code, _, _ in stocks:
        for path in (trade_path(root, DATE, code), book_path(root, DATE, code)):
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(b"\xef\xbb\xbf" + data)
    got = features(DATE, "600002", 6)
    assert (got[1], got[3]) == (base[1], base[3])
    np.testing.assert_array_equal(got[0], base[0])
    np.testing.assert_array_equal(got[2], base[2])


def test_themed_events(root):
    write_themed(root)
    s = features(DATE, "600000", 10)[0]
    for p, (_, _, _, _, _, c) in enumerate(ref.PERSONALITIES):
        leader, follower, relay_max = s[p * 30 + 4], s[p * 30 + 5], s[p * 30 + 22]
        assert leader > 0 and follower > 0 and 0 < relay_max <= c
    assert s[3 * 30 + 22] == 4  # a relay that holds for the whole look-ahead has its full length


def test_peer_without_snapshots(root):
    stocks = write_universe(root, 3, seed=2)
    write_stock(root, DATE, "600003", stocks[0][1], [])
    res = features(DATE, "600001", 4)
    for p in range(4):
        v = vectors_of(res, p)
        for k in (6, 11, 17, 18):  # means over a group that holds the stock without prices
            assert np.isnan(v[k]).all(), k
        for k in (0, 1, 2, 5, 7, 8, 9, 12, 13, 14, 15, 16, 19):
            assert np.isfinite(v[k]).all(), k
    assert all(np.isfinite(res[0][k]) for k in (0, 1, 4, 5, 14, 28))
