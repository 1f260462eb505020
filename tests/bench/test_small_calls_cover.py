"""The small-call benchmark covers the whole module: every registered name and every public method and
property of the two classes has a case or a reason, nothing else has one, and every case's set-up and
call compile and call what they are filed under."""
import pathlib
import re
import sys

import zembra

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

from bench_small_calls import CASES, REASONS  # noqa: E402

from _public_names import public_names  # noqa: E402


def test_every_name_has_a_case_or_a_reason():
    missing = public_names() - set(CASES) - set(REASONS)
    assert not missing, f"no small-call case and no reason for: {sorted(missing)}"


def test_the_cases_name_only_what_exists():
    unknown = (set(CASES) | set(REASONS)) - public_names()
    assert not unknown, f"small-call entries for names the module does not have: {sorted(unknown)}"


def test_a_name_has_a_case_or_a_reason_not_both():
    assert not set(CASES) & set(REASONS)
    assert all(why.strip() for why in REASONS.values())


def test_every_case_compiles_and_calls_its_function():
    wrong = []
    for name, case in CASES.items():
        compile(case["setup"], f"{name} set-up", "exec")
        compile(case["call"], f"{name} call", "eval")
        if case["peer_call"]:
            compile(case["peer_call"], f"{name} peer", "eval")
        _, _, member = name.partition(".")
        # a method or property is reached on the object the set-up made
        pattern = rf"\.{member}\b" if member else rf"zembra\.{name}\("
        if not re.search(pattern, case["call"]) or bool(case["peer"]) != bool(case["peer_call"]):
            wrong.append(name)
    assert not wrong, f"cases whose call does not call their function: {wrong}"
