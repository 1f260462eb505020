"""Word vectors, word-set measures, string proximity and the small sequence tools."""
import collections
import math
import random

import numpy as np
import pytest
import scipy.stats

import zembra
from memory_child import run_limited


# ---------------------------------------------------------------- word vectors and word sets

def as_counters(vectors):
    """Vectors compared without relying on the (random) vocabulary order: one tuple per position."""
    return collections.Counter(zip(*vectors))


@pytest.mark.parametrize(
    "s1, s2, columns",
    [
        ("", "", []),
        ("The cat.", "the CAT", [(1, 1), (1, 1)]),
        ("Hello, world", "hello world", [(1, 0), (1, 1), (0, 1)]),
        ("a a b", "b", [(2, 0), (1, 1)]),
        ("e.g. 3.14", "eg 314", [(1, 1), (1, 1)]),
        ("x\u3000y\u00a0z\u0085w", "x y z w", [(1, 1)] * 4),
        ("x\u001cy", "x y", [(1, 0), (0, 1), (0, 1)]),
    ],
)
def test_vectorize_sentences(s1, s2, columns):
    v1, v2 = zembra.vectorize_sentences(s1, s2)
    assert isinstance(v1, list) and len(v1) == len(v2)
    assert as_counters([v1, v2]) == collections.Counter(columns)


def test_vectorize_final_sigma_and_full_lowercase():
    # Capital sigma at a word end lower-cases to the final form; U+0130 maps to two code points.
    v1, v2 = zembra.vectorize_sentences("ΟΔΟΣ", "οδος")
    assert as_counters([v1, v2]) == collections.Counter([(1, 1)])
    v1, v2 = zembra.vectorize_sentences("ΟΔΟΣ", "οδοσ")
    assert as_counters([v1, v2]) == collections.Counter([(1, 0), (0, 1)])
    assert zembra.min_word_edit_distance("\u0130", "i\u0307") == 0


# A long text is lower-cased in pieces of some 2^16 characters: a capital sigma whose context (the
# nearest characters that are not case-ignorable) lies across a piece's end keeps its mapping.
@pytest.mark.parametrize("head", [65_534, 65_535, 65_536, 65_537, 131_071])
@pytest.mark.parametrize("sigma_then", ["\u03a3'''b", "\u03a3''' b", "'''\u03a3b", "\u03a3 b", "''\u03a3'''"])
def test_lowercasing_a_long_text_keeps_final_sigma_across_its_pieces(head, sigma_then):
    for filler in ("x", "\u00e9", "\U00010400"):
        text = filler * head + sigma_then + " " + "y\u03a3" * 40_000
        # Python's full lower-casing applies Final_Sigma as the root locale does
        expected = "".join(c for c in text.lower() if c.isalnum() or c.isspace())
        assert zembra.min_word_edit_distance(text, expected) == 0
        assert zembra.jaccard_similarity(text, expected) == 1.0


def test_vectorize_list_against_counter():
    rng = random.Random(3)
    words = ["股票", "上涨", "fox", "Fox!", "a.b", "ΣΟΦΙΑ", "x-y", "12"]
    sentences = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 9))) for _ in range(40)]
    rows = zembra.vectorize_sentences_list(sentences)
    assert len(rows) == len(sentences) and len({len(r) for r in rows}) == 1
    # Independent reference: Python lower() agrees with full lower-casing on these words.
    counts = [collections.Counter(s.lower().replace(".", "").split()) for s in sentences]
    vocab = sorted(set().union(*counts))
    expected = collections.Counter(tuple(c[w] for c in counts) for w in vocab)
    assert collections.Counter(zip(*rows)) == expected


def test_vectorize_list_edges():
    assert zembra.vectorize_sentences_list([]) == []
    assert zembra.vectorize_sentences_list(["", "  "]) == [[], []]
    assert zembra.vectorize_sentences_list(("a", "b a")) is not None


