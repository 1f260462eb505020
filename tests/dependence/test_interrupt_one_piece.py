"""Ctrl-C on inputs made of one huge piece of the unit a kernel cuts its work into: one group of
columns, one window as long as the input, a scatter into millions of dates, one row. Each call runs in a
child interpreter, gets SIGINT while it works and must end with KeyboardInterrupt long before it
would finish, leaving no thread, child or file behind; a small call of the same function gives the
same result before and right after. Each runs on one thread and on the default count: a piece must
be watched on the calling thread either way."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# One group of 40 columns, as long as the input.
COLUMNS = "x = rng.standard_normal((1_500_000, 40)); s = rng.standard_normal((60, 5)); s[::7, ::2] = np.nan"
# A window of every row but one: only the last two rows have a full window.
WINDOW = "m = np.tile(rng.standard_normal((1000, 300)), (60, 1)); s = rng.standard_normal((40, 6))"
# Dates of a few stocks each: the scatter into dates is the work.
MANY_DATES = ("d = np.repeat(np.arange(6_000_000, dtype=np.int64), 10); f = rng.standard_normal(d.size); "
              "sd = np.repeat(np.arange(3, dtype=np.int64), 50); sf = rng.standard_normal(sd.size)")

# Points that all tie: every query of the k-NN estimates visits every node (and the Chebyshev form
# also measures every pair).
EQUAL_POINTS = "x = np.ones(1_000_000); a = x.reshape(1, -1); sa, sb = rng.standard_normal((2, 3, 200))"
# One time row whose window is every row: every stock against 400 kept stocks over 20,000 rows.
TOPK_WINDOW = ("s = rng.standard_normal((20_000, 400)); c = rng.standard_normal((20_000, 400)); "
               "ss, sc = s[:40, :30].copy(), c[:40, :30].copy()")

# name: (input set-up, the call, a small call whose result must be the same before and after); the
# sizes make a call that looks at Ctrl-C once per piece answer seconds late.
CASES = {
    **{f"{f}[columns]": (COLUMNS, f"zembra.{f}(x)", f"zembra.{f}(s)")
       for f in ("fast_correlation_matrix", "fast_correlation_matrix_v2")},
    **{f"{f}[one window]": (WINDOW, f"zembra.{f}(m, m.shape[0] - 1)", f"zembra.{f}(s, 30)")
       for f in ("rolling_correlation_mean", "rolling_correlation_skew")},
    "factor_grouping[many dates]": (MANY_DATES, "zembra.factor_grouping(d, f, 10)", "zembra.factor_grouping(sd, sf, 10)"),
    **{f"mutual_information_2d_knn{v}[one row]": (
        "a = rng.standard_normal((1, 2_000_000)); b = a + rng.standard_normal(a.shape); sa, sb = rng.standard_normal((2, 3, 200))",
        f"zembra.mutual_information_2d_knn{v}(a, b)", f"zembra.mutual_information_2d_knn{v}(sa, sb)")
       for v in ("", "_chebyshev", "_fixed", "_final")},
    **{f"mutual_information_2d_knn{v}[equal points]": (
        EQUAL_POINTS, f"zembra.mutual_information_2d_knn{v}(a, a)", f"zembra.mutual_information_2d_knn{v}(sa, sb)")
       for v in ("", "_chebyshev", "_fixed", "_final")},
    **{f"{f}[equal points]": (EQUAL_POINTS, f"zembra.{f}(x, x)", f"zembra.{f}(sa[0], sb[0])")
       for f in ("mutual_information_knn", "mutual_information_knn_chebyshev")},
    "topk_corr_matrix[one window]": (TOPK_WINDOW, "zembra.topk_corr_matrix(s, c, 0, 400, 20_000, 10, True)",
                                     "zembra.topk_corr_matrix(ss, sc, 0, 10, 20, 3, True)"),
}


@pytest.mark.timed
@pytest.mark.parametrize("threads", ["1", None])
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_call_on_one_huge_piece(name, threads, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)
