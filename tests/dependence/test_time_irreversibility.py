"""Ordinal patterns of sliding windows and their time irreversibility, static and as a chain."""
import itertools
import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import zembra

NAN = float("nan")
SS = zembra.time_irreversibility_static_simple
SD = zembra.time_irreversibility_static_detailed
TS = zembra.time_irreversibility_transfer_simple
TD = zembra.time_irreversibility_transfer_detailed
STATIC_KEYS = ["i_ord", "permutation_entropy", "normalized_permutation_entropy", "forbidden_count",
               "forbidden_ratio", "kl_divergence", "local_irreversibility", "local_irreversibility_signed",
               "relative_bias", "pattern_frequencies", "pattern_frequency_all"]
TRANSFER_KEYS = ["i_trans", "entropy_rate", "transition_entropy", "stationary_distribution", "transition_matrix",
                 "flow_differences", "flow_direction"]


# ---------------------------------------------------------------------------------------------
# NumPy transcription: stable argsort patterns, the lexicographic catalogue, np.unique, np.add.at
# ---------------------------------------------------------------------------------------------

def np_patterns(x, m):
    w = sliding_window_view(np.asarray(x, dtype=float), m)
    # NaN after every number, ties and NaNs in position order: a stable argsort does exactly that
    return np.argsort(w, axis=1, kind="stable") + 1


def np_indices(x, m):
    pats = np_patterns(x, m)
    catalogue = {p: i for i, p in enumerate(itertools.permutations(range(1, m + 1)))}
    return np.array([catalogue[tuple(p)] for p in pats.tolist()]), pats


def np_static(x, m):
    n = len(x)
    idx, _ = np_indices(x, m)
    W = len(idx)
    k = math.factorial(m)
    catalogue = list(itertools.permutations(range(1, m + 1)))
    lookup = {p: i for i, p in enumerate(catalogue)}
    u, c = np.unique(idx, return_counts=True)
    f = np.zeros(k)
    f[u] = c / W
    rev = np.array([lookup[tuple(m + 1 - v for v in p)] for p in catalogue])
    fr = f[rev]
    pe = 0.0
    for v in f:
        if v > 0:
            pe -= v * math.log(v)
    kl = 0.0
    for a, b in zip(f, fr):
        if a > 0:
            if b == 0:
                kl = math.inf
                break
            kl += a * math.log(a / b)
    tot = f + fr
    with np.errstate(invalid="ignore", divide="ignore"):
        bias = np.where(tot > 0, f / tot - 0.5, 0.0)
    arrays = {key: np.full(n, NAN) for key in STATIC_KEYS[6:10]}
    pos = np.arange(W) + m - 1
    arrays["local_irreversibility"][pos] = np.abs(f[idx] - fr[idx])
    arrays["local_irreversibility_signed"][pos] = f[idx] - fr[idx]
    arrays["relative_bias"][pos] = bias[idx]
    arrays["pattern_frequencies"][pos] = f[idx]
    forbidden = int(np.sum(f == 0))
    return {"i_ord": 0.5 * np.sum(np.abs(f - fr)), "permutation_entropy": pe,
            "normalized_permutation_entropy": pe / math.log(k), "forbidden_count": forbidden,
            "forbidden_ratio": forbidden / k, "kl_divergence": kl, **arrays, "pattern_frequency_all": f}


def np_chain(x, m):
    idx, _ = np_indices(x, m)
    k = math.factorial(m)
    C = np.zeros((k, k), dtype=np.int64)
    np.add.at(C, (idx[:-1], idx[1:]), 1)
    r = C.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        P = np.where(r[:, None] > 0, C / r[:, None], 0.0)
    T = r.sum()
    pi = r / T if T > 0 else np.zeros(k)
    return idx, P, pi


def np_transfer(x, m):
    n = len(x)
    idx, P, pi = np_chain(x, m)
    F = pi[:, None] * P - (pi[:, None] * P).T
    er = 0.0
    for a in range(len(pi)):
        if pi[a] > 0:
            h = 0.0
            for p in P[a]:
                if p > 0:
                    h -= p * math.log(p)
            er += pi[a] * h
    flow = np.full(n, NAN)
    flow[np.arange(len(idx) - 1) + m] = F[idx[:-1], idx[1:]]
    return {"i_trans": 0.5 * np.sum(np.abs(F)), "entropy_rate": er, "transition_entropy": er,
            "stationary_distribution": pi, "transition_matrix": P, "flow_differences": np.abs(flow),
            "flow_direction": flow}


