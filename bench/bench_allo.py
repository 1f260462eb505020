"""Large resting-order event features on a synthetic day: 4,800 snapshots at 3 s, 10^5 trades,
a few dozen large orders. The generations side by side, and against the calls a researcher would
otherwise make (nine plain calls instead of one expanded call; a NumPy pass over the trigger tests)."""
import os

import numpy as np

import zembra

SEC = 10**9
SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass


def synthetic_day(seed=7, n=4800, ntr=100_000, events=36):
    rng = np.random.default_rng(seed)
    t0 = 34_200 * SEC
    st = t0 + np.arange(n, dtype=np.int64) * 3 * SEC
    mid = 10_000 + np.cumsum(rng.integers(-1, 2, n))  # in ticks of 0.001
    bp = (mid[:, None] - np.arange(10)[None, :]) / 1000.0
    ap = (mid[:, None] + 1 + np.arange(10)[None, :]) / 1000.0
    bv = rng.integers(1, 6, (n, 10)) * 100.0
    av = rng.integers(1, 6, (n, 10)) * 100.0
    # large orders resting at one price for a while, wherever that price stands in the book
    for _ in range(events):
        i, length, size = rng.integers(0, n - 60), rng.integers(3, 60), rng.integers(80, 200) * 100.0
        is_bid = rng.random() < 0.5
        px = mid[i] - rng.integers(0, 6) if is_bid else mid[i] + 1 + rng.integers(0, 6)
        for j in range(i, i + length):
            lvl = (mid[j] - px) if is_bid else (px - mid[j] - 1)
            if 0 <= lvl < 10:
                (bv if is_bid else av)[j, lvl] = size
    tt = np.sort(rng.integers(int(st[0]), int(st[-1]), ntr)).astype(np.int64)
    m = mid[np.searchsorted(st, tt, side="right") - 1]
    tp = (m + rng.integers(0, 2, ntr)) / 1000.0
    tv = rng.integers(1, 50, ntr) * 100.0
    tf = rng.choice(np.array([66, 83], dtype=np.int32), ntr)
    cols = [tt, tp, tv, tp * tv, tf, st]
    for mat in (bp, bv, ap, av):
        cols += [np.ascontiguousarray(mat[:, k]) for k in range(10)]
    return cols, bv, av


def numpy_triggers(bv, av, k1=2.0, k2=5.0, w=100):
    """Horizontal and vertical trigger tables of both sides (no event tracking, no features)."""
    out = []
    for v in (bv, av):
        rest = v.sum(axis=1, keepdims=True) - v
        c = np.cumsum(np.vstack([np.zeros((1, 10)), v]), axis=0)
        mean = (c[w:-1] - c[:-w - 1]) / w
        out.append((v > k1 * rest) & (rest > 1e-9))
        out.append((v[w:] > k2 * mean) & (mean > 1e-9))
    return out


def cases():
    args, bv, av = synthetic_day(n=300, ntr=3000, events=6) if SMOKE else synthetic_day()
    v1 = zembra.compute_allo_microstructure_features
    v1x = zembra.compute_allo_microstructure_features_tris_expanded
    v2 = zembra.compute_allo_microstructure_features_tris_expanded_v2
    v3 = zembra.compute_allo_microstructure_features_tris_expanded_v3
    combos = [(m, s) for m in ("horizontal", "vertical", "both") for s in ("bid", "ask", "both")]

    def nine_plain():
        return [v1(*args, detection_mode=m, side_filter=s) for m, s in combos]

    # One callable per call, so that a call in several rows is timed once.
    v1x_call, v2_call, v3_call = (lambda: v1x(*args)), (lambda: v2(*args)), (lambda: v3(*args))
    yield ("v1 plain (both, both)", lambda: v1(*args), "numpy trigger tables only",
           lambda: numpy_triggers(bv, av))
    yield ("v1 tris summary", lambda: v1(*args, detection_mode="tris", side_filter="tris"),
           "v1 plain x9", nine_plain)
    yield ("v1 tris_expanded", v1x_call, "v1 plain x9", nine_plain)
    yield ("v2 tris_expanded", v2_call, "v1 tris_expanded", v1x_call)
    yield ("v3 tris_expanded", v3_call, "v2 tris_expanded", v2_call)
    yield ("v3 tris_expanded", v3_call, "v1 tris_expanded", v1x_call)
