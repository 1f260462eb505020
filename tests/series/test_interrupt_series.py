"""Ctrl-C during the long calls of the series, dependence and text families: each call runs in a
child interpreter on an input that keeps it busy for seconds, gets SIGINT while it works and must
end with KeyboardInterrupt long before it would finish, leaving no thread working, no child and no
file; a small call of the same function gives the same result before and right after. The list
arguments and results are part of what answers: the calls here spend most of their time converting."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# A design matrix of 300,000 rows by 300 columns built by tiling (cheap to set up, as slow to fit
# as random rows).
DESIGN = "x = np.tile(rng.random((1000, 300)), (300, 1)); y = x @ rng.random(300) + np.tile(rng.random(1000), 300)"
# Frames whose rows all share one buffer row (a broadcast view): a long call from a few kilobytes,
# whatever the memory bandwidth; the small calls take real rows.
FRAME = ("r = rng.standard_normal((2, 25_000)); r[rng.random(r.shape) < 0.05] = np.nan; "
         "a, b = (np.broadcast_to(v, (600_000, v.size)) for v in r); sa, sb = rng.standard_normal((2, 99, 50))")
SQUARE = "v = rng.random(30_000); a = np.broadcast_to(v, (v.size, v.size)); s = rng.random((2, 50, 50))"

# name: (input set-up, the call, a small call whose result must be the same before the
# interrupt and right after it)
CASES = {
    "ols": (DESIGN, "zembra.ols(x, y)", "zembra.ols(x[:500], y[:500])"),
    "ols_predict": (DESIGN, "zembra.ols_predict(x, y, x[:10])", "zembra.ols_predict(x[:500], y[:500], x[:3])"),
    "ols_residuals": (DESIGN + "; x[::97, 3] = np.nan", "zembra.ols_residuals(x, y)",
                      "zembra.ols_residuals(x[:500], y[:500])"),
    **{f"column_correlation_{v}": (SQUARE, f"zembra.column_correlation_{v}(a, a[::-1, ::-1])",
                                   f"zembra.column_correlation_{v}(*s)") for v in ("fast", "batch")},
    **{f"dataframe_corrwith{v}": (FRAME, f"zembra.dataframe_corrwith{v}(a, b)", f"zembra.dataframe_corrwith{v}(sa, sb)")
       for v in ("", "_single_thread")},
    # a list of 6e7 floats in, a list of 6e7 ints out
    **{f"{v}_range_loop": ("s = rng.integers(0, 10_000, 1000).tolist() * 80_000", f"zembra.{v}_range_loop(s)",
                           f"zembra.{v}_range_loop(s[:2000])") for v in ("max", "min")},
    "fractal_dimension_boxcount": ("p = np.tile(rng.random(1000), 50_000); tm = np.arange(p.size, dtype=np.float64)",
                                   "zembra.fractal_dimension_boxcount(p, tm, list(range(2, 30)))",
                                   "zembra.fractal_dimension_boxcount(p[:5000], tm[:5000])"),
    "hmm_trend_prediction": ("p = (10 * np.exp(np.cumsum(rng.normal(0.0, 1e-3, 12_000_000)))).tolist()",
                             "zembra.hmm_trend_prediction(p, 100)",
                             "zembra.hmm_trend_prediction(p[:2000]).state_predictions"),
    "find_local_peaks_within_window": ("tm = np.arange(80_000_000, dtype=np.float64) * 1e8; p = np.tile(rng.random(1000), 80_000)",
                                       "zembra.find_local_peaks_within_window(tm, p, 5.0)",
                                       "zembra.find_local_peaks_within_window(tm[:3000], p[:3000], 5.0)"),
    "transfer_entropy_safe": ("x = rng.standard_normal(10_000_000); y = np.roll(x, 2) + rng.standard_normal(x.size); "
                              "x[::100] = np.nan",
                              "zembra.transfer_entropy_safe(x, y, 2, 5)",
                              "zembra.transfer_entropy_safe(x[:5000], y[:5000], 2, 5)"),
    # the rows' word order differs from call to call: the small call compares the sorted columns
    "vectorize_sentences_list": ("s = ['the cat sat.', 'a dog ran far', 'the dog sat on a cat', 'far far away'] * 600_000",
                                 "zembra.vectorize_sentences_list(s)",
                                 "sorted(zip(*zembra.vectorize_sentences_list(s[:40])))"),
    "trend": ("v = rng.standard_normal(1000).tolist() * 60_000", "zembra.trend(v)", "zembra.trend(v[:3000])"),
    # an array is read element by element
    "find_max_range_product": ("v = rng.random(30_000_000)", "zembra.find_max_range_product(v)",
                               "zembra.find_max_range_product(v[:3000])"),
}

# Functions that run threads of their own answer on one thread and on the default count.
THREADED = {"dataframe_corrwith"}


@pytest.mark.timed
@pytest.mark.parametrize("name,threads", [(n, t) for n in sorted(CASES) for t in (["1", None] if n in THREADED else [None])])
def test_sigint_stops_a_long_call(name, threads, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)
