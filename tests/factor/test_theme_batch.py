import decimal
import itertools
import math
import re
import subprocess
import sys

import numpy as np
import pytest

import zembra

names = zembra.get_theme_cluster_factor_names
batch = zembra.theme_cluster_factors_batch

THEME = [
    "theme_return_mean", "yesterday_theme_return", "theme_return_trend", "theme_size", "theme_amount",
    "theme_return", "theme_act_buy_ratio", "return_rank_in_theme", "distance_to_center", "switch_direction",
    "switch_strength", "theme_entropy", "theme_heat", "theme_momentum_persistence", "theme_diffusion",
    "leader_stability",
]
MICRO = ["act_buy_ratio", "bid_ask_imbalance", "vol_per_trade", "spread_ratio", "depth_imbalance",
         "vwap_deviation", "act_buy_vol_ratio", "big_order_ratio"]


def reference(segments, ks, aligns, metrics, thresholds, lookbacks, text):
    out = []
    for seg in segments:
        for k, a, m, t, lb in itertools.product(ks, aligns, metrics, thresholds, lookbacks):
            sfx = f"__k{k}_{a}_{m}_{text(t)}_lb{lb}__{seg}"
            out += [n + sfx for n in THEME]
            for mi in MICRO:
                out += [mi + "_deviation" + sfx, mi + "_deviation_change" + sfx]
    return out


def test_one_block_and_worked_example():
    got = names(["am"], [5], ["hungarian"], ["euclidean"], [0.5], [20])
    sfx = "__k5_hungarian_euclidean_0.5_lb20__am"
    assert len(got) == 32
    assert got[0] == "theme_return_mean" + sfx
    assert got[15] == "leader_stability" + sfx
    assert got[16] == "act_buy_ratio_deviation" + sfx
    assert got[17] == "act_buy_ratio_deviation_change" + sfx
    assert got[31] == "big_order_ratio_deviation_change" + sfx
    assert names(["am"], [5], ["hungarian"], ["euclidean"], [-1.0], [20])[0] == \
        "theme_return_mean__k5_hungarian_euclidean_None_lb20__am"


