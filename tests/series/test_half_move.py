"""Half-move timing: find_half_energy_time and the three half-extreme members."""
import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import zembra

NAN = float("nan")
ENERGY = zembra.find_half_energy_time
EXTREME = zembra.find_half_extreme_time
FAST = zembra.fast_find_half_extreme_time
SUPER = zembra.super_find_half_extreme_time
ALL = [ENERGY, EXTREME, FAST, SUPER]


# ---------------------------------------------------------------------------------------------
# References written from the rules, one per member
# ---------------------------------------------------------------------------------------------

def fin(x):
    return math.isfinite(x)


def code(direction):
    return {"pos": 1, "neg": -1}.get(direction, 0)


def target(rs, d):
    """(kind, sign, h) of the extreme target over the relative changes rs (finite prices only)."""
    rise = fall = 0.0
    for r in rs:
        if r > rise:
            rise = r
        if -r > fall:
            fall = -r
    if d == 1:
        if rise <= 0:
            return "nan", 0, 0.0
        sign, ext = 1, rise
    elif d == -1:
        if fall <= 0:
            return "nan", 0, 0.0
        sign, ext = -1, fall
    else:
        sign = 1 if rise > fall else -1
        ext = max(rise, fall)
        if ext <= 0:
            return "stay", 0, 0.0
    return "search", sign, ext * 0.5 * sign


def reaches(r, sign, h):
    return r >= h if sign > 0 else r <= h


def ref_energy(times, prices, tw, direction="ignore"):
    t = [x / 1e9 for x in times]
    n, d = len(t), code(direction)
    out = [float(tw)] * n
    for i in range(n):
        p0 = prices[i]
        if not fin(p0):
            out[i] = NAN
            continue
        if i == n - 1:
            out[i] = 0.0
            continue
        end = None
        for k in range(i + 1, n):
            if t[k] - t[i] < tw:
                continue
            if fin(prices[k]):
                end = k
                break
        if end is None:
            out[i] = 0.0
            continue
        delta = prices[end] - p0
        if (d == 1 and delta <= 0) or (d == -1 and delta >= 0):
            out[i] = 0.0
            continue
        with np.errstate(all="ignore"):
            e = np.float64(abs(delta)) / np.float64(p0)
        if e <= 0:
            out[i] = 0.0
            continue
        for k in range(i + 1, n):
            if t[k] - t[i] > tw:
                break
            if not fin(prices[k]):
                continue
            with np.errstate(all="ignore"):
                rel = np.float64(abs(prices[k] - p0)) / np.float64(p0)
            if rel >= e * 0.5:
                out[i] = t[k] - t[i]
                break
    return out


def ref_extreme(times, prices, tw, direction="ignore"):
    t = [x / 1e9 for x in times]
    n, d = len(t), code(direction)
    out = [float(tw)] * n
    for i in range(n):
        p0 = prices[i]
        if not fin(p0):
            out[i] = NAN
            continue
        w = []
        k = i
        while k < n and not (t[k] - t[i] > tw):
            w.append(k)
            k += 1
        with np.errstate(all="ignore"):
            rel = {k: float((np.float64(prices[k]) - p0) / np.float64(p0)) for k in w if fin(prices[k])}
        kind, sign, h = target(rel.values(), d)
        if kind == "nan":
            out[i] = NAN
        elif kind == "search":
            for k in w:
                if k in rel and reaches(rel[k], sign, h):
                    out[i] = t[k] - t[i]
                    break
    return out


def scaled(prices, k, p0):
    u = 0.0 if p0 == 0 else 1.0 / p0
    return (prices[k] - p0) * u


def binary(prices, lo, hi, p0, sign, h, nonfinite_left):
    """(crossing or None, whether every probe saw a finite price)."""
    found, all_finite = None, True
    while lo <= hi:
        mid = lo + (hi - lo) // 2
        if not fin(prices[mid]):
            all_finite = False
            if nonfinite_left:
                hi = mid - 1
            else:
                lo = mid + 1
        elif reaches(scaled(prices, mid, p0), sign, h):
            found, hi = mid, mid - 1
        else:
            lo = mid + 1
    return found, all_finite


