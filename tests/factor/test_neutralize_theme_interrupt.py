"""Ctrl-C when one step of a factor kernel holds a whole cross-section: one date of a million stocks
for the block neutralization (each factor's ranks are a sort of them all, its regression a pass over
them), and the alignment of two days of a couple of thousand clusters each (a distance matrix and an
assignment of that size). Each call runs in a child interpreter, gets SIGINT while it works and must
end with KeyboardInterrupt long before it would finish, leaving no thread, child or file behind; a
small call of the same function gives the same result before and right after. Each runs on one thread
and on the default count: the date is one task, watched inside on either."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

WIDE_DATE = ("style = rng.standard_normal((1, 1_000_000, 11), dtype=np.float32); "
             "factor = rng.standard_normal((1, 1_000_000, 8), dtype=np.float32); factor[:, ::17, ::3] = np.nan; "
             "{cast}s = (style[:, :300].copy(), factor[:, :300].copy())")
F64 = "style = style.astype(np.float64); factor = factor.astype(np.float64); "
# k above the stock count: every stock is a cluster, and the second day's alignment is a 2,500 x 2,500
# distance matrix and assignment, seconds after the clustering's first second or two.
ALIGN = ("f = [rng.normal(size=(2500, 4)) for _ in range(2)]; mi = [rng.normal(size=(2500, 8)) for _ in range(2)]; "
         "sf = [x[:40] for x in f]; smi = [x[:40] for x in mi]")

CASES = {
    **{f"{f}[one date of 1e6 stocks]": (WIDE_DATE.format(cast=F64 if cast else ""), f"zembra.{f}(style, factor)",
                                        f"zembra.{f}(*s)")
       for f, cast in (("tail_v2_neutralize_block", True), ("tail_v2_neutralize_block_f32_out", False),
                       ("redo_r4_neutralize_block_f64_out_legacy", True))},
}


@pytest.mark.timed
@pytest.mark.parametrize("threads", ["1", None])
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_call_on_one_wide_date(name, threads, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)


@pytest.mark.timed
def test_sigint_stops_the_alignment_of_two_days_of_thousands_of_clusters(tmp_path):
    # the signal comes once both days are clustered (about a second each here), into the alignment
    interrupt_in_child(tmp_path, ALIGN, "zembra.theme_cluster_factors(f, mi, 5000, 'hungarian', 'euclidean', 0.5, 5)",
                       again="zembra.theme_cluster_factors(sf, smi, 5000, 'hungarian', 'euclidean', 0.5, 5)",
                       threads=None, delay=2.5)
