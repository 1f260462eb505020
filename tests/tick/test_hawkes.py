"""Hawkes fits of trade streams: the EM fit, intensities and log-likelihood, the event clusters,
the price indicators and the advice texts."""
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
LN2 = math.log(2.0)
LN4 = 1.3862943611198906

SHARED_KEYS = [
    "mu", "alpha", "beta", "branching_ratio", "mean_intensity", "exogenous_intensity", "endogenous_intensity",
    "expected_cluster_size", "half_life", "mean_parent_child_interval", "log_likelihood", "event_intensities",
    "root_probabilities", "expected_children", "cluster_assignments", "cluster_sizes", "cluster_durations",
    "cluster_volumes",
]
ARRAY_DTYPES = {
    "event_intensities": np.float64, "root_probabilities": np.float64, "expected_children": np.float64,
    "cluster_assignments": np.int32, "cluster_sizes": np.int32, "cluster_durations": np.float64,
    "cluster_volumes": np.float64, "cluster_price_changes": np.float64, "time_intervals": np.float64,
}
OPTIONAL_AFTER_GUESS = [
    "max_iterations", "tolerance", "cluster_merge_threshold", "max_parent_search_window",
    "parent_time_threshold_factor", "merge_search_window", "merge_time_threshold_factor",
    "relax_factor_multiplier",
]


# ---------------------------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------------------------

def simulate(mu, alpha, beta, horizon, seed):
    """A Hawkes process with an exponential kernel, generated through its branching structure."""
    rng = np.random.default_rng(seed)
    gen = rng.uniform(0.0, horizon, rng.poisson(mu * horizon))
    out = [gen]
    while gen.size:
        k = rng.poisson(alpha / beta, gen.size)
        gen = np.repeat(gen, k) + rng.exponential(1.0 / beta, k.sum())
        gen = gen[gen < horizon]
        out.append(gen)
    return np.sort(np.concatenate(out))


def bursty(n, seed):
    """Trade-like times: bursts of trades a few milliseconds apart, many sharing a millisecond."""
    rng = np.random.default_rng(seed)
    t = simulate(0.3, 1.6, 2.0, 4 * n, seed)[:n]
    t = np.round(t, 3)
    return t, rng.integers(1, 50, t.size) * 100.0, 10.0 + np.cumsum(rng.normal(0, 0.01, t.size))


@pytest.fixture(scope="module")
def day():
    return bursty(600, 3)


# ---------------------------------------------------------------------------------------------
# References written from the definitions
# ---------------------------------------------------------------------------------------------

def direct_intensities(t, mu, alpha, beta):
    """mu + alpha * sum over j <= i of exp(-beta (t_i - t_j)), an O(n^2) NumPy sum."""
    d = t[:, None] - t[None, :]
    mask = np.tril(np.ones((t.size, t.size), dtype=bool))
    return mu + alpha * np.where(mask, np.exp(-beta * np.where(mask, d, 0.0)), 0.0).sum(axis=1)


def direct_log_likelihood(t, mu, alpha, beta):
    lam = direct_intensities(t, mu, alpha, beta)
    t0, t1 = t[0], t[-1]
    return np.log(lam).sum() - mu * (t1 - t0) - alpha / beta * (t.size - np.exp(-beta * (t1 - t)).sum())


def clamp(x, lo, hi):
    return min(max(x, lo), hi)


def scalar_intensities(t, mu, alpha, beta):
    lam = [mu + alpha]
    for i in range(1, len(t)):
        lam.append((lam[-1] - mu) * math.exp(-beta * (t[i] - t[i - 1])) + mu + alpha)
    return lam


def scalar_ll(t, mu, alpha, beta):
    lam = scalar_intensities(t, mu, alpha, beta)
    s_log = 0.0
    for x in lam:
        s_log += math.log(x)
    s_exp = 0.0
    for x in t:
        s_exp += math.exp(-beta * (t[-1] - x))
    return s_log - mu * (t[-1] - t[0]) - (alpha / beta) * (len(t) - s_exp)


