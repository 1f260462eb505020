import numpy as np
import pytest

import zembra
from minute_theme_ref import minute_data, segment_tables, stock_features, stock_micro

multi = zembra.theme_cluster_factors_batch_multi_segments
batch = zembra.theme_cluster_factors_batch
names = zembra.get_theme_cluster_factor_names

GRID = ([3], ["hungarian"], ["euclidean"], [-1.0], [2])


def days(seed, n=30, count=3, d=12, m=8):
    rng = np.random.default_rng(seed)
    return ([rng.normal(size=(n, d)) for _ in range(count)], [rng.normal(size=(n, m)) for _ in range(count)])


def test_one_segment_equals_batch_with_segmented_names():
    F, M = days(0)
    grid = ([2, 4], ["hungarian", "overlap"], ["euclidean", "cosine"], [-1.0, 0.5], [1, 3])
    a, _ = batch(F, M, *grid, 2)
    b, bn = multi([("am", F, M)], *grid, 3)
    np.testing.assert_allclose(b, a, rtol=1e-12, atol=1e-12, equal_nan=True)
    assert bn == names(["am"], *grid)


def test_two_segments_of_other_day_counts_are_each_their_own_batch():
    F1, M1 = days(1, count=3)
    F2, M2 = days(2, count=2)
    grid = ([3], ["hungarian"], ["euclidean", "cosine"], [-1.0], [2])
    got, got_names = multi([("am", F1, M1), ("pm", F2, M2)], *grid, 2)
    assert got.shape == (30, 128)
    assert got_names == names(["am", "pm"], *grid)
    a, _ = batch(F1, M1, *grid, 1)
    p, _ = batch(F2, M2, *grid, 1)
    # columns 0-63 segment am (combination 0 then 1), 64-127 segment pm
    np.testing.assert_array_equal(got[:, :64], a)
    np.testing.assert_array_equal(got[:, 64:], p)


def test_repeated_names_keep_their_own_clustering():
    F1, M1 = days(3, count=3)
    F2, M2 = days(4, count=2)
    got, got_names = multi([("x", F1, M1), ("x", F2, M2)], *GRID, 2)
    np.testing.assert_array_equal(got[:, :32], batch(F1, M1, *GRID, 1)[0])
    np.testing.assert_array_equal(got[:, 32:], batch(F2, M2, *GRID, 1)[0])
    assert got_names[:32] == got_names[32:]


@pytest.mark.parametrize("threads", [0, 1, 50])
def test_thread_count_and_empty_grid(threads):
    F, M = days(5)
    ref = multi([("am", F, M), ("pm", F[:2], M[:2])], *GRID, 1)[0]
    np.testing.assert_array_equal(multi([("am", F, M), ("pm", F[:2], M[:2])], *GRID, threads)[0], ref)
    out, nm = multi([("am", F, M)], [], ["hungarian"], ["euclidean"], [-1.0], [2], threads)
    assert out.shape == (30, 0) and nm == []


def test_no_micro_gives_16_columns():
    F, _ = days(6)
    out, nm = multi([("am", F, []), ("pm", F, [])], *GRID, 1)
    assert out.shape == (30, 32)
    np.testing.assert_array_equal(out[:, :16], batch(F, [], *GRID, 1)[0])


def bad(n, count=2):
    return days(9, n=n, count=count)


F5, M5 = bad(5)
F4, M4 = bad(4)