def np_static_simple(x, m):
    pats = np_patterns(x, m)
    keys, counts = np.unique(pats, axis=0, return_counts=True)
    c = {tuple(k): v for k, v in zip(keys.tolist(), counts)}
    W = len(pats)
    return 0.5 * sum(abs(v / W - c.get(tuple(m + 1 - e for e in q), 0) / W) for q, v in c.items())


def np_transfer_simple(x, m):
    _, P, pi = np_chain(x, m)
    act = np.flatnonzero(pi > 0)
    F = pi[:, None] * P - (pi[:, None] * P).T
    return 0.5 * np.sum(np.abs(F[np.ix_(act, act)]))


def assert_dict(got, want, keys, exact=False):
    assert list(got) == keys
    for key in keys:
        g, w = got[key], want[key]
        if isinstance(w, np.ndarray):
            assert isinstance(g, np.ndarray) and g.dtype == np.float64 and g.shape == w.shape, key
            if exact:
                assert np.array_equal(g, w, equal_nan=True), key
            else:
                np.testing.assert_allclose(g, w, rtol=0, atol=1e-14, err_msg=key)
        else:
            assert type(g) is type(w) if key == "forbidden_count" else isinstance(g, float), key
            assert g == w or g == pytest.approx(w, abs=1e-14), key


# ---------------------------------------------------------------------------------------------
# The worked tables
# ---------------------------------------------------------------------------------------------

def test_one_three_two_four():
    x = np.array([1.0, 3.0, 2.0, 4.0])
    assert SS(x, 2) == pytest.approx(1 / 3)
    d = SD(x, 2)
    assert d["i_ord"] == pytest.approx(1 / 3)
    assert d["permutation_entropy"] == pytest.approx(0.636514, abs=1e-6)
    assert d["normalized_permutation_entropy"] == pytest.approx(0.918296, abs=1e-6)
    assert d["forbidden_count"] == 0 and d["kl_divergence"] == pytest.approx(math.log(2) / 3)
    np.testing.assert_allclose(d["relative_bias"], [NAN, 1 / 6, -1 / 6, 1 / 6])
    np.testing.assert_allclose(d["local_irreversibility_signed"], [NAN, 1 / 3, -1 / 3, 1 / 3])
    t = TD(x, 2)
    np.testing.assert_allclose(t["stationary_distribution"], [0.5, 0.5])
    assert t["transition_matrix"][0, 1] == 1.0 and t["transition_matrix"][1, 0] == 1.0
    assert t["i_trans"] == 0.0 and TS(x, 2) == 0.0
    np.testing.assert_array_equal(t["flow_direction"], [NAN, NAN, 0.0, 0.0])


def test_one_two_three_two():
    x = np.array([1.0, 2.0, 3.0, 2.0])
    t = TD(x, 2)
    np.testing.assert_array_equal(t["stationary_distribution"], [1.0, 0.0])
    np.testing.assert_array_equal(t["transition_matrix"], [[0.5, 0.5], [0.0, 0.0]])
    assert TS(x, 2) == 0.0 and t["i_trans"] == 0.5
    assert t["entropy_rate"] == t["transition_entropy"] == pytest.approx(math.log(2))
    np.testing.assert_array_equal(t["flow_direction"], [NAN, NAN, 0.0, 0.5])
    np.testing.assert_array_equal(t["flow_differences"], [NAN, NAN, 0.0, 0.5])


@pytest.mark.parametrize("m", [2, 3, 5])
def test_single_window(m):
    x = np.random.default_rng(m).normal(size=m)
    assert SS(x, m) == 0.5 and TS(x, m) == 0.0
    d = SD(x, m)
    assert d["i_ord"] == 1.0 and d["permutation_entropy"] == 0.0 and d["normalized_permutation_entropy"] == 0.0
    assert d["forbidden_count"] == math.factorial(m) - 1 and d["kl_divergence"] == math.inf
    for key, v in zip(STATIC_KEYS[6:10], [1.0, 1.0, 0.5, 1.0]):
        assert d[key][m - 1] == v and np.isnan(np.delete(d[key], m - 1)).all()
    t = TD(x, m)
    assert t["i_trans"] == 0.0 and t["entropy_rate"] == 0.0 and t["transition_entropy"] == 0.0
    assert not t["stationary_distribution"].any() and not t["transition_matrix"].any()
    assert t["transition_matrix"].shape == (math.factorial(m),) * 2
    assert np.isnan(t["flow_direction"]).all() and np.isnan(t["flow_differences"]).all()