def scalar_fit(t, mu0, alpha0, beta0, max_iterations, tolerance):
    """The EM fit, step by step in plain Python floats (the same operations in the same order)."""
    n, span = len(t), t[-1] - t[0]
    mu, alpha = clamp(mu0, 0.001, 1000.0), clamp(alpha0, 0.001, 1000.0)
    beta = beta0 if beta0 > 0.01 else clamp(5.0 / (span / n), 0.01, 1000.0)
    if alpha / beta >= 0.95:
        alpha = 0.5 * beta
    if max_iterations == 0:
        return mu, alpha, beta
    ll = scalar_ll(t, mu, alpha, beta)
    for it in range(1, max_iterations + 1):
        lam = scalar_intensities(t, mu, alpha, beta)
        r = 0.0
        for x in lam:
            r += clamp(mu / x, 0.0, 1.0)
        window = 10.0 / beta
        s = d = 0.0
        for i in range(n):
            c, added = 0.0, 0
            for j in range(i + 1, n):
                gap = t[j] - t[i]
                if gap > window:
                    break
                e = math.exp(-beta * gap)
                d += gap * e
                if added < 200:
                    c += alpha * e / lam[j]
                    added += 1
            s += c
        mu2 = clamp(r / span, 0.001, 1000.0)
        if s > 0 and d > 0:
            alpha2, beta2 = clamp(s / n, 0.001, 1000.0), clamp(s / d, 0.01, 1000.0)
        else:
            alpha2, beta2 = alpha, beta
        if alpha2 / beta2 >= 0.95:
            alpha2 = 0.8 * beta2
        ll2 = scalar_ll(t, mu2, alpha2, beta2)
        if ll2 - ll < tolerance:
            return mu2, alpha2, beta2
        if abs(mu2 - mu) < tolerance and abs(alpha2 - alpha) < tolerance and abs(beta2 - beta) < tolerance:
            return mu2, alpha2, beta2
        mu, alpha, beta, ll = mu2, alpha2, beta2, ll2
    return mu, alpha, beta


def ref_clusters(t, v, mu, alpha, beta, lam, threshold=0.8, parent_window=200, parent_factor=10.0,
                 merge_window=500, merge_factor=20.0, relax=3.0):
    n = len(t)
    root = [mu / lam[i] for i in range(n)]
    children = []
    for i in range(n):
        s, added = 0.0, 0
        for j in range(i + 1, n):
            if added >= parent_window or t[j] - t[i] > parent_factor / beta:
                break
            s += alpha * math.exp(-beta * (t[j] - t[i])) / lam[j]
            added += 1
        children.append(s)
    theta = clamp(threshold, 0.0, 1.0)
    rho = max(1.0 - theta, 0.0)
    w = math.floor((1 + 2 * rho) * merge_window + 0.5)
    limit = (1 + rho * relax) * (merge_factor / beta)
    ids, first, last, vol, cnt = [], [], [], [], []
    for q in range(n):
        best, best_p = None, None
        p_root = mu / lam[q]
        running = p_root
        for j in range(q - 1, q - 1 - min(q, w), -1):
            gap = t[q] - t[j]
            if gap > limit:
                break
            p = alpha * math.exp(-beta * gap) / lam[q]
            if p > running:
                best, best_p = j, p
            running = max(p, running)
        if best is not None and best_p > theta * p_root:
            c = ids[best]
            first[c], last[c] = min(first[c], t[q]), max(last[c], t[q])
            vol[c] += v[q]
        else:
            c = len(cnt)
            first.append(t[q]), last.append(t[q]), vol.append(v[q]), cnt.append(0)
        ids.append(c)
        cnt[c] += 1
    return root, children, ids, cnt, [b - a for a, b in zip(first, last)], vol


def check_arrays(r, n):
    for key, dtype in ARRAY_DTYPES.items():
        if key in r:
            assert r[key].dtype == dtype, key
    for key in ["event_intensities", "root_probabilities", "expected_children", "cluster_assignments"]:
        assert r[key].shape == (n,)
    k = r["cluster_sizes"].size
    assert r["cluster_durations"].shape == (k,) and r["cluster_volumes"].shape == (k,)


# ---------------------------------------------------------------------------------------------
# fit_hawkes_process: errors and argument rules
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("nt, nv, message", [
    (9, 9, "数据点数量必须大于等于10"),
    (5, 6, "event_times和event_volumes长度必须相同"),
    (0, 0, "数据点数量必须大于等于10"),
    (12, 11, "event_times和event_volumes长度必须相同"),
])
def test_fit_length_and_count_messages(nt, nv, message):
    with pytest.raises(ValueError) as e:
        zembra.fit_hawkes_process(np.arange(nt, dtype=float), np.ones(nv))
    assert str(e.value) == message


def test_ten_events_are_enough():
    r = zembra.fit_hawkes_process(np.arange(10.0), np.ones(10))
    assert list(r) == SHARED_KEYS
    check_arrays(r, 10)


@pytest.mark.parametrize("fn, extra", [
    (zembra.fit_hawkes_process, ()),
    (zembra.hawkes_event_indicators, (np.ones(12),)),
])
def test_initial_guess_and_none_rules(fn, extra):
    t, v = np.arange(12.0), np.ones(12)
    with pytest.raises(TypeError) as e:
        fn(t, v, *extra, initial_guess=[0.5, 0.2, 1.0])
    assert str(e.value) == "argument 'initial_guess': 'list' object cannot be converted to 'tuple'"
    for guess in [(0.5, 0.2), (0.5, 0.2, 1.0, 4.0), ()]:
        with pytest.raises(ValueError) as e:
            fn(t, v, *extra, initial_guess=guess)
        assert str(e.value) == f"expected tuple of length 3, but got tuple of length {len(guess)}"
    with pytest.raises(TypeError, match="^argument 'initial_guess': "):
        fn(t, v, *extra, initial_guess=(0.5, "a", 1.0))
    assert fn(t, v, *extra, initial_guess=None)["mu"] == fn(t, v, *extra)["mu"]
    for name in OPTIONAL_AFTER_GUESS:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            fn(t, v, *extra, **{name: None})
    for name in ["max_iterations", "max_parent_search_window", "merge_search_window"]:
        with pytest.raises(OverflowError):
            fn(t, v, *extra, **{name: -1})


