"""Ctrl-C on inputs made of one huge piece of the unit a kernel cuts its work into: one group of
columns, one window as long as the input, one date, one sentence, one row. Each call runs in a
child interpreter, gets SIGINT while it works and must end with KeyboardInterrupt long before it
would finish, leaving no thread, child or file behind; a small call of the same function gives the
same result before and right after. Each runs on one thread and on the default count: a piece must
be watched on the calling thread either way."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# One group of 40 columns, as long as the input; with NaN every column takes the pairwise lanes.
COLUMNS = "x = rng.standard_normal((1_500_000, 40)); s = rng.standard_normal((60, 5))"
COLUMNS_NAN = COLUMNS + "; x[::7, ::3] = np.nan; s[::7, ::2] = np.nan"
# A window of every row but one: only the last two rows have a full window.
WINDOW = "m = np.tile(rng.standard_normal((1000, 300)), (60, 1)); s = rng.standard_normal((40, 6))"
ONE_DATE = ("d = np.zeros(10_000_000, dtype=np.int64); f = rng.standard_normal(d.size); r = f + rng.standard_normal(d.size); "
            "sd = np.repeat(np.arange(3, dtype=np.int64), 50); sf = rng.standard_normal(sd.size); sr = rng.standard_normal(sd.size)")
MANY_DATES = ("d = np.repeat(np.arange(2_000_000, dtype=np.int64), 10); f = rng.standard_normal(d.size); "
              "r = f + rng.standard_normal(d.size); "
              "sd = np.repeat(np.arange(3, dtype=np.int64), 50); sf = rng.standard_normal(sd.size); sr = rng.standard_normal(sd.size)")
# Windows of nearly the whole series: 201 of them, each of 1e7 (5e6 for the quartiles) returns.
LONG_WINDOWS = "p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, {n} + 200)); sp = p[:500]"

# name: (input set-up, the call, a small call whose result must be the same before and after)
CASES = {
    **{f"{f}[{what}]": (setup, f"zembra.{f}(x)", f"zembra.{f}(s)")
       for f in ("fast_correlation_matrix", "fast_correlation_matrix_v2")
       for what, setup in (("columns", COLUMNS), ("columns with NaN", COLUMNS_NAN))},
    **{f"{f}[one window]": (WINDOW, f"zembra.{f}(m, m.shape[0] - 1)", f"zembra.{f}(s, 30)")
       for f in ("rolling_correlation_mean", "rolling_correlation_skew")},
    **{f"factor_grouping[{what}]": (setup, "zembra.factor_grouping(d, f, 10)", "zembra.factor_grouping(sd, sf, 10)")
       for what, setup in (("one date", ONE_DATE), ("many dates", MANY_DATES))},
    **{f"factor_correlation_by_date[{what}]": (setup, "zembra.factor_correlation_by_date(d, r, f)",
                                               "zembra.factor_correlation_by_date(sd, sr, sf)")
       for what, setup in (("one date", ONE_DATE), ("many dates", MANY_DATES))},
    "hurst_exponent_rs": ("p = 10.0 + np.cumsum(rng.normal(0.0, 1e-3, 60_000_000)); sp = p[:500]",
                          "zembra.hurst_exponent_rs(p)", "zembra.hurst_exponent_rs(sp)"),
    **{f"{f}[one window]": (LONG_WINDOWS.format(n=n), f"zembra.{f}(p, {n}, 1)", f"zembra.{f}(sp, 100, 1)")
       for f, n in (("rolling_volatility", "10_000_000"), ("rolling_cv", "10_000_000"), ("rolling_qcv", "5_000_000"))},
    # the rows' word order differs from call to call: the small call compares the sorted columns
    "vectorize_sentences_list[one sentence]": (
        "s = [' '.join(f'w{i}' for i in range(2_000_000)), 'w1 w2']; ss = ['the cat sat.', 'a dog sat']",
        "zembra.vectorize_sentences_list(s)", "sorted(zip(*zembra.vectorize_sentences_list(ss)))"),
    **{f"mutual_information_2d_knn{v}[one row]": (
        "a = rng.standard_normal((1, 600_000)); b = a + rng.standard_normal(a.shape); sa, sb = rng.standard_normal((2, 3, 200))",
        f"zembra.mutual_information_2d_knn{v}(a, b)", f"zembra.mutual_information_2d_knn{v}(sa, sb)")
       for v in ("", "_chebyshev", "_fixed", "_final")},
}


@pytest.mark.timed
@pytest.mark.parametrize("threads", ["1", None])
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_call_on_one_huge_piece(name, threads, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)
