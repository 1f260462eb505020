import numpy as np
import pytest

import zembra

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
    assert len(doc) == 18 and doc[1] == "" and doc[13] == ""
    assert doc[-1] == "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}"
