"""The Ctrl-C sweep covers the whole module: every registered name and every public method of the two
classes has a case or a reason, nothing else has one, and every case's set-up and call compile and
call what they are filed under."""
import pathlib
import re
import sys

import pytest

import zembra

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

from _sweep_cases import CASES, REASONS  # noqa: E402

CLASSES = ("PriceTree", "RedoR4LegacyStyleData")


def function_of(key):
    """The name a sweep key is filed under: "f[option=value]" is a case of f."""
    return key.partition("[")[0]


CASE_NAMES = {function_of(k) for k in CASES}


def public_names():
    names = set(zembra.__all__)
    for cls in CLASSES:
        names |= {f"{cls}.{m}" for m in dir(getattr(zembra, cls)) if not m.startswith("_")}
    return names


def test_every_name_has_a_case_or_a_reason():
    missing = public_names() - CASE_NAMES - set(REASONS)
    assert not missing, f"no sweep case and no reason for: {sorted(missing)}"


def test_the_sweep_names_only_what_exists():
    unknown = (CASE_NAMES | set(REASONS)) - public_names()
    assert not unknown, f"sweep entries for names the module does not have: {sorted(unknown)}"


def test_a_name_has_a_case_or_a_reason_not_both():
    # a road's case ("name[road]") may stand beside the reason of the name's plain inputs
    assert not set(CASES) & set(REASONS)
    assert all(why.strip() for why in REASONS.values())


def test_every_case_compiles_and_calls_its_function():
    wrong = []
    for name, case in CASES.items():
        compile(case["setup"], f"{name} set-up", "exec")
        compile(case["call"], f"{name} call", "exec")
        function = function_of(name)
        _, _, method = function.partition(".")
        # a method is called on the object the set-up made
        pattern = rf"\.{method}\(" if method else rf"zembra\.{function}\("
        if not re.search(pattern, case["call"]):
            wrong.append(name)
    assert not wrong, f"cases whose call does not call their function: {wrong}"


def test_the_runner_selects_by_whole_words_of_a_name():
    import ctrl_c_sweep

    cases, reasons = ctrl_c_sweep.select(["ols", "rank"])
    assert set(cases) == {"ols", "ols_predict", "ols_residuals", "rank_axis1", "pandas_series_rank",
                          "tail_v2_rank_roll_factor_f32", "tail_v3_rank_roll_block_f32",
                          "rolling_window_stat[stat_type=rank]"}
    assert reasons == []
    with pytest.raises(SystemExit):
        ctrl_c_sweep.select(["no_such_function_anywhere"])
