"""Hawkes fits of trade streams against what a researcher writes instead: scipy.optimize.minimize
(L-BFGS-B) of the exponential-kernel log-likelihood with the O(n) NumPy recursion, then a NumPy
cluster pass (an event joins the previous one's cluster when alpha*exp(-beta*gap) > mu).

Simulated days (4 hours) of 10^4 and 10^5 trades with bursts, times rounded to the millisecond so
that many trades share one. The "small beta" rows start the fit at beta = 0.02: the EM's pair sum
then spans windows of 500 s. `python bench/bench_hawkes.py` also prints the peak memory of one
call per case, each in a child process.
"""
import os
import pathlib
import subprocess
import sys

import numpy as np
from scipy.optimize import minimize

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
HERE = pathlib.Path(__file__).resolve().parent
DAY = 4 * 3600.0


def trade_day(n, seed=0):
    """About n trades over a 4-hour day: a Hawkes flow of branching ratio 0.7 whose children come
    within tens of milliseconds, plus sweeps of 100 to 400 trades within one or two seconds; the
    times are rounded to the millisecond, so many trades share one."""
    rng = np.random.default_rng(seed)
    n_sweeps = max(1, n // 2000)
    flow = n - n_sweeps * 250
    mu, alpha, beta = flow * 0.3 / DAY, 14.0, 20.0
    gen = rng.uniform(0.0, DAY, rng.poisson(mu * DAY))
    out = [gen]
    while gen.size:
        k = rng.poisson(alpha / beta, gen.size)
        gen = np.repeat(gen, k) + rng.exponential(1.0 / beta, k.sum())
        gen = gen[gen < DAY]
        out.append(gen)
    for start in rng.uniform(0.0, DAY - 2.0, n_sweeps):
        out.append(start + rng.uniform(0.0, rng.uniform(1.0, 2.0), rng.integers(100, 400)))
    t = np.round(np.sort(np.concatenate(out)), 3)
    if t.size > n:
        t = np.sort(t[np.sort(rng.choice(t.size, n, replace=False))])
    v = rng.integers(1, 100, t.size) * 100.0
    p = 10.0 + np.cumsum(rng.normal(0.0, 0.002, t.size))
    return t, v, p


# ---- what a researcher writes ---------------------------------------------------------------

def excitation(t, beta):
    """A_i = sum over j < i of exp(-beta (t_i - t_j)), in O(n): vectorised over blocks short enough
    that exp(beta * offset) stays finite, the sum carried from block to block."""
    a = np.empty(t.size)
    carry, s = 0.0, 0
    while s < t.size:
        e = max(s + 1, s + int(np.searchsorted(t[s:], t[s] + 700.0 / beta, side="right")))
        x = beta * (t[s:e] - t[s])
        w = np.exp(x)
        cs = np.cumsum(w) - w
        a[s:e] = np.exp(-x) * (carry + cs)
        if e < t.size:
            carry = np.exp(-beta * (t[e] - t[s])) * (carry + cs[-1] + w[-1])
        s = e
    return a


def neg_log_likelihood(theta, t):
    mu, alpha, beta = theta
    lam = mu + alpha * excitation(t, beta)
    compensator = mu * (t[-1] - t[0]) + alpha / beta * np.sum(1.0 - np.exp(-beta * (t[-1] - t)))
    return compensator - np.sum(np.log(lam))


def scipy_fit(t, v, start):
    res = minimize(neg_log_likelihood, start, args=(t,), method="L-BFGS-B",
                   bounds=[(1e-3, 1e3), (1e-3, 1e3), (1e-2, 1e3)], options={"maxiter": 30})
    mu, alpha, beta = res.x
    join = np.concatenate([[False], alpha * np.exp(-beta * np.diff(t)) > mu])
    ids = np.cumsum(~join) - 1
    sizes = np.bincount(ids)
    starts = np.flatnonzero(~join)
    ends = np.concatenate([starts[1:], [t.size]]) - 1
    return res.x, ids, sizes, t[ends] - t[starts], np.add.reduceat(v, starts)


def cases():
    sizes = [300] if SMOKE else [10_000, 100_000]
    for n in sizes:
        t, v, p = trade_day(n)
        gaps = np.sort(np.diff(t))
        b0 = 1.3862943611198906 / max(gaps[(t.size - 1) // 2], 0.001)
        start = (0.25 * t.size / (t[-1] - t[0]), 0.6 * b0, b0)
        yield (f"fit_hawkes_process n={n}", lambda t=t, v=v: zembra.fit_hawkes_process(t, v),
               "scipy L-BFGS-B + NumPy clusters", lambda t=t, v=v, s=start: scipy_fit(t, v, s))
        yield (f"hawkes_event_indicators n={n}", lambda t=t, v=v, p=p: zembra.hawkes_event_indicators(t, v, p),
               "scipy L-BFGS-B + NumPy clusters", lambda t=t, v=v: scipy_fit(t, v, (0.5, 0.2, 1.0)))
        if n <= 10_000:
            small = (start[0], 0.005, 0.02)
            yield (f"fit_hawkes_process n={n} small beta",
                   lambda t=t, v=v, s=small: zembra.fit_hawkes_process(t, v, initial_guess=s),
                   "scipy L-BFGS-B + NumPy clusters", lambda t=t, v=v, s=small: scipy_fit(t, v, s))


_CHILD = """
import resource, sys
sys.path.insert(0, {here!r})
import bench_hawkes as b, zembra
n, which = int(sys.argv[1]), sys.argv[2]
t, v, p = b.trade_day(n)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if which == "fit":
    r = zembra.fit_hawkes_process(t, v)
elif which == "small":
    r = zembra.fit_hawkes_process(t, v, initial_guess=(0.25 * n / (t[-1] - t[0]), 0.005, 0.02))
elif which == "indicators":
    r = zembra.hawkes_event_indicators(t, v, p)
else:
    x, _, sizes, _, _ = b.scipy_fit(t, v, (0.5, 0.2, 1.0))
    r = {{"cluster_sizes": sizes, "beta": x[2]}}
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(r["cluster_sizes"].size, r["beta"], peak // 1024, (peak - base) // 1024)
"""


def main(argv):
    print(f"{'n':>8} {'call':>11} {'clusters':>9} {'beta':>10} {'peak MB':>8} {'+MB':>6}")
    for n in [int(a) for a in argv] or [10_000, 100_000]:
        for which in ["fit", "indicators", "small", "scipy"]:
            if which == "small" and n > 10_000:
                continue
            out = subprocess.run([sys.executable, "-c", _CHILD.format(here=str(HERE)), str(n), which],
                                 capture_output=True, text=True, check=True).stdout.split()
            print(f"{n:>8} {which:>11} {out[0]:>9} {float(out[1]):>10.4g} {out[2]:>8} {out[3]:>6}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
