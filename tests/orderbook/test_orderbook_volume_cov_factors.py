"""Order-book volume covariance factors: 23 log-determinant contrasts per sliding window."""
import inspect

import numpy as np
import pytest

import zembra

cov = zembra.orderbook_volume_cov_factors
NAN = float("nan")
NAMES = ["ba_spl", "oe_spl", "hl_spl", "bla_cpl", "bha_cpl", "adj_cpl", "diag_spl", "b_oe", "b_hl",
         "b_adj", "b_diag", "a_oe", "a_hl", "a_adj", "a_diag", "oe_bma", "oe_dabs", "hl_bma", "hl_dabs",
         "adj_bma", "adj_dabs", "diag_bma", "diag_dabs"]
DOC = ("盘口量协方差因子计算\n\n对盘口10档买卖量差分数据，通过滑动窗口计算协方差矩阵，\n"
       "然后对协方差矩阵做不同方式的分割/掩码，得到15个基础因子和8个衍生因子。\n\n"
       "使用增量协方差优化，每个窗口的更新仅需 O(D²) 而非 O(T·D²)。")


# ---------------------------------------------------------------------------------------------
# Reference written from the definitions, one window at a time
# ---------------------------------------------------------------------------------------------

def eig_ld(m):
    ev = np.linalg.eigvalsh(m)
    return float(np.log(ev[ev > 1e-10]).sum())


def chol_ld(m):
    try:
        L = np.linalg.cholesky(m)
    except np.linalg.LinAlgError:
        return None
    v = 2 * np.log(np.diag(L)).sum()
    return v if np.isfinite(v) else None


def coupling(c, a, b):
    a, b = list(a), list(b)
    saa, sbb, sab = c[np.ix_(a, a)], c[np.ix_(b, b)], c[np.ix_(a, b)]
    ldb = chol_ld(sbb)
    if ldb is None or ldb < -23:
        return NAN
    lda = chol_ld(saa)
    if lda is None or lda < -23:
        return NAN
    lds = chol_ld(sbb - sab.T @ np.linalg.solve(saa, sab))
    if lds is None or lds < -23:
        return NAN
    return ldb - lds


def band(m):
    n = len(m)
    i = np.arange(n)
    keep = np.abs(i[:, None] - i[None, :]) <= 1
    return np.where(keep, m, 0.0)


def anti(m):
    m = m.copy()
    n = len(m)
    m[np.arange(n), n - 1 - np.arange(n)] = 0.0
    return m


def zero(m, r, k):
    m = m.copy()
    m[np.ix_(r, k)] = 0.0
    m[np.ix_(k, r)] = 0.0
    return m


def ref_row(c):
    out = np.full(23, NAN)
    if not np.isfinite(c).all():
        return out
    ev, od = range(0, 20, 2), range(1, 20, 2)
    lo, hi = list(range(0, 5)) + list(range(10, 15)), list(range(5, 10)) + list(range(15, 20))
    b5, a5, b10, a10 = range(0, 5), range(5, 10), range(10, 15), range(15, 20)
    out[0] = coupling(c, range(10), range(10, 20))
    out[1] = coupling(c, ev, od)
    out[2] = coupling(c, lo, hi)
    lc = eig_ld(c)
    m1 = zero(zero(zero(c, a5, b10), b5, b10), a5, a10)
    m2 = zero(zero(zero(c, b5, a10), b5, b10), a5, a10)
    out[3], out[4] = eig_ld(m1) - lc, eig_ld(m2) - lc
    out[5], out[6] = eig_ld(band(c)) - lc, eig_ld(anti(c)) - lc
    for o, s in ((7, c[:10, :10]), (11, c[10:, 10:])):
        ls = eig_ld(s)
        out[o] = coupling(s, range(0, 10, 2), range(1, 10, 2))
        out[o + 1] = coupling(s, range(5), range(5, 10))
        out[o + 2], out[o + 3] = eig_ld(band(s)) - ls, eig_ld(anti(s)) - ls
    for k in range(4):
        out[15 + 2 * k] = out[7 + k] - out[11 + k]
        out[16 + 2 * k] = abs(out[7 + k] - out[11 + k])
    return out


def ref_cov(bid, ask, w):
    t = len(bid)
    if t < w:
        return np.zeros((0, 23))
    x = np.zeros((t, 20))
    x[1:, :10], x[1:, 10:] = np.diff(bid, axis=0), np.diff(ask[:t], axis=0)
    rows = []
    for s in range(t - w + 1):
        xw = x[s:s + w]
        with np.errstate(all="ignore"):
            c = (xw.T @ xw - np.outer(xw.sum(0), xw.sum(0)) / w) / (w - 1) if w > 1 else np.full((20, 20), NAN)
        rows.append(ref_row(c))
    return np.array(rows).reshape(-1, 23)


def book(t, seed=0):
    rng = np.random.default_rng(seed)
    common = rng.normal(0, 1, (t, 1))
    bid = 5000 + np.cumsum(rng.normal(0, 50, (t, 10)) + 20 * common, axis=0)
    ask = 5000 + np.cumsum(rng.normal(0, 50, (t, 10)) + 10 * common, axis=0)
    return bid, ask


def test_docstring_and_signature():
    assert cov.__doc__.startswith(DOC + "\n")
    assert list(inspect.signature(cov).parameters) == ["bid_volumes", "ask_volumes", "window_size"]


