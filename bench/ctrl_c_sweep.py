"""Ctrl-C sweep over the whole module: every name of `zembra.__all__` and every public method of
`PriceTree` and `RedoR4LegacyStyleData` has either a case (a realistic input sized so that the call
runs some seconds) or the reason why no input of a few GB runs that long (bench/_sweep_cases.py), and so
has every road of the roads table (bench/_sweep_roads.py): an option value that takes another computation,
a long list or a large backup, a pool's resume. A road's case is keyed "name[road]", e.g.
"rolling_window_stat[stat_type=median]"; a plain "name" is the name's default road.

Each case runs in a fresh interpreter, in a process group of its own: the set-up builds the input
(files in a temporary working folder), the call starts, and 1 s later the group gets SIGINT, as from a
terminal's Ctrl-C, which reaches a pool's children too. The row gives the time from the signal to the
KeyboardInterrupt, then the same interpreter runs the call again to its end for its uninterrupted
length. A call that used more than one thread (its process grew threads, or took more CPU time than
wall time) is interrupted once more in a fresh interpreter at ZEMBRA_NUM_THREADS=1. A call that
answers after 1.5 s is flagged LATE; one that ends before the signal is flagged SHORT.

    python bench/ctrl_c_sweep.py [NAME ...]   # cases whose name holds one of the NAMEs as whole words
    python bench/ctrl_c_sweep.py 'name[road]' # that road's case (a word with "[" is a whole key)
    python bench/ctrl_c_sweep.py --roads ...  # only the cases keyed by road (--plain: only the names' own)
    python bench/ctrl_c_sweep.py --md=PATH    # also write the table as Markdown (also SWEEP_MD=PATH)
    python bench/ctrl_c_sweep.py --cap=SEC    # limit of one run of a call (default 60 s)
    python bench/ctrl_c_sweep.py --list       # names with a case, and the reasons

Rows print as they are measured. The exit status is 1 if a case failed to run (its set-up or its call
raised, or it was killed at the limit), 0 otherwise: a LATE row is a finding, not a failure.
"""
import json
import os
import pathlib
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import psutil

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from _sweep_cases import CASES, REASONS  # noqa: E402
from _sweep_roads import PENDING, ROAD_REASONS, split_key  # noqa: E402

SIGNAL_AFTER = 1.0  # seconds into the call
LATE = 1.5  # seconds from the signal to the KeyboardInterrupt
CAP = 60.0  # seconds one run of a call may take, set-up apart
SETUP_CAP = 120.0
POLL = 0.05

# The child restores the interpreter's own Ctrl-C handler: a sweep started in the background of a
# non-interactive shell inherits SIGINT as ignored. Its own names start with an underscore, or are
# modules, so that a set-up's variables stay as it made them.
CHILD = '''
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import gc, json, os, sys, time
sys.path.insert(0, {bench!r})
import numpy as np
import psutil
import zembra
rng = np.random.default_rng(0)
tmp = os.getcwd()
os.environ["PYTHON_INTERPRETER"] = sys.executable

_events = os.fdopen({events_fd}, "w")


def say(**msg):
    _events.write(json.dumps(msg) + "\\n")
    _events.flush()

{setup}

def the_call():
{call}

say(ev="calling", t=time.monotonic())
try:
    the_call()
    _t = time.monotonic()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    say(ev="finished", t=_t)
except KeyboardInterrupt:
    _t = time.monotonic()
    time.sleep(0.3)
    say(ev="interrupted", t=_t, children=len(psutil.Process().children(recursive=True)))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if {length}:
{reset}
        gc.collect()
        _c0, _t0 = time.process_time(), time.monotonic()
        say(ev="length_start", t=_t0)
        the_call()
        say(ev="length", wall=time.monotonic() - _t0, cpu=time.process_time() - _c0)
'''


def child_script(case, length, events_fd):
    call = textwrap.indent(case["call"].strip(), "    ")
    reset = textwrap.indent(case.get("reset") or "pass", "        ")
    return CHILD.format(bench=str(HERE), setup=textwrap.dedent(case["setup"]).strip(), call=call, reset=reset,
                        length=bool(length), events_fd=events_fd)


