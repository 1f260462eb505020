"""Ctrl-C during the long PriceTree calls: building the tree of a long day, and reading the measures,
the statistics table, the structure text and the drawing lists of a large tree. Each call runs in a
child process, gets SIGINT while it runs and must raise KeyboardInterrupt long before it would end,
leaving no thread working and no file behind. An interrupted build keeps the tree built before it;
a small tree gives the same answers before the interrupt and right after it."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

DAY = "from bench_price_tree import walk_day; tm, pr, vo = walk_day({n}); head = [a[:2000] for a in (tm, pr, vo)]"
BUILT = DAY + "; tree = zembra.PriceTree(); tree.build_tree(tm, pr, vo); small = zembra.PriceTree(); small.build_tree(*head)"

# name: (input set-up, the call, what must give the same result before and after the interrupt).
# Each call runs several seconds uninterrupted.
CASES = {
    "build_tree": (
        DAY.format(n=12_000_000) + "; tree = zembra.PriceTree(); tree.build_tree(*head)",
        "tree.build_tree(tm, pr, vo)",
        "(tree.get_tree_statistics(), tree.get_visualization_data())"),
    "get_tree_structure": (BUILT.format(n=150_000), "tree.get_tree_structure()", "small.get_tree_structure()"),
    "get_visualization_data": (
        BUILT.format(n=1_200_000), "tree.get_visualization_data()", "small.get_visualization_data()"),
    "get_all_features": (BUILT.format(n=12_000_000), "tree.get_all_features()", "small.get_all_features()"),
    "get_tree_statistics": (BUILT.format(n=12_000_000), "tree.get_tree_statistics()", "small.get_tree_statistics()"),
}


@pytest.mark.timed
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_price_tree_call(name, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=None)
