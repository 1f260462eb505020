"""Largest Lyapunov exponent with its embedding parameters: calculate_lyapunov_exponent."""
import math

import numpy as np
import pytest

import zembra

lyap = zembra.calculate_lyapunov_exponent
NAN = float("nan")
KEYS = ["lyapunov_exponent", "divergence_sequence", "optimal_m", "optimal_tau", "method_used", "intercept",
        "r_squared", "phase_space_size", "data_length"]


# ---------------------------------------------------------------------------------------------
# Reference written from the definitions, plain Python
# ---------------------------------------------------------------------------------------------

def rescale(data):
    x = [float(v) for v in data]
    finite = [v for v in x if not math.isnan(v)]
    lo, hi = (min(finite), max(finite)) if finite else (math.inf, -math.inf)
    r = hi - lo
    return [(v - lo) / r for v in x] if r > 0 else x


def lag_limit(n, max_tau):
    if n < 20:
        return 1
    if n < 50:
        return max(1, min(max_tau, (n - 10) // 10))
    if n < 100:
        return max(1, min(max_tau, (n - 10) // 5))
    return max_tau


def lags(n, k):
    return [lag for lag in range(1, k + 1) if lag < n // 2]


def tau_ac(x, max_tau):
    n = len(x)
    if n >= 100 and max_tau == 0:
        return 1
    k = lag_limit(n, max_tau)
    if n:
        mean = sum(x) / n
        rm = m2 = 0.0
        for i, v in enumerate(x):
            d = v - rm
            rm += d / (i + 1)
            m2 += d * (v - rm)
        var = m2 / n
    for lag in lags(n, k):
        if var == 0:
            continue
        s = 0.0
        for t in range(n - lag):
            s += (x[t] - mean) * (x[t + lag] - mean)
        if s / (n - lag) / var <= math.exp(-1):
            return lag
    return min(k, 3)


def mutual_info(x, lag, bins):
    a, b = x[: len(x) - lag], x[lag:]
    N = len(a)

    def rng(v):
        f = [u for u in v if not math.isnan(u)]
        return (min(f), max(f)) if f else (math.inf, -math.inf)

    (alo, ahi), (blo, bhi) = rng(a), rng(b)
    ra, rb = ahi - alo, bhi - blo
    if ra == 0 or rb == 0:
        return 0.0

    def bin_of(v, lo, r):
        with np.errstate(all="ignore"):
            q = np.floor((np.float64(v) - lo) / r * (bins - 1))
        if not q >= 0:
            return 0
        return int(min(q, bins - 1))

    cells, ca, cb = {}, {}, {}
    for u, v in zip(a, b):
        i, j = bin_of(u, alo, ra), bin_of(v, blo, rb)
        cells[(i, j)] = cells.get((i, j), 0) + 1
        ca[i] = ca.get(i, 0) + 1
        cb[j] = cb.get(j, 0) + 1
    mi = 0.0
    for (i, j) in sorted(cells):
        p = cells[(i, j)] / N
        mi += p * math.log(p / ((ca[i] / N) * (cb[j] / N)))
    return mi


BRANCHES = set()


def tau_mi(x, max_tau, bins):
    n = len(x)
    k = lag_limit(n, max_tau)
    if n <= 3 or k == 0:
        return 1
    mi = [mutual_info(x, lag, bins) for lag in lags(n, k)]
    L = len(mi)
    if L == 1:
        return 1
    if L >= 3:
        for l in range(2, L):
            if mi[l - 2] > mi[l - 1] and mi[l] > mi[l - 1]:
                BRANCHES.add("minimum")
                return l
    BRANCHES.add("drop")
    best, drop = 1, 0.0
    for l in range(2, L + 1):
        if mi[l - 2] - mi[l - 1] > drop:
            best, drop = l, mi[l - 2] - mi[l - 1]
    return best


def nvec(n, m, tau):
    return n - (m - 1) * tau if (m - 1) * tau < n else 0


def dim_rule(n, tau, max_m):
    cap = 2 if n < 20 else 3 if n < 50 else 4 if n < 100 else 5 if n < 200 else 6
    for m in range(max(2, min(max_m, cap)), 2, -1):
        nv = nvec(n, m, tau)
        if nv >= 5 and m * nv <= 10000:
            return m
    return 2


def adjust(n, m, tau):
    if n < 10:
        return 2, 1
    mm, t0 = min(max(m, 2), 10), max(1, min(n // 5, tau))
    tt = t0
    for _ in range(20):
        nv = nvec(n, mm, tt)
        if nv >= 5 and mm * nv <= 10000:
            return mm, tt
        if nv < 5:
            if tt > 1:
                tt -= 1
            elif mm > 2:
                tt, mm = t0, mm - 1
            else:
                break
        else:
            if mm > 2:
                mm -= 1
            elif tt >= 2:
                tt -= 1
            else:
                break
    return 2, 1


def choose(x, method, m, tau, max_tau, max_m, bins):
    n = len(x)
    if method == "manual":
        if m is None or tau is None:
            raise ValueError("手动模式下必须指定m和tau参数")
        return adjust(n, m, tau)
    if method == "mutual_info":
        t = tau_mi(x, max_tau, bins)
        return adjust(n, dim_rule(n, t, max_m), t)
    if method == "autocorrelation":
        t = tau_ac(x, max_tau)
        return adjust(n, dim_rule(n, t, max_m), t)
    a, b = tau_mi(x, max_tau, bins), tau_ac(x, max_tau)
    t = tau if tau is not None else (a + b) // 2
    return adjust(n, m if m is not None else dim_rule(n, t, max_m), t)


def points(n, m, tau):
    nv = nvec(n, m, tau)
    return nv if nv and nv * m <= 1_000_000 else 0


def nan_result(m, tau, method, size, n):
    return dict(lyapunov_exponent=NAN, divergence_sequence=[], optimal_m=m, optimal_tau=tau, method_used=method,
                intercept=NAN, r_squared=NAN, phase_space_size=size, data_length=n)


def ref(data, method="auto", m=None, tau=None, max_t=30, max_tau=20, max_m=10, mi_bins=20):
    x = rescale(data)
    n = len(x)
    m, tau = choose(x, method, m, tau, max_tau, max_m, mi_bins)
    if points(n, m, tau) < 5:
        if points(n, 2, 1) < 5:
            return nan_result(m, tau, method, 0, n)
        m, tau = 2, 1
    nv = points(n, m, tau)
    E = [[x[i + c * tau] for c in range(m)] for i in range(nv)]

    def d2(a, b):
        s = 0.0
        for u, v in zip(E[a], E[b]):
            s += (u - v) * (u - v)
        return s

    nn = []
    w = min(nv // 10, 100)
    for i in range(nv):
        if nv <= 200:
            cand, best_j = range(nv), 0
        else:
            cand, best_j = range(max(0, i - w), min(nv, i + w)), (1 if i == 0 else i - 1)
        best = math.inf
        for j in cand:
            if j != i:
                d = d2(i, j)
                if d < best:
                    best, best_j = d, j
        nn.append(best_j)
    curve = []
    for k in range(1, min(nv // 2, max_t)):
        vals = [math.log(d) * 0.5 for i in range(nv) if i + k < nv and nn[i] + k < nv
                for d in [d2(i + k, nn[i] + k)] if d > 1e-24]
        if not vals:
            break
        s = 0.0
        for v in vals:
            s += v
        curve.append(s / len(vals))
    L = len(curve)
    if L < 2:
        return nan_result(m, tau, method, nv, n)
    ks = range(1, L + 1)
    sk, sd = float(sum(ks)), sum(curve)
    skd = sum(k * d for k, d in zip(ks, curve))
    sk2 = float(sum(k * k for k in ks))
    slope = (L * skd - sk * sd) / (L * sk2 - sk * sk)
    icpt = (sd - slope * sk) / L
    res = sum((d - (slope * k + icpt)) ** 2 for k, d in zip(ks, curve))
    tot = sum((d - sd / L) ** 2 for d in curve)
    return dict(lyapunov_exponent=slope, divergence_sequence=curve, optimal_m=m, optimal_tau=tau, method_used=method,
                intercept=icpt, r_squared=1 - res / tot if tot > 0 else 0.0, phase_space_size=nv, data_length=n)


def assert_same(got, want, rel=1e-9):
    assert list(got) == KEYS
    assert isinstance(got["divergence_sequence"], np.ndarray) and got["divergence_sequence"].dtype == np.float64
    for k in KEYS:
        g, w = got[k], want[k]
        if k == "divergence_sequence":
            assert len(g) == len(w)
            np.testing.assert_allclose(g, np.array(w, dtype=float), rtol=rel, atol=1e-12)
        elif isinstance(w, float):
            assert (math.isnan(g) and math.isnan(w)) or g == pytest.approx(w, rel=rel, abs=1e-12), k
        else:
            assert g == w and type(g) is type(w), k


# ---------------------------------------------------------------------------------------------
# Series
# ---------------------------------------------------------------------------------------------

def logistic(n, r=3.9, x0=0.3):
    x = np.empty(n)
    x[0] = x0
    for i in range(1, n):
        x[i] = r * x[i - 1] * (1 - x[i - 1])
    return x


def walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).normal(size=n)) + 50


def noisy_sine(n, seed=1):
    t = np.arange(n)
    return np.sin(t * 0.3) + 0.1 * np.random.default_rng(seed).normal(size=n)


def with_nan(x):
    x = x.copy()
    x[len(x) // 3] = np.nan
    return x


SERIES = {
    "logistic": logistic(400),
    "walk": walk(260),
    "sine": noisy_sine(150),
    "sine-nan": with_nan(noisy_sine(330)),
    "short-walk": walk(45, 3),
    "mid-walk": walk(80, 4),
}


@pytest.mark.parametrize("name", list(SERIES))
@pytest.mark.parametrize(
    "kw",
    [{}, {"method": "mutual_info"}, {"method": "autocorrelation"}, {"method": "manual", "m": 3, "tau": 2},
     {"method": "foo", "tau": 4}, {"m": 7}, {"mi_bins": 300}, {"max_tau": 5, "max_m": 3, "max_t": 12}],
    ids=["auto", "mi", "ac", "manual", "foo-tau", "auto-m", "bins300", "limits"],
)
def test_matches_the_reference(name, kw):
    assert_same(lyap(SERIES[name], **kw), ref(SERIES[name], **kw))


def test_reference_cases_reach_both_delay_choices():
    # the table above exercises the local minimum and the largest-drop rule of the MI estimator
    for name in SERIES:
        ref(SERIES[name], method="mutual_info")
    assert BRANCHES == {"minimum", "drop"}


# ---------------------------------------------------------------------------------------------
# Short, constant, long
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, size", [(0, 0), (1, 0), (5, 0), (6, 5)])
def test_short_series_give_the_nan_result(n, size):
    data = walk(n) if n else np.array([], dtype=float)
    for method in ("auto", "mutual_info", "manual"):
        got = lyap(data, method, 4, 3)
        assert_same(got, nan_result(2, 1, method, size, n))


def test_eight_values_give_a_two_point_line():
    got = lyap(walk(8, 5))
    assert got["phase_space_size"] == 7 and len(got["divergence_sequence"]) == 2
    assert got["r_squared"] == pytest.approx(1.0)
    d = got["divergence_sequence"]
    assert got["lyapunov_exponent"] == pytest.approx(d[1] - d[0])
    assert_same(got, ref(walk(8, 5)))


@pytest.mark.parametrize(
    "method, pair",
    # 200 values: K = 20, the autocorrelation delay falls back to min(K, 3) = 3, the MI one to 1
    [("autocorrelation", (6, 3)), ("mutual_info", (6, 1)), ("auto", (6, 2)), ("manual", (10, 7))],
)
def test_constant_series(method, pair):
    got = lyap(np.full(200, 4.25), method, *((12, 7) if method == "manual" else (None, None)))
    m, tau = pair
    assert_same(got, nan_result(m, tau, method, nvec(200, m, tau), 200))


def test_delay_estimators_with_a_nan():
    # one NaN makes every autocorrelation NaN (fallback min(K, 3)); the MI estimator bins it at 0
    x = with_nan(noisy_sine(300))
    assert lyap(x, "autocorrelation")["optimal_tau"] == 3
    assert lyap(x, "autocorrelation", max_tau=2)["optimal_tau"] == 2
    assert lyap(x, "mutual_info")["optimal_tau"] == ref(x, "mutual_info")["optimal_tau"]
    clean = noisy_sine(300)
    assert lyap(clean, "autocorrelation")["optimal_tau"] == ref(clean, "autocorrelation")["optimal_tau"] == 4


def test_max_tau_zero_on_long_series_gives_delay_one():
    x = noisy_sine(150)
    for method in ("autocorrelation", "mutual_info", "auto"):
        assert lyap(x, method, max_tau=0)["optimal_tau"] == 1


def test_manual_parameters_are_clamped_and_required():
    got = lyap(walk(1000), "manual", 50, 3)
    assert (got["optimal_m"], got["optimal_tau"], got["phase_space_size"]) == (10, 3, 973)
    for m, tau in [(None, 3), (3, None), (None, None)]:
        with pytest.raises(ValueError) as e:
            lyap(walk(1000), "manual", m, tau)
        assert str(e.value) == "手动模式下必须指定m和tau参数"
    with pytest.raises(ValueError, match="手动模式"):
        lyap(np.array([], dtype=float), "manual")
    # any other method string, letter case included, is the automatic choice, echoed back
    x = walk(300)
    for method in ("foo", "Manual", "AUTO"):
        got = lyap(x, method)
        assert got["method_used"] == method
        assert {k: v for k, v in got.items() if k != "method_used"}.keys() == {k for k in KEYS if k != "method_used"}
        assert got["optimal_tau"] == lyap(x)["optimal_tau"] and got["lyapunov_exponent"] == lyap(x)["lyapunov_exponent"]


def test_embedding_cap_at_one_million_cells():
    rng = np.random.default_rng(9)
    x = rng.normal(size=500_002)
    built = lyap(x[:500_001])
    assert (built["optimal_m"], built["optimal_tau"], built["phase_space_size"]) == (2, 1, 500_000)
    assert math.isfinite(built["lyapunov_exponent"]) and len(built["divergence_sequence"]) == 29
    assert_same(lyap(x), nan_result(2, 1, "auto", 0, 500_002))


@pytest.mark.parametrize("max_t", [0, 1, 2])
def test_short_horizon_gives_the_nan_result(max_t):
    got = lyap(SERIES["logistic"], max_t=max_t)
    assert math.isnan(got["lyapunov_exponent"]) and got["phase_space_size"] > 0
    assert_same(got, ref(SERIES["logistic"], max_t=max_t))
    assert len(lyap(SERIES["logistic"], max_t=3)["divergence_sequence"]) == 2


@pytest.mark.parametrize(
    "scale, shift, kw",
    # a negative factor mirrors the series, which moves values across the histogram's floor-based
    # bin edges, so it keeps the dict only when the delay does not come from the MI estimator
    [(3.5, -100.0, {}), (1e-6, 7.0, {}), (-2.0, 1.0, {"method": "manual", "m": 4, "tau": 3}),
     (-0.5, 0.0, {"method": "autocorrelation"})],
)
def test_scaled_and_shifted_copy_gives_the_same_dict(scale, shift, kw):
    x = SERIES["logistic"]
    a, b = lyap(x, **kw), lyap(x * scale + shift, **kw)
    assert_same(b, {k: (list(v) if k == "divergence_sequence" else v) for k, v in a.items()}, rel=1e-6)


# ---------------------------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------------------------

def test_arguments():
    x = SERIES["sine"]
    base = lyap(x)
    assert lyap.__text_signature__ == (
        "(data, method=..., m=..., tau=..., max_t=..., max_tau=..., max_m=..., mi_bins=..., _fnn_rtol=..., "
        "_fnn_atol=...)")
    assert lyap.__doc__.startswith("统一的Lyapunov指数计算函数\n")
    assert_same(lyap(x, _fnn_rtol=0.5, _fnn_atol=3), {k: (list(v) if k == "divergence_sequence" else v)
                                                      for k, v in base.items()}, rel=0)
    assert_same(lyap(x, m=None, tau=None, _fnn_rtol=None), {k: (list(v) if k == "divergence_sequence" else v)
                                                            for k, v in base.items()}, rel=0)
    for kw, name in [({"max_t": None}, "max_t"), ({"max_tau": None}, "max_tau"), ({"max_m": None}, "max_m"),
                     ({"mi_bins": None}, "mi_bins"), ({"method": None}, "method"), ({"m": 2.0}, "m"),
                     ({"_fnn_rtol": "x"}, "_fnn_rtol"), ({"tau": "3"}, "tau")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            lyap(x, **kw)
    with pytest.raises(TypeError, match="argument 'data'"):
        lyap(np.arange(10))
    for kw in [{"m": -1}, {"max_t": -3}, {"mi_bins": -1}]:
        with pytest.raises(OverflowError):
            lyap(x, **kw)
    with pytest.raises(ValueError, match="mi_bins"):
        lyap(x, mi_bins=0)
    # one bin: every mutual information is 0, so the MI delay is 1
    assert lyap(x, "mutual_info", mi_bins=1)["optimal_tau"] == 1
    strided = np.repeat(x, 2)[::2]
    assert_same(lyap(strided), ref(x))
