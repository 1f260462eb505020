"""Ctrl-C during the order-entropy, value-entropy, sentence, word-set, word-proximity, time-window and
backup-query calls: each call runs in a child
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
# A backup of 1.2e7 records x 20 factors (2.3 GB, a million records written 12 times) and one of
# 2,000 records, in a folder removed when the child ends. On one thread the full read takes seconds.
BACKUP = """
import atexit, shutil, tempfile
from bench_backup import make_records, header
folder = tempfile.mkdtemp(); atexit.register(shutil.rmtree, folder, True)
path, small = os.path.join(folder, 'b.bin'), os.path.join(folder, 's.bin')
rec = make_records(1_000_000, 20, seed=5)
with open(path, 'wb') as fh:
    fh.write(header(12 * rec.size, 20))
    for _ in range(12):
        rec.tofile(fh)
with open(small, 'wb') as fh:
    fh.write(header(2000, 20))
    rec[:2000].tofile(fh)
"""

# name: (input set-up, the call, a small call whose result must be the same before the
# interrupt and right after it[, the thread count])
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
    # a million distinct keys among 1e7 values: counting them is the work
    "calculate_entropy_discrete_1d": ("x = rng.integers(0, 1_000_000, 10_000_000)",
                                      "zembra.calculate_entropy_discrete_1d(x)",
                                      "zembra.calculate_entropy_discrete_1d(x[:5000])"),
    "calculate_binned_entropy_1d": ("x = rng.standard_normal(60_000_000)", "zembra.calculate_binned_entropy_1d(x, 10)",
                                    "zembra.calculate_binned_entropy_1d(x[:5000], 10)"),
    "calculate_binned_entropy_1d-equal_frequency": (
        "x = rng.standard_normal(20_000_000)", "zembra.calculate_binned_entropy_1d(x, 10, 'equal_frequency')",
        "zembra.calculate_binned_entropy_1d(x[:5000], 10, 'equal_frequency')"),
    # two words of 6e7 characters with the same counts: the counts and the mismatch scan are the work
    "check_string_proximity_with_tolerance": (
        # drawn as bytes: joining 6e7 one-letter strings took longer than the call's interrupt
        "a = np.frombuffer(b'abcdefgh1234', np.uint8)[rng.integers(0, 12, 60_000_000)].tobytes().decode(); "
        "b = a[::-1]",
        "zembra.check_string_proximity_with_tolerance(a, b, 2)",
        "zembra.check_string_proximity_with_tolerance(a[:5000], b[-5000:], 2)"),
    # 3e7 ticks a session: the sliding statistics too run watched on long inputs
    "rolling_window_stat-skew": ("tm = np.cumsum(rng.exponential(0.5, 30_000_000)); v = rng.standard_normal(tm.size)",
                                 "zembra.rolling_window_stat(tm, v, 3600.0, 'skew', True)",
                                 "zembra.rolling_window_stat(tm[:5000], v[:5000], 3600.0, 'skew', True)"),
    # the first row's window fills a sorted buffer of 2.5e5 values one by one (seconds)
    "rolling_window_stat-median": (
        "from bench_time_window_stats import session; tm, v = session(3_000_000); k = np.searchsorted(tm, 3600.0); "
        "tm, v = tm[:k], v[:k]",
        "zembra.rolling_window_stat(tm, v, 3600.0, 'median', True)",
        "zembra.rolling_window_stat(tm[:5000], v[:5000], 60.0, 'median', True)"),
    # two texts of 2e6 distinct words, half of them shared: the word sets are the work
    "min_word_edit_distance": (
        "a = ' '.join(f'w{i}' for i in range(2_000_000)); b = ' '.join(f'w{i}' for i in range(1_000_000, 3_000_000))",
        "zembra.min_word_edit_distance(a, b)", "zembra.min_word_edit_distance(a[:3000], b[:2000])"),
    "rolling_window_stat_backward-sum": (
        "tm = np.cumsum(rng.exponential(0.5, 30_000_000)); v = rng.standard_normal(tm.size)",
        "zembra.rolling_window_stat_backward(tm, v, 3600.0, 'sum', True)",
        "zembra.rolling_window_stat_backward(tm[:5000], v[:5000], 3600.0, 'sum', True)"),
    "query_backup": (BACKUP, "zembra.query_backup(path)", "zembra.query_backup(small)", "1"),
    "query_backup_fast": (BACKUP, "zembra.query_backup_fast(path)",
                          "zembra.query_backup_fast(small, dates=[20200105, 20200107])", "1"),
}


@pytest.mark.timed
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_stops_a_long_call(name, tmp_path):
    setup, call, again, threads = (CASES[name] + (None,))[:4]
    interrupt_in_child(tmp_path, setup, call, again=again, threads=threads)