@pytest.mark.parametrize("segments,exc,text", [
    ([], ValueError, "segments_data不能为空"),
    ([("am", F5, M5), ("pm", [], [])], ValueError, "时段 pm 的features_list为空"),
    ([("am", F5, M5), ("pm", F4, M4)], ValueError, "股票数不一致: 5 vs 4"),
    ([["am", F5, M5]], TypeError, "argument 'segments_data': "),
    ([("am", F5)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([(1, F5, M5)], TypeError, "argument 'segments_data': "),
    ([("am", F5, M5), ("pm", F5, [])], ValueError, "时段 pm 的micro_list与第一个时段不一致"),
    ([("am", F5, []), ("pm", F5, M5)], ValueError, "时段 pm 的micro_list与第一个时段不一致"),
    ([("am", F5, M5), ("pm", [F5[0], F4[0]], M5)], ValueError, "股票数不一致: 5 vs 4"),
    ([("am", F5, M5), ("pm", F5, M5[:1])], ValueError, "时段 pm 的micro_list 长度不足"),
    ([("am", F5, M5), ("pm", F5, [np.zeros((5, 7))] * 2)], ValueError, "时段 pm 微观指标矩阵形状不一致"),
    ([("am", [np.zeros((5, 3))], [])], ValueError, "时段 am 特征列数不足"),
    ([("am", F5, M5), ("pm", [F5[0], np.zeros((5, 11))], M5)], ValueError, "时段 pm 特征列数不一致"),
])
def test_errors(segments, exc, text):
    with pytest.raises(exc) as e:
        multi(segments, *GRID, 1)
    assert str(e.value).startswith(text)


def test_negative_thread_count_is_overflow():
    F, M = days(7)
    with pytest.raises(OverflowError):
        multi([("am", F, M)], *GRID, -1)


def test_docstring():
    assert multi.__text_signature__ == ("(segments_data, k_values, align_methods, distance_metrics, "
                                        "distance_thresholds, lookback_values, n_threads)")
    doc = multi.__doc__.splitlines()
    assert doc[0] == "批量计算主题聚类因子 (多时段并行版本)"
    assert doc[1] == "" and doc[13] == "" and doc[18] == ""
    assert doc[17] == "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}"


fm = zembra.theme_cluster_factors_from_minute


def via_tables(x, names, bounds, grid, threads=1):
    segs = [(nm,) + segment_tables(x, a, b) for nm, (a, b) in zip(names, bounds)]
    return multi(segs, *grid, threads)


@pytest.mark.parametrize("bounds", [[(0, 6), (6, 12)], [(0, 1), (1, 3), (3, 12)], [(11, 12)]])
def test_matches_numpy_features_through_multi_segments(bounds):
    x = minute_data(0)
    names = [f"s{i}" for i in range(len(bounds))]
    grid = ([3, 2], ["hungarian", "overlap"], ["euclidean", "cosine"], [-1.0, 0.5], [2])
    got, got_names = fm(x, names, bounds, *grid, 3)
    ref, ref_names = via_tables(x, names, bounds, grid)
    assert got_names == ref_names
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-9, equal_nan=True)


def test_hand_worked_features():
    x = minute_data(1, days=1, minutes=4, stocks=3)
    day = x[0]
    # one-minute segment: no returns, the amount is its own upper median
    f, m = stock_features(day, 2, 3, 0), stock_micro(day, 2, 3, 0)
    assert f[1] == 0 and f[5] == 0 and m[7] == 0
    assert m[5] == pytest.approx(day[2, 0, 16] - day[2, 0, 17])
    assert f[0] == pytest.approx(day[2, 0, 1] / day[2, 0, 0] - 1)
    # two minutes: one return gives no volatility and no skew
    f2 = stock_features(day, 0, 2, 1)
    assert f2[1] == 0 and f2[5] == 0
    # three minutes: two returns give a population standard deviation
    p = day[0:3, 1, 1]
    r = np.log(p[1:] / p[:-1])
    assert stock_features(day, 0, 3, 1)[1] == pytest.approx(abs(r[1] - r[0]) / 2)


def test_nan_amount_and_missing_level_one():
    x = minute_data(2, days=2, minutes=6, stocks=20)
    x[-1, 2, 4, 2] = np.nan
    x[-1, :, 5, 18] = np.nan
    x[-1, :, 6, 1] = -1.0
    f, m = stock_features(x[-1], 0, 6, 4), stock_micro(x[-1], 0, 6, 4)
    assert np.isfinite(f[2]) and np.isfinite(f[3])
    assert np.isnan(m[0]) and np.isnan(m[1]) and np.isnan(m[7])
    f5 = stock_features(x[-1], 0, 6, 5)
    assert np.isnan(f5[10])
    assert f5[11] == x[-1, 5, 5, 19]
    f6 = stock_features(x[-1], 0, 6, 6)
    assert f6[1] == 0 and f6[5] == 0
    got, _ = fm(x, ["day"], [(0, 6)], *GRID, 1)
    ref, _ = via_tables(x, ["day"], [(0, 6)], GRID)
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-9, equal_nan=True)


