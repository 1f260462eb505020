"""Shared pieces of the pool fault suites: the fault-injecting task function, its expected
values, the scenario runner (a child interpreter with a time limit) and the integrity check
of a backup file, recomputed independently with `struct`."""
import os
import re
import struct
import subprocess
import sys
import textwrap
import zlib

from backup_format_ref import checksum, code_hash

FULL = os.environ.get("ZEMBRA_FULL_FAULT_SUITES") == "1"
PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
NF = 20

# The task function. Its behaviour comes from a hash of (date, code); the process-ending faults
# (SIGKILL, SIGSTOP) and the sleep past the time limit happen on the first attempt of a key only
# (a marker file records the attempt), so a later run can recover those keys. A raise and a
# wrong length are permanent. Thresholds are per mille, passed through the environment.
FAULT_FUNCTION = textwrap.dedent('''\
    def fault_factor(date, code):
        import os, signal, time, zlib
        env = os.environ
        h = zlib.crc32(f"{date}:{code}".encode()) % 1000
        cut = [int(x) for x in env["ZB_FAULT_CUTS"].split(",")]
        with open(env["ZB_CALL_LOG"], "a") as f:
            f.write(f"{date} {code}\\n")
        marker = os.path.join(env["ZB_FAULT_DIR"], f"{date}_{code}")
        first = not os.path.exists(marker)
        base = [((date % 97) * 1000 + int(code[1:]) * 7 + i) / 8.0 for i in range(20)]
        time.sleep(float(env.get("ZB_TASK_SLEEP", "0.002")))
        kind = next((i for i, c in enumerate(cut) if h < c), len(cut))
        if kind == 0:
            raise RuntimeError(f"injected failure for {date} {code}")
        if kind == 1 and first:
            open(marker, "w").close()
            time.sleep(60)
        if kind == 2 and first:
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        if kind == 3 and first:
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGSTOP)
        if kind == 4:
            return base + [1.0]
        if kind == 5:
            print("noise from the task", date, code, flush=True)
            print("more noise", file=__import__("sys").stderr)
        return base
    ''')

KINDS = ["raise", "sleep", "kill", "stop", "wrong_length", "print"]


def classify(date, code, cuts):
    h = zlib.crc32(f"{date}:{code}".encode()) % 1000
    for kind, c in zip(KINDS, cuts):
        if h < c:
            return kind
    return "healthy"


def expected(date, code):
    return [((date % 97) * 1000 + int(code[1:]) * 7 + i) / 8.0 for i in range(NF)]


def run_scenario(tmp_path, body, limit, env_extra=None):
    """Runs `body` (with the fault function defined) in a child interpreter; returns the
    CompletedProcess. A child that outlives `limit` seconds fails the test as a hang."""
    script = tmp_path / "scenario.py"
    script.write_text("import os, sys, time, shutil\nimport numpy as np\nimport zembra\n"
                      + FAULT_FUNCTION + textwrap.dedent(body), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=limit)


def read_checked(path, nf=NF):
    """The records of a backup file after every integrity check: exact length for the header's
    count, record size and factor count fields, every code hash and checksum recomputed, no
    duplicate key, no (0, "") row. Returns {(date, code): (timestamp, facs)} and the raw bytes."""
    data = open(path, "rb").read()
    assert len(data) >= 64 and data[:8] == b"ZMBACKUP", "not a record-form backup file"
    version, count, rs, fnf = struct.unpack_from("<IQII", data, 8)
    assert version == 2 and fnf == nf and rs == 68 + 8 * nf
    assert data[28:64] == bytes(36), "reserved header bytes are not zero"
    assert len(data) == 64 + count * rs, f"length {len(data)} is not 64 + {count} x {rs}"
    out = {}
    for i in range(count):
        off = 64 + i * rs
        date, h, ts, rnf, clen = struct.unpack_from("<qQqII", data, off)
        raw = data[off + 32:off + 32 + clen]
        assert rnf == nf and clen <= 32 and data[off + 32 + clen:off + 64] == bytes(32 - clen)
        facs = list(struct.unpack_from(f"<{nf}d", data, off + 64))
        (cs,) = struct.unpack_from("<I", data, off + 64 + 8 * nf)
        assert h == code_hash(raw), f"record {i}: code hash does not recompute"
        assert cs == checksum(date, h, ts, rnf, clen, facs), f"record {i}: checksum does not recompute"
        code = raw.decode("utf-8")
        assert (date, code) != (0, ""), f"record {i} is a (0, \"\") row"
        assert (date, code) not in out, f"duplicate key {(date, code)}"
        out[(date, code)] = (ts, facs)
    return out, data


STUCK_ROW = re.compile(r"│\s*(-?\d+)\s*│\s*(\S+)\s*│\s*\d+\s*│[^│]*│\s*(\S+)\s*│")


def stuck_keys(stdout):
    """(date, code) of every row of the stuck-task tables printed on the console."""
    return {(int(d), c) for d, c, _ in STUCK_ROW.findall(stdout)}


# Monitor settings for scenarios where the monitor must find a stuck child and nothing else: it
# checks every MONITOR_CHECK s, a worker silent for more than 3 * MONITOR_CHECK s is stuck, and so
# is a task running for more than MONITOR_TIMEOUT s. The time a task waits for its child to start
# counts, so both leave a busy machine room to start a child interpreter and run a short task:
# a queue child starts in well under a second there, a date-only child, which loads pandas before
# its first date, can take ten.
MONITOR_CHECK, MONITOR_TIMEOUT = 4, 10
DATE_ONLY_MONITOR_CHECK, DATE_ONLY_MONITOR_TIMEOUT = 8, 24


def slow_restart(check):
    """Scenario lines (the scenario imports os): the first child started once the file "stalled"
    exists takes 1.5 * `check` s longer to start, through an interpreter wrapper that sleeps first,
    so a monitor checking every `check` s looks at its worker meanwhile; ZB_MARKER names the file,
    which the research function creates when it stops itself the first time."""
    return textwrap.dedent(f"""\
        marker = os.path.abspath("stalled")
        slow = os.path.abspath("slow_python")
        with open(slow, "w") as fh:
            fh.write(f'#!/bin/sh\\nif [ -e {{marker}} ] && [ ! -e {{marker}}.slow ]; then touch {{marker}}.slow; '
                     f'sleep {1.5 * check}; fi\\n'
                     f'exec {{os.environ["PYTHON_INTERPRETER"]}} "$@"\\n')
        os.chmod(slow, 0o755)
        os.environ["PYTHON_INTERPRETER"] = slow
        os.environ["ZB_MARKER"] = marker
        """)
