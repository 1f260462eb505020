"""Top-k correlation statistics of a minute-by-stock panel."""
import math

import numpy as np
import pytest

import zembra

nan = np.nan
EPS = 2.220446049250313e-16
F = zembra.topk_corr_matrix


def slow_topk(sel, cor, rs, re, w, top_n, largest):
    """Transcription of the definition with centred sums (distinct selection values)."""
    T, S = sel.shape
    outs = [np.full((T, S), nan) for _ in range(3)]
    for t in range(w - 1, T):
        cand = [(s, sel[t, s]) for s in range(S) if not math.isnan(sel[t, s])]
        if not cand:
            continue
        cand.sort(key=lambda c: -c[1] if largest else c[1])
        kept = [s for s, _ in cand[rs:min(re, len(cand))]]
        win = cor[t - w + 1:t + 1]
        kept = [h for h in kept if (~np.isnan(win[:, h])).sum() >= 2]
        if not kept:
            continue
        for j in range(S):
            x = win[:, j]
            if not np.isnan(x).any() and ((x - x.mean()) ** 2).sum() <= EPS:
                continue
            rs_list = []
            for h in kept:
                y = win[:, h]
                both = ~np.isnan(x) & ~np.isnan(y)
                if both.sum() < 2:
                    continue
                a, b = x[both], y[both]
                da, db = a - a.mean(), b - b.mean()
                if not np.isnan(x).any() and not np.isnan(y).any():
                    if (db * db).sum() <= EPS:
                        continue
                d = math.sqrt((da * da).sum() * (db * db).sum())
                if d <= EPS:
                    continue
                rs_list.append(min(1.0, max(-1.0, (da * db).sum() / d)))
            if not rs_list:
                continue
            r = np.array(rs_list)
            outs[0][t, j] = r.mean()
            if top_n > 0:
                outs[1][t, j] = np.sort(r)[::-1][:top_n].mean()
            if len(r) >= 3:
                m2 = ((r - r.mean()) ** 2).mean()
                if m2 > EPS:
                    outs[2][t, j] = ((r - r.mean()) ** 3).mean() / math.sqrt(m2) ** 3
    return outs


@pytest.fixture(scope="module")
def panels():
    rng = np.random.default_rng(9)
    sel = rng.permutation(30 * 14).reshape(30, 14).astype(float)  # distinct values
    sel[rng.random(sel.shape) < 0.1] = nan
    common = rng.standard_normal((30, 1))
    cor = 0.7 * common + rng.standard_normal((30, 14))
    cor[rng.random(cor.shape) < 0.07] = nan
    cor[5:15, 3] = 456.78  # constant complete windows
    return sel, cor


@pytest.mark.parametrize(
    "rs, re, w, top_n, largest",
    [(0, 4, 5, 2, True), (2, 7, 3, 10, False), (0, 100, 6, 3, True), (5, 6, 4, 1, True), (1, 3, 2, 0, False)],
)
def test_against_slow_transcription(panels, rs, re, w, top_n, largest):
    sel, cor = panels
    got = F(sel, cor, rs, re, w, top_n, largest)
    assert isinstance(got, tuple) and len(got) == 3
    for g, r in zip(got, slow_topk(sel, cor, rs, re, w, top_n, largest)):
        assert g.dtype == np.float64 and g.shape == sel.shape
        np.testing.assert_allclose(g, r, rtol=0, atol=1e-12)
        assert np.isnan(g[: w - 1]).all()


def test_constant_complete_target_window_is_nan_everywhere():
    rng = np.random.default_rng(1)
    cor = rng.standard_normal((12, 5))
    cor[:, 2] = 456.78  # Σx² − (Σx)²/w would leave rounding noise here
    sel = rng.standard_normal((12, 5))
    for out in F(sel, cor, 0, 5, 10, 3, True):
        assert np.isnan(out[9:, 2]).all()
        assert not np.isnan(out[9:, 0]).any()


def test_self_correlation_and_small_lists():
    rng = np.random.default_rng(2)
    cor = rng.standard_normal((6, 4))
    sel = np.tile([4.0, 3.0, 2.0, 1.0], (6, 1))
    mean, top, skew = F(sel, cor, 0, 1, 6, 5, True)  # keeps stock 0 only
    assert mean[5, 0] == 1.0 and top[5, 0] == 1.0 and np.isnan(skew[5, 0])
    mean, top, skew = F(sel, cor, 0, 2, 6, 5, True)  # two correlations
    r = np.corrcoef(cor[:, 1], cor[:, 2])[0, 1]
    r0 = np.corrcoef(cor[:, 0], cor[:, 2])[0, 1]
    assert mean[5, 2] == pytest.approx((r0 + r) / 2, abs=1e-14)
    assert top[5, 2] == pytest.approx((r0 + r) / 2, abs=1e-14)  # top_n >= n: mean of all
    assert np.isnan(skew[5]).all()
    # Ascending: rank 0 is the smallest value, stock 3.
    mean, _, _ = F(sel, cor, 0, 1, 6, 1, False)
    assert mean[5, 3] == 1.0
    assert mean[5, 0] == pytest.approx(np.corrcoef(cor[:, 0], cor[:, 3])[0, 1], abs=1e-14)


def test_rank_ranges_beyond_the_candidates():
    rng = np.random.default_rng(3)
    sel = rng.standard_normal((8, 6))
    sel[:, 2:] = nan  # two candidates per minute
    cor = rng.standard_normal((8, 6))
    for out in F(sel, cor, 2, 10, 3, 2, True):  # rank_start beyond the candidates
        assert np.isnan(out).all()
    a = F(sel, cor, 0, 10, 3, 2, True)
    b = F(sel, cor, 0, 2, 3, 2, True)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    for out in F(sel, cor, 0, 3, 9, 2, True):  # window above the minute count
        assert np.isnan(out).all()


def test_errors():
    a = np.ones((5, 3))
    with pytest.raises(ValueError) as e:
        F(a, np.ones((5, 4)), 5, 1, 1, 1, True)  # the shape test comes first
    assert str(e.value) == "select_matrix和corr_matrix的shape必须相同"
    for args in ((3, 3, 5), (4, 3, 5), (0, 3, 1), (0, 3, 0)):
        with pytest.raises(ValueError) as e:
            F(a, a, *args, 1, True)
        assert str(e.value) == "需要rank_start < rank_end，且window必须>=2"
    for bad in (1, None, "True", np.True_):
        with pytest.raises(TypeError, match="argument 'select_largest'"):
            F(a, a, 0, 1, 2, 1, bad)
    with pytest.raises(OverflowError):
        F(a, a, -1, 1, 2, 1, True)
    with pytest.raises(TypeError, match="argument 'corr_matrix'"):
        F(a, np.ones((5, 3), dtype=np.float32), 0, 1, 2, 1, True)


def test_empty_and_huge_arguments():
    for out in F(np.empty((0, 4)), np.empty((0, 4)), 0, 5, 2, 1, True):
        assert out.shape == (0, 4)
    a = np.random.default_rng(4).standard_normal((6, 3))
    for out in F(a, a, 0, 2**64 - 1, 2**63, 2**64 - 1, True):
        assert np.isnan(out).all()
    big = F(a, a, 0, 2**64 - 1, 3, 2**64 - 1, True)
    ref = F(a, a, 0, 3, 3, 3, True)
    for x, y in zip(big, ref):
        np.testing.assert_array_equal(x, y)
