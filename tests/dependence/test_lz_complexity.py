"""Lempel-Ziv (LZ76) complexity and the statistics of its phrase lengths."""
import math

import numpy as np
import pytest

import zembra

NAN = float("nan")
EXAMPLE = np.array([0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1], dtype=float)
KEYS = ["length_mean", "length_std", "length_skew", "length_kurt", "length_max", "length_autocorr",
        "length_index_corr", "lz_complexity"]


# ---------------------------------------------------------------------------------------------
# Reference parse: overlap into the phrase allowed up to 64 symbols, earlier occurrence wholly
# within s[0..p) beyond
# ---------------------------------------------------------------------------------------------

def ref_phrases(s):
    n = len(s)
    s = "".join(chr(int(v)) for v in s)  # any symbol values; `in` searches substrings
    out, p = [], 0
    while p < n:
        length = 1
        while True:
            cand = s[p:p + length]
            if n <= 64:
                found = p > 0 and any(s[m:m + length] == cand for m in range(p))
            else:
                found = cand in s[:p]
            if found and p + length == n:
                out.append((p, length))
                return out
            if found:
                length += 1
                continue
            out.append((p, length))
            p += length
            break
    return out


def ref_stats(phrases, n, k, normalize):
    L = np.array([l for _, l in phrases], dtype=float)
    S = np.array([s for s, _ in phrases], dtype=float)
    N = len(L)
    d = L - L.mean()
    m2 = np.mean(d * d)
    ds = S - S.mean()
    return {
        "length_mean": L.mean(),
        "length_std": math.sqrt(m2),
        "length_skew": 0.0 if N < 3 or m2 == 0 else np.mean(d ** 3) / m2 ** 1.5,
        "length_kurt": 0.0 if N < 4 or m2 == 0 else np.mean(d ** 4) / m2 ** 2 - 3,
        "length_max": L.max(),
        "length_autocorr": 0.0 if N == 1 or np.sum(d * d) == 0 else np.sum(d[:-1] * d[1:]) / np.sum(d * d),
        "length_index_corr": 0.0 if N == 1 or np.sum(ds * ds) == 0 or np.sum(d * d) == 0
        else np.sum(ds * d) / math.sqrt(np.sum(ds * ds) * np.sum(d * d)),
        "lz_complexity": float(N) if not normalize else 0.0 if n == 1 else math.inf if k == 1
        else N * (math.log(n) / math.log(k)) / n,
    }


def check_detail(got, want):
    assert list(got) == KEYS
    for key in KEYS:
        if math.isinf(want[key]):
            assert got[key] == want[key], key
        else:
            assert got[key] == pytest.approx(want[key], rel=1e-12, abs=1e-12), key


# ---------------------------------------------------------------------------------------------
# Worked cases
# ---------------------------------------------------------------------------------------------

def test_sixteen_symbol_example():
    assert ref_phrases(EXAMPLE.astype(int)) == [(0, 1), (1, 3), (4, 2), (6, 3), (9, 4), (13, 3)]
    assert zembra.lz_complexity(EXAMPLE) == 1.5
    assert zembra.lz_complexity(EXAMPLE, None, False) == 6.0
    got = zembra.lz_complexity_detailed(EXAMPLE)
    want = {"length_mean": 8 / 3, "length_std": math.sqrt(8 / 9), "length_skew": -0.4861359121,
            "length_kurt": -0.65625, "length_max": 4.0, "length_autocorr": -1 / 48,
            "length_index_corr": 0.6285393611, "lz_complexity": 1.5}
    assert list(got) == KEYS
    for key in KEYS:
        assert got[key] == pytest.approx(want[key], abs=1e-10), key


def test_zeros_both_sides_of_64():
    z64, z65 = np.zeros(64), np.zeros(65)
    assert zembra.lz_complexity(z64, normalize=False) == 2.0
    assert math.isnan(zembra.lz_complexity(z64))
    assert zembra.lz_complexity(z65, normalize=False) == 7.0
    assert [l for _, l in ref_phrases([0] * 65)] == [1, 2, 4, 8, 16, 32, 2]
    assert math.isnan(zembra.lz_complexity(z65))
    assert zembra.lz_complexity_detailed(z65)["lz_complexity"] == math.inf
    assert zembra.lz_complexity_detailed(z65, normalize=False)["length_max"] == 32.0


def test_single_value_and_empty():
    one = np.array([3.5])
    assert zembra.lz_complexity(one) == 0.0
    assert zembra.lz_complexity(one, normalize=False) == 1.0
    assert zembra.lz_complexity_detailed(one) == {
        "length_mean": 1.0, "length_std": 0.0, "length_skew": 0.0, "length_kurt": 0.0, "length_max": 1.0,
        "length_autocorr": 0.0, "length_index_corr": 0.0, "lz_complexity": 0.0}
    empty = np.array([])
    assert zembra.lz_complexity(empty, [1.5]) == 0.0
    assert zembra.lz_complexity_detailed(empty, [-3.0]) == {}