@pytest.mark.parametrize(
    "s1, s2, jac, dist",
    [
        ("THE QUICK BROWN FOX!", "The quick brown fox", 1.0, 0),
        ("the quick brown fox", "the lazy brown dog", 1 / 3, 4),
        ("", "", 0.0, 0),
        ("a", "", 0.0, 1),
        ("We expect demand to increase", "We expect worldwide demand to increase", 5 / 6, 1),
        ("We expect demand to increase", "We expect weakness in sales", 2 / 8, 6),
        ("a a b", "b a", 1.0, 0),
        ("Hello!", "hello", 1.0, 0),
        ("e-mail 上涨", "email\u3000上涨", 1.0, 0),
        ("a\u00a0b", "a b", 1.0, 0),
        ("ⅻ ½", "Ⅻ ½!", 1.0, 0),  # Nl and No count as alphanumeric
    ],
)
def test_word_set_measures(s1, s2, jac, dist):
    assert zembra.jaccard_similarity(s1, s2) == pytest.approx(jac, abs=1e-15)
    assert zembra.min_word_edit_distance(s1, s2) == dist


@pytest.mark.parametrize(
    "fn, args, name",
    [
        (zembra.vectorize_sentences, ("a", 1), "sentence2"),
        (zembra.vectorize_sentences_list, ("abc",), "sentences"),
        (zembra.vectorize_sentences_list, (["a", 2],), "sentences"),
        (zembra.jaccard_similarity, (None, "a"), "str1"),
        (zembra.min_word_edit_distance, ("a", b"a"), "str2"),
    ],
)
def test_text_argument_errors(fn, args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        fn(*args)


# ---------------------------------------------------------------- string proximity

def reference_search(source: bytes, target: bytes) -> float:
    """Breadth-first search written from the definition (bytes, depth limit 6)."""
    if source == target:
        return 0.0
    queue = collections.deque([(source, 0)])
    seen = {source}
    while queue:
        w, d = queue.popleft()
        if w == target:
            return float(d)
        if d > 5:
            continue
        succ = []
        for i, j in [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]:
            if j < len(w) and w[i] != w[j]:
                b = bytearray(w)
                b[i], b[j] = b[j], b[i]
                succ.append(bytes(b))
        for c1 in range(0x30, 0x39):
            for c2 in range(c1 + 1, 0x3A):
                if c1 in w and c2 in w:
                    succ.append(bytes(c2 if c == c1 else c1 if c == c2 else c for c in w))
        for s in succ:
            if s not in seen:
                seen.add(s)
                queue.append((s, d + 1))
    return math.nan


def reference_plain(a: str, b: str) -> float:
    ba, bb = a.encode(), b.encode()
    if len(ba) != len(bb) or collections.Counter(a) != collections.Counter(b):
        return math.nan
    return reference_search(ba, bb)


def same(x, y):
    return (math.isnan(x) and math.isnan(y)) or x == y


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ("a", "aa", math.nan),
        ("abcd", "abce", math.nan),
        ("abcd", "abcd", 0.0),
        ("abcd", "abdc", 1.0),
        ("abcd", "dcba", 2.0),
        ("abcde", "abced", math.nan),
        ("1122", "2211", 1.0),
        ("12ab", "21ab", 1.0),
        ("ab12", "ba21", 2.0),
        ("11112", "22221", math.nan),
        ("ab", "ba", 1.0),  # shorter than four bytes: swaps the positions it has
        ("aéb", "éab", 2.0),  # byte swaps pass through a split two-byte character
        ("", "", 0.0),
    ],
)
def test_plain_proximity(a, b, expected):
    assert same(zembra.check_string_proximity(a, b), expected)
    assert same(zembra.check_string_proximity_with_tolerance(a, b), expected)
    assert same(zembra.check_string_proximity_with_tolerance(a, b, 0), expected)


def test_plain_proximity_against_reference():
    rng = random.Random(11)
    alphabet = "ab1234"
    for _ in range(300):
        n = rng.randint(1, 7)
        a = "".join(rng.choice(alphabet) for _ in range(n))
        chars = list(a)
        for _ in range(rng.randint(0, 3)):
            if rng.random() < 0.5:
                i, j = rng.randrange(min(n, 4)), rng.randrange(min(n, 4))
                chars[i], chars[j] = chars[j], chars[i]
            else:
                d1, d2 = rng.sample("1234", 2)
                chars = [d2 if c == d1 else d1 if c == d2 else c for c in chars]
        if rng.random() < 0.2:
            chars[rng.randrange(n)] = rng.choice(alphabet)
        b = "".join(chars)
        assert same(zembra.check_string_proximity(a, b), reference_plain(a, b)), (a, b)