def test_layouts_threads_repeats():
    x = minute_data(3)
    grid = ([3, 3], ["hungarian"], ["euclidean"], [-1.0], [2])
    ref, names = fm(x, ["a", "a"], [(0, 6), (0, 12)], *grid, 1)
    assert names[:64] == names[64:] and names[:32] == names[32:64]
    np.testing.assert_array_equal(ref[:, :32], ref[:, 32:64])  # repeated k
    assert not np.array_equal(ref[:, :32], ref[:, 64:96], equal_nan=True)  # same name, own clustering
    for threads in (0, 50):
        np.testing.assert_array_equal(fm(x, ["a", "a"], [(0, 6), (0, 12)], *grid, threads)[0], ref)
    xf = np.asfortranarray(x)
    np.testing.assert_array_equal(fm(xf, ["a", "a"], [(0, 6), (0, 12)], *grid, 1)[0], ref)
    xs = np.ascontiguousarray(x[:, ::-1])[:, ::-1]
    np.testing.assert_array_equal(fm(xs, ["a", "a"], [(0, 6), (0, 12)], *grid, 1)[0], ref)


@pytest.mark.parametrize("segments,bounds,grid", [
    ([], [], GRID),
    (["am"], [(0, 6)], ([], ["hungarian"], ["euclidean"], [-1.0], [2])),
    (["am"], [(0, 6)], ([3], ["hungarian"], ["euclidean"], [-1.0], [])),
])
def test_empty_gives_no_columns(segments, bounds, grid):
    out, names = fm(minute_data(4, stocks=7), segments, bounds, *grid, 1)
    assert out.shape == (7, 0) and names == []


X = minute_data(5, days=2, minutes=6, stocks=5)


@pytest.mark.parametrize("data,segments,bounds,exc,text", [
    (X[0], ["a"], [(0, 6)], ValueError, "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
    (X[None], ["a"], [(0, 6)], ValueError, "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
    (X, ["a", "b"], [(0, 6)], ValueError, "segments和segment_bounds长度不一致"),
    (X, ["a"], [(0, 3, 6)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (X, ["a"], [[0, 6]], TypeError, "argument 'segment_bounds': "),
    (X, ["a"], [(-1, 6)], OverflowError, ""),
    (X, ["a"], [(3, 3)], ValueError, "segment_bounds无效: (3, 3)，需要 start < end <= n_minutes"),
    (X, ["a"], [(4, 0)], ValueError, "segment_bounds无效: (4, 0)，需要 start < end <= n_minutes"),
    (X, ["a"], [(0, 7)], ValueError, "segment_bounds无效: (0, 7)，需要 start < end <= n_minutes"),
    (X[..., :19], ["a"], [(0, 6)], ValueError, "minute_data字段数不足，至少需要20列"),
    (X[:0], ["a"], [(0, 6)], ValueError, "minute_data至少需要1天数据"),
    (X.astype(np.float32), ["a"], [(0, 6)], TypeError, "argument 'minute_data': "),
])
def test_minute_errors(data, segments, bounds, exc, text):
    with pytest.raises(exc) as e:
        fm(data, segments, bounds, *GRID, 1)
    assert str(e.value).startswith(text)


def test_minute_docstring():
    assert fm.__text_signature__ == ("(minute_data, segments, segment_bounds, k_values, align_methods, "
                                     "distance_metrics, distance_thresholds, lookback_values, n_threads)")
    assert "20" in fm.__doc__ and "34" in fm.__doc__