def ref_fast(times, prices, tw, direction="ignore", super_=False, info=None):
    t = [x / 1e9 for x in times]
    n, d = len(t), code(direction)
    out = [float(tw)] * n
    for i in range(n):
        p0 = prices[i]
        if not fin(p0):
            out[i] = NAN
            continue
        if super_:
            e = i
            while e < n and t[e] - t[i] <= tw:
                e += 1
        else:
            e = i + 1
            while e < n and t[e] - t[i] <= tw:
                e += 1
        if e <= i + 1:
            continue
        w = range(i + 1, e)
        kind, sign, h = target([scaled(prices, k, p0) for k in w if fin(prices[k])], d)
        if kind == "nan":
            out[i] = NAN
            continue
        if kind == "stay":
            continue
        c, all_finite = binary(prices, i + 1, e - 1, p0, sign, h, super_ and sign < 0)
        if info is not None:
            info[i] = c is not None and all_finite
        if c is None and super_:
            c = next((k for k in w if fin(prices[k]) and reaches(scaled(prices, k, p0), sign, h)), None)
        if c is not None:
            out[i] = t[c] - t[i]
    return out


def ref_super(times, prices, tw, direction="ignore"):
    return ref_fast(times, prices, tw, direction, super_=True)


REFS = {ENERGY: ref_energy, EXTREME: ref_extreme, FAST: ref_fast, SUPER: ref_super}


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def secs(*s):
    return np.array(s, dtype=float) * 1e9


def day(n, seed, nan_share=0.03, zero_share=0.0, unsorted=False, nan_times=False, shift=0.0):
    """A random tick series: times in ns, prices on a 0.01 grid (many ties), some NaN/inf prices."""
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.exponential(0.3, n)) * 1e9
    t[rng.random(n) < 0.1] = 0.0
    t = np.maximum.accumulate(t) if not unsorted else t + rng.normal(0, 3e8, n)
    if nan_times:
        t[rng.random(n) < 0.05] = np.nan
    p = np.round(10 + np.cumsum(rng.choice([-0.01, 0, 0.01], n)), 2)
    bad = rng.random(n)
    p[bad < nan_share] = np.nan
    p[(bad >= nan_share) & (bad < 1.5 * nan_share)] = np.inf
    p[rng.random(n) < zero_share] = 0.0
    return t, p - shift


# ---------------------------------------------------------------------------------------------
# The worked examples
# ---------------------------------------------------------------------------------------------

FIVE = secs(0.0, 0.1, 0.2, 0.3, 0.4)


@pytest.mark.parametrize(
    "prices, want",
    [
        # prices, trade 0 for (energy, extreme, fast, super)
        ([10.0, 10.2, 10.5, 10.3, 10.1], (0.0, 0.2, 0.2, 0.2)),
        ([10.0, 11.0, 10.0, 10.0, 10.0], (0.0, 0.1, 1.0, 0.1)),
        ([10.0, 11.0, 10.0, 11.0, 10.0], (0.0, 0.1, 0.3, 0.3)),
    ],
)
def test_five_trade_examples(prices, want):
    p = np.array(prices)
    for fn, w in zip(ALL, want):
        got = fn(FIVE, p, 1.0)
        assert isinstance(got, list) and all(type(v) is float for v in got)
        assert got[0] == pytest.approx(w, abs=1e-15)
        assert same(got, REFS[fn](FIVE, p, 1.0))
    # no trade lies a full second after another: the energy member gives 0.0 throughout
    assert ENERGY(FIVE, p, 1.0) == [0.0] * 5


# ---------------------------------------------------------------------------------------------
# Hand cases at the edges: (times in s, prices, window, direction) -> expected per member
# ---------------------------------------------------------------------------------------------

TW = 5.0


