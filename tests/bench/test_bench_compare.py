"""The A/B comparison of two builds' bench tables (bench/compare.py), run as a child process over
tables written the way bench/run.py writes them."""
import json
import pathlib
import subprocess
import sys

COMPARE = pathlib.Path(__file__).resolve().parents[2] / "bench" / "compare.py"


def table(path, rows):
    doc = {"complete": True, "rows": [
        {"module": m, "case": c, "zembra_seconds": z, "peer": "peer", "peer_seconds": p, "ratio": None,
         "threads": 1, "zembra_peak_mb": None, "peer_peak_mb": None, "error": None}
        for m, c, z, p in rows]}
    path.write_text(json.dumps(doc))
    return str(path)


def compare(*args):
    r = subprocess.run([sys.executable, str(COMPARE), *args], capture_output=True, text=True)
    return r.returncode, r.stdout


def test_slower_rows_beyond_noise_against_load_and_rows_of_one_side(tmp_path):
    old = table(tmp_path / "old.json", [
        ("bench_a", "slower", 1.0, 1.0),
        ("bench_a", "loaded", 1.0, 1.0),  # both sides slower: the machine, not the row
        ("bench_a", "faster", 1.0, 1.0),
        ("bench_a", "same", 1.0, 1.0),
        ("bench_a", "gone", 1.0, 1.0),
    ])
    new = table(tmp_path / "new.json", [
        ("bench_a", "slower", 1.5, 1.0),
        ("bench_a", "loaded", 1.5, 1.5),
        ("bench_a", "faster", 0.5, 1.0),
        ("bench_a", "same", 1.05, 1.0),
        ("bench_b", "added", 1.0, 1.0),
    ])
    code, out = compare("--old", old, "--new", new)
    assert code == 1
    slower = out.split("slower beyond noise (1)\n")[1].split("faster")[0]
    assert "bench_a: slower: 1.000 s -> 1.500 s (+50.0%, against peer: +50.0%)" in slower
    assert "loaded" not in slower and "same" not in slower
    assert "bench_a: faster: 1.000 s -> 500.000 ms (-50.0%" in out
    assert "bench_a: gone [old only]" in out and "bench_b: added [new only]" in out


def test_runs_whose_ranges_overlap_are_noise(tmp_path):
    old = [table(tmp_path / f"old{i}.json", [("bench_a", "row", s, 1.0)]) for i, s in enumerate([1.0, 1.3])]
    new = [table(tmp_path / f"new{i}.json", [("bench_a", "row", s, 1.0)]) for i, s in enumerate([1.2, 1.25])]
    code, out = compare("--old", *old, "--new", *new)
    assert code == 0 and "slower beyond noise (0)" in out
    new = [table(tmp_path / f"new{i}.json", [("bench_a", "row", s, 1.0)]) for i, s in enumerate([1.4, 1.5])]
    code, out = compare("--old", *old, "--new", *new)
    assert code == 1 and "bench_a: row: 1.000 s -> 1.400 s (+40.0%" in out
