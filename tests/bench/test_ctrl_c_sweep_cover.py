"""The Ctrl-C sweep covers the whole module: every registered name and every public method of the two
classes has a case or a reason, nothing else has one, and every case's set-up and call compile and
call what they are filed under. Cases may be keyed by road, "name[road]": the function is the part before
"[". Every road of the roads table (bench/_sweep_roads.py) has a case or a reason, and the table names only
parameters that the functions have. Every name has a "one piece" road (the pseudo-parameter "piece") with a
case, or a line in PIECE_REASONS (bench/_sweep_pieces.py), never both."""
import inspect
import pathlib
import re
import sys

import pytest

import zembra

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

from _sweep_cases import CASES, REASONS  # noqa: E402
from _sweep_roads import PENDING, PSEUDO, ROAD_REASONS, ROADS, road_keys, split_key  # noqa: E402

from _public_names import public_names  # noqa: E402
from _sweep_pieces import PIECE_REASONS  # noqa: E402


def function(name):
    obj = zembra
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def plain(keys):
    return {k for k in keys if "[" not in k}


def test_every_name_has_a_case_or_a_reason():
    missing = public_names() - plain(CASES) - set(REASONS)
    assert not missing, f"no sweep case and no reason for: {sorted(missing)}"


def test_the_sweep_names_only_what_exists():
    unknown = {k for k in set(CASES) | set(REASONS) | set(ROADS) if split_key(k)[0] not in public_names()}
    unknown |= {k for k in set(CASES) | set(REASONS) if not re.fullmatch(r"[\w.]+(\[[^\[\]]+\])?", k)}
    assert not unknown, f"sweep entries for names the module does not have: {sorted(unknown)}"


def test_a_name_has_a_case_or_a_reason_not_both():
    assert not set(CASES) & set(REASONS)
    assert all(why.strip() for why in REASONS.values())


def test_every_case_compiles_and_calls_its_function():
    wrong = []
    for key, case in CASES.items():
        name, _ = split_key(key)
        compile(case["setup"], f"{key} set-up", "exec")
        compile(case["call"], f"{key} call", "exec")
        _, _, method = name.partition(".")
        # a method is called on the object the set-up made
        pattern = rf"\.{method}\(" if method else rf"zembra\.{name}\("
        if not re.search(pattern, case["call"]):
            wrong.append(key)
    assert not wrong, f"cases whose call does not call their function: {wrong}"


def test_the_roads_table_names_the_functions_parameters():
    wrong = []
    for name, params in ROADS.items():
        have = set(inspect.signature(function(name)).parameters)
        wrong += [f"{name}: {p}" for p in params if p not in have and p not in PSEUDO]
        wrong += [f"{name}: {p} has no values" for p, vals in params.items() if not vals]
    assert not wrong, f"roads of parameters the function does not have: {wrong}"


def test_every_road_has_a_case_or_a_reason():
    roads = set(road_keys())
    missing = roads - set(CASES) - set(ROAD_REASONS) - PENDING
    assert not missing, f"roads with no case and no reason: {sorted(missing)}"
    assert not set(CASES) & set(ROAD_REASONS), "a road with both a case and a reason"
    assert not set(ROAD_REASONS) & PENDING, "a pending road with a reason"
    assert all(why.strip() for why in ROAD_REASONS.values())
    # a case keyed by road is a road of the table, and every reason and pending key is one
    stray = {k for k in CASES if "[" in k} - roads
    stray |= (set(ROAD_REASONS) | PENDING) - roads
    assert not stray, f"road keys that the roads table does not have: {sorted(stray)}"


def test_a_reason_that_names_another_road_names_one_that_is_covered():
    known = set(CASES) | set(road_keys())
    wrong = {k: ref for k, why in ROAD_REASONS.items() for ref in re.findall(r"`([^`]+)`", why)
             if ref not in known}
    assert not wrong, f"reasons that name no case or road: {wrong}"


def piece_roads():
    return {name for name, params in ROADS.items() if "piece" in params}


def test_every_name_has_a_piece_road_or_a_piece_reason_not_both():
    names, roads, reasons = public_names(), piece_roads(), set(PIECE_REASONS)
    assert not reasons - names, f"piece reasons for names the module does not have: {sorted(reasons - names)}"
    assert not roads & reasons, f"names with both a piece road and a piece reason: {sorted(roads & reasons)}"
    empty = sorted(k for k, why in PIECE_REASONS.items() if not isinstance(why, str) or not why.strip())
    assert not empty, f"empty piece reasons: {empty}"
    missing = names - roads - reasons
    assert not missing, f"no piece road and no piece reason for: {sorted(missing)}"


def test_a_piece_road_has_a_case_of_its_own():
    keys = {f"{name}[piece={value}]" for name, params in ROADS.items() for value in params.get("piece", [])}
    assert keys <= set(road_keys()), sorted(keys - set(road_keys()))
    assert not keys & set(ROAD_REASONS), f"piece roads with a reason in place of a case: {sorted(keys & set(ROAD_REASONS))}"
    missing = keys - set(CASES) - PENDING
    assert not missing, f"piece roads without a case: {sorted(missing)}"


def test_a_piece_reason_names_cases_or_roads_that_exist():
    known = set(CASES) | set(road_keys())
    wrong = {k: ref for k, why in PIECE_REASONS.items() for ref in re.findall(r"`([^`]+)`", why) if ref not in known}
    assert not wrong, f"piece reasons that name no case or road: {wrong}"


def test_the_pending_roads_have_their_cases():
    waiting = sorted(PENDING - set(CASES))
    if waiting:
        pytest.skip(f"roads whose cases come with their kernels' mending, not merged yet: {waiting}")


def test_the_runner_selects_by_whole_words_of_a_name():
    import ctrl_c_sweep

    cases, reasons = ctrl_c_sweep.select(["ols", "rank"])
    assert {split_key(k)[0] for k in cases} == {"ols", "ols_predict", "ols_residuals", "rank_axis1",
                                                 "pandas_series_rank", "tail_v2_rank_roll_factor_f32",
                                                 "tail_v3_rank_roll_block_f32"}
    assert "ols" in cases and "rank_axis1[method=dense]" in cases
    # a word of a road is not a name: "dense" picks nothing, "rank" no stat_type=rank road
    assert not any(k.startswith("rolling_window_stat") for k in cases)
    with pytest.raises(SystemExit):
        ctrl_c_sweep.select(["dense"])
    assert reasons == [] or all(split_key(k)[0] in ("ols", "rank_axis1", "pandas_series_rank") for k in reasons)
    with pytest.raises(SystemExit):
        ctrl_c_sweep.select(["no_such_function_anywhere"])


def test_the_runner_selects_a_road_by_its_key_and_the_roads_alone():
    import ctrl_c_sweep

    cases, _ = ctrl_c_sweep.select(["rank_axis1[method=dense]"])
    assert cases == ["rank_axis1[method=dense]"]
    cases, _ = ctrl_c_sweep.select(["rank_axis1"], roads_only=True)
    assert cases and all(k.startswith("rank_axis1[") for k in cases)
    cases, _ = ctrl_c_sweep.select(["rank_axis1"], plain_only=True)
    assert cases == ["rank_axis1"]