@pytest.mark.parametrize("seq,quantiles,symbols", [
    ([1.0, 0.0, 2.0, 0.0], None, [0, 1, 2, 1]),  # first appearance once a value is not 0 or 1
    ([1.0, -0.0, 0.0, 1.0], None, [1, 0, 0, 1]),  # binary: -0.0 counts as 0
    ([0.0, -0.0, 5.0, 0.0], None, [0, 1, 2, 0]),  # by bit pattern otherwise: 0.0 and -0.0 differ
    ([1.0, 2.0, 3.0, 4.0], [0.5], [1, 1, 2, 2]),
    ([1.0, 2.0, 3.0, 4.0], [0.5, 0.5], [1, 1, 3, 3]),
    ([4.0, 2.0, 3.0, 1.0], [NAN], [2, 2, 2, 1]),  # NaN level: the minimum
    ([1.0, NAN, 3.0, 2.0], [0.5], [1, 2, 2, 1]),  # NaN sorts last; a NaN value exceeds every threshold
    ([1.0, 2.0, 3.0], [], [1, 1, 1]),
])
def test_symbol_rules(seq, quantiles, symbols):
    # The parse sees only which positions share a symbol, and normalisation how many symbols occur.
    n, k = len(seq), len(set(symbols))
    phrases = ref_phrases(symbols)
    assert zembra.lz_complexity(np.array(seq), quantiles, False) == len(phrases)
    check_detail(zembra.lz_complexity_detailed(np.array(seq), quantiles), ref_stats(phrases, n, k, True))
    if quantiles is None:
        # first-appearance ids do not depend on later values (past the binary test): every prefix parses alike
        for i in range(3, n + 1):
            assert zembra.lz_complexity(np.array(seq[:i]), None, False) == len(ref_phrases(symbols[:i]))


def test_quantile_normalisation_rules():
    x = np.array([1.0, 2.0, 3.0, 4.0])
    assert math.isnan(zembra.lz_complexity(x, [0.5, 0.5]))  # two symbols, alphabet 3
    assert zembra.lz_complexity_detailed(x, [0.5, 0.5])["lz_complexity"] == 3 * math.log(4) / math.log(2) / 4
    assert zembra.lz_complexity(x, []) == math.inf  # alphabet 1, one symbol
    assert zembra.lz_complexity(x, [0.5]) == pytest.approx(3 * (math.log(4) / math.log(2)) / 4)


def test_first_appearance_ids_wrap_at_256():
    # 257 distinct values, then the second again: the 257th shares id 0 with the first, so the
    # last two symbols (0, 1) repeat the opening pair and end in one incomplete phrase.
    seq = np.concatenate([np.arange(257.0) + 10, [11.0]])
    ids = [i % 256 for i in range(257)] + [1]
    assert len(ref_phrases(ids)) == 257 and len(ref_phrases(list(range(257)) + [1])) == 258
    assert zembra.lz_complexity(seq, normalize=False) == 257.0


def test_nan_values_with_quantiles_agree():
    rng = np.random.default_rng(4)
    x = rng.normal(size=300)
    x[::7] = NAN
    q = [0.2, 0.5, 0.8]
    assert zembra.lz_complexity(x, q, False) == zembra.lz_complexity_detailed(x, q, False)["lz_complexity"]


# ---------------------------------------------------------------------------------------------
# Random sequences against the reference parse
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [2, 17, 63, 64, 65, 66, 200, 1500])
@pytest.mark.parametrize("alphabet", [2, 3, 7])
def test_parse_matches_reference(n, alphabet):
    rng = np.random.default_rng(n * 10 + alphabet)
    sym = rng.integers(0, alphabet, n)
    sym[: min(n, 3)] = [0, 1, 1][: min(n, 3)] if alphabet == 2 else sym[: min(n, 3)]
    phrases = ref_phrases(list(sym))
    k = len(set(sym.tolist()))
    seq = sym.astype(float) if alphabet == 2 else (sym + 10).astype(float)
    # first-appearance ids relabel the symbols, which changes no phrase
    assert zembra.lz_complexity(seq, normalize=False) == len(phrases)
    check_detail(zembra.lz_complexity_detailed(seq, None, False), ref_stats(phrases, n, k, False))
    check_detail(zembra.lz_complexity_detailed(seq), ref_stats(phrases, n, k, True))
    want = NAN if n == 1 else len(phrases) * (math.log(n) / math.log(k)) / n
    got = zembra.lz_complexity(seq)
    if alphabet == 2 or k >= 2:
        assert got == pytest.approx(want, rel=1e-12)


def test_quantile_coding_matches_reference():
    rng = np.random.default_rng(9)
    x = rng.normal(size=800)
    q = [0.25, 0.5, 0.75]
    thr = [np.sort(x)[int(math.floor(l * (len(x) - 1)))] for l in q]
    sym = [next((j + 1 for j, t in enumerate(thr) if v <= t), 4) for v in x]
    phrases = ref_phrases(sym)
    assert zembra.lz_complexity(x, q, False) == len(phrases)
    assert zembra.lz_complexity(x, q) == pytest.approx(len(phrases) * (math.log(800) / math.log(4)) / 800, rel=1e-12)
    check_detail(zembra.lz_complexity_detailed(x, q), ref_stats(phrases, 800, 4, True))
    assert zembra.lz_complexity(x[::-1], q) == zembra.lz_complexity(x[::-1].copy(), q)


# ---------------------------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", [zembra.lz_complexity, zembra.lz_complexity_detailed])
def test_errors(fn):
    x = np.array([1.0, 2.0, 3.0])
    for bad in ([1.5], [0.5, -0.1], [0.2, 2.0, -1.0]):
        with pytest.raises(ValueError, match="^分位数必须在0到1之间$"):
            fn(x, bad)
    for bad in (1, None, 0):
        with pytest.raises(TypeError, match="argument 'normalize'"):
            fn(x, None, bad)
    with pytest.raises(TypeError, match="argument 'quantiles'"):
        fn(x, "0.5")
    with pytest.raises(TypeError, match="argument 'quantiles'"):
        fn(x, ["a"])
    with pytest.raises(TypeError, match="argument 'seq'"):
        fn(x.astype(np.int64))
    assert fn.__text_signature__ == "(seq, quantiles=..., normalize=...)"
    assert fn(x, (0.5,)) == fn(x, [0.5])