def run_child(case, threads, length, cap):
    """One fresh interpreter: set-up, the call with SIGINT 1 s in, then (if `length`) the call again
    to its end. Returns a dict of what was seen."""
    env = dict(os.environ)
    env.pop("ZEMBRA_NUM_THREADS", None)
    if threads is not None:
        env["ZEMBRA_NUM_THREADS"] = str(threads)
    seen = {"threads_grew": False}
    # The child's events come through a pipe of their own; what the call prints on standard output is
    # dropped and its standard error goes to a file, so neither can hold the child up or mix with them.
    with tempfile.TemporaryDirectory(prefix="zembra-sweep-") as tmp, \
            tempfile.TemporaryFile("w+", prefix="zembra-sweep-err-") as err_file:
        r_fd, w_fd = os.pipe()
        try:
            p = subprocess.Popen([sys.executable, "-c", child_script(case, length, w_fd)], cwd=tmp, env=env,
                                 stdout=subprocess.DEVNULL, stderr=err_file, pass_fds=(w_fd,),
                                 start_new_session=True)
        finally:
            os.close(w_fd)
        events = os.fdopen(r_fd, "r")
        proc = psutil.Process(p.pid)
        sel = selectors.DefaultSelector()
        sel.register(events, selectors.EVENT_READ)
        deadline = time.monotonic() + SETUP_CAP
        sent = None
        base_threads = None
        try:
            while True:
                now = time.monotonic()
                if sent is None and "calling" in seen and now >= seen["calling"] + SIGNAL_AFTER:
                    sent = time.monotonic()
                    seen["sent"] = sent
                    try:
                        os.killpg(p.pid, signal.SIGINT)
                    except ProcessLookupError:
                        pass
                if base_threads is not None and "answer" not in seen:
                    try:
                        if proc.num_threads() > base_threads:
                            seen["threads_grew"] = True
                    except psutil.Error:
                        pass
                if now > deadline:
                    seen["killed"] = True
                    break
                if sel.select(timeout=POLL):
                    line = events.readline()
                    if not line:
                        break
                    try:
                        msg = json.loads(line)
                    except ValueError:
                        continue
                    ev = msg.get("ev")
                    if ev == "calling":
                        seen["calling"] = msg["t"]
                        deadline = msg["t"] + cap
                        try:
                            base_threads = proc.num_threads()
                        except psutil.Error:
                            pass
                    elif ev in ("finished", "interrupted"):
                        seen["answer"] = ev
                        seen["answer_t"] = msg["t"]
                        seen["children"] = msg.get("children", 0)
                        if ev == "finished" or not length:
                            break
                    elif ev == "length_start":
                        deadline = msg["t"] + cap
                    elif ev == "length":
                        seen["wall"], seen["cpu"] = msg["wall"], msg["cpu"]
                        break
        finally:
            for q in [proc] + _children(proc):
                try:
                    q.kill()
                except psutil.Error:
                    pass
            try:  # what is left of its process group (a pool's workers)
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            sel.close()
            events.close()
        err_file.seek(0)
        seen["rc"] = p.returncode
        seen["stderr"] = err_file.read()
    return seen


def _children(proc):
    try:
        return proc.children(recursive=True)
    except psutil.Error:
        return []


def fmt_s(sec):
    return "-" if sec is None else f"{sec:.2f} s"


def last_error(stderr):
    """The last exception line of a traceback (or of an exception that could not be printed)."""
    lines = [ln.strip() for ln in stderr.strip().splitlines() if ln.strip()]
    exc = [ln.split(":", 1)[1].strip() if ln.startswith("object repr") else ln for ln in lines
           if ln.startswith("object repr") or re.match(r"^[\w.]+(Error|Exception|Interrupt)\b", ln)]
    text = (exc or lines or ["no output"])[-1]
    return text if len(text) <= 150 else text[:147] + "..."


def answer_cell(seen, cap):
    """(cell text, flags, failed)"""
    if seen.get("answer") == "interrupted":
        dt = seen["answer_t"] - seen["sent"]
        flags = ["LATE"] if dt > LATE else []
        if seen.get("children"):
            flags.append(f"{seen['children']} children left")
        return fmt_s(dt), flags, False
    if seen.get("answer") == "finished":
        if seen.get("sent") is None:
            return "ended before the signal", ["SHORT"], False
        return "finished without KeyboardInterrupt", ["LATE"], False
    if seen.get("killed"):
        if "calling" not in seen:
            return f"set-up over {SETUP_CAP:.0f} s", ["FAILED"], True
        if seen.get("sent") is not None:
            return f"no answer in {cap - SIGNAL_AFTER:.0f} s", ["LATE"], True
    return "error: " + last_error(seen["stderr"]), ["FAILED"], True