def positional(x):
    """Python's shortest round-trip digits of x, written positionally."""
    s = format(decimal.Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


# The worked examples and edge values of the threshold text: integers beyond 2**53, powers of
# ten on both sides of exact representability, the extremes of the finite range.
EDGE_THRESHOLDS = [
    0.5, 2.0, 0.0, 1e-7, 1e21, 0.25, 3.0, 1.5e300, 2.0**53 + 2, 1e22, 1e23, 9007199254740993.0,
    1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 0.1, 123.456, 1e16, 123456789012345680.0,
]


@pytest.mark.parametrize("x, text", [
    (-1.0, "None"), (-0.5, "None"), (-2, "None"), (float("-inf"), "None"), (-1e300, "None"),
    (-5e-324, "None"), (-0.0, "-0"), (float("nan"), "NaN"), (float("inf"), "inf"),
    (0.0, "0"), (0.25, "0.25"), (3.0, "3"), (2.0, "2"), (0.5, "0.5"), (1e-7, "0.0000001"),
    (1e21, "1" + "0" * 21), (1.5e300, "15" + "0" * 299), (5e-324, "0." + "0" * 323 + "5"),
] + [(x, positional(x)) for x in EDGE_THRESHOLDS])
def test_threshold_text(x, text):
    got = names(["s"], [1], ["a"], ["m"], [x], [1])[0]
    assert got == f"theme_return_mean__k1_a_m_{text}_lb1__s"


def test_threshold_text_is_the_same_in_every_name_builder():
    thresholds = [1.5e300, 1e23, 2.0**53 + 2, 5e-324, -3.0]
    texts = ["None" if t < 0 else positional(t) for t in thresholds]
    feats = [np.random.default_rng(3).normal(size=(12, 12)) for _ in range(2)]
    _, plain = batch(feats, [], [2], ["h"], ["e"], thresholds, [1], 1)
    assert plain[::16] == [f"theme_return_mean__k2_h_e_{t}_1" for t in texts]
    _, seg = zembra.theme_cluster_factors_batch_multi_segments(
        [("am", feats, [])], [2], ["h"], ["e"], thresholds, [1], 1)
    assert seg[::16] == [f"theme_return_mean__k2_h_e_{t}_lb1__am" for t in texts]
    minute = np.random.default_rng(4).uniform(1.0, 2.0, size=(2, 6, 12, 20))
    _, mins = zembra.theme_cluster_factors_from_minute(minute, ["am"], [(0, 6)], [2], ["h"], ["e"], thresholds,
                                                       [1], 1)
    assert mins[::32] == seg[::16] == names(["am"], [2], ["h"], ["e"], thresholds, [1])[::32]


def test_grid_order_repeats_and_capitals():
    args = (["am", "pm", "am"], [5, 0, 5], ["Hungarian", "overlap"], ["euclidean", "cosine"],
            [-1.0, 0.0, 0.25, 3.0], [10, 20])
    text = lambda t: "None" if t < 0 else ("0" if t == 0 else ("3" if t == 3 else repr(t)))
    assert names(*args) == reference(*args, text)
    got = names(["s"], [5, 10], ["h"], ["e"], [-1.0], [10, 20])
    assert [g for g in got if g.startswith("theme_return_mean_")] == [
        f"theme_return_mean__k{k}_h_e_None_lb{lb}__s" for k, lb in [(5, 10), (5, 20), (10, 10), (10, 20)]]


@pytest.mark.parametrize("empty", range(6))
def test_any_empty_list_gives_no_names(empty):
    args = [["s"], [5], ["h"], ["e"], [0.5], [20]]
    args[empty] = []
    assert names(*args) == []


@pytest.mark.parametrize("pos, value, exc, msg", [
    (0, "am", TypeError, "argument 'segments': "),
    (1, [5.0], TypeError, "argument 'k_values': "),
    (2, [1], TypeError, "argument 'align_methods': "),
    (3, [None], TypeError, "argument 'distance_metrics': "),
    (4, [None], TypeError, "argument 'distance_thresholds': "),
    (5, ["3"], TypeError, "argument 'lookback_values': "),
    (1, [-1], OverflowError, "can't convert negative int to unsigned"),
    (5, [2 ** 64], OverflowError, "int too big to convert"),
])
def test_conversion_errors(pos, value, exc, msg):
    args = [["s"], [5], ["h"], ["e"], [0.5], [20]]
    args[pos] = value
    with pytest.raises(exc) as info:
        names(*args)
    assert str(info.value).startswith(msg)
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_keywords_and_docstrings():
    assert names(segments=["s"], k_values=[1], align_methods=["a"], distance_metrics=["m"],
                 distance_thresholds=[1], lookback_values=[2])[0] == "theme_return_mean__k1_a_m_1_lb2__s"
    assert names.__text_signature__ == \
        "(segments, k_values, align_methods, distance_metrics, distance_thresholds, lookback_values)"
    assert zembra.clear_theme_cluster_cache.__text_signature__ == "()"
    assert zembra.get_theme_cluster_factor_names.__doc__.startswith("获取主题聚类因子的列名（不计算因子，仅生成列名）\n")
    assert zembra.clear_theme_cluster_cache.__doc__.startswith("清除聚类缓存\n")


def test_clear_cache_returns_none_from_first_call():
    code = ("import zembra\n"
            "assert zembra.clear_theme_cluster_cache() is None\n"
            "assert zembra.clear_theme_cluster_cache() is None\n"
            "try:\n    zembra.clear_theme_cluster_cache(1)\nexcept TypeError:\n    print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_names_in_every_storage_width_equal_python_texts():
    """Latin-1, UCS-2 and astral texts mixed with ASCII: each name equals the text Python builds,
    so it is stored in the width Python would choose."""
    args = (["é", "漢字", "a😀", "", "am"], [0, 12345, 2 ** 64 - 1], ["ü", "hungarian", "ℵ"], ["𝔘", "e", ""],
            [0.5, -2.0, 1e21], [7, 10 ** 12])
    got = names(*args)
    assert got == reference(*args, lambda t: "None" if t < 0 else positional(t))
    assert [sys.getsizeof(g) for g in got] == [sys.getsizeof("".join(list(g))) for g in got]


def test_size_of_a_list_is_known_before_it_is_built():
    """The bytes the sizing expects are the bytes the finished list holds: its str objects and
    one slot each, in the segmented form and in the plain form with unnamed micro columns."""
    testing = pytest.importorskip("_zembra_testing")
    args = (["é", "漢字", "a😀", "am"], [3, 12345], ["ü", "h", "ℵ"], ["𝔘", "e"], [0.5, -2.0, 1e21, float("nan")],
            [7, 10 ** 12])
    got = names(*args)
    assert testing.theme_name_list_size(*args, 8, False) == (len(got), sum(map(sys.getsizeof, got)) + 8 * len(got))
    feats, micro = days(n_days=2, n=12, micro_cols=10)
    _, plain = batch(feats, micro, *args[1:], 1)
    assert testing.theme_name_list_size([], *args[1:], 10, True) == \
        (len(plain), sum(map(sys.getsizeof, plain)) + 8 * len(plain))


# ---- grids too large to hold ----------------------------------------------------------------

# Each call runs in a child whose address space is capped, so that a regression ends in
# MemoryError there and not in the machine's out-of-memory killer. The refusal must come before
# anything is built: the child's peak resident size stays where it was before the call.
REFUSAL_CHILD = """
import resource, sys
import numpy as np
import zembra
cap = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
rng = np.random.default_rng(0)
f = [rng.normal(size=(50, 12)) for _ in range(3)]
mi = [rng.normal(size=(50, 8)) for _ in range(3)]
big = (list(range(100)), ["hungarian"] * 30, ["cosine"] * 30, [0.5] * 40, list(range(1, 41)))
segs = ["s%d" % i for i in range(40)]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    {call}
except MemoryError as e:
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(grown)
    print(e)
else:
    print("no error")
"""

BIG = (100, 30, 30, 40, 40)  # the lengths of `big`
NAMES, BATCH, MULTI, MINUTE = ("get_theme_cluster_factor_names", "theme_cluster_factors_batch",
                               "theme_cluster_factors_batch_multi_segments", "theme_cluster_factors_from_minute")

# case: (the call, its function, segments (0: plain names), the five list lengths, result rows or None)
REFUSALS = {
    "names": ("zembra.get_theme_cluster_factor_names(segs, *big)", NAMES, 40, BIG, None),
    # 2**65 names: the count itself overflows.
    "count beyond 64 bits": ("zembra.get_theme_cluster_factor_names(['s'] * 1024, list(range(1024)), ['a'] * 1024, "
                             "['b'] * 1024, [0.5] * 1024, list(range(1024)))", NAMES, 1024, (1024,) * 5, None),
    # 2**62 names fit a 64-bit count, but their list slots alone are 2**65 bytes.
    "slots beyond the address space": (
        "zembra.get_theme_cluster_factor_names(['s'] * 1024, list(range(1024)), ['a'] * 1024, ['b'] * 1024, "
        "[0.5] * 1024, list(range(128)))", NAMES, 1024, (1024,) * 4 + (128,), None),
    # Within the reach of a 64-bit machine, but not of this process.
    "names beyond the cap": ("zembra.get_theme_cluster_factor_names(segs[:4], big[0], ['h'] * 3, ['c'] * 3, *big[3:])",
                             NAMES, 4, (100, 3, 3, 40, 40), None),
    "batch": ("zembra.theme_cluster_factors_batch(f, mi, *big, 2)", BATCH, 0, BIG, 50),
    "multi-segment batch": ("zembra.theme_cluster_factors_batch_multi_segments([('am', f, mi)] * 40, *big, 2)",
                            MULTI, 40, BIG, 50),
    "minute batch": ("zembra.theme_cluster_factors_from_minute(rng.uniform(1, 2, size=(2, 6, 12, 20)), segs, "
                     "[(0, 6)] * 40, *big, 2)", MINUTE, 40, BIG, 12),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_grid_that_cannot_be_held_is_refused_before_anything_is_built(case):
    call, function, segments, lengths, rows = REFUSALS[case]
    out = subprocess.run([sys.executable, "-c", REFUSAL_CHILD.format(call=call)], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    grown, message = out.stdout.split("\n", 1)
    count = 32 * max(segments, 1) * math.prod(lengths)
    what = (f"{count}" if count < 2 ** 64 else f"more than {2 ** 64 - 1}") + (" column names = " if rows else
                                                                           " names = ")
    what += f"{segments} segments x " if segments else ""
    what += " x ".join(f"{n} {name}" for n, name in zip(lengths, ("k_values", "align_methods", "distance_metrics",
                                                                   "distance_thresholds", "lookback_values")))
    what += " x 32 per combination" + (f", and a {rows} x {count} float64 result" if rows else "")
    # Sizes beyond 64 bits read as "over" the largest; the limit is the child's 4 GiB cap.
    size = "over 16.0 EiB" if count * 8 >= 2 ** 64 else r"about \d+\.\d [KMGTPE]iB"
    assert re.fullmatch(re.escape(f"{function}(): not enough memory for the requested size ({what}, ") + size +
                        re.escape(", more than the 4.0 GiB this process can hold)") + "\n", message), message
    assert int(grown) < 16 * 1024, f"peak RSS grew by {int(grown) // 1024} MiB during the call"


# ---- batch factors -------------------------------------------------------------------------

GRID = dict(k_values=[3, 5], align_methods=["hungarian", "overlap"],
            distance_metrics=["euclidean", "cosine", "mahalanobis"], distance_thresholds=[-1.0, 0.5],
            lookback_values=[1, 3])


def days(n_days=4, n=60, micro_cols=8, seed=7, nan_rows=()):
    rng = np.random.default_rng(seed)
    feats = [rng.normal(size=(n, 12)) for _ in range(n_days)]
    for t, r in nan_rows:
        feats[t][r, 1] = np.nan
    micro = [rng.normal(size=(n, micro_cols)) for _ in range(n_days)] if micro_cols else []
    return feats, micro


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


def test_one_day_equals_daily_function_for_every_combination():
    feats, micro = days(n_days=1)
    out, cols = batch(feats, micro, n_threads=3, **GRID)
    grid = list(itertools.product(*GRID.values()))
    assert out.shape == (60, len(grid) * 32) and len(cols) == out.shape[1]
    for g, (k, a, m, t, lb) in enumerate(grid):
        ref = zembra.theme_cluster_factors(feats, micro, k, a, m, t, lb)
        assert same(out[:, g * 32:(g + 1) * 32], ref), (k, a, m, t, lb)
        text = "None" if t < 0 else repr(t)
        assert cols[g * 32] == f"theme_return_mean__k{k}_{a}_{m}_{text}_{lb}"
        assert cols[g * 32 + 17] == f"act_buy_ratio_deviation_change__k{k}_{a}_{m}_{text}_{lb}"


def test_threads_and_layouts_give_identical_bits():
    feats, micro = days(n_days=5, nan_rows=[(1, 3), (4, 0)])
    base, names0 = batch(feats, micro, n_threads=1, **GRID)
    for n_threads in (0, 3, 64):
        out, names1 = batch(feats, micro, n_threads=n_threads, **GRID)
        assert same(out, base) and names1 == names0
    fort = [np.asfortranarray(f) for f in feats]
    rev = [np.ascontiguousarray(f[::-1, ::-1])[::-1, ::-1] for f in feats]
    assert same(batch(fort, micro, n_threads=2, **GRID)[0], base)
    assert same(batch(rev, [np.asfortranarray(m) for m in micro], n_threads=2, **GRID)[0], base)
    # rows 0..59 are well defined; NaN only where a rule leaves a gap
    assert np.isfinite(base[:, 3]).sum() >= 58


def test_repeated_k_and_negative_thresholds_repeat_blocks():
    feats, micro = days(n_days=3, micro_cols=0)
    out, names_ = batch(feats, micro, [5, 5], ["hungarian"], ["euclidean"], [-1.0, -2.0], [3], 2)
    assert out.shape == (60, 4 * 16)
    for g in range(1, 4):
        assert same(out[:, g * 16:(g + 1) * 16], out[:, :16])
        assert names_[g * 16:(g + 1) * 16] == names_[:16]


def test_empty_parameter_list_and_unknown_micro_names():
    feats, micro = days(n_days=2, micro_cols=10)
    out, names_ = batch(feats, micro, [5], ["hungarian"], ["euclidean"], [0.5], [], 1)
    assert out.shape == (60, 0) and out.dtype == np.float64 and names_ == []
    out, names_ = batch(feats, micro, [0], ["hungarian"], ["euclidean"], [0.5], [2], 1)
    assert out.shape == (60, 36)
    assert names_[32:36] == [f"unknown_{s}__k0_hungarian_euclidean_0.5_2"
                             for s in ("deviation", "deviation_change", "deviation", "deviation_change")]
    # k 0 clusters every stock into one theme
    assert np.all(out[:, 3] == 60)


def test_day_with_three_valid_stocks_before_warm_start():
    feats, micro = days(n_days=4, n=40)
    for r in range(3, 40):
        feats[1][r, 0] = np.nan
    out, _ = batch(feats, micro, [5], ["hungarian", "overlap"], ["euclidean"], [-1.0], [4], 2)
    assert out.shape == (40, 64) and np.isfinite(out[:, 3]).all()
    assert set(out[:, 3]) <= set(range(1, 41))
    # Day 1 (effective k 3) ignores day 0's five centres and day 2 starts cold after it, so over
    # days 0-2 nothing is warm-started and the overlap alignment equals the daily function.
    three, _ = batch(feats[:3], micro[:3], [5], ["overlap"], ["euclidean"], [-1.0], [3], 1)
    assert same(three, zembra.theme_cluster_factors(feats[:3], micro[:3], 5, "overlap", "euclidean", -1.0, 3))


@pytest.mark.parametrize("feats, micro, msg", [
    ([np.zeros((5, 12)), np.zeros((6, 12))], [], "股票数不一致: 5 vs 6"),
    ([np.zeros((5, 12)), np.zeros((5, 11))], [], "特征列数不一致"),
    ([np.zeros((5, 3))], [], "特征列数不足"),
    ([np.zeros((5, 12))] * 2, [np.zeros((5, 8))], "micro_metrics_list 长度不足"),
    ([np.zeros((5, 12))] * 2, [np.zeros((5, 8)), np.zeros((4, 8))], "微观指标矩阵形状不一致"),
    ([np.zeros((5, 12))] * 2, [np.zeros((5, 8)), np.zeros((5, 7))], "微观指标矩阵形状不一致"),
    ([], [], "features_list不能为空"),
])
def test_bad_shapes_raise_value_error(feats, micro, msg):
    with pytest.raises(ValueError, match=msg):
        batch(feats, micro, [5], ["hungarian"], ["euclidean"], [0.5], [2], 1)


def test_empty_features_checked_before_empty_lists_and_conversion_errors():
    with pytest.raises(ValueError, match="^features_list不能为空$"):
        batch([], [], [], [], [], [], [], 0)
    f = [np.zeros((4, 12))]
    with pytest.raises(TypeError, match="^argument 'features_list': "):
        batch("x", [], [5], ["h"], ["e"], [0.5], [2], 1)
    with pytest.raises(TypeError, match="^argument 'distance_thresholds': "):
        batch(f, [], [5], ["h"], ["e"], [None], [2], 1)
    with pytest.raises(OverflowError):
        batch(f, [], [5], ["h"], ["e"], [0.5], [2], -1)
    assert batch.__text_signature__ == ("(features_list, micro_metrics_list, k_values, align_methods, "
                                        "distance_metrics, distance_thresholds, lookback_values, n_threads)")
    assert batch.__doc__.splitlines()[:16] == [
        "批量计算主题聚类因子", "", "参数:",
        "- features_list: 多日特征矩阵列表, 每个shape=(n_stocks, 12)",
        "- micro_metrics_list: 多日微观指标矩阵列表, 每个shape=(n_stocks, 8)",
        "- k_values: 聚类数列表",
        '- align_methods: 对齐方法列表 ("hungarian" / "overlap")',
        '- distance_metrics: 距离度量列表 ("euclidean" / "cosine" / "mahalanobis")',
        "- distance_thresholds: 距离阈值列表 (None用负数表示)",
        "- lookback_values: 回溯天数列表",
        "- n_threads: 并行线程数 (不超过10)", "", "返回:",
        "  (因子矩阵, 列名列表)",
        "  - 因子矩阵: shape=(n_stocks, n_factors * n_param_combos)",
        "  - 列名列表: 每列的名称，格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}",
    ]


def test_warm_start_only_when_previous_day_reached_k():
    # With k above the stock count no day reaches k, so no day is warm-started and the overlap
    # alignment (no centre distances) makes the batch equal the daily function over several days.
    feats, micro = days(n_days=4, n=40, seed=1)
    cold, _ = batch(feats, micro, [60], ["overlap"], ["euclidean"], [-1.0], [4], 1)
    assert same(cold, zembra.theme_cluster_factors(feats, micro, 60, "overlap", "euclidean", -1.0, 4))
    # With k 6 every day after the first starts from the previous centres, which changes the clustering.
    warm, _ = batch(feats, micro, [6], ["overlap"], ["euclidean"], [-1.0], [4], 1)
    assert not same(warm, zembra.theme_cluster_factors(feats, micro, 6, "overlap", "euclidean", -1.0, 4))


def test_grid_beyond_size_t_is_refused_before_it_is_built():
    # 2**13 values in each of the five lists: 2**65 combinations.
    lists = ([1] * 2**13, ["h"] * 2**13, ["e"] * 2**13, [0.5] * 2**13, [1] * 2**13)
    feats = [np.zeros((4, 12))]
    for call in (lambda: batch(feats, [], *lists, 1),
                 lambda: zembra.theme_cluster_factors_batch_multi_segments([("am", feats, [])], *lists, 1),
                 lambda: zembra.theme_cluster_factors_from_minute(np.zeros((1, 2, 4, 20)), ["am"], [(0, 2)], *lists,
                                                                  1)):
        with pytest.raises(ValueError, match="^数组形状错误: 列数溢出$"):
            call()
