"""Time and peak memory of one call of every case of a bench module, each call in a child process.

Used by `python bench/bench_<family>.py`: the child builds the module's cases up to the one it
measures, then reports the seconds of one call and how far the call raised the peak resident size.
"""
import os
import subprocess
import sys

_CHILD = """
import os, resource, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
from _load import load_file
mod = load_file(sys.argv[1])
index, side = int(sys.argv[2]), sys.argv[3]
for i, case in enumerate(mod.cases()):
    if i == index:
        fn = case[1] if side == "zembra" else case[3]
        break
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
fn()
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{dt:.3f} {(peak - base) / 1024:.1f}")
"""


def _run(path, index, side):
    out = subprocess.run([sys.executable, "-c", _CHILD, path, str(index), side], capture_output=True, text=True,
                         check=True).stdout.split()
    return out[0], out[1]


def main(path, cases):
    print(f"{'case':<58} {'zembra s':>9} {'+MB':>7} | {'peer':<44} {'peer s':>8} {'+MB':>7}")
    for i, (name, _, peer_name, peer, *_) in enumerate(cases()):
        zs, zm = _run(path, i, "zembra")
        ps, pm = _run(path, i, "peer") if peer is not None else ("-", "-")
        print(f"{name:<58} {zs:>9} {zm:>7} | {peer_name:<44} {ps:>8} {pm:>7}", flush=True)


if __name__ == "__main__":
    sys.exit("run a bench module instead: python bench/bench_<family>.py")
