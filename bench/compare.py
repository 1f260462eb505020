"""Rows of one build's bench against another's: the tables that bench/run.py writes with
BENCH_JSON=path, one or more runs per build.

    python bench/compare.py --old OLD.json [OLD2.json ...] --new NEW.json [NEW2.json ...] [--tolerance 0.10]

A row is a (bench file, case, peer) of both sides that has a time on both. Each side's time of a
row is its lowest over that side's runs. The peer's time, measured beside the row in the same
run, gives a second view: the change of the zembra/peer ratio, which a load that differs between
the runs shifts less. A row is slower beyond noise when the new time exceeds the old one by more
than the tolerance (default 10 %), so does its ratio to the peer (where the row has a peer), and,
with two runs or more on each side, the new runs' lowest is above the old runs' highest. Prints the rows slower beyond noise, then the other notable changes
and the rows that could not be compared; exits with status 1 when a row is slower beyond noise.

The whole-bench A/B of two checkouts, both built, run from the newer one so that both builds meet
the same bench files, old and new in turn:

    for i in 1 2; do
      for side in old new; do
        if [ $side = old ]; then py=/path/to/old/build/dev/python; else py=$PWD/build/dev/python; fi
        PYTHONPATH=$py PYTHON_INTERPRETER=$PWD/.venv/bin/python BENCH_JSON=/tmp/ab/$side$i.json \\
          .venv/bin/python bench/run.py
      done
    done
    .venv/bin/python bench/compare.py --old /tmp/ab/old*.json --new /tmp/ab/new*.json
"""
import argparse
import json
import sys


def load_rows(paths):
    """{(module, case, peer): [seconds of each run]}, and {key: [peer seconds of each run]}."""
    own, peer = {}, {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for r in doc.get("rows", []):
            if r.get("error") or r.get("case") is None or r.get("zembra_seconds") is None:
                continue
            key = (r["module"], r["case"], r.get("peer") or "-")
            own.setdefault(key, []).append(float(r["zembra_seconds"]))
            if r.get("peer_seconds") is not None:
                peer.setdefault(key, []).append(float(r["peer_seconds"]))
    return own, peer


def fmt(s):
    return f"{s * 1e3:.3f} ms" if s < 1 else f"{s:.3f} s"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", nargs="+", required=True)
    ap.add_argument("--new", nargs="+", required=True)
    ap.add_argument("--tolerance", type=float, default=0.10)
    a = ap.parse_args(argv)
    old, old_peer = load_rows(a.old)
    new, new_peer = load_rows(a.new)
    both = sorted(set(old) & set(new))
    several = len(a.old) > 1 and len(a.new) > 1
    slower, faster, within = [], [], []
    for key in both:
        o, n = min(old[key]), min(new[key])
        change = n / o - 1.0
        ratio_change = None
        if old_peer.get(key) and new_peer.get(key):
            ratio_change = (n / min(new_peer[key])) / (o / min(old_peer[key])) - 1.0
        beyond = (change > a.tolerance and (ratio_change is None or ratio_change > a.tolerance)
                  and (not several or min(new[key]) > max(old[key])))
        entry = (key, o, n, change, ratio_change)
        if beyond:
            slower.append(entry)
        elif change < -a.tolerance:
            faster.append(entry)
        else:
            within.append(entry)

    def show(title, entries):
        print(f"{title} ({len(entries)})")
        for (module, case, peer), o, n, change, rc in sorted(entries, key=lambda e: -e[3]):
            against = "" if rc is None else f", against {peer}: {rc:+.1%}"
            print(f"  {module}: {case}: {fmt(o)} -> {fmt(n)} ({change:+.1%}{against})")

    print(f"rows compared: {len(both)}; tolerance {a.tolerance:.0%}; runs: {len(a.old)} old, {len(a.new)} new")
    show("slower beyond noise", slower)
    show("faster", faster)
    print(f"within {a.tolerance:.0%}: {len(within)}")
    missing = sorted((set(old) | set(new)) - set(both))
    if missing:
        print(f"not compared (a time on one side only) ({len(missing)})")
        for module, case, peer in missing:
            print(f"  {module}: {case} [{'old' if (module, case, peer) in old else 'new'} only]")
    return 1 if slower else 0


if __name__ == "__main__":
    sys.exit(main())
