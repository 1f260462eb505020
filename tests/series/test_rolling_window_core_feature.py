"""Rolling window core feature, four variants, against an oracle written from the definition."""
import math

import numpy as np
import pytest

import zembra

EPS = 2.220446049250313e-16
NAMES = ["", "_optimized", "_simd", "_ultra"]
FUNCS = {s: getattr(zembra, "rolling_window_core_feature" + s) for s in NAMES}
AGREEING = ["", "_optimized", "_simd"]


def sums(x, y, p):
    sx = sy = sxx = syy = sxy = 0.0
    l = 0
    for i in range(len(x)):
        if i == p or math.isnan(x[i]) or math.isnan(y[i]):
            continue
        sx += x[i]; sy += y[i]; sxx += x[i] * x[i]; syy += y[i] * y[i]; sxy += x[i] * y[i]
        l += 1
    return sx, sy, sxx, syy, sxy, l


def corr_plain(x, y, p=None):
    sx, sy, sxx, syy, sxy, l = sums(x, y, p)
    if l < 2:
        return None
    vx, vy = l * sxx - sx * sx, l * syy - sy * sy
    if abs(vx) < EPS or abs(vy) < EPS:
        return None
    try:
        r = (l * sxy - sx * sy) / (math.sqrt(vx) * math.sqrt(vy))
    except ValueError:  # square root of a negative value: NaN
        r = math.nan
    r = r if r > -1 else -1.0
    return min(r, 1.0)


def corr_ultra(x, y, p=None):
    sx, sy, sxx, syy, sxy, l = sums(x, y, p)
    if l < 2:
        return None
    vx, vy = l * sxx - sx * sx, l * syy - sy * sy
    fx, fy = abs(vx) < 1e-12, abs(vy) < 1e-12
    if fx and fy:
        return 1.0 if abs(sx / l - sy / l) < 1e-12 else 0.0
    if fx or fy:
        return 0.0
    if not vx * vy > 0 and not math.isnan(vx * vy):
        return 0.0
    r = (l * sxy - sx * sy) / math.sqrt(vx * vy) if not math.isnan(vx * vy) else math.nan
    if math.isnan(r):
        r = 0.0
    return max(-1.0, min(1.0, r))


def stats_ref(win):
    v = [a for a in win if not math.isnan(a)]
    if len(v) < 2:
        return False
    mean = sum(v) / len(v)
    ss = 0.0
    for a in v:
        ss += (a - mean) ** 2
    return math.sqrt(ss / len(v)) > EPS


def var_ok(v):
    if len(v) <= 1:
        return False
    s = sq = 0.0
    for a in v:
        s += a; sq += a * a
    var = sq / len(v) - (s / len(v)) * (s / len(v))
    return var > EPS and math.sqrt(var) > EPS


def stats_opt(win):
    v = [a for a in win if not math.isnan(a)]
    if len(v) <= 1:
        return False
    s = sq = 0.0
    for a in v:
        s += a; sq += a * a
    mean = s / len(v)
    var = sq / len(v) - mean * mean
    sd = math.sqrt(var) if var > EPS else 0.0
    return sd > EPS


def oracle(x, w, variant):
    x = [float(a) for a in x]
    n = len(x)
    W = n - w + 1
    win = [x[j:j + w] for j in range(W)]
    core = [math.nan] * n
    minor = [math.nan] * n
    corr = corr_ultra if variant == "_ultra" else corr_plain
    if variant == "":
        adm = [stats_ref(v) for v in win]
    elif variant == "_optimized":
        adm = [stats_opt(v) for v in win]
    else:
        adm = [True] * W
    for j in range(W):
        if variant == "_optimized" and not adm[j]:
            continue
        others = [k for k in range(W) if k != j and adm[k]]
        B = [c for c in (corr(win[j], win[k]) for k in others) if c is not None]
        if variant in ("_optimized", "_ultra") and not B:
            continue
        changes = []
        for p in range(w):
            if variant == "_optimized" and not var_ok([a for i, a in enumerate(win[j]) if i != p and not math.isnan(a)]):
                M = []
            else:
                M = [c for c in (corr(win[j], win[k], p) for k in others) if c is not None]
            if len(M) != len(B) or (variant != "_ultra" and not B):
                changes.append(math.nan)
                continue
            d = [b - m for b, m in zip(B, M) if not (math.isnan(b) or math.isnan(m))]
            if variant == "_ultra":
                d = [e for e in d if abs(e) > 1e-12]
                if not d:
                    changes.append(0.0)
                else:
                    sa = sq = 0.0
                    for e in d:
                        sa += abs(e); sq += e * e
                    changes.append(0.7 * (sa / len(d)) + 0.3 * math.sqrt(sq / len(d)))
            else:
                sq = 0.0
                for e in d:
                    sq += e * e
                changes.append(math.sqrt(sq / len(d)) if d else math.nan)
        lo, hi, cp, mp = math.inf, -math.inf, None, None
        for p, c in enumerate(changes):
            if math.isnan(c):
                continue
            if cp is None or c < lo:
                lo, cp = c, p
            if mp is None or c > hi:
                hi, mp = c, p
        if cp is not None:
            core[j + w - 1] = x[j + cp]
            minor[j + w - 1] = x[j + mp]
    return np.array(core), np.array(minor)


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


