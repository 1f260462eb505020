import math

import numpy as np
import pytest

import zembra

scatter = zembra.get_theme_cluster_scatter_3d


def make_day(rng, n_minutes=20, n_stocks=12, n_fields=34):
    x = np.full((n_minutes, n_stocks, n_fields), np.nan)
    px = 10 * np.exp(np.cumsum(rng.normal(0, 0.01, (n_minutes, n_stocks)), axis=0))
    x[..., 0] = px * (1 + rng.normal(0, 0.001, px.shape))
    x[..., 1] = px
    x[..., 2] = px * 1.01
    x[..., 3] = px * 0.99
    x[..., 4] = rng.uniform(0, 100, px.shape)
    x[..., 6] = x[..., 4] * rng.uniform(0, 1, px.shape)
    x[..., 7] = x[..., 4] - x[..., 6]
    return x


def reference_coords(day):
    """ret, log_amt and net_flow of each stock over the whole day, written from the field layout."""
    out = []
    for s in range(day.shape[1]):
        o, c = day[:, s, 0], day[:, s, 1]
        opens = [v for v in o if v > 0]
        closes = [v for v in c if v > 0]
        ret = closes[-1] / opens[0] - 1 if opens and closes else math.nan
        pos = lambda v: sum(max(a, 0.0) for a in v if math.isfinite(a))
        total, buy, sell = pos(day[:, s, 4]), pos(day[:, s, 6]), pos(day[:, s, 7])
        la = math.log(total) if total > 0 else math.nan
        nf = (buy - sell) / total if total > 0 else math.nan
        out.append((ret, la, nf))
    return np.array(out).reshape(-1, 3)


def test_coords_labels_and_centres_match_reference():
    rng = np.random.default_rng(3)
    day = make_day(rng)
    day[:, 4, 4] = np.nan          # no traded amount: NaN log_amt and net_flow, left out
    day[:4, 5, 0] = 0.0            # opening price first positive in minute 4
    day[[2, 5], 6, 4] = -7.0       # negative amounts count as 0
    coords, labels, centers, n = scatter(day[None], k=3, n_threads=2)
    ref = reference_coords(day)
    np.testing.assert_allclose(coords, ref, rtol=1e-12, equal_nan=True)
    assert labels.dtype == np.int64 and labels[4] == -1
    assert not np.isnan(coords[4, 0])
    assert n == 3 and centers.shape == (3, 3)
    assert set(labels[labels >= 0]) <= {0, 1, 2}
    for c in range(n):
        members = coords[labels == c]
        if len(members):
            np.testing.assert_allclose(centers[c], np.nansum(members, axis=0) / len(members), rtol=1e-12)


def test_earlier_days_are_not_read_and_threads_do_not_change_result():
    rng = np.random.default_rng(5)
    last = make_day(rng)
    first = np.full_like(last, np.nan)
    a = scatter(np.stack([first, last]), k=4, n_threads=1)
    b = scatter(last[None], k=4, n_threads=0)
    c = scatter(np.stack([first, last]), k=4, n_threads=64)
    for other in (b, c):
        for u, v in zip(a[:3], other[:3]):
            np.testing.assert_array_equal(u, v)
        assert a[3] == other[3]


def test_non_contiguous_and_extra_fields():
    rng = np.random.default_rng(7)
    day = make_day(rng, n_fields=40)
    base = scatter(np.ascontiguousarray(day[..., :34])[None], k=2)
    fortran = np.asfortranarray(day[None])
    got = scatter(fortran, k=2)
    for u, v in zip(base[:3], got[:3]):
        np.testing.assert_array_equal(u, v)


def test_k_zero_is_one_theme_and_k_above_valid_count():
    rng = np.random.default_rng(9)
    day = make_day(rng, n_stocks=5)
    coords, labels, centers, n = scatter(day[None], k=0)
    assert n == 1 and (labels == 0).all()
    np.testing.assert_allclose(centers[0], coords.mean(axis=0), rtol=1e-12)
    _, labels, centers, n = scatter(day[None], k=50)
    assert n == 5 and sorted(labels) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("shape", [(1, 10, 3, 34), (1, 10, 0, 34), (1, 0, 3, 34)])
def test_no_valid_stock(shape):
    x = np.full(shape, np.nan)
    coords, labels, centers, n = scatter(x, k=3)
    assert coords.shape == (shape[2], 3) and labels.shape == (shape[2],)
    assert (labels == -1).all() and centers.shape == (0, 3) and n == 0


def test_last_stock_without_amount_leaves_two_valid():
    rng = np.random.default_rng(11)
    day = make_day(rng, n_stocks=3)
    day[:, 2, 4] = 0.0
    coords, labels, centers, n = scatter(day[None], k=2)
    assert labels[2] == -1 and n == 2 and math.isfinite(coords[2, 0])
    assert np.isnan(coords[2, 1:]).all()


@pytest.mark.parametrize(
    "x, exc, msg",
    [
        (np.zeros((2, 3, 34)), ValueError, "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
        (np.zeros((5, 2, 2, 4)), ValueError, "minute_data字段数不足，至少需要34列"),
        (np.zeros((0, 2, 2, 4)), ValueError, "minute_data字段数不足，至少需要34列"),
        (np.zeros((0, 2, 2, 34)), ValueError, "minute_data至少需要1天数据"),
    ],
)
def test_validation_messages(x, exc, msg):
    with pytest.raises(exc) as e:
        scatter(x)
    assert str(e.value) == msg


@pytest.mark.parametrize("kwargs", [{"k": 1.5}, {"n_threads": "2"}, {"k": -1}])
def test_argument_types(kwargs):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        scatter(np.zeros((1, 2, 2, 34)), **kwargs)
    with pytest.raises(TypeError):
        scatter(np.zeros((1, 2, 2, 34), dtype=np.float32))