def test_digit_rotation_is_nan_and_bounded():
    assert math.isnan(zembra.check_string_proximity("0123456789", "1234567890"))


@pytest.mark.parametrize(
    "a, b, tol, expected",
    [
        ("abc", "abd", 1, 0.0),
        ("abcd", "abef", 2, 0.0),
        ("abcd", "abef", 1, math.nan),
        ("abcdef", "badcfe", 1, 3.0),
        ("abcdef", "abcdfe", 1, 1.0),
        ("abcdef", "abcdfe", 2, 0.0),
        ("ab", "abc", 5, math.nan),
        ("aé", "éa", 1, 1.0),  # D = 0, M = 2 positions (characters, not bytes) > 1: ceil(2 / 2)
    ],
)
def test_proximity_with_tolerance(a, b, tol, expected):
    assert same(zembra.check_string_proximity_with_tolerance(a, b, tol), expected)
    assert same(zembra.check_string_proximity_with_tolerance(word1=a, word2=b, tolerance=tol), expected)


def test_proximity_matrices():
    words = ["abcd", "abcd", "abdc", "1122", "2211", "xyz"]
    plain = zembra.check_string_proximity_matrix(words)
    tol0 = zembra.check_string_proximity_matrix_with_tolerance(words)
    assert plain.dtype == np.float64 and plain.shape == (6, 6)
    ref = np.array([[0.0 if i == j else reference_plain(a, b) for j, b in enumerate(words)] for i, a in enumerate(words)])
    np.testing.assert_array_equal(plain, ref)
    np.testing.assert_array_equal(tol0, ref)
    assert plain[0, 1] == 0 and plain[0, 2] == 1 and plain[1, 2] == 1
    tol = zembra.check_string_proximity_matrix_with_tolerance(["abc", "abd", "abc", "xyz"], 1)
    np.testing.assert_array_equal(tol, tol.T)
    assert tol[0, 1] == 0 and tol[1, 2] == 0 and math.isnan(tol[0, 3])
    for fn in (zembra.check_string_proximity_matrix, zembra.check_string_proximity_matrix_with_tolerance):
        assert fn([]).shape == (0, 0)
        np.testing.assert_array_equal(fn(["abcd"]), [[0.0]])


@pytest.mark.parametrize("tolerance", [0, 1, 2])
def test_proximity_matrix_with_repeats_matches_the_pairwise_function(tolerance):
    # Each pair of distinct values is computed once, at the first positions of the two values in
    # that order, and copied to their repeats: the pairwise function over those first positions.
    rng = np.random.default_rng(tolerance)
    pool = ["abcd", "abdc", "dcba", "abce", "bbcd", "aacd", "xyzw", "éabc", "abcé"]
    words = [pool[i] for i in rng.integers(0, len(pool), 60)]
    first = {}
    for i, w in enumerate(words):
        first.setdefault(w, i)
    got = zembra.check_string_proximity_matrix_with_tolerance(words, tolerance)
    for i, a in enumerate(words):
        for j, b in enumerate(words):
            fi, fj = sorted((first[a], first[b]))
            want = 0.0 if a == b else zembra.check_string_proximity_with_tolerance(words[fi], words[fj], tolerance)
            assert got[i, j] == want or (math.isnan(got[i, j]) and math.isnan(want)), (i, j, a, b)


def test_proximity_argument_errors():
    with pytest.raises(TypeError, match="argument 'tolerance'"):
        zembra.check_string_proximity_with_tolerance("a", "b", None)
    with pytest.raises(TypeError, match="argument 'tolerance'"):
        zembra.check_string_proximity_matrix_with_tolerance(["a"], tolerance=None)
    with pytest.raises(OverflowError):
        zembra.check_string_proximity_with_tolerance("a", "b", -1)
    with pytest.raises(TypeError, match="argument 'words'"):
        zembra.check_string_proximity_matrix("abc")
    with pytest.raises(TypeError, match="argument 'word2'"):
        zembra.check_string_proximity("a", 3)


# ---------------------------------------------------------------- small sequence tools