@pytest.mark.parametrize(
    "t, p, tw, direction, want",
    [
        # a single trade, and the last trade of a series
        ([0.0], [10.0], TW, "ignore", ([0.0], [TW], [TW], [TW])),
        ([0.0], [10.0], TW, "pos", ([0.0], [NAN], [TW], [TW])),
        ([0.0], [10.0], TW, "neg", ([0.0], [NAN], [TW], [TW])),
        ([0.0, 1.0], [10.0, 10.0], TW, "neg", ([0.0, 0.0], [NAN, NAN], [NAN, TW], [NAN, TW])),
        # a NaN or infinite price gives NaN for its own trade only
        ([0.0, 1.0, 2.0], [NAN, 10.0, 11.0], TW, "ignore", ([NAN, 0.0, 0.0], [NAN, 1.0, TW], [NAN, 1.0, TW], [NAN, 1.0, TW])),
        ([0.0, 1.0, 2.0], [-np.inf, 10.0, 11.0], TW, "ignore", ([NAN, 0.0, 0.0], [NAN, 1.0, TW], [NAN, 1.0, TW], [NAN, 1.0, TW])),
        # a zero reference price: the scaled members see no move at all
        ([0.0, 1.0, 2.0], [0.0, 10.0, 11.0], TW, "ignore", ([0.0, 0.0, 0.0], [1.0, 1.0, TW], [TW, 1.0, TW], [TW, 1.0, TW])),
        ([0.0, 1.0, 2.0], [0.0, 10.0, 11.0], TW, "pos", ([0.0, 0.0, 0.0], [1.0, 1.0, NAN], [NAN, 1.0, TW], [NAN, 1.0, TW])),
        # a rise equal to the fall counts as down: the fall at 2 s is the crossing, not the rise at 1 s
        ([0.0, 1.0, 2.0], [10.0, 11.0, 9.0], TW, "ignore", ([0.0, 0.0, 0.0], [2.0, 1.0, TW], [2.0, 1.0, TW], [2.0, 1.0, TW])),
        # "POS" is not "pos"
        ([0.0, 1.0, 2.0], [10.0, 11.0, 9.0], TW, "POS", ([0.0, 0.0, 0.0], [2.0, 1.0, TW], [2.0, 1.0, TW], [2.0, 1.0, TW])),
        ([0.0, 1.0, 2.0], [10.0, 11.0, 9.0], TW, "pos", ([0.0, 0.0, 0.0], [1.0, NAN, NAN], [1.0, NAN, TW], [1.0, NAN, TW])),
        # a window of 0: only trades at the same instant; the energy end trade is the next finite one
        ([0.0, 0.0, 1.0, 2.0], [10.0, 12.0, NAN, 11.0], 0.0, "ignore",
         ([0.0, 0.0, NAN, 0.0], [0.0, 0.0, NAN, 0.0], [0.0, 0.0, NAN, 0.0], [0.0, 0.0, NAN, 0.0])),
    ],
)
def test_edge_cases(t, p, tw, direction, want):
    times, prices = secs(*t), np.array(p, dtype=float)
    for fn, w in zip(ALL, want):
        got = fn(times, prices, tw, direction)
        assert same(got, w), (fn.__name__, got, w)
        assert same(got, REFS[fn](times, prices, tw, direction))


# ---------------------------------------------------------------------------------------------
# Random days against the references
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("direction", ["ignore", "pos", "neg", "POS"])
@pytest.mark.parametrize(
    "kw",
    [{}, {"zero_share": 0.05}, {"shift": 10.0}, {"unsorted": True}, {"nan_times": True}],
    ids=["sorted", "zeros", "signed", "unsorted", "nan-times"],
)
@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_random_days_match_the_rules(fn, kw, direction):
    t, p = day(400, seed=len(direction) + len(kw), **kw)
    for tw in (0.0, 1.5, 5, -1.0, math.inf, math.nan):
        assert same(fn(t, p, tw, direction), REFS[fn](t, p, tw, direction))


