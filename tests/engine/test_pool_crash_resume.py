"""run_pools_queue killed at random moments: the driver process gets SIGKILL (seeded moments,
several trials). After every kill the backup file passes the integrity checks and keeps every
record committed before; resuming finishes the job with the same keys and values as an
uninterrupted run.

CI size by default; ZEMBRA_FULL_FAULT_SUITES=1 runs a bigger job with more kills."""
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.dirname(__file__))
from pool_fault_support import FAULT_FUNCTION, FULL, NF, PYTHON, expected, read_checked  # noqa: E402

if FULL:
    DATES, CODES, JOBS, BATCH, TRIALS, KILLS_PER_TRIAL, SLEEP = 10, 200, 8, 50, 10, 3, "0.01"
else:
    DATES, CODES, JOBS, BATCH, TRIALS, KILLS_PER_TRIAL, SLEEP = 3, 100, 3, 20, 3, 2, "0.01"
SEED = int(os.environ.get("ZEMBRA_FUZZ_SEED", "4242"))

DRIVER = """
import os, sys
import zembra
{function}
tasks = [[20240101 + d, f"c{{c:04d}}"] for d in range({dates}) for c in range({codes})]
zembra.run_pools_queue(fault_factor, tasks, {jobs}, sys.argv[1], {nf}, backup_batch_size={batch},
                       restart_interval=2, return_results=False)
print("DRIVER_DONE", flush=True)
"""


def _env(tmp_path, log):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHON_INTERPRETER"] = PYTHON
    env["TMPDIR"] = str(tmp_path)
    env["ZB_FAULT_DIR"] = str(tmp_path / "markers")
    env["ZB_FAULT_CUTS"] = "0,0,0,0,0,0"         # healthy tasks only
    env["ZB_CALL_LOG"] = str(log)
    env["ZB_TASK_SLEEP"] = SLEEP
    return env


def _start(tmp_path, backup, log):
    return subprocess.Popen([sys.executable, str(tmp_path / "driver.py"), str(backup)], cwd=tmp_path,
                            env=_env(tmp_path, log), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def _finish(p, limit):
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise AssertionError(f"the driver did not finish within {limit}s")
    return out, err


def _committed(path):
    """Header count and the committed record bytes of a file that may end with debris."""
    data = open(path, "rb").read()
    if len(data) < 64:
        return 0, b""
    count = struct.unpack_from("<Q", data, 12)[0]
    rs = 68 + 8 * NF
    return count, data[64:64 + count * rs]


def _check_after_kill(path):
    """Integrity of a file whose writer may have died inside an append: the bytes after the
    committed records are debris the readers ignore; the committed part must pass every check."""
    data = open(path, "rb").read()
    count, body = _committed(path)
    assert len(data) >= 64 + len(body) and len(body) == count * (68 + 8 * NF), "file shorter than its count"
    clean = path.with_suffix(".committed")
    clean.write_bytes(data[:64 + len(body)])
    recs, _ = read_checked(clean)
    import zembra
    if count:
        assert zembra.query_backup(str(path)).shape == (count, NF + 3)
    return recs, len(data) - 64 - len(body)


def test_driver_killed_at_random_moments_then_resumed(tmp_path):
    (tmp_path / "markers").mkdir()
    (tmp_path / "driver.py").write_text(DRIVER.format(function=FAULT_FUNCTION, dates=DATES, codes=CODES, jobs=JOBS,
                                                      nf=NF, batch=BATCH), encoding="utf-8")
    tasks = {(20240101 + d, f"c{c:04d}") for d in range(DATES) for c in range(CODES)}
    limit = 600 if FULL else 120

    # The uninterrupted run, timed to place the kills.
    t0 = time.monotonic()
    out, err = _finish(_start(tmp_path, tmp_path / "reference.bin", tmp_path / "ref_calls.log"), limit)
    whole = time.monotonic() - t0
    assert "DRIVER_DONE" in out, err[-3000:]
    reference, _ = read_checked(tmp_path / "reference.bin")
    assert set(reference) == tasks

    rng = random.Random(SEED)
    kills = completed_early = debris_seen = resumed_records = 0
    moments = []
    for trial in range(TRIALS):
        # A fresh job per trial: killed, resumed and killed again (KILLS_PER_TRIAL times), then
        # resumed to the end.
        backup = tmp_path / f"crash{trial}.bin"
        count_before, body_before = 0, b""
        for k in range(KILLS_PER_TRIAL):
            p = _start(tmp_path, backup, tmp_path / f"calls{trial}_{k}.log")
            remaining = 1.0 - count_before / len(tasks)
            moment = max(0.1, rng.uniform(0.1, 1.0) * whole * remaining)
            moments.append(round(moment, 2))
            try:
                p.wait(timeout=moment)
                done = True
            except subprocess.TimeoutExpired:
                done = False
                os.kill(p.pid, signal.SIGKILL)      # the driver only; its children lose their parent
                p.wait()
                kills += 1
            time.sleep(0.2)
            try:
                os.killpg(p.pid, signal.SIGKILL)    # children of this driver that still run
            except ProcessLookupError:
                pass
            p.communicate()
            completed_early += done
            if not backup.exists():
                continue
            recs, debris = _check_after_kill(backup)
            debris_seen += debris > 0
            assert set(recs) <= tasks
            count, body = _committed(backup)
            assert count >= count_before, "the committed record count went down"
            assert body[:len(body_before)] == body_before, f"trial {trial}: records committed earlier changed"
            for key, (_, facs) in recs.items():
                assert facs == expected(*key)
            count_before, body_before = count, body
        resumed_records += count_before
        out, err = _finish(_start(tmp_path, backup, tmp_path / f"final{trial}.log"), limit)
        assert "DRIVER_DONE" in out, err[-3000:]
        final, data = read_checked(backup)
        assert set(final) == set(reference) == tasks
        assert all(final[key][1] == reference[key][1] for key in tasks)
        assert data[64:64 + len(body_before)] == body_before
    figures = {"tasks": len(tasks), "workers": JOBS, "batch": BATCH, "seed": SEED, "trials": TRIALS, "kill_attempts": TRIALS * KILLS_PER_TRIAL, "kills": kills,
               "runs_finished_before_their_kill": completed_early, "kills_leaving_debris": debris_seen,
               "records_kept_across_kills": resumed_records, "uninterrupted_seconds": round(whole, 2),
               "kill_moments": moments}
    print("\n[pool crash-resume] " + ", ".join(f"{k}={v}" for k, v in figures.items()))
