import itertools
import subprocess
import sys

import pytest

import zembra

names = zembra.get_theme_cluster_factor_names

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


def test_one_block_and_spec_example():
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


@pytest.mark.parametrize("x, text", [
    (-1.0, "None"), (-0.5, "None"), (-2, "None"), (float("-inf"), "None"), (0.0, "0"), (0.25, "0.25"),
    (3.0, "3"), (1e-7, "0.0000001"), (1e21, "1" + "0" * 21), (-0.0, "-0"), (float("nan"), "NaN"),
    (float("inf"), "inf"), (0.1, "0.1"), (5e-324, "0." + "0" * 323 + "5"),
])
def test_threshold_text(x, text):
    got = names(["s"], [1], ["a"], ["m"], [x], [1])[0]
    assert got == f"theme_return_mean__k1_a_m_{text}_lb1__s"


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
    assert zembra.get_theme_cluster_factor_names.__doc__ == "获取主题聚类因子的列名（不计算因子，仅生成列名）"
    assert zembra.clear_theme_cluster_cache.__doc__ == "清除聚类缓存"


def test_clear_cache_returns_none_from_first_call():
    code = ("import zembra\n"
            "assert zembra.clear_theme_cluster_cache() is None\n"
            "assert zembra.clear_theme_cluster_cache() is None\n"
            "try:\n    zembra.clear_theme_cluster_cache(1)\nexcept TypeError:\n    print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