@pytest.mark.parametrize("bc, ac", [(11, 10), (10, 11), (9, 9)])
def test_column_count(bc, ac):
    with pytest.raises(ValueError, match="^bid_volumes 和 ask_volumes 必须各为 10 列$"):
        cov(np.ones((30, bc)), np.ones((30, ac)), 5)


def test_short_series_gives_names_and_empty_matrix():
    names, m = cov(np.ones((4, 10)), np.ones((0, 10)), 5)  # ask rows not looked at
    assert names == NAMES and m.shape == (0, 23) and m.dtype == np.float64


# (the long windows run over several blocks of rows between the looks at Ctrl-C)
@pytest.mark.parametrize("t, w", [(60, 60), (90, 25), (45, 21), (9000, 8990)])
def test_random_books_match_reference(t, w):
    bid, ask = book(t, seed=t + w)
    names, m = cov(bid, ask, w)
    assert names == NAMES
    ref = ref_cov(bid, ask, w)
    assert m.shape == (t - w + 1, 23) and np.isfinite(m).all()
    np.testing.assert_allclose(m, ref, rtol=1e-7, atol=1e-7)


def test_coupling_is_slogdet_mutual_information():
    bid, ask = book(200, seed=4)
    w = 80
    m = cov(bid, ask, w)[1]
    x = np.zeros((200, 20))
    x[1:, :10], x[1:, 10:] = np.diff(bid, axis=0), np.diff(ask, axis=0)
    for s in (0, 57, 120):
        c = np.cov(x[s:s + w], rowvar=False)
        mi = np.linalg.slogdet(c[:10, :10])[1] + np.linalg.slogdet(c[10:, 10:])[1] - np.linalg.slogdet(c)[1]
        assert m[s, 0] == pytest.approx(mi, rel=1e-8)


@pytest.mark.parametrize("w, rows", [(1, 12), (0, 13)])
def test_window_one_and_zero_are_all_nan(w, rows):
    bid, ask = book(12)
    m = cov(bid, ask, w)[1]
    assert m.shape == (rows, 23) and np.isnan(m).all()


def test_constant_volumes():
    m = cov(np.full((40, 10), 300.0), np.full((40, 10), 200.0), 10)[1]
    nan_cols = [0, 1, 2, 7, 8, 11, 12, 15, 16, 17, 18]
    assert np.isnan(m[:, nan_cols]).all()
    rest = [c for c in range(23) if c not in nan_cols]
    assert (m[:, rest] == 0.0).all()


def test_extra_ask_rows_ignored_and_fewer_rejected():
    bid, ask = book(70, seed=2)
    extra = np.vstack([ask, np.full((5, 10), 1e9)])
    np.testing.assert_array_equal(cov(bid, extra, 30)[1], cov(bid, ask, 30)[1])
    with pytest.raises(ValueError, match="ask_volumes"):
        cov(bid, ask[:69], 30)
    assert cov(bid[:1], ask[:0], 1)[1].shape == (1, 23)  # one row: no ask row is read


@pytest.mark.parametrize("t, w", [(160, 40), (4700, 4500)])
@pytest.mark.parametrize("value", [NAN, np.inf, 1e200])
def test_bad_snapshot_spoils_only_its_windows(value, t, w):
    # The running sums are rebuilt once a window no longer holds the bad differences, so the
    # later windows equal those of the clean series (a long window rebuilds over several blocks).
    bid, clean = book(t, seed=6)
    ask = clean.copy()
    ask[50, 3] = value  # differences 50 and 51 carry it
    m = cov(bid, ask, w)[1]
    spoiled = np.array([s <= 51 and s + w - 1 >= 50 for s in range(len(m))])
    assert np.isnan(m[spoiled]).all()
    assert np.isfinite(m[~spoiled]).all() and (~spoiled[52:]).all()
    np.testing.assert_allclose(m[~spoiled], cov(bid, clean, w)[1][~spoiled], rtol=1e-7, atol=1e-7)
    np.testing.assert_allclose(m, ref_cov(bid, ask, w), rtol=1e-7, atol=1e-7)


def test_strided_arrays_read_in_place():
    bid, ask = book(80, seed=7)
    buf = np.zeros((80, 20))
    buf[:, 1::2] = bid
    ref = cov(bid, ask, 30)[1]
    np.testing.assert_array_equal(cov(buf[:, 1::2], np.asfortranarray(ask), 30)[1], ref)


def test_argument_errors():
    bid, ask = book(20)
    with pytest.raises(OverflowError):
        cov(bid, ask, -1)
    with pytest.raises(TypeError, match="argument 'window_size'"):
        cov(bid, ask, 3.0)
    with pytest.raises(TypeError, match="argument 'ask_volumes'"):
        cov(bid, ask.astype(np.float32), 3)


def test_nearly_singular_block_spoils_only_its_couplings():
    bid, ask = book(100, seed=11)
    bid = 1e-4 * bid  # bid changes with variances near 1e-5: ten of them give ln det < -23
    m = cov(bid, ask, 50)[1]
    assert np.isnan(m[:, [0, 7, 8, 15, 16, 17, 18]]).all()
    assert np.isfinite(m[:, [3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 19, 20, 21, 22]]).all()
    # Eigenvalues 10^9 below the largest carry about seven digits in any solver.
    np.testing.assert_allclose(m, ref_cov(bid, ask, 50), rtol=1e-5, atol=1e-5)