def test_nan_times_are_refused_after_the_shape_checks():
    t = np.arange(12.0)
    t[4] = NAN
    for call in [lambda: zembra.fit_hawkes_process(t, np.ones(12)),
                 lambda: zembra.hawkes_event_indicators(t, np.ones(12), np.ones(12))]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "event_times must not contain NaN"
    with pytest.raises(ValueError, match="长度必须相同"):
        zembra.fit_hawkes_process(t, np.ones(11))
    with pytest.raises(ValueError, match="大于等于10"):
        zembra.fit_hawkes_process(t[:9], np.ones(9))
    # only the events in use are looked at
    assert zembra.hawkes_event_indicators(t, np.ones(4), np.ones(12))["cluster_sizes"].sum() == 4


# ---------------------------------------------------------------------------------------------
# Starting point, clamps and guards
# ---------------------------------------------------------------------------------------------

def test_zero_iterations_returns_the_clamped_and_guarded_start():
    r = zembra.fit_hawkes_process(np.arange(10.0), np.ones(10), initial_guess=(0.0001, 5.0, 2.0),
                                  max_iterations=0)
    assert (r["mu"], r["alpha"], r["beta"]) == (0.001, 1.0, 2.0)
    r = zembra.fit_hawkes_process(np.arange(10.0), np.ones(10), initial_guess=(5000.0, 1e-9, 3.0),
                                  max_iterations=0)
    assert (r["mu"], r["alpha"], r["beta"]) == (1000.0, 0.001, 3.0)


@pytest.mark.parametrize("beta0, expected", [
    (0.01, lambda n, span: clamp(5.0 / (span / n), 0.01, 1000.0)),
    (-3.0, lambda n, span: clamp(5.0 / (span / n), 0.01, 1000.0)),
    (0.0100001, lambda n, span: 0.0100001),
    (2500.0, lambda n, span: 2500.0),
])
@pytest.mark.parametrize("span", [0.001, 7.0, 1e6])
def test_small_beta_is_replaced_and_large_kept(beta0, expected, span):
    n = 11
    t = np.linspace(0.0, span, n)
    r = zembra.fit_hawkes_process(t, np.ones(n), initial_guess=(1.0, 0.002, beta0), max_iterations=0)
    assert r["beta"] == expected(n, t[-1] - t[0])
    assert r["alpha"] == (0.002 if 0.002 / r["beta"] < 0.95 else 0.5 * r["beta"])


@pytest.mark.parametrize("n, rank", [(10, 5), (11, 6)])
def test_heuristic_start_takes_the_middle_interval(n, rank):
    rng = np.random.default_rng(n)
    gaps = rng.permutation(np.arange(1, n) * 0.37)  # distinct intervals in shuffled order
    t = np.concatenate([[100.0], 100.0 + np.cumsum(gaps)])
    r = zembra.fit_hawkes_process(rng.permutation(t), np.ones(n), max_iterations=0)
    m = np.sort(np.diff(np.sort(t)))[rank - 1]
    beta0 = LN4 / max(m, 0.001)
    assert r["beta"] == beta0
    assert r["alpha"] == 0.6 * beta0
    assert r["mu"] == clamp(0.25 * n / (t[-1] - t[0]), 0.001, 1000.0)


def test_heuristic_with_tied_times_floors_the_interval():
    t = np.repeat([1.0, 2.0], 6)  # ten of the eleven intervals are 0
    r = zembra.fit_hawkes_process(t, np.ones(12), max_iterations=0)
    assert r["beta"] == LN4 / 0.001
    assert r["alpha"] == 0.6 * r["beta"]


# ---------------------------------------------------------------------------------------------
# Intensities, log-likelihood and the EM iterations against references
# ---------------------------------------------------------------------------------------------

def test_intensities_and_log_likelihood_match_direct_sums(day):
    t, v, _ = day
    r = zembra.fit_hawkes_process(t, v)
    mu, alpha, beta = r["mu"], r["alpha"], r["beta"]
    np.testing.assert_allclose(r["event_intensities"], direct_intensities(t, mu, alpha, beta), rtol=1e-12)
    assert r["log_likelihood"] == pytest.approx(direct_log_likelihood(t, mu, alpha, beta), rel=1e-11)
    np.testing.assert_array_equal(r["root_probabilities"], mu / r["event_intensities"])
    assert r["event_intensities"].min() >= mu + alpha - 1e-12


