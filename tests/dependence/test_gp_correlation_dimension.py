"""Grassberger-Procaccia correlation dimension: GpOptions, GpResult, the embedding scans, correlation
sums, the scaling-region fit and both entry points, against a NumPy transcription of the method."""
import math

import numpy as np
import pytest

import zembra

zt = pytest.importorskip("_zembra_testing")

PREFIX = "GP 相关维数计算失败: "
INVALID = PREFIX + "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度"
FIELDS = [
    ("ami_max_lag", 200), ("ami_n_bins", 32), ("ami_quantile_bins", True), ("tau_override", None),
    ("fnn_m_max", 12), ("fnn_rtol", 10.0), ("fnn_atol", 2.0), ("fnn_threshold", 0.02),
    ("m_override", None), ("theiler_override", None), ("n_r", 48), ("r_percentile_lo", 5.0),
    ("r_percentile_hi", 90.0), ("fit_min_len", 6), ("fit_max_len", 14), ("c_lo", 0.0001),
    ("c_hi", 0.999), ("stability_alpha", 0.05),
]
DEFAULTS = dict(FIELDS)
RESULT_FIELDS = ["tau", "m", "optimal_tau", "optimal_m", "theiler", "rs", "cs", "log_r", "log_c",
                 "local_slopes", "fit_start", "fit_end", "d2_est", "fit_intercept", "fit_r2", "ami_lags",
                 "ami_values", "fnn_ms", "fnn_ratios"]
E = 2.718281828459045


def opts(**kw):
    return zembra.gp_create_options(**kw)


# ------------------------------------------------------------------------------------------------
# Reference: a NumPy transcription of the method
# ------------------------------------------------------------------------------------------------

def rank_bins(v, B):
    s = np.sort(v)
    r = np.searchsorted(s, v, side="right") - 1  # values <= v, minus one
    return np.minimum(np.floor(r / len(v) * B).astype(np.int64), B - 1)


def width_bins(v, B):
    lo, hi = np.nanmin(v), np.nanmax(v)
    if hi - lo < 1e-12:
        return np.zeros(len(v), np.int64)
    f = np.floor((v - lo) / (hi - lo) * B)
    return np.minimum(np.where(f > 0, f, 0).astype(np.int64), B - 1)


def ami(z, lag, B, quantile):
    a, b = z[:len(z) - lag], z[lag:]
    binf = rank_bins if quantile else width_bins
    ba, bb = binf(a, B), binf(b, B)
    joint = np.zeros((B, B))
    np.add.at(joint, (ba, bb), 1)
    n = len(a)
    pa, pb, pab = joint.sum(1) / n, joint.sum(0) / n, joint / n
    nz = pab > 0
    return float(np.sum(pab[nz] * np.log(pab[nz] / np.outer(pa, pb)[nz])))


def embed(z, m, tau):
    N = len(z) - (m - 1) * tau
    return np.stack([z[k * tau:k * tau + N] for k in range(m)], axis=1)


def sq_dists(X):
    """All squared pair distances, each summed in coordinate order (as a loop over coordinates)."""
    d2 = np.zeros((len(X), len(X)))
    for k in range(X.shape[1]):
        d = X[:, k][:, None] - X[:, k][None, :]
        d2 = d2 + d * d
    return d2


def fnn_ratio(z, m, tau, ra, o):
    n = len(z)
    if (m - 1) * tau + 1 > n or m * tau + 1 > n:
        raise ValueError("embedding")
    Xm, Xm1 = embed(z, m, tau), embed(z, m + 1, tau)
    if len(Xm) < 2 or len(Xm1) == 0:
        return 1.0
    d2 = sq_dists(Xm)
    np.fill_diagonal(d2, np.inf)
    false = total = 0
    for i in range(len(Xm1)):
        j = int(np.argmin(d2[i]))  # lowest index among the closest
        if not np.isfinite(d2[i, j]) or j >= len(Xm1):
            continue
        d = math.sqrt(d2[i, j])
        last = z[i + m * tau] - z[j + m * tau]
        D = math.sqrt(d2[i, j] + last * last)
        if (d > 1e-12 and (D - d) / d > o["fnn_rtol"]) or abs(last) / ra > o["fnn_atol"]:
            false += 1
        total += 1
    return 1.0 if total == 0 else false / total


