"""Word vectors, string proximity and the small sequence tools against plain Python, NumPy,
SciPy and pandas."""
import collections
import os
import random

import numpy as np
import pandas as pd
import scipy.stats

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"


def _sentences(n):
    rng = random.Random(0)
    words = ["股票", "上涨", "公司", "公告", "growth", "Revenue,", "e.g.", "Q3", "利润", "fox", "ΣΟΦΙΑ"]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(3, 20))) for _ in range(n)]


def _counter_vectors(sentences):
    counts = [collections.Counter(s.lower().replace(".", "").split()) for s in sentences]
    vocab = set().union(*counts)
    return [[c.get(w, 0) for w in vocab] for c in counts]


def _python_proximity(a, b):
    ba, bb = a.encode(), b.encode()
    if len(ba) != len(bb) or collections.Counter(a) != collections.Counter(b):
        return float("nan")
    if ba == bb:
        return 0.0
    queue, seen = collections.deque([(ba, 0)]), {ba}
    while queue:
        w, d = queue.popleft()
        if w == bb:
            return float(d)
        if d > 5:
            continue
        for i, j in [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]:
            if j < len(w) and w[i] != w[j]:
                t = bytearray(w)
                t[i], t[j] = t[j], t[i]
                t = bytes(t)
                if t not in seen:
                    seen.add(t)
                    queue.append((t, d + 1))
        for c1 in range(0x30, 0x39):
            for c2 in range(c1 + 1, 0x3A):
                if c1 in w and c2 in w:
                    t = bytes(c2 if c == c1 else c1 if c == c2 else c for c in w)
                    if t not in seen:
                        seen.add(t)
                        queue.append((t, d + 1))
    return float("nan")


def _words(n):
    rng = random.Random(1)
    base = ["ab12", "ba21", "a1b2", "1122", "2211", "abcd", "abdc", "x9y8", "y8x9", "1234"]
    out = []
    for _ in range(n):
        w = list(rng.choice(base))
        rng.shuffle(w)
        out.append("".join(w))
    return out


def cases():
    n_sent = 50 if SMOKE else 10_000
    sentences = _sentences(n_sent)
    yield (f"vectorize_sentences_list {n_sent} sentences", lambda: zembra.vectorize_sentences_list(sentences),
           "collections.Counter", lambda: _counter_vectors(sentences))
    try:
        from sklearn.feature_extraction.text import CountVectorizer

        vec = CountVectorizer(token_pattern=r"\S+", lowercase=True)
        yield (f"vectorize_sentences_list {n_sent} sentences", lambda: zembra.vectorize_sentences_list(sentences),
               "sklearn CountVectorizer", lambda: vec.fit_transform(sentences))
    except ImportError:
        pass

    n_words = 20 if SMOKE else 300
    words = _words(n_words)
    yield (f"check_string_proximity_matrix {n_words} words", lambda: zembra.check_string_proximity_matrix(words),
           "plain-Python search", lambda: [[0.0 if i == j else _python_proximity(a, b) for j, b in enumerate(words)]
                                           for i, a in enumerate(words)])

    rng = np.random.default_rng(0)
    shape = (8, 8, 25) if SMOKE else (200, 200, 250)
    arr = rng.normal(size=shape)
    yield (f"skew_numba {shape}", lambda: zembra.skew_numba(arr), "scipy.stats.skew(axis=2)",
           lambda: scipy.stats.skew(arr, axis=2))

    k = 20 if SMOKE else 500
    m = rng.normal(size=(k, k))
    m = m @ m.T
    yield (f"compute_max_eigenvalue {k}x{k}", lambda: zembra.compute_max_eigenvalue(m), "numpy.linalg.eigvals",
           lambda: np.linalg.eigvals(m))

    n = 1000 if SMOKE else 1_000_000
    a = rng.normal(size=n).cumsum()
    b = a + rng.normal(size=n) * 3

    def pandas_runs():
        state = a > b
        run = np.concatenate([[0], np.cumsum(state[1:] != state[:-1])])
        df = pd.DataFrame({"a": a, "b": b, "ab": a * b, "aa": a * a, "bb": b * b})
        g = df.groupby(run).agg(["sum", "count"])
        cnt = g[("a", "count")]
        sa, sb = g[("a", "sum")], g[("b", "sum")]
        sxy = g[("ab", "sum")] - sa * sb / cnt
        sxx = g[("aa", "sum")] - sa * sa / cnt
        syy = g[("bb", "sum")] - sb * sb / cnt
        corr = sxy / np.sqrt(sxx * syy)
        return corr[cnt >= 10]

    yield (f"segment_and_correlate {n}", lambda: zembra.segment_and_correlate(a, b), "pandas groupby sums",
           pandas_runs)