@pytest.mark.parametrize("tolerance", [1e-6, 0.0, 1e-3, NAN, -math.inf, -0.5])
@pytest.mark.parametrize("guess", [None, (0.3, 0.2, 1.5), (2.0, 0.5, 0.005)])
def test_em_iterates_match_a_step_by_step_replica(tolerance, guess):
    t = np.round(simulate(0.4, 1.0, 2.0, 40.0, 11), 2)
    n = t.size
    tl = [float(x) for x in t]
    start = guess
    if start is None:
        gaps = np.sort(np.diff(t))
        b0 = LN4 / max(gaps[(n - 1) // 2], 0.001)
        start = (0.25 * n / (t[-1] - t[0]), 0.6 * b0, b0)
    for k in [1, 2, 3, 7, 40]:
        r = zembra.fit_hawkes_process(t, np.ones(n), initial_guess=guess, max_iterations=k, tolerance=tolerance)
        assert (r["mu"], r["alpha"], r["beta"]) == scalar_fit(tl, *start, k, tolerance), k


def test_em_children_sums_stop_at_200_later_events():
    # 260 events within 2.6 s and a start whose window 10/beta spans all of them: the children
    # sums are cut at 200 events, the pair sum D is not.
    t = np.round(np.sort(np.random.default_rng(2).uniform(0.0, 2.6, 260)), 3)
    tl = [float(x) for x in t]
    for guess in [(1.0, 0.2, 0.5), (3.0, 0.5, 2.0)]:
        for k in [1, 2]:
            r = zembra.fit_hawkes_process(t, np.ones(t.size), initial_guess=guess, max_iterations=k, tolerance=NAN)
            assert (r["mu"], r["alpha"], r["beta"]) == scalar_fit(tl, *guess, k, NAN), (guess, k)


def test_nan_tolerance_runs_exactly_max_iterations_even_past_a_fixed_point():
    # Small data reaches a fixed point or a short cycle of the EM map; long runs must land on the
    # same values as running every step.
    t = [0.0, 0.1, 0.15, 0.4, 1.0, 1.05, 1.07, 2.5, 2.6, 4.0, 4.01, 6.0]
    arr = np.array(t)
    steps = {k: scalar_fit(t, 0.3, 0.2, 1.5, k, NAN) for k in [299, 300, 301, 302, 303]}
    for k, expected in steps.items():
        r = zembra.fit_hawkes_process(arr, np.ones(12), initial_guess=(0.3, 0.2, 1.5), max_iterations=k,
                                      tolerance=NAN)
        assert (r["mu"], r["alpha"], r["beta"]) == expected, k
    r = zembra.fit_hawkes_process(arr, np.ones(12), initial_guess=(0.3, 0.2, 1.5), max_iterations=2**64 - 1,
                                  tolerance=NAN)
    assert all(math.isfinite(r[k]) for k in ("mu", "alpha", "beta"))


def test_a_fall_of_the_log_likelihood_stops_with_the_new_values():
    t = simulate(0.5, 1.2, 2.0, 400.0, 1)
    r0 = zembra.fit_hawkes_process(t, np.ones(t.size), max_iterations=0)
    r1 = zembra.fit_hawkes_process(t, np.ones(t.size), max_iterations=1)
    r = zembra.fit_hawkes_process(t, np.ones(t.size))
    assert r1["log_likelihood"] < r0["log_likelihood"]  # the first step already lowers it
    assert (r["mu"], r["alpha"], r["beta"]) == (r1["mu"], r1["alpha"], r1["beta"])
    assert r["mu"] != r0["mu"]


def test_scalar_indicators(day):
    t, v, _ = day
    r = zembra.fit_hawkes_process(t, v)
    mu, alpha, beta = r["mu"], r["alpha"], r["beta"]
    capped = clamp(alpha / beta, 0.0, 0.95)
    assert r["branching_ratio"] == alpha / beta
    assert r["exogenous_intensity"] == mu
    assert r["mean_intensity"] == mu / (1 - capped)
    assert r["endogenous_intensity"] == r["mean_intensity"] - mu
    assert r["expected_cluster_size"] == 1 / (1 - capped)
    assert r["half_life"] * beta == pytest.approx(LN2, rel=1e-15)
    assert r["mean_parent_child_interval"] * beta == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize("guess, mean_factor", [((2.0, 3.0, 1.0), 20.0), ((2.0, -1.0, 1.0), 1.0),
                                                 ((2.0, 0.5, 1.0), 2.0)])
def test_branching_ratio_is_reported_uncapped(guess, mean_factor):
    # With no events the start is reported as given, so ratios outside [0, 0.95] can be seen.
    r = zembra.hawkes_event_indicators(np.empty(0), np.empty(0), np.empty(0), initial_guess=guess)
    assert r["branching_ratio"] == guess[1] / guess[2]
    assert r["mean_intensity"] == pytest.approx(mean_factor * guess[0], rel=1e-14)
    assert r["expected_cluster_size"] == pytest.approx(mean_factor, rel=1e-14)
    assert r["endogenous_intensity"] == r["mean_intensity"] - guess[0]


# ---------------------------------------------------------------------------------------------
# Order of the events
# ---------------------------------------------------------------------------------------------

def assert_same(a, b):
    assert list(a) == list(b)
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert a[key].dtype == b[key].dtype, key
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        else:
            assert a[key] == b[key] or (math.isnan(a[key]) and math.isnan(b[key])), key


def test_unsorted_and_strided_input_fits_like_sorted(day):
    t, v, p = day
    perm = np.random.default_rng(0).permutation(t.size)
    assert np.any(np.diff(t) == 0)  # the day has trades sharing a millisecond
    sorted_fit = zembra.fit_hawkes_process(t, v)
    wide_t, wide_v = np.repeat(t, 2), np.repeat(v, 2)
    assert_same(zembra.fit_hawkes_process(wide_t[::2], wide_v[1::2]), sorted_fit)
    for order in [perm, np.arange(t.size)[::-1]]:
        tp, vp, pp = t[order], v[order], p[order]
        fit = zembra.fit_hawkes_process(tp, vp)
        stable = np.argsort(tp, kind="stable")
        assert_same(fit, zembra.fit_hawkes_process(tp[stable], vp[stable]))
        for key in ["mu", "alpha", "beta", "log_likelihood", "event_intensities", "cluster_assignments"]:
            np.testing.assert_array_equal(fit[key], sorted_fit[key])
        ind = zembra.hawkes_event_indicators(tp, vp, pp)
        assert_same(ind, zembra.hawkes_event_indicators(tp[stable], vp[stable], pp[stable]))
        assert (ind["time_intervals"] >= 0).all()


def test_equal_times_keep_their_input_order():
    t = np.array([3.0, 1.0, 1.0, 2.0, 1.0, 3.0, 2.0, 0.5, 3.0, 1.0, 2.0, 0.5])
    v = np.arange(1.0, 13.0)
    p = 100.0 + v
    order = np.argsort(t, kind="stable")
    settings = dict(initial_guess=(0.2, 1.0, 1.2), max_iterations=3, merge_search_window=0)
    r = zembra.hawkes_event_indicators(t, v, p, **settings)
    np.testing.assert_array_equal(r["cluster_volumes"], v[order])  # one cluster per event, in order
    assert_same(zembra.fit_hawkes_process(t, v, **settings),
                zembra.fit_hawkes_process(t[order], v[order], **settings))
    # the reversed input puts the tied events the other way round, and their volumes with them
    back = zembra.fit_hawkes_process(t[::-1], v[::-1], **settings)
    np.testing.assert_array_equal(back["cluster_volumes"], v[::-1][np.argsort(t[::-1], kind="stable")])
    assert not np.array_equal(back["cluster_volumes"], r["cluster_volumes"])
    np.testing.assert_array_equal(back["event_intensities"], r["event_intensities"])


# ---------------------------------------------------------------------------------------------
# Clusters
# ---------------------------------------------------------------------------------------------

CLUSTER_SETTINGS = [
    {},
    {"cluster_merge_threshold": 0.0},
    {"cluster_merge_threshold": 1.0, "merge_search_window": 3},
    {"cluster_merge_threshold": -2.0, "relax_factor_multiplier": 0.5},
    {"cluster_merge_threshold": 0.3, "merge_time_threshold_factor": 2.0, "parent_time_threshold_factor": 1.0},
    {"max_parent_search_window": 3, "merge_search_window": 1},
    {"max_parent_search_window": 0},
    {"merge_search_window": 0},
]


@pytest.mark.parametrize("settings", CLUSTER_SETTINGS)
def test_clusters_match_the_greedy_pass_and_keep_their_invariants(day, settings):
    t, v, _ = day
    r = zembra.fit_hawkes_process(t, v, **settings)
    check_arrays(r, t.size)
    ref = ref_clusters(list(t), list(v), r["mu"], r["alpha"], r["beta"], list(r["event_intensities"]),
                       **{k2: settings[k1] for k1, k2 in [
                           ("cluster_merge_threshold", "threshold"), ("max_parent_search_window", "parent_window"),
                           ("parent_time_threshold_factor", "parent_factor"), ("merge_search_window", "merge_window"),
                           ("merge_time_threshold_factor", "merge_factor"),
                           ("relax_factor_multiplier", "relax")] if k1 in settings})
    root, children, ids, sizes, durations, volumes = ref
    np.testing.assert_array_equal(r["root_probabilities"], root)
    np.testing.assert_allclose(r["expected_children"], children, rtol=1e-13, atol=0)
    np.testing.assert_array_equal(r["cluster_assignments"], ids)
    np.testing.assert_array_equal(r["cluster_sizes"], sizes)
    np.testing.assert_array_equal(r["cluster_durations"], durations)
    np.testing.assert_allclose(r["cluster_volumes"], volumes, rtol=1e-14)
    a = r["cluster_assignments"]
    assert a[0] == 0 and set(np.diff(a)) <= {0, 1}
    assert r["cluster_sizes"].sum() == t.size and r["cluster_sizes"].size == a[-1] + 1
    starts = np.flatnonzero(np.diff(np.concatenate([[-1], a])))
    ends = np.concatenate([starts[1:], [t.size]]) - 1
    np.testing.assert_array_equal(r["cluster_durations"], t[ends] - t[starts])
    np.testing.assert_allclose(r["cluster_volumes"], np.add.reduceat(v, starts), rtol=1e-13)
    assert r["expected_children"][-1] == 0.0


def test_window_settings_of_zero(day):
    t, v, _ = day
    base = zembra.fit_hawkes_process(t, v)
    assert base["cluster_sizes"].max() > 1  # the day has real clusters
    alone = zembra.fit_hawkes_process(t, v, merge_search_window=0)
    np.testing.assert_array_equal(alone["cluster_assignments"], np.arange(t.size))
    np.testing.assert_array_equal(alone["cluster_sizes"], np.ones(t.size))
    np.testing.assert_array_equal(alone["cluster_durations"], np.zeros(t.size))
    np.testing.assert_array_equal(alone["cluster_volumes"], v)
    childless = zembra.fit_hawkes_process(t, v, max_parent_search_window=0)
    np.testing.assert_array_equal(childless["expected_children"], np.zeros(t.size))
    for key in ["cluster_assignments", "cluster_sizes", "cluster_durations", "cluster_volumes"]:
        np.testing.assert_array_equal(childless[key], base[key])


@pytest.mark.parametrize("threshold, joins", [
    (1.0, False), (7.5, False),   # theta = 1: L = 2 s, the 3 s gap is beyond it
    (0.5, True),                  # rho = 0.5: L = (1 + 1.5) * 2 = 5 s
    (0.0, True), (-4.0, True),    # theta = 0: L = 8 s
    (0.99, False),                # rho = 0.01: L = 2.06 s
])
def test_merge_threshold_acts_through_the_time_limit(threshold, joins):
    # mu = 0.001, alpha = 0.5, beta = 1 (no EM step): every gap below ln(500) s would qualify.
    t = np.array([0.0, 3.0, 100.0, 200.0, 300.0, 400.0, 500.0, 600.0, 700.0, 800.0])
    r = zembra.fit_hawkes_process(t, np.arange(1.0, 11.0), initial_guess=(0.001, 0.5, 1.0), max_iterations=0,
                                  cluster_merge_threshold=threshold, merge_time_threshold_factor=2.0,
                                  merge_search_window=1)
    assert (r["mu"], r["alpha"], r["beta"]) == (0.001, 0.5, 1.0)
    assert (r["cluster_assignments"][1] == 0) == joins
    assert r["cluster_sizes"].size == (9 if joins else 10)
    assert r["cluster_volumes"][0] == (3.0 if joins else 1.0)
    assert r["cluster_durations"][0] == (3.0 if joins else 0.0)


# ---------------------------------------------------------------------------------------------
# hawkes_event_indicators
# ---------------------------------------------------------------------------------------------

def test_indicators_cut_to_the_shortest_array():
    rng = np.random.default_rng(5)
    t, v, p = np.sort(rng.uniform(0, 30, 12)), rng.uniform(1, 5, 15), rng.uniform(9, 11, 20)
    r = zembra.hawkes_event_indicators(t, v, p)
    assert list(r) == SHARED_KEYS + ["cluster_price_changes", "time_intervals"]
    check_arrays(r, 12)
    assert r["cluster_price_changes"].shape == (12,) and r["time_intervals"].shape == (12,)
    assert r["cluster_volumes"].sum() == pytest.approx(v[:12].sum())
    np.testing.assert_array_equal(r["time_intervals"], np.concatenate([[0.0], np.diff(t)]))


def test_indicators_of_one_event_and_of_none():
    r = zembra.hawkes_event_indicators(np.array([5.0]), np.array([300.0]), np.array([10.0]))
    for key, value in [("cluster_sizes", [1]), ("cluster_price_changes", [0.0]), ("time_intervals", [0.0]),
                       ("cluster_durations", [0.0]), ("cluster_volumes", [300.0]), ("cluster_assignments", [0])]:
        np.testing.assert_array_equal(r[key], value, err_msg=key)
    assert r["log_likelihood"] == pytest.approx(math.log(r["mu"] + r["alpha"]))
    empty = zembra.hawkes_event_indicators(np.empty(0), np.ones(3), np.ones(3), initial_guess=(0.0001, 5.0, 0.0))
    assert (empty["mu"], empty["alpha"], empty["beta"]) == (0.0001, 5.0, 0.0)  # no clamps without events
    assert empty["log_likelihood"] == 0.0 and empty["half_life"] == math.inf
    assert list(empty) == SHARED_KEYS + ["cluster_price_changes", "time_intervals"]
    for key, dtype in ARRAY_DTYPES.items():
        assert empty[key].shape == (0,) and empty[key].dtype == dtype, key


def test_indicators_default_start_and_agreement_with_the_plain_fit(day):
    t, v, p = day
    r = zembra.hawkes_event_indicators(t, v, p, max_iterations=0)
    assert (r["mu"], r["alpha"], r["beta"], r["branching_ratio"]) == (0.5, 0.2, 1.0, 0.2)
    for settings in [dict(initial_guess=(0.5, 0.2, 1.0)), dict(initial_guess=(0.1, 1.0, 4.0), tolerance=1e-9,
                                                                 cluster_merge_threshold=0.4)]:
        ind = zembra.hawkes_event_indicators(t, v, p, **settings)
        plain = zembra.fit_hawkes_process(t, v, **settings)
        assert_same({k: ind[k] for k in SHARED_KEYS}, plain)
    assert_same({k: zembra.hawkes_event_indicators(t, v, p)[k] for k in SHARED_KEYS},
                zembra.fit_hawkes_process(t, v, initial_guess=(0.5, 0.2, 1.0)))


def test_cluster_price_markers(day):
    t, v, p = day
    r = zembra.hawkes_event_indicators(t, v, p, initial_guess=(0.05, 0.5, 3.0), max_iterations=0)
    a = r["cluster_assignments"]
    expected = np.empty(t.size)
    for c in range(r["cluster_sizes"].size):
        idx = np.flatnonzero(a == c)
        last = idx[np.argmax(t[idx])]  # the first of the events at the largest time
        expected[idx] = p[last] - p[idx[0]]
    np.testing.assert_array_equal(r["cluster_price_changes"], expected)
    assert np.any(expected != 0.0)
    alone = zembra.hawkes_event_indicators(t, v, p, merge_search_window=0)
    np.testing.assert_array_equal(alone["cluster_price_changes"], np.zeros(t.size))


def test_price_marker_of_a_cluster_ending_in_a_tie():
    # One cluster: 0, 0.01, 0.02, 0.02 (tied last time). The earlier of the tied events marks it.
    t = np.array([0.0, 0.01, 0.02, 0.02])
    p = np.array([10.0, 10.5, 11.0, 12.0])
    r = zembra.hawkes_event_indicators(t, np.ones(4), p, initial_guess=(0.001, 5.0, 10.0), max_iterations=0)
    np.testing.assert_array_equal(r["cluster_assignments"], [0, 0, 0, 0])
    np.testing.assert_array_equal(r["cluster_price_changes"], [1.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(r["time_intervals"], np.concatenate([[0.0], np.diff(t)]))


# ---------------------------------------------------------------------------------------------
# analyze_hawkes_indicators
# ---------------------------------------------------------------------------------------------

ADVICE_KEYS = [
    "branching_ratio", "branching_level", "branching_interpretation", "cluster_size_score",
    "cluster_interpretation", "market_memory_score", "memory_interpretation", "overall_market_state",
    "trading_suggestions", "total_clusters", "large_clusters_10", "max_cluster_size",
]


def advise(sizes=(), mu=0.5, beta=2.0, b=0.5, e=2.0, h=0.3):
    return zembra.analyze_hawkes_indicators(mu, 0.0, beta, b, 0.0, e, h, np.asarray(sizes, dtype=np.int32))


def test_advice_of_empty_clusters():
    r = advise([])
    assert list(r) == ADVICE_KEYS
    assert r["cluster_size_score"] == 0.0 and r["cluster_interpretation"] == "No valid clusters"
    assert (r["total_clusters"], r["large_clusters_10"], r["max_cluster_size"]) == (0, 0, 0)
    assert all(type(r[k]) is int for k in ["total_clusters", "large_clusters_10", "max_cluster_size"])
    assert "No significant large clusters: Market fragmented, volatility may be low" in r["trading_suggestions"]


@pytest.mark.parametrize("sizes, score, text", [
    ([1, 1, 1, 12], 0.55, "Moderate clustering: Multi-event clusters account for 25.0%, 1 clusters with 10+ events"),
    ([2, 3], 1.0, "Strong clustering: Multi-event clusters account for 100.0%, max cluster size 3 events"),
    ([1, 1], 0.30000000000000004, "Weak clustering: Mostly single-event clusters with few multi-event clusters"),
    ([1, 0, -3, 9], 1 - 0.7 / 4, "Strong clustering: Multi-event clusters account for 75.0%, max cluster size 9 events"),
    ([-7, -2], 1.0, "Strong clustering: Multi-event clusters account for 100.0%, max cluster size -2 events"),
])
def test_cluster_score_and_text(sizes, score, text):
    r = advise(sizes)
    assert r["cluster_size_score"] == pytest.approx(score, abs=1e-15)
    assert r["cluster_interpretation"] == text
    assert r["max_cluster_size"] == max(sizes)
    assert r["total_clusters"] == len(sizes)


def test_few_and_many_large_clusters():
    r = advise([1, 1, 1, 12])
    assert "Few large clusters: Max cluster 12 events, watch abnormal clustering" in r["trading_suggestions"]
    many = [10, 11, 30, 12, 15, 1]
    for mu, lines in [(2.0, 7), (0.05, 7), (0.5, 6), (1.0, 6), (0.1, 6)]:
        s = advise(many, mu=mu)["trading_suggestions"]
        assert len(s) == lines, mu
        assert s[4:6] == ["Multiple large clusters: 5 clusters with 10+ events, obvious local clustering",
                          "Watch volume spikes: Large clusters usually accompanied by volume expansion"]
    assert advise(mu=2.0)["trading_suggestions"][-1] == \
        "High activity: Base intensity 2.000 events/sec, many trading opportunities"
    assert advise(mu=0.0125)["trading_suggestions"][-1] == \
        "Low activity: Base intensity 0.013 events/sec, watch liquidity"


@pytest.mark.parametrize("b, level", [
    (0.9, "Extremely Strong"), (0.8999, "Strong"), (0.7, "Strong"), (0.5, "Moderate"), (0.3, "Weak"),
    (0.1, "Very Weak"), (0.0999, "Negligible"), (NAN, "Negligible"),
])
def test_branching_levels(b, level):
    assert advise(b=b)["branching_level"] == level


@pytest.mark.parametrize("h, beta, score, text", [
    (0.03, 23.1, 0.9, "Ultra-short memory: half-life 0.030s, extremely fast market response, beta=23.10"),
    (0.05, 1.0, 0.7, "Short memory: half-life 0.050s, brief market memory, beta=1.00"),
    (0.5, 1.386, 0.5, "Medium memory: half-life 0.500s, moderate market persistence, beta=1.39"),
    (1.0, 0.6931, 0.3, "Long memory: half-life 1.000s, extended market memory, beta=0.69"),
    (5.0, 0.1, 0.1, "Ultra-long memory: half-life 5.000s, slow market response, beta=0.10"),
    (NAN, NAN, 0.1, "Ultra-long memory: half-life nans, slow market response, beta=nan"),
    # narrowed to single precision: 0.0115 becomes 0.0115000000223..., 0.005 becomes 0.00499999988...
    (0.0115, 0.005, 0.9, "Ultra-short memory: half-life 0.012s, extremely fast market response, beta=0.00"),
])
def test_memory_rating(h, beta, score, text):
    r = advise(h=h, beta=beta)
    assert r["market_memory_score"] == score
    assert r["memory_interpretation"] == text


def test_half_life_suggestion_is_not_narrowed():
    assert advise(h=0.0115)["trading_suggestions"][3] == \
        "Ultra-short: half-life 0.011s, suitable for high-frequency trading"
    assert advise(h=0.3)["trading_suggestions"][3] == \
        "Short-term memory: half-life 0.300s, suitable for intraday scalping"
    assert advise(h=0.5)["trading_suggestions"][3] == "Long-term memory: half-life 0.50s, reduce trading frequency"


@pytest.mark.parametrize("b, e, h, sizes, state", [
    (0.5, 2.0, 0.1, [1, 1, 1, 12], "Mild trending market"),          # O = 0.6827...
    (0.9, 5.0, 0.01, [2, 3], "Strong trending market"),
    (0.3, 1.2, 1.0, [1, 1], "Mean-reverting random"),
    (0.0, 1.0, 50.0, [], "Highly random market"),
    (NAN, 2.0, 0.1, [2], "Highly random market"),
])
def test_overall_state(b, e, h, sizes, state):
    assert advise(sizes, b=b, e=e, h=h)["overall_market_state"].startswith(state + ":")


@pytest.mark.parametrize("b, e, first, third", [
    (0.7, 3.0, "Strong trend signal: Recommend trend-following strategy",
     "Large cluster opportunities: Average cluster size 3.0, watch high-volume clusters"),
    (0.4, 1.5, "Mild trend: Try short-term momentum strategy",
     "Medium clusters: Average cluster size 1.5, many short-term opportunities"),
    (0.2, 1.49, "Weak mean-reverting: Avoid chasing trends",
     "Small clusters dominate: Market fragmented, lower profit expectations"),
    (0.1, NAN, "High randomness: Avoid momentum strategies",
     "Small clusters dominate: Market fragmented, lower profit expectations"),
])
def test_strategy_and_cluster_size_lines(b, e, first, third):
    s = advise(b=b, e=e)["trading_suggestions"]
    assert s[0] == first and s[2] == third


def test_advice_from_a_fit(day):
    t, v, _ = day
    r = zembra.fit_hawkes_process(t, v)
    a = zembra.analyze_hawkes_indicators(r["mu"], r["alpha"], r["beta"], r["branching_ratio"],
                                         r["mean_intensity"], r["expected_cluster_size"], r["half_life"],
                                         r["cluster_sizes"][::-1])
    assert a["total_clusters"] == r["cluster_sizes"].size
    assert a["max_cluster_size"] == r["cluster_sizes"].max()
    assert a["large_clusters_10"] == int((r["cluster_sizes"] >= 10).sum())
    assert 5 <= len(a["trading_suggestions"]) <= 7
    with pytest.raises(TypeError, match="^argument 'cluster_sizes': "):
        zembra.analyze_hawkes_indicators(1.0, 0.0, 1.0, 0.5, 0.0, 2.0, 0.3, r["cluster_sizes"].astype(np.int64))