@pytest.mark.parametrize("x", [np.full(12, 2.5), np.arange(12.0)])
def test_constant_and_increasing(x):
    assert SS(x) == 0.5
    d = SD(x)
    assert d["i_ord"] == 1.0 and d["kl_divergence"] == math.inf
    assert TS(x) == 0.0
    t = TD(x)
    assert t["i_trans"] == 0.0 and t["entropy_rate"] == 0.0
    assert t["transition_matrix"][0, 0] == 1.0 and t["stationary_distribution"][0] == 1.0


# ---------------------------------------------------------------------------------------------
# Against the NumPy transcription
# ---------------------------------------------------------------------------------------------

def tied_series(n, seed):
    rng = np.random.default_rng(seed)
    x = np.round(np.cumsum(rng.normal(size=n)), 0)  # many ties
    x[rng.random(n) < 0.03] = NAN
    return x


@pytest.mark.parametrize("m", [2, 3, 4, 5])
def test_detailed_forms_equal_numpy(m):
    x = tied_series(400, m)
    assert_dict(SD(x, m), np_static(x, m), STATIC_KEYS, exact=True)
    assert_dict(TD(x, m), np_transfer(x, m), TRANSFER_KEYS)
    assert SS(x, m) == pytest.approx(np_static_simple(x, m), abs=1e-14)
    assert TS(x, m) == pytest.approx(np_transfer_simple(x, m), abs=1e-14)


def test_simple_and_detailed_relation():
    # i_ord exceeds the simple I_ord by half the frequency of patterns whose reverse is absent.
    x = tied_series(300, 11)
    d = SD(x, 4)
    f = d["pattern_frequency_all"]
    lone = np.sum(f[(f > 0) & (f[::-1] == 0)])
    assert SS(x, 4) == pytest.approx(d["i_ord"] - 0.5 * lone, abs=1e-14)


@pytest.mark.parametrize("fn", [SS, SD, TS, TD])
def test_views_equal_copies(fn):
    base = tied_series(500, 3)
    for view in (base[::-1], base[::3], base[1::2][::-1]):
        got, want = fn(view, 4), fn(view.copy(), 4)
        if isinstance(want, dict):
            assert_dict(got, want, list(want), exact=True)
        else:
            assert got == want


def test_static_simple_large_m():
    x = np.random.default_rng(2).normal(size=60)
    for m in (9, 12, 25):  # counted by index, by sorted index and by pattern text
        assert SS(x, m) == pytest.approx(np_static_simple(x, m), abs=1e-14)
    assert SS(np.arange(300.0), 300) == 0.5
    assert SS(np.arange(300.0), 10**9) != SS(np.arange(300.0), 10**9)  # n < m: NaN
    with pytest.raises(MemoryError):  # 3 * 10^6 patterns of 10^6 entries cannot be held at once
        SS(np.zeros(4_000_000), 1_000_000)


# ---------------------------------------------------------------------------------------------
# Arguments, limits and errors in order
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", [SS, SD, TS, TD])
def test_m_and_length_errors(fn):
    x = np.arange(10.0)
    for m in (0, 1):
        with pytest.raises(ValueError, match="^嵌入维度m必须大于等于2$"):
            fn(x[:1], m)
    with pytest.raises(TypeError, match="argument 'm'"):
        fn(x, None)
    with pytest.raises(OverflowError):
        fn(x, -1)
    if fn in (SS, TS):
        assert math.isnan(fn(x[:3], 4))
    else:
        with pytest.raises(ValueError, match="^数据长度必须大于等于嵌入维度m$"):
            fn(x[:3], 4)
    assert fn.__text_signature__ == "(data, m=...)"
    r1, r2 = fn(x), fn(x, 5)
    assert (r1 == r2) if not isinstance(r1, dict) else list(r1) == list(r2)


@pytest.mark.parametrize("fn,limit", [(SD, 10), (TS, 7), (TD, 7)])
def test_table_limits_answer_at_once(fn, limit):
    short = np.arange(3.0)
    with pytest.raises(ValueError, match="^嵌入维度m过大，无法分配模式表$"):
        fn(short, limit + 1)  # before the length check
    with pytest.raises(ValueError, match="^嵌入维度m过大，无法分配模式表$"):
        fn(np.arange(100.0), 2**40)
    with pytest.raises(ValueError, match="^嵌入维度m必须大于等于2$"):
        fn(short, 1)
    if fn is not TD:
        x = np.random.default_rng(0).normal(size=limit + 40)
        r = fn(x, limit)
        assert isinstance(r, dict) or math.isfinite(r)