@pytest.mark.parametrize("unsorted", [False, True], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_a_day_longer_than_the_calling_thread_takes_matches_the_rules(fn, unsorted):
    # Short days run on the calling thread, longer ones on a watched runner: the same rules.
    t, p = day(12_000, seed=9, unsorted=unsorted)
    assert same(fn(t, p, 5.0, "ignore"), REFS[fn](t, p, 5.0, "ignore"))


def test_strided_and_reversed_views_and_longer_prices():
    t, p = day(600, seed=7)
    tt, pp = t[::2], p[::-2][::-1]
    want = ref_extreme(list(tt), list(pp), 2.0)
    for fn in ALL:
        assert same(fn(tt, pp, 2.0), REFS[fn](list(tt), list(pp), 2.0))
    assert same(EXTREME(tt, pp, 2.0), want)
    # entries of prices beyond len(times) are never read
    longer = np.concatenate([pp, [np.nan, 1e300, -1.0]])
    for fn in ALL:
        assert same(fn(tt, longer, 2.0), fn(tt, pp, 2.0))


def test_super_equals_fast_where_the_binary_search_saw_only_finite_prices():
    t, p = day(3000, seed=11, nan_share=0.02)
    for direction in ("ignore", "pos", "neg"):
        info = {}
        ref_fast(t, p, 5.0, direction, info=info)
        fast, sup = FAST(t, p, 5.0, direction), SUPER(t, p, 5.0, direction)
        clean = [i for i, ok in info.items() if ok]
        assert len(clean) > 1000
        assert all(fast[i] == sup[i] for i in clean)


_CHILD = """
import sys, numpy as np, zembra
t = np.load(sys.argv[1]); p = np.load(sys.argv[2])
r = zembra.super_find_half_extreme_time(t, p, 5.0, "ignore")
np.save(sys.argv[3], np.array(r))
"""


def test_super_gives_the_same_list_on_every_pool_size(tmp_path):
    t, p = day(20_000, seed=5)
    np.save(tmp_path / "t.npy", t)
    np.save(tmp_path / "p.npy", p)
    want = np.array(SUPER(t, p, 5.0, "ignore"))
    assert same(list(want), ref_super(t, p, 5.0, "ignore"))
    for threads in ("1", "2", "4", "8"):
        env = dict(os.environ, ZEMBRA_NUM_THREADS=threads)
        out = tmp_path / f"r{threads}.npy"
        subprocess.run([sys.executable, "-c", _CHILD, str(tmp_path / "t.npy"), str(tmp_path / "p.npy"), str(out)],
                       env=env, check=True, timeout=120)
        got = np.load(out)
        assert np.array_equal(got, want, equal_nan=True), threads


# ---------------------------------------------------------------------------------------------
# Time limits and empty input
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_negative_limit_returns_all_nan_and_empty_input_an_empty_list(fn):
    t, p = day(250, seed=3)
    assert all(math.isnan(v) for v in fn(t, p, 5.0, "ignore", -1.0))
    assert len(fn(t, p, 5.0, "ignore", -1.0)) == 250
    assert same(fn(t, p, 5.0, "ignore", 1e9), fn(t, p, 5.0, "ignore", None))
    empty = np.array([], dtype=float)
    assert fn(empty, empty) == []
    assert fn(empty, empty, 5.0, "pos", -1.0) == []
    assert fn(empty, np.array([1.0])) == []


@pytest.mark.timed
def test_limit_running_out_inside_the_super_member_drops_every_entry():
    # every trade's window holds the whole day, so the call takes a while after the first entries
    n = 6000
    t = np.zeros(n)
    p = 10 + np.sin(np.arange(n) * 0.01)
    t0 = time.perf_counter()
    full = SUPER(t, p, 1.0)
    dt = time.perf_counter() - t0
    assert not any(math.isnan(v) for v in full)
    got = SUPER(t, p, 1.0, "ignore", dt / 20)
    assert len(got) == n and all(math.isnan(v) for v in got)


# ---------------------------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_arguments_and_docstrings(fn):
    t, p = secs(0.0, 1.0, 2.0), np.array([10.0, 11.0, 12.0])
    assert fn.__text_signature__ == "(times, prices, time_window=..., direction=..., timeout_seconds=...)"
    assert same(fn(t, p, 5), fn(t, p, 5.0)) and same(fn(t, p), fn(t, p, 5.0, "ignore", None))
    assert same(fn(prices=p, times=t, direction="pos"), fn(t, p, 5.0, "pos"))
    with pytest.raises(ValueError, match="prices"):
        fn(t, p[:2])
    for args, name in [
        ((t.astype(np.int64), p), "times"),
        ((t, p.reshape(1, 3)), "prices"),
        ((t, list(p)), "prices"),
        ((t, p, "5"), "time_window"),
        ((t, p, None), "time_window"),
        ((t, p, 5.0, None), "direction"),
        ((t, p, 5.0, 1), "direction"),
        ((t, p, 5.0, "pos", "1"), "timeout_seconds"),
    ]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            fn(*args)