def measure(name, case, cap):
    first = run_child(case, None, True, cap)
    cell, flags, failed = answer_cell(first, cap)
    if first.get("answer") == "finished":
        length = first["answer_t"] - first["calling"]
        wall, cpu = length, None
    elif "wall" in first:
        wall, cpu = first["wall"], first["cpu"]
    else:
        wall = cpu = None
    threaded = case.get("threads")
    if threaded is None:
        threaded = first["threads_grew"] or (cpu is not None and wall and cpu > 1.3 * wall)
    one = "-"
    if threaded and not failed and first.get("answer") != "finished":
        second = run_child(case, 1, False, cap)
        one, flags1, failed1 = answer_cell(second, cap)
        flags += [f + " (1 thread)" for f in flags1 if f + " (1 thread)" not in flags]
        failed = failed or failed1
    if wall is None and first.get("answer") == "interrupted":
        if first.get("killed"):
            length_cell = f"over {cap:.0f} s"
        else:
            length_cell, failed = "error: " + last_error(first["stderr"]), True
    else:
        length_cell = fmt_s(wall)
    return [f"`{name}`", case["what"], length_cell, cell, one, ", ".join(flags)], failed


HEADER = ["function[road]", "input", "call", "SIGINT → KeyboardInterrupt", "at 1 thread", "flag"]


def md_row(cells):
    return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"


def select(names, roads_only=False, plain_only=False):
    """The cases and reasons whose function's name holds one of `names` as whole words: `ols` picks
    `ols_predict` and `ols[calculate_r2=False]`, not `run_pools_queue`. A word with "[" is a whole key.
    Reasons are the names' (REASONS) and the roads' (ROAD_REASONS), in that order."""
    keep = lambda k: not ((roads_only and "[" not in k) or (plain_only and "[" in k))  # noqa: E731
    all_reasons = list(REASONS) + list(ROAD_REASONS)
    if not names:
        return [k for k in CASES if keep(k)], [k for k in all_reasons if keep(k)]
    keys = {n for n in names if "[" in n}
    words = [re.compile(rf"(?<![A-Za-z0-9]){re.escape(n)}(?![A-Za-z0-9])") for n in names if "[" not in n]
    hit = lambda k: k in keys or any(w.search(split_key(k)[0]) for w in words)  # noqa: E731
    cases = [k for k in CASES if hit(k) and keep(k)]
    reasons = [k for k in all_reasons if hit(k) and keep(k)]
    if not cases and not reasons:
        raise SystemExit(f"no case or reason matches {' '.join(names)}")
    return cases, reasons


def main(argv):
    md = os.environ.get("SWEEP_MD") or None
    cap = CAP
    names = []
    roads_only = plain_only = False
    for a in argv:
        if a.startswith("--md="):
            md = a[5:] or None
        elif a.startswith("--cap="):
            cap = float(a[6:])
        elif a == "--list":
            for k in CASES:
                print(k, "-", CASES[k]["what"])
            for k, why in list(REASONS.items()) + list(ROAD_REASONS.items()):
                print(k, "-", why)
            for k in sorted(PENDING - set(CASES)):
                print(k, "- its case comes with its kernel's mending")
            return 0
        elif a == "--roads":
            roads_only = True
        elif a == "--plain":
            plain_only = True
        elif a.startswith("-"):
            raise SystemExit(f"unknown option {a} (known: --md=PATH, --cap=SEC, --list, --roads, --plain)")
        else:
            names.append(a)
    cases, reasons = select(names, roads_only, plain_only)
    load = os.getloadavg()
    lines = [f"Ctrl-C sweep, {os.cpu_count()} cores, load at start {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}",
             "", md_row(HEADER), md_row(["---"] * len(HEADER))]

    def write_md(extra=()):
        if md:
            pathlib.Path(md).write_text("\n".join(lines + list(extra)) + "\n")

    for ln in lines:
        print(ln, flush=True)
    failed_any = False
    late = []
    t_start = time.monotonic()
    for name in cases:
        cells, failed = measure(name, CASES[name], cap)
        failed_any |= failed
        if "LATE" in cells[-1]:
            late.append(name)
        row = md_row(cells)
        lines.append(row)
        print(row, flush=True)
        write_md()
    tail = []
    if reasons:
        tail += ["", md_row(["function[road]", "why no case"]), md_row(["---", "---"])]
        tail += [md_row([f"`{k}`", REASONS[k] if k in REASONS else ROAD_REASONS[k]]) for k in reasons]
    load = os.getloadavg()
    tail += ["", f"{len(cases)} cases in {time.monotonic() - t_start:.0f} s, {len(late)} answering after {LATE} s"
             + (f" ({', '.join(late)})" if late else "") + f"; load at end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"]
    for ln in tail:
        print(ln, flush=True)
    lines += tail
    write_md()
    return 1 if failed_any else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