def reference_runs(a, b, min_length):
    out = ([], [])
    n = len(a)
    if n < 2:
        return out
    state = a > b
    s = 0
    for k in range(1, n + 1):
        if k == n or state[k] != state[s]:
            m = k - s
            if m >= min_length and m >= 2:
                x, y = a[s:k], b[s:k]
                dx, dy = x - x.mean(), y - y.mean()
                if (dx @ dx) * (dy @ dy) != 0:
                    out[0 if state[s] else 1].append(float(np.corrcoef(x, y)[0, 1]))
            s = k
    return out


def test_segment_and_correlate_against_numpy():
    rng = np.random.default_rng(5)
    a = rng.normal(size=500).cumsum()
    b = a + rng.normal(size=500) * 0.8
    for min_length in (0, 1, 3, 10):
        got = zembra.segment_and_correlate(a, b, min_length)
        ref = reference_runs(a, b, min_length)
        for g, r in zip(got, ref):
            np.testing.assert_allclose(g, r, rtol=1e-12, atol=1e-14)
    assert zembra.segment_and_correlate(a, b) == zembra.segment_and_correlate(a, b, 10)


def test_segment_and_correlate_edges():
    one = np.array([1.0])
    assert zembra.segment_and_correlate(one, one, 0) == ([], [])
    # A run of length 1 never counts; ties go to the second list; constant runs are skipped.
    a = np.array([2.0, 1.0, 1.0, 2.0, 3.0, 5.0, 5.0, 5.0])
    b = np.array([1.0, 1.0, 1.0, 1.0, 1.5, 1.0, 5.0, 5.0])
    greater, other = zembra.segment_and_correlate(a, b, 0)
    assert len(greater) == 1 and other == []
    with pytest.raises(ValueError, match="输入序列a和b的长度必须相等"):
        zembra.segment_and_correlate(a, b[:-1])
    with pytest.raises(TypeError, match="argument 'min_length'"):
        zembra.segment_and_correlate(a, b, None)
    with pytest.raises(OverflowError):
        zembra.segment_and_correlate(a, b, -1)
    nan_run = zembra.segment_and_correlate(np.array([2.0, 3.0, np.nan, 5.0]), np.array([1.0, 1.0, 0.0, 1.0]), 0)
    assert nan_run[0] == [] or all(math.isfinite(v) for v in nan_run[0])


def test_compute_max_eigenvalue():
    lam, vec = zembra.compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))
    assert lam == pytest.approx(4.61796, abs=1e-5) and abs(lam - (7 + 5 ** 0.5) / 2) < 1e-4 * lam
    np.testing.assert_allclose(vec, [0.8536, -0.5209], atol=1e-4)
    assert np.linalg.norm(vec) == pytest.approx(1.0)
    lam, vec = zembra.compute_max_eigenvalue(np.zeros((3, 3)))
    assert lam == 0.0 and np.allclose(vec, 1 / 3 ** 0.5)
    lam, vec = zembra.compute_max_eigenvalue(np.zeros((0, 0)))
    assert lam == 0.0 and vec.shape == (0,)
    rng = np.random.default_rng(2)
    m = rng.normal(size=(60, 60))
    m = m @ m.T
    lam, vec = zembra.compute_max_eigenvalue(np.asfortranarray(m))
    assert lam == pytest.approx(np.linalg.eigvalsh(m)[-1], rel=1e-3)
    with pytest.raises(ValueError, match="输入必须是方阵"):
        zembra.compute_max_eigenvalue(np.zeros((2, 3)))


def brute_range_product(arr):
    best, bx, by = -math.inf, 0, 0
    for x in range(len(arr)):
        for y in range(x + 1, len(arr)):
            p, q = arr[x], arr[y]
            m = q if math.isnan(p) else p if math.isnan(q) else min(p, q)
            if (y - x) * m > best:
                best, bx, by = (y - x) * m, x, y
    return bx, by, best


@pytest.mark.parametrize(
    "arr, expected",
    [
        ([4.0, 2.0, 1.0, 3.0], (0, 3, 9.0)),
        ([5.0], (0, 0, 0.0)),
        ([], (0, 0, 0.0)),
        ([-2.0, -3.0, -2.0, -2.0], (2, 3, -2.0)),
        ([-5, -2, -5, -5, 5, -5, -2], (4, 6, -4.0)),
        ([1, 100, 1, 1, math.nan], (1, 4, 300.0)),
    ],
)
def test_find_max_range_product_cases(arr, expected):
    assert zembra.find_max_range_product(arr) == expected