def first_below_e(v):
    for i, a in enumerate(v):
        if a <= v[0] / E:
            return i + 1
    return None


def delay_choice(z, o):
    n = len(z)
    B = min(max(o["ami_n_bins"], 8), 64)
    lags, vals = [], []
    if o["tau_override"] is not None:
        tau = o["tau_override"]
    else:
        l_ami = min(max(n // 10, 200), o["ami_max_lag"])
        lags = [lag for lag in range(1, l_ami + 1) if lag < n]
        vals = [ami(z, lag, B, o["ami_quantile_bins"]) for lag in lags]
        tau = None
        if len(vals) >= 3:
            tau = next((i + 1 for i in range(1, len(vals) - 1) if vals[i - 1] > vals[i] < vals[i + 1]), None)
        if tau is None:
            tau = first_below_e(vals) if vals else None
        if tau is None:
            tau = max(len(vals) // 10, 1)
    return tau, lags, vals


def choose(z, o):
    n = len(z)
    tau, lags, vals = delay_choice(z, o)
    ms, ratios = [], []
    if o["m_override"] is not None:
        m = o["m_override"]
    else:
        ra = float(np.sqrt(np.mean((z - z.sum() / n) ** 2)))
        for mm in range(2, min(max(n // 50, 20), o["fnn_m_max"]) + 1):
            ms.append(mm)
            ratios.append(fnn_ratio(z, mm, tau, ra, o))
        m = next((mm for mm, r in zip(ms, ratios) if r <= o["fnn_threshold"]), ms[-1] if ms else 1)
    if n <= 60:
        m, tau = 10, 1
    else:
        floor = 3 if n <= 100 else 2
        while (m - 1) * tau + 1 > n:  # the literal loop (small cases only)
            if m > floor:
                m -= 1
            else:
                tau -= 1
    if o["theiler_override"] is not None:
        w = o["theiler_override"]
    else:
        first = first_below_e(vals) if vals else None
        w = min(first, 10 * tau) if first is not None else 10 * tau
    return tau, m, max(w, 1), lags, vals, ms, ratios


def halving_count(D, q):
    base, size = 0, len(D)
    while size > 1:
        half = size // 2
        if D[base + half] <= q:
            base += half
        size -= half
    pos = base if D[base] == q else (base + 1 if D[base] < q else base)
    return pos + 1


def correlation_sums(X, w, n_r, p_lo, p_hi):
    N = len(X)
    iu = np.triu_indices(N, 1)
    d2 = sq_dists(X)
    dist = np.sort(np.sqrt(d2[iu]))
    M = len(dist)
    if M == 0:
        raise ValueError("距离列表为空")

    def pct(p):
        return dist[min(max(math.floor(p / 100 * (M - 1)), 0), M - 1)]

    r_min, r_max = max(0.5 * pct(p_lo), 1e-12), pct(p_hi)
    if r_min >= r_max:
        raise ValueError("半径范围无效")
    l0, l1 = math.log(r_min), math.log(r_max)
    rs = [math.exp(l0 + k * ((l1 - l0) / (n_r - 1))) for k in range(n_r)]
    admitted = np.sort(d2[iu][(iu[1] - iu[0]) > w])
    P = len(admitted)
    if P == 0:
        return rs, [0.0] * n_r
    return rs, [2.0 * halving_count(admitted, r * r) / P for r in rs]


def linear_fit(x, y):
    L = len(x)
    if L < 2:
        return None
    sx = sy = sxx = sxy = 0.0
    for a, b in zip(x, y):
        sx += a; sy += b; sxx += a * a; sxy += a * b
    den = L * sxx - sx * sx
    if abs(den) < 1e-12:
        return None
    slope = (L * sxy - sx * sy) / den
    icpt = (sy - slope * sx) / L
    sst = sum((b - sy / L) ** 2 for b in y)
    ssr = sum((b - (slope * a + icpt)) ** 2 for a, b in zip(x, y))
    if abs(sst) < 1e-12:
        r2 = 1.0
    else:
        r2 = 1 - ssr / sst
        r2 = 0.0 if math.isnan(r2) else min(max(r2, 0.0), 1.0)
    return slope, icpt, r2


def local_slopes(x, y, k):
    n, h = len(x), k // 2
    out = [None] * n
    if n >= k:
        for j in range(n - 2 * h):
            f = linear_fit(x[j:j + k], y[j:j + k])
            if f:
                out[j + h] = f[0]
    return out


def plain_fit(x, y, s, e):
    xs, ys = x[s:e], y[s:e]
    L = len(xs)
    sx = sy = sxx = sxy = 0.0
    for a, b in zip(xs, ys):
        sx += a; sy += b; sxx += a * a; sxy += a * b
    slope = (L * sxy - sx * sy) / (L * sxx - sx * sx)
    icpt = (sy - slope * sx) / L
    sst = sum((b - sy / L) ** 2 for b in ys)
    ssr = sum((b - (slope * a + icpt)) ** 2 for a, b in zip(xs, ys))
    return slope, icpt, (1 - ssr / sst if sst > 0 else 0.0)


def scaling_fit(lr, lc, cs, m, o):
    n_r = len(cs)
    alpha = o["stability_alpha"] * (0.8 if m >= 11 else 1.0)
    cmin, cmax = min(cs), max(cs)
    first = (o["c_lo"], o["c_hi"])
    if cmax - cmin < 0.1:
        first = (0.5 * cmin, cmax + 0.5 * (1 - cmax))
        alpha /= 2
    l_min = n_r // 10
    l_max = max(min(n_r // 2, o["fit_max_len"]), n_r // 10 + 2)
    s5 = local_slopes(lr, lc, 5)
    for lo, hi in [first, (1.1 * cmin, 0.9 * cmax), (1.01 * cmin, 0.99 * cmax), (0.0, 1.0)]:
        V = [k for k in range(n_r) if lo < cs[k] < hi]
        if len(V) < l_min:
            continue
        best, found = -math.inf, None
        for L in range(l_max, l_min - 1, -1):
            for s in V:
                e = s + L
                if e > n_r or any(k not in V for k in range(s, e)):
                    continue
                f = linear_fit(lr[s:e], lc[s:e])
                if f is None:
                    continue
                vals = [s5[k] for k in range(s, e) if s5[k] is not None]
                sd = float(np.std(vals, ddof=1)) if len(vals) >= 2 else 0.0
                score = f[2] - alpha * sd
                if score > best + 1e-12:
                    best = score
                    found = (s, e, f[0], sum(lc[s:e]) / L - f[0] * (sum(lr[s:e]) / L), f[2])
        if found:
            return found
    fs, fe = n_r // 4, 3 * n_r // 4
    return (fs, fe) + plain_fit(lr, lc, fs, fe)


def radii_count(n):
    return 12 if n <= 60 else 16 if n <= 100 else 20 if n <= 200 else 24 if n <= 500 else 32


def standardise(x):
    mean = sum(x) / len(x)
    sd = math.sqrt(sum((v - mean) ** 2 for v in x) / len(x))
    return (np.asarray(x) - mean) / sd


def reference_full(x, **over):
    o = dict(DEFAULTS, **over)
    z = standardise(x)
    n = len(z)
    tau, m, w, lags, vals, ms, ratios = choose(z, o)
    rs, cs = correlation_sums(embed(z, m, tau), w, radii_count(n), o["r_percentile_lo"], o["r_percentile_hi"])
    lr = [math.log(r) for r in rs]
    lc = [math.log(c) if c > 0 else -690.7755 for c in cs]
    fit = scaling_fit(lr, lc, cs, m, o)
    return dict(tau=tau, m=m, optimal_tau=tau, optimal_m=m, theiler=w, rs=rs, cs=cs, log_r=lr, log_c=lc,
                local_slopes=local_slopes(lr, lc, 7), fit_start=fit[0], fit_end=fit[1], d2_est=fit[2],
                fit_intercept=fit[3], fit_r2=fit[4], ami_lags=lags, ami_values=vals, fnn_ms=ms,
                fnn_ratios=ratios)


def reference_reduced(x):
    z = standardise(x)
    rs, cs = correlation_sums(embed(z, 10, 1), 1, 12, 0.1, 0.9)
    lr = [math.log(r) for r in rs]
    lc = [math.log(c) for c in cs]
    sl = [None] * 12
    for k in range(1, 11):
        dr = lr[k + 1] - lr[k - 1]
        if lc[k] != -math.inf and not math.isnan(lc[k]) and rs[k] > 0 and abs(dr) > 1e-12:
            sl[k] = (lc[k + 1] - lc[k - 1]) / dr
    slope, icpt, r2 = plain_fit(lr, lc, 3, 9)
    return dict(tau=1, m=10, optimal_tau=1, optimal_m=10, theiler=1, rs=rs, cs=cs, log_r=lr, log_c=lc,
                local_slopes=sl, fit_start=3, fit_end=9, d2_est=slope, fit_intercept=icpt, fit_r2=r2,
                ami_lags=[], ami_values=[], fnn_ms=[], fnn_ratios=[])


def assert_matches(res, ref):
    exact = ["tau", "m", "optimal_tau", "optimal_m", "theiler", "fit_start", "fit_end", "ami_lags", "fnn_ms",
             "fnn_ratios", "cs"]
    for f in exact:
        assert getattr(res, f) == ref[f], f
    assert res.ami_values == pytest.approx(ref["ami_values"], rel=0, abs=1e-12)
    for f in ["rs", "log_r"]:
        assert getattr(res, f) == pytest.approx(ref[f], rel=1e-13, abs=1e-13), f
    assert res.log_c == ref["log_c"]
    got, want = res.local_slopes, ref["local_slopes"]
    assert [v is None for v in got] == [v is None for v in want]
    assert [v for v in got if v is not None] == pytest.approx([v for v in want if v is not None], rel=1e-9, abs=1e-9)
    for f in ["d2_est", "fit_intercept", "fit_r2"]:
        assert getattr(res, f) == pytest.approx(ref[f], rel=1e-9, abs=1e-9), f


def series(kind, n, seed=0):
    g = np.random.default_rng(seed)
    if kind == "walk":
        return np.cumsum(g.normal(size=n))
    if kind == "noise":
        return g.normal(size=n)
    if kind == "sine":
        t = np.arange(n)
        return np.sin(2 * np.pi * t / 17.0) + 0.1 * g.normal(size=n)
    x = np.empty(n)  # logistic map
    x[0] = 0.3 + 0.01 * seed
    for i in range(1, n):
        x[i] = 3.9 * x[i - 1] * (1 - x[i - 1])
    return x


# ------------------------------------------------------------------------------------------------
# Options and classes
# ------------------------------------------------------------------------------------------------

def test_default_options_from_both_functions():
    for o in (zembra.gp_create_options(), zembra.gp_create_default_options()):
        assert [getattr(o, k) for k, _ in FIELDS] == [v for _, v in FIELDS]
        assert [type(getattr(o, k)) for k, _ in FIELDS] == [type(v) for _, v in FIELDS]
        props = [k for k, v in vars(type(o)).items() if type(v).__name__ == "getset_descriptor"
                 and not k.startswith("__")]
        assert props == [k for k, _ in FIELDS]


def test_option_values_are_stored_unchanged():
    o = opts(ami_max_lag=0, ami_n_bins=1000, ami_quantile_bins=False, tau_override=3, fnn_rtol=3,
             m_override=0, theiler_override=None, r_percentile_lo=95, r_percentile_hi=1, c_lo=2.0, c_hi=-1.0,
             stability_alpha=-0.5, fit_max_len=2**64 - 1)
    assert (o.ami_max_lag, o.ami_n_bins, o.ami_quantile_bins, o.tau_override) == (0, 1000, False, 3)
    assert o.fnn_rtol == 3.0 and type(o.fnn_rtol) is float
    assert (o.m_override, o.theiler_override, o.fit_max_len) == (0, None, 2**64 - 1)
    assert (o.r_percentile_lo, o.c_hi, o.stability_alpha) == (95.0, -1.0, -0.5)
    # positional in field order
    p = zembra.gp_create_options(*[v for _, v in FIELDS])
    assert [getattr(p, k) for k, _ in FIELDS] == [v for _, v in FIELDS]


@pytest.mark.parametrize("name,value,exc", [
    ("ami_max_lag", None, TypeError), ("fnn_rtol", None, TypeError), ("ami_quantile_bins", 1, TypeError),
    ("ami_quantile_bins", None, TypeError), ("c_lo", "x", TypeError), ("n_r", 1.5, TypeError),
    ("ami_max_lag", -1, OverflowError), ("fit_max_len", 2**64, OverflowError),
    ("tau_override", -1, OverflowError), ("m_override", 2**64, OverflowError),
])
def test_option_conversion_errors(name, value, exc):
    with pytest.raises(exc) as ei:
        opts(**{name: value})
    if exc is TypeError:
        assert str(ei.value).startswith(f"argument '{name}': ")


def test_classes_are_read_only_and_not_module_attributes():
    o = zembra.gp_create_default_options()
    r = zembra.gp_correlation_dimension_auto(series("noise", 45))
    for obj, name, doc in ((o, "GpOptions", "GP 相关维数计算选项（所有参数均有确定默认值）"), (r, "GpResult", "GP 相关维数计算结果")):
        cls = type(obj)
        assert cls.__name__ == name and cls.__doc__ == doc
        assert not hasattr(zembra, name) and name not in zembra.__all__
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()
    with pytest.raises(AttributeError):
        o.ami_max_lag = 3
    with pytest.raises(AttributeError):
        r.tau = 3
    assert r.rs == r.rs and r.rs is not r.rs and r.local_slopes is not r.local_slopes
    assert r.optimal_tau == r.tau and r.optimal_m == r.m


def test_signatures_and_docstrings():
    names = ", ".join(f"{k}=..." for k, _ in FIELDS)
    assert zembra.gp_create_options.__text_signature__ == f"({names})"
    assert all(k in zembra.gp_create_options.__doc__ for k, _ in FIELDS)  # every option is described
    assert zembra.gp_create_default_options.__text_signature__ == "()"
    assert "辅助函数" in zembra.gp_create_default_options.__doc__
    assert zembra.gp_correlation_dimension.__text_signature__ == "(x, opts=...)"
    assert zembra.gp_correlation_dimension_auto.__text_signature__ == "(x)"
    with pytest.raises(TypeError):
        zembra.gp_create_default_options(1)


# ------------------------------------------------------------------------------------------------
# Embedding parameters
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("values,B,quantile,want", [
    ([3, 1, 3, 2], 8, True, [6, 0, 6, 2]),
    ([5, 5, 5], 8, True, [5, 5, 5]),
    ([5, 5, 5], 8, False, [0, 0, 0]),
    ([0.0, 0.5, 1.0, 0.25], 4, False, [0, 2, 3, 1]),
    ([float("nan"), 0.0, 1.0], 4, False, [0, 0, 3]),
])
def test_bins(values, B, quantile, want):
    assert zt.gp_bins(values, B, quantile) == want


@pytest.mark.parametrize("quantile", [True, False])
def test_bins_match_numpy(quantile):
    v = np.round(np.random.default_rng(3).normal(size=301), 1)  # many ties
    ref = rank_bins(v, 17) if quantile else width_bins(v, 17)
    assert zt.gp_bins(list(v), 17, quantile) == list(ref)


@pytest.mark.parametrize("n,tau_o,m_o,tau,m,w", [
    (200, 3, 4, 3, 4, 30),
    (50, 3, 4, 1, 10, 10),
    (100, 20, 6, 20, 5, 200),
    (120, 40, 5, 40, 3, 400),
    (100, 60, 3, 49, 3, 490),
    (200, 0, 7, 0, 7, 1),         # delay 0 always fits; the window is raised to 1
    (300, 1, 1, 1, 1, 10),
])
def test_override_table(n, tau_o, m_o, tau, m, w):
    r = zembra.gp_correlation_dimension(series("walk", n), opts(tau_override=tau_o, m_override=m_o))
    assert (r.tau, r.m, r.optimal_tau, r.optimal_m, r.theiler) == (tau, m, tau, m, w)
    assert r.ami_lags == r.ami_values == r.fnn_ms == r.fnn_ratios == []
    assert_matches(r, reference_full(series("walk", n), tau_override=tau_o, m_override=m_o))


@pytest.mark.parametrize("kw,want", [
    (dict(tau_override=2**64 - 1, m_override=2**64 - 1), None),  # m 2, tau 4999: one point left
    (dict(tau_override=1, m_override=2**64 - 1), None),
    (dict(tau_override=2**40, m_override=3, theiler_override=0), None),
    (dict(tau_override=2**64 - 1, m_override=1), (2**64 - 1, 1, 2**64 - 1)),  # 10 tau saturates
    (dict(tau_override=50, m_override=10**15), (50, 20, 500)),
])
def test_huge_overrides_answer_at_once(kw, want):
    x = series("noise", 1000)
    if want is None:
        with pytest.raises(ValueError) as ei:
            zembra.gp_correlation_dimension(x, opts(**kw))
        assert str(ei.value) == PREFIX + "数值计算问题：距离列表为空"
        return
    r = zembra.gp_correlation_dimension(x, opts(**kw))
    assert (r.tau, r.m, r.theiler) == want
    if r.m == 1:
        assert r.cs == [0.0] * 32
    else:  # the same as the largest dimension that fits
        same = zembra.gp_correlation_dimension(x, opts(tau_override=50, m_override=20))
        assert all(getattr(r, f) == getattr(same, f) for f in RESULT_FIELDS)


def test_zero_overrides():
    x = series("walk", 300)
    r = zembra.gp_correlation_dimension(x, opts(ami_max_lag=0))
    assert r.ami_lags == [] and r.tau == 1 and r.theiler == 10  # max(len/10, 1) and 10 tau
    assert_matches(r, reference_full(x, ami_max_lag=0))
    with pytest.raises(ValueError) as ei:
        zembra.gp_correlation_dimension(x, opts(m_override=0))
    assert str(ei.value) == INVALID
    r = zembra.gp_correlation_dimension(x[:50], opts(m_override=0))  # short series: m = 10 anyway
    assert r.m == 10
    r = zembra.gp_correlation_dimension(x, opts(fnn_m_max=1))
    assert r.fnn_ms == [] and r.m == 1


def test_width_bins_and_fnn_options_follow_the_reference():
    x = series("logistic", 400)
    kw = dict(ami_quantile_bins=False, ami_n_bins=3, fnn_rtol=1.0, fnn_atol=0.5, fnn_threshold=0.3,
              theiler_override=0)
    assert_matches(zembra.gp_correlation_dimension(x, opts(**kw)), reference_full(x, **kw))


def _scan_tau(x):
    return delay_choice(standardise(x), DEFAULTS)[0]


def test_45_points_run_both_scans_then_embed_with_10_and_1():
    x = next(s for s in (series("noise", 45, k) for k in range(50)) if _scan_tau(s) <= 3)
    r = zembra.gp_correlation_dimension(x)
    assert (r.tau, r.m, r.theiler) == (1, 10, r.theiler) and r.ami_lags == list(range(1, 45))
    assert r.fnn_ms == list(range(2, 13)) and len(r.rs) == 12
    assert_matches(r, reference_full(x))


def test_45_points_whose_delay_is_4_fail_the_dimension_scan():
    t = np.arange(45)
    x = next(s for s in (np.sin(2 * np.pi * t / p) for p in np.arange(10, 30, 0.5)) if _scan_tau(s) == 4)
    with pytest.raises(ValueError) as ei:
        zembra.gp_correlation_dimension(x)
    assert str(ei.value) == INVALID


# ------------------------------------------------------------------------------------------------
# Correlation sums and fit
# ------------------------------------------------------------------------------------------------

def test_no_admitted_pair():
    x = series("noise", 40)
    r = zembra.gp_correlation_dimension(x, opts(tau_override=1, m_override=1, theiler_override=50))
    assert r.cs == [0.0] * 12 and r.log_c == [-690.7755] * 12
    assert (r.fit_start, r.fit_end) == (3, 9)
    assert_matches(r, reference_full(x, tau_override=1, m_override=1, theiler_override=50))


def test_radius_below_every_admitted_distance_and_exact_hit():
    # z = 0, 1, 2, 4 (m = 1): sorted distances 1 1 2 2 3 4; the median 2 makes r_0 = 1, which equals
    # two admitted squared distances, so no +1; below-every-distance radii give 2/P.
    z = [0.0, 1.0, 2.0, 4.0]
    rs, cs = zt.gp_sums(z, 1, 1, 0, 4, (50.0, 100.0))
    ref_rs, ref_cs = correlation_sums(np.array(z)[:, None], 0, 4, 50.0, 100.0)
    assert rs[0] == 1.0 and cs == ref_cs and cs[0] == 2 * 2 / 6
    rs, cs = zt.gp_sums([0.0, 10.0, 10.5, 11.0, 30.0], 1, 1, 2, 3, (0.0, 100.0))  # admitted: 11, 20, 30
    assert cs[0] == 2 * 1 / 3


@pytest.mark.parametrize("m,tau,w,n_r,p", [(1, 1, 0, 12, (5.0, 90.0)), (3, 2, 5, 16, (0.0, 100.0)),
                                           (70, 1, 3, 20, (-10.0, 300.0)), (4, 1, 1000, 12, (5.0, 90.0))])
def test_correlation_sums_match_reference(m, tau, w, n_r, p):
    z = list(np.round(np.random.default_rng(m).normal(size=160), 2))  # ties among the distances
    rs, cs = zt.gp_sums(z, m, tau, w, n_r, p)
    ref_rs, ref_cs = correlation_sums(embed(np.array(z), m, tau), w, n_r, *p)
    assert cs == ref_cs and rs == pytest.approx(ref_rs, rel=1e-13)


@pytest.mark.parametrize("z,m,p,msg", [
    ([1.0], 1, (5.0, 90.0), "数值计算问题：距离列表为空"),
    ([1.0, 2.0, 4.0], 3, (5.0, 90.0), "数值计算问题：距离列表为空"),
    ([0.0, 1.0, 3.0, 7.0], 1, (100.0, 0.0), "数值计算问题：半径范围无效"),
])
def test_correlation_sum_failures(z, m, p, msg):
    with pytest.raises(ValueError, match=f"^{msg}$"):
        zt.gp_sums(z, m, 1, 0, 12, p)


def test_failures_through_the_entry():
    x = series("noise", 101)
    with pytest.raises(ValueError) as ei:
        zembra.gp_correlation_dimension(x, opts(r_percentile_lo=100, r_percentile_hi=0))
    assert str(ei.value) == PREFIX + "数值计算问题：半径范围无效"
    with pytest.raises(ValueError) as ei:  # one embedded point
        zembra.gp_correlation_dimension(x, opts(m_override=2, tau_override=100))
    assert str(ei.value) == PREFIX + "数值计算问题：距离列表为空"


@pytest.mark.parametrize("seed", range(4))
def test_scaling_fit_matches_reference_on_odd_curves(seed):
    g = np.random.default_rng(seed)
    n_r = [12, 16, 24, 32][seed]
    lr = list(np.sort(g.normal(size=n_r)))
    cs = list(np.sort(g.uniform(0, [1.0, 0.05, 2.0, 1.0][seed], size=n_r)))
    lc = [math.log(c) if c > 0 else -690.7755 for c in cs]
    for m, kw in ((3, {}), (11, dict(fit_max_len=0, c_lo=0.2, c_hi=0.6, alpha=1.0))):
        got = zt.gp_fit(lr, lc, cs, m, **kw)
        o = dict(DEFAULTS, **{("stability_alpha" if k == "alpha" else k): v for k, v in kw.items()})
        want = scaling_fit(lr, lc, cs, m, o)
        assert got[:2] == want[:2]
        assert got[2:] == pytest.approx(want[2:], rel=1e-9, abs=1e-9)


def test_local_slope_curve_ends():
    x = list(np.linspace(0, 1, 12))
    y = [2 * v + 1 for v in x]
    s7, s5 = zt.gp_local_slopes(x, y, 7), zt.gp_local_slopes(x, y, 5)
    assert [v is None for v in s7] == [True] * 3 + [False] * 6 + [True] * 3
    assert [v is None for v in s5] == [True] * 2 + [False] * 8 + [True] * 2
    assert s7[5] == pytest.approx(2.0)
    assert zt.gp_local_slopes(x[:4], y[:4], 5) == [None] * 4
    assert zt.gp_local_slopes([1.0] * 7, y[:7], 7) == [None] * 7  # denominator 0: undefined


# ------------------------------------------------------------------------------------------------
# Entry points
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind,n", [("walk", 61), ("noise", 100), ("sine", 150), ("logistic", 300),
                                    ("walk", 520), ("noise", 700)])
def test_full_computation_matches_reference(kind, n):
    x = series(kind, n)
    r = zembra.gp_correlation_dimension(x)
    assert_matches(r, reference_full(x))
    assert len(r.rs) == radii_count(n)
    if n > 500 and r.fit_start != 8:
        assert 3 <= r.fit_end - r.fit_start <= 14


@pytest.mark.parametrize("n", [30, 45, 60])
def test_auto_reduced_layout(n):
    x = series("noise", n, 5)
    r = zembra.gp_correlation_dimension_auto(x)
    assert (r.tau, r.m, r.theiler, r.fit_start, r.fit_end) == (1, 10, 1, 3, 9)
    assert len(r.rs) == 12 and r.ami_lags == r.ami_values == r.fnn_ms == r.fnn_ratios == []
    assert r.local_slopes[0] is None and r.local_slopes[11] is None
    assert_matches(r, reference_reduced(x))


def test_auto_on_61_points_is_the_full_call():
    x = series("sine", 61, 2)
    a, b = zembra.gp_correlation_dimension_auto(x), zembra.gp_correlation_dimension(x, None)
    for f in RESULT_FIELDS:
        if f == "ami_values":
            assert a.ami_values == pytest.approx(b.ami_values, rel=0, abs=1e-12)
        else:
            assert getattr(a, f) == getattr(b, f), f


@pytest.mark.parametrize("fn", [zembra.gp_correlation_dimension, zembra.gp_correlation_dimension_auto])
def test_input_errors(fn):
    def msg(x):
        with pytest.raises(ValueError) as ei:
            fn(x)
        return str(ei.value)

    assert msg(series("noise", 29)) == PREFIX + "输入序列过短，需要至少 30 个点，得到 29"
    assert msg(np.full(20, np.nan)) == PREFIX + "输入序列过短，需要至少 30 个点，得到 20"  # length first
    assert msg(np.full(100, 3.5)) == PREFIX + "输入序列过于恒定，标准差为 0"
    assert msg(np.zeros(20001)) == PREFIX + "输入序列过长，最多支持 20000 个点，得到 20001"
    for bad in (np.nan, np.inf, -np.inf):
        x = series("noise", 100)
        x[50] = bad
        assert msg(x) == PREFIX + "输入序列包含 NaN 或无穷值"
    x = series("noise", 100)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(x[::-1])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        fn(np.repeat(x, 2)[::2])
    fn(x[::-1].copy())
    for bad in (list(x), x.astype(np.float32), x.reshape(10, 10), None):
        with pytest.raises(TypeError, match="^argument 'x': "):
            fn(bad)


def test_opts_argument():
    x = series("noise", 100)
    with pytest.raises(TypeError, match="^argument 'opts': "):
        zembra.gp_correlation_dimension(x[::-1], {"tau_override": 3})  # checked before contiguity
    with pytest.raises(TypeError, match="^argument 'opts': "):
        zembra.gp_correlation_dimension(x, zembra.gp_correlation_dimension_auto(x))
    a = zembra.gp_correlation_dimension(x, zembra.gp_create_default_options())
    b = zembra.gp_correlation_dimension(x, opts=None)
    assert all(getattr(a, f) == getattr(b, f) for f in RESULT_FIELDS)


def test_short_full_call_and_thirty_points():
    x = series("noise", 30, 1)
    assert zembra.gp_correlation_dimension_auto(x).m == 10
    try:
        r = zembra.gp_correlation_dimension(x)
    except ValueError as e:
        assert str(e) == INVALID
    else:
        assert (r.tau, r.m) == (1, 10)


@pytest.mark.parametrize("n,kw", [(2000, dict(tau_override=0, m_override=10**9)),
                                  (20000, dict(tau_override=1, fnn_m_max=10**6))])
def test_oversized_work_is_refused(n, kw):
    with pytest.raises(ValueError) as ei:
        zembra.gp_correlation_dimension(series("noise", n), opts(**kw))
    assert str(ei.value) == PREFIX + "数值计算问题：嵌入规模过大，计算量超过上限"


def test_repeatable_and_view_independent():
    x = series("walk", 400)
    a = zembra.gp_correlation_dimension(x)
    b = zembra.gp_correlation_dimension(np.asfortranarray(x.copy()))
    assert all(getattr(a, f) == getattr(b, f) for f in RESULT_FIELDS)
