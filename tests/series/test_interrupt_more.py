"""Ctrl-C during the order-entropy, sentence and backup-query calls: each call runs in a child
interpreter on an input that keeps it busy for seconds, gets SIGINT while it works and must end with
KeyboardInterrupt long before it would finish, leaving no thread working, no child and no file; a
small call of the same function gives the same result before and right after."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# A trading day of 2e7 orders among 2e6 ids: numbering the ids is most of the work.
DAY = "from bench_order_entropy import _day; tm, o, v, p = _day(20_000_000, 2_000_000)"
# Two sentences of 6e6 words each, mixed scripts and punctuation.
SENTENCES = ("words = ['股票', '上涨', '公司', 'growth', 'Revenue,', 'e.g.', 'Q3', 'fox', 'ΣΟΦΙΑ']; "
             "s1 = ' '.join(words * 660_000); s2 = ' '.join(words[::-1] * 660_000)")

# name: (input set-up, the call, a small call whose result must be the same before the
# interrupt and right after it)
CASES = {
    "calculate_base_entropy": (DAY, "zembra.calculate_base_entropy(tm, o, v, tm.size - 1)",
                               "zembra.calculate_base_entropy(tm[:5000], o[:5000], v[:5000], 4999)"),
    "calculate_window_entropy": (DAY, "zembra.calculate_window_entropy(tm, o, v, tm.size - 1, 1e6)",
                                 "zembra.calculate_window_entropy(tm[:5000], o[:5000], v[:5000], 100, 60.0)"),
    "jaccard_similarity": (SENTENCES, "zembra.jaccard_similarity(s1, s2)",
                           "zembra.jaccard_similarity(s1[:3000], s2[:2000])"),
    # the words' order differs from call to call: the small call compares the sorted pairs
    "vectorize_sentences": (SENTENCES, "zembra.vectorize_sentences(s1, s2)",
                            "sorted(zip(*zembra.vectorize_sentences(s1[:3000], s2[:2000])))"),
}


@pytest.mark.timed
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_long_call(name, tmp_path):
    setup, call, again = CASES[name]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=None)