def test_find_max_range_product_against_brute_force():
    rng = random.Random(7)
    for trial in range(200):
        n = rng.randint(2, 12)
        lo = 0 if trial % 2 else -5
        arr = [float(rng.randint(lo, 9)) for _ in range(n)]
        x, y, p = zembra.find_max_range_product(arr)
        assert p == brute_range_product(arr)[2], arr
        m = min(arr[x], arr[y])
        assert (y - x) * m == p
    x, y, p = zembra.find_max_range_product([math.nan, math.nan])
    assert (x, y) == (0, 0) and p == -math.inf
    with pytest.raises(TypeError, match="argument 'arr'"):
        zembra.find_max_range_product("123")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # scipy warns on the constant lane
def test_skew_numba_against_scipy():
    rng = np.random.default_rng(9)
    arr = rng.gamma(2.0, size=(4, 6, 50))
    arr[1, 2] = 3.0
    arr[2, 3, 7] = np.nan
    got = zembra.skew_numba(arr)
    assert got.shape == (4, 4)
    ref = scipy.stats.skew(arr[:, :4, :], axis=2, bias=True)
    ref[1, 2] = 0.0
    ref[2, 3] = 0.0
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(zembra.skew_numba(-arr), -got, atol=1e-12)
    np.testing.assert_allclose(zembra.skew_numba(arr[:, :, ::-1]), got, atol=1e-12)
    assert zembra.skew_numba(np.array([[[0.0, 0.0, 1.0]]]))[0, 0] == pytest.approx(2 ** -0.5)
    assert zembra.skew_numba(np.zeros((2, 2, 0))).tolist() == [[0.0, 0.0], [0.0, 0.0]]


def test_skew_numba_short_second_axis():
    with pytest.raises(ValueError, match=r"shape\[0\] = 3.*shape\[1\] = 2"):
        zembra.skew_numba(np.zeros((3, 2, 4)))


TEXT_UNDER_LIMITS = r'''
import zembra
words = [f"Wörd{i}" for i in range(600000)]
s1, s2 = " ".join(words[:400000]), " ".join(words[200000:])
sentences = [" ".join(words[i:i + 3000]) for i in range(0, 150000, 1500)]
def columns(rows):
    return sorted(zip(*rows))
want_distance = zembra.min_word_edit_distance(s1, s2)
want_columns = columns(zembra.vectorize_sentences_list(sentences))
seen = []
calls = (("min_word_edit_distance", lambda: zembra.min_word_edit_distance(s1, s2), lambda r: r == want_distance),
         ("vectorize_sentences_list", lambda: zembra.vectorize_sentences_list(sentences),
          lambda r: columns(r) == want_columns))
for margin in (8 << 20, 24 << 20, 64 << 20, 160 << 20, 400 << 20):
    lower_limit(margin)
    got = []
    for name, call, _ in calls:  # only the calls under test run short of memory
        try:
            got.append((call(), None))
        except MemoryError as e:
            got.append((None, "MemoryError: " + str(e)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    for (name, _, right), (value, error) in zip(calls, got):
        seen.append([name, error or ("right" if right(value) else "WRONG")])
    del got
    # the next calls, with the memory back, are right
    seen.append(["after", zembra.min_word_edit_distance("a B c", "b d") == 3 and
                 zembra.vectorize_sentences_list(["Ab ab.", "AB cd"]) in ([[2, 0], [1, 1]], [[0, 2], [1, 1]])])
print(json.dumps(seen))
'''


def test_word_measures_short_of_memory_fail_cleanly_and_recover():
    # Under address-space limits from 8 MiB to 400 MiB above what the child maps, each call either
    # gives the right value or a MemoryError naming it, and the calls after it are right.
    seen = run_limited(TEXT_UNDER_LIMITS)
    outcomes = [o for name, o in seen if name != "after"]
    assert [o for name, o in seen if name == "after"] == [True] * 5, seen
    assert "WRONG" not in outcomes, seen
    for name, o in seen:
        if name != "after" and o != "right":
            assert o.startswith(f"MemoryError: {name}(): "), seen
    assert any(o != "right" for o in outcomes) and "right" in outcomes, seen  # both roads were taken
