"""A thread's forced unwind (pthread_exit, as the interpreter's exit ends a daemon thread) passes
through the whole library: every catch-all is written ZB_CATCH_ALL (core/forced_unwind.hpp),
which rethrows it; the interpreter lock is taken back in one helper only, which raises the flag
the reference holders look at; and the frames between a retake and the C API are not noexcept.
These read the sources, so that a new catch-all or retake cannot forget the rule; the behaviour
itself is tested with real child interpreters in tests/binding/test_thread_exit.py."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
HELPER = SRC / "core" / "forced_unwind.hpp"

CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)")
# The C API calls that take the interpreter lock back, and so may end a daemon thread.
LOCK_TAKE = re.compile(r"\b(PyEval_RestoreThread|PyEval_AcquireThread|PyEval_AcquireLock|PyGILState_Ensure)\s*\(")
RETAKE_HELPER = SRC / "binding" / "binding.hpp"


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".def", ".inc"))


def code_of(path):
    """The text with // and /* */ comments and string literals blanked (lines kept)."""
    text = path.read_text(encoding="utf-8")
    out = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', lambda m: "\n" * m.group(0).count("\n"), text)
    out = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', out)
    out = re.sub(r"/\*(?:.|\n)*?\*/", lambda m: "\n" * m.group(0).count("\n"), out)
    return re.sub(r"//[^\n]*", "", out)


def hits(pattern, path):
    code = code_of(path)
    return [f"{path.relative_to(SRC)}:{code.count(chr(10), 0, m.start()) + 1}" for m in pattern.finditer(code)]


@pytest.mark.parametrize("text, plain", [
    ("} catch (...) {", True),
    ("}catch(...){", True),
    ("} catch ( ... ) {", True),
    ("} ZB_CATCH_ALL {", False),
    ("} catch (const std::exception& e) {", False),
    ('const char* s = "catch (...)";', False),
    ("// a catch (...) in a comment", False),
])
def test_the_scan_tells_a_plain_catch_all(tmp_path, text, plain):
    f = tmp_path / "sample.cpp"
    f.write_text("void f() {\n  try {\n  }\n  " + text + "\n}\n", encoding="utf-8")
    assert bool(CATCH_ALL.search(code_of(f))) == plain


def test_every_catch_all_rethrows_a_forced_unwind():
    found = [h for p in sources() if p != HELPER for h in hits(CATCH_ALL, p)]
    assert len(sources()) > 100, "the sources were not found"
    assert not found, "catch-alls not written ZB_CATCH_ALL (core/forced_unwind.hpp): " + ", ".join(found)


def test_the_interpreter_lock_is_taken_back_in_one_helper():
    found = [h for p in sources() for h in hits(LOCK_TAKE, p)]
    assert len(found) == 1 and found[0].startswith(str(RETAKE_HELPER.relative_to(SRC))), (
        "the lock is taken back outside detail::retake_lock: " + ", ".join(found))
    helper = code_of(RETAKE_HELPER)
    body = helper[helper.index("inline void retake_lock("):]
    body = body[:body.index("\n}")]
    assert "set_thread_ending(true)" in body and "set_thread_ending(false)" in body


# Declarations of the frames a forced unwind passes between a lock retake (or a call into Python)
# and the C API: none may be noexcept.
ENTRY_FRAMES = [
    ("binding/binding.hpp", "guarded_fastcall"),
    ("binding/binding.hpp", "guarded_noargs"),
    ("binding/binding.cpp", "guarded_fastcall"),
    ("binding/binding.cpp", "guarded_noargs"),
    ("binding/layer_internal.hpp", "no_escape"),
    ("binding/class_helper.cpp", "with_shared"),
    ("binding/class_helper.cpp", "property_get"),
    ("binding/class_helper.cpp", "instance_repr"),
    ("binding/class_helper.cpp", "instance_new"),
    ("binding/interrupt.hpp", "run_interruptible"),
    ("binding/interrupt.hpp", "take_lock"),
    ("binding/binding.hpp", "retake_lock"),
    ("module.cpp", "PyInit_zembra"),
]


@pytest.mark.parametrize("rel, name", ENTRY_FRAMES, ids=[f"{r}:{n}" for r, n in ENTRY_FRAMES])
def test_entry_frames_are_not_noexcept(rel, name):
    code = code_of(SRC / rel)
    # Every mention up to its body or its end: declarations, definitions and calls alike.
    heads = [code[m.start():m.start() + re.search(r"[{;]", code[m.start():]).start()]
             for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", code)]
    assert heads, f"{name} not found in {rel}"
    assert all("noexcept" not in h for h in heads), f"{name} in {rel} is noexcept: {heads}"


def test_the_lock_retaking_destructor_may_throw():
    code = code_of(RETAKE_HELPER)
    assert re.search(r"~AllowThreads\(\)\s*noexcept\(false\)", code)