@pytest.fixture(scope="module")
def normal200():
    return np.random.default_rng(42).standard_normal(200)


def test_three_variants_identical(normal200):
    ref = FUNCS[""](normal200, 5)
    assert np.isfinite(ref[0][4:]).all()
    for s in ("_optimized", "_simd"):
        out = FUNCS[s](normal200, 5)
        assert same(out[0], ref[0]) and same(out[1], ref[1]), s


def _tricky60():
    x = np.random.default_rng(7).standard_normal(60)
    x[12] = np.nan
    x[30:36] = 2.0  # flat stretch
    x[45] = np.inf
    x[50] = 1e-9 + x[49]  # nearly flat pair
    return x


@pytest.mark.parametrize("variant", NAMES)
@pytest.mark.parametrize("series", ["normal", "tricky"])
def test_against_oracle(variant, series):
    x = np.random.default_rng(3).standard_normal(60) if series == "normal" else _tricky60()
    core, minor = FUNCS[variant](x, 5)
    ocore, ominor = oracle(x, 5, variant)
    assert same(core, ocore) and same(minor, ominor)


def test_window_with_nan_reports_nan_core():
    x = np.random.default_rng(9).standard_normal(30)
    x[10] = np.nan
    core, _ = FUNCS[""](x, 4)
    # Windows 7..10 hold position 10; masking it changes nothing, so its change 0 is smallest.
    assert np.isnan(core[10:14]).all()


@pytest.mark.parametrize("variant", NAMES)
def test_validation_and_defaults(variant):
    f = FUNCS[variant]
    x = np.random.default_rng(1).standard_normal(12)
    for bad in (0, 1):
        with pytest.raises(ValueError, match="^窗口大小必须至少为2$"):
            f(x, bad)
    with pytest.raises(ValueError, match="^窗口大小不能超过序列长度$"):
        f(x, 13)
    with pytest.raises(ValueError, match="^窗口大小不能超过序列长度$"):
        f(x[:4])
    with pytest.raises(OverflowError):
        f(x, -1)
    for a, b in zip(f(x), f(x, None)):
        assert same(a, b)
    for a, b in zip(f(x), f(x, 5)):
        assert same(a, b)
    core, minor = f(x[:5], 5)  # one window, no other
    assert core.dtype == np.float64 and core.shape == (5,) and np.isnan(core).all() and np.isnan(minor).all()


def test_constant_series():
    x = np.ones(12)
    for s in AGREEING:
        core, minor = FUNCS[s](x, 4)
        assert np.isnan(core).all() and np.isnan(minor).all(), s
    core, minor = FUNCS["_ultra"](x, 4)
    assert np.isnan(core[:3]).all() and (core[3:] == 1.0).all() and (minor[3:] == 1.0).all()


def test_strided_input(normal200):
    for s in NAMES:
        a = FUNCS[s](normal200[::-3], 4)
        b = FUNCS[s](normal200[::-3].copy(), 4)
        assert same(a[0], b[0]) and same(a[1], b[1])


def test_long_series_pair_store_is_bounded():
    # 4,200 windows: the full pair store would be ~8.8 M entries, above the store's bound.
    x = np.random.default_rng(2).standard_normal(4202)
    a = FUNCS["_optimized"](x, 3)
    b = FUNCS[""](x, 3)
    assert np.isfinite(a[0][2:]).all()
    assert same(a[0], b[0]) and same(a[1], b[1])
