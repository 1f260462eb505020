"""Backup store core: record codec, batch writer, commit point under crashes, key reader."""
import fcntl
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _zembra_testing as zt
import backup_format_ref as ref

NAN = float("nan")


def res(i, nf=2, code=None):
    return (20240101 + i % 3, code or f"{i:06d}", 1_700_000_000_000 + i, [i + 0.5 * k for k in range(nf)])


# ---------------------------------------------------------------- record codec


@pytest.mark.parametrize("date,code,ts,facs", [
    (20240101, "000001", 5, [1.0, 2.0]),
    (-3, "X" * 40, -1, [NAN, -0.0, 1e300]),          # hash over 40 bytes, 32 stored
    (7, "a" + "é" * 16, 2**40, [3.25]),              # cut inside a multi-byte character
    (0, "", 0, []),                                  # 68 bytes, hash 0
    (2**63 - 1, "000001.SZ", 2**32 + 5, [float("inf")]),
])
def test_record_bytes_match_independent_encoder(date, code, ts, facs):
    got = zt.store_encode_record(date, code, ts, facs)
    assert got == ref.record(date, code, ts, facs)
    assert len(got) == 68 + 8 * len(facs)
    d, h, t, nfac, clen, cbytes, f, cs, text = zt.store_decode_record(got, len(facs))
    raw = code.encode()
    assert (d, t, nfac, clen) == (date, ts, len(facs), min(len(raw), 32))
    assert h == ref.code_hash(raw) and cbytes == raw[:32].ljust(32, b"\0")
    assert all(ref.same(a, b) for a, b in zip(f, facs))
    assert text == raw[:32].decode("utf-8", "replace")


def test_checksum_rules():
    a = zt.store_encode_record(1, "A", 5, [1.0])
    b = zt.store_encode_record(1, "A", 2**32 + 5, [1.0])
    assert a[-4:] == b[-4:]                     # only the low half of the timestamp counts
    empty = zt.store_encode_record(0, "", 0, [])
    assert struct.unpack("<I", empty[-4:])[0] == 0
    nan_bits = struct.unpack("<Q", struct.pack("<d", NAN))[0]
    n = zt.store_encode_record(0, "", 0, [NAN])
    assert struct.unpack("<I", n[-4:])[0] == ((nan_bits & 0xFFFFFFFF) + (nan_bits >> 32) + 1) & 0xFFFFFFFF
    assert zt.store_encode_record(1, "X" * 40, 0, [])[8:16] != zt.store_encode_record(1, "X" * 39, 0, [])[8:16]


def test_decode_uses_header_factor_count():
    rec = ref.record(1, "A", 2, [1.0, 2.0])
    with pytest.raises(ValueError, match="^Insufficient bytes for record$"):
        zt.store_decode_record(rec, 3)
    assert zt.store_decode_record(rec, 1)[6] == [1.0]    # checksum read from 64 + 8
    with pytest.raises(ValueError):
        zt.store_decode_record(rec[:67], 0)


def test_legacy_list_codec():
    items = [(1, "000001", 2, [1.0, 2.0]), (3, "长代码", 4, [])]
    data = ref.legacy_list(items) + b"trailing"
    got, used = zt.store_decode_list(data)
    assert got == items and used == len(data) - 8
    bad = ref.legacy_list([(1, b"\xff\xfe", 2, [])])
    with pytest.raises(ValueError):
        zt.store_decode_list(bad)
    for cut in (0, 7, 8, 20, len(data) - 9):
        with pytest.raises(ValueError):
            zt.store_decode_list(ref.legacy_list(items)[:cut])
    # A damaged count never sizes an allocation.
    with pytest.raises(ValueError):
        zt.store_decode_list(struct.pack("<Q", 2**63) + data[8:])


@pytest.mark.parametrize("text,value", [
    ("000001", 1.0), ("12.5", 12.5), ("1e2", 100.0), ("-3.", -3.0), (".5", 0.5), ("+7E-1", 0.7),
    ("inf", math.inf), ("-Infinity", -math.inf), ("NaN", "nan"), ("1e999", math.inf),
    ("ABC", None), ("000001.SZ", None), (" 1", None), ("1 ", None), ("1_000", None), ("0x10", None),
    ("", None), (".", None), ("1e", None), ("e5", None), ("++1", None), ("nan(1)", None),
])
def test_code_number_grammar(text, value):
    got = zt.store_parse_code(text)
    if value == "nan":
        assert math.isnan(got)
    else:
        assert got == value


# ---------------------------------------------------------------- batch writer


def test_new_file_then_second_batch_byte_exact(tmp_path):
    p = str(tmp_path / "b.bin")
    first = [res(i) for i in range(3)]
    zt.store_append_batch(p, first, 2)
    assert open(p, "rb").read() == ref.backup_bytes(first, 2)
    assert os.path.getsize(p) == 316
    second = [res(i, code="X" * 40) for i in range(3, 5)]
    zt.store_append_batch(p, second, 2)
    data = open(p, "rb").read()
    assert len(data) == 484 and data == ref.backup_bytes(first + second, 2)


def test_array_entry_writes_the_batches_byte_exact(tmp_path):
    # The benchmark's array entry must write what the batch writer writes for the same results.
    import numpy as np
    rows = [(20240101 + i, ["600000.SH", "长" * 12, "", "X" * 40][i % 4], 1_700_000_000_000 + i,
             [float(i), math.nan, -0.0, math.inf][: 3] + [1e300 * (i - 5)]) for i in range(12)]
    p, q = str(tmp_path / "a.bin"), str(tmp_path / "b.bin")
    zt.store_append_columns(p, np.array([r[0] for r in rows]), [r[1] for r in rows], np.array([r[2] for r in rows]),
                            np.array([r[3] for r in rows]), 5)
    for i in range(0, 12, 5):
        zt.store_append_batch(q, rows[i:i + 5], 4)
    assert open(p, "rb").read() == open(q, "rb").read() == ref.backup_bytes(rows, 4)


def test_wrong_factor_count_skipped_with_warning(tmp_path, capfd):
    p = str(tmp_path / "b.bin")
    batch = [res(0), res(1, nf=3), res(2)]
    zt.store_append_batch(p, batch, 2)
    assert "WARNING: Record size mismatch: got 92, expected 84, skipping\n" in capfd.readouterr().err
    assert open(p, "rb").read() == ref.backup_bytes(batch, 2)
    zt.store_append_batch(p, [res(5, nf=1)], 2)            # every result skipped
    assert open(p, "rb").read() == ref.backup_bytes(batch, 2)


@pytest.mark.parametrize("date_only,text", [
    (False, "File is too small to contain valid header: 10 < 64"),
    (True, "File too small: 10 < 64"),
])
def test_too_small_file_untouched(tmp_path, date_only, text):
    p = ref.write(tmp_path / "b.bin", b"0123456789")
    with pytest.raises(ValueError) as e:
        zt.store_append_batch(p, [res(0)], 2, date_only)
    assert str(e.value) == text
    assert open(p, "rb").read() == b"0123456789"


def test_empty_file_and_empty_batches(tmp_path):
    p = ref.write(tmp_path / "e.bin", b"")
    zt.store_append_batch(p, [res(0)], 2)
    assert open(p, "rb").read() == ref.backup_bytes([res(0)], 2)
    q = str(tmp_path / "q.bin")
    zt.store_append_batch(q, [], 3)
    assert open(q, "rb").read() == ref.header(0, 3)
    r = str(tmp_path / "r.bin")
    zt.store_append_batch(r, [], 3, True)
    assert not os.path.exists(r)
    zt.store_append_batch(r, [res(1, nf=3)], 3, True)
    assert open(r, "rb").read() == ref.backup_bytes([res(1, nf=3)], 3)


@pytest.mark.parametrize("content,msg", [
    (ref.header(0, 4), "Factor count mismatch: file has 4, expected 5"),
    (ref.header(0, 5, magic=b"NOTMAGIC"), "no ZMBACKUP magic"),
    (ref.legacy_chunk([(1, "A", 2, [1.0] * 5)]) + b"\0" * 64, "no ZMBACKUP magic"),
    (ref.header(0, 5, version=1), "version 1 cannot be appended"),
    (ref.header(3, 5) + ref.record(1, "A", 2, [0.0] * 5) * 3, None),  # sound file: accepted
    (ref.header(3, 5) + ref.record(1, "A", 2, [0.0] * 5) * 2, "^Backup file appears to be truncated$"),
    (ref.header(2**62, 5), "^Backup file appears to be truncated$"),
])
def test_refusals_leave_file_unchanged(tmp_path, content, msg):
    p = ref.write(tmp_path / "b.bin", content)
    if msg is None:
        zt.store_append_batch(p, [res(0, nf=5)], 5)
        assert len(ref.read_records(p)) == 4
        return
    with pytest.raises(ValueError, match=msg):
        zt.store_append_batch(p, [res(0, nf=5)], 5)
    assert open(p, "rb").read() == content


def test_interrupted_tail_is_overwritten(tmp_path):
    first = [res(i) for i in range(3)]
    p = ref.write(tmp_path / "b.bin", ref.backup_bytes(first, 2) + b"\xAB" * 100)
    zt.store_append_batch(p, [res(9)], 2)
    assert open(p, "rb").read() == ref.backup_bytes(first + [res(9)], 2)


def test_second_writer_refused(tmp_path):
    p = str(tmp_path / "b.bin")
    zt.store_append_batch(p, [res(0)], 2)
    with open(p, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        with pytest.raises(OSError, match="another writer"):
            zt.store_append_batch(p, [res(1)], 2)
    zt.store_append_batch(p, [res(1)], 2)
    assert len(ref.read_records(p)) == 2


def test_io_error_is_returned(tmp_path):
    with pytest.raises(OSError):
        zt.store_append_batch(str(tmp_path), [res(0)], 2)       # a directory
    with pytest.raises(OSError):
        zt.store_append_batch(str(tmp_path / "no" / "b.bin"), [res(0)], 2)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_full_disk_is_an_error_not_a_crash(tmp_path):
    # /dev/full accepts no write: the header write fails with ENOSPC, returned as OSError.
    link = tmp_path / "full.bin"
    os.symlink("/dev/full", link)
    with pytest.raises(OSError):
        zt.store_append_batch(str(link), [res(0)], 2)


# ---------------------------------------------------------------- commit point under failures


@pytest.mark.parametrize("k", [1, 2, 4])
def test_injected_failure_keeps_old_state(tmp_path, k):
    old = [res(i) for i in range(3)]
    p = str(tmp_path / "b.bin")
    zt.store_append_batch(p, old, 2)
    before = open(p, "rb").read()
    batch = [res(i) for i in range(10, 15)]
    with pytest.raises(OSError, match="injected"):
        zt.store_append_batch(p, batch, 2, fail_after=k)
    after = open(p, "rb").read()
    assert after[:len(before)] == before and len(after) <= len(before) + len(batch) * 84
    assert struct.unpack_from("<Q", after, 12)[0] == 3
    zt.store_append_batch(p, batch, 2)
    assert open(p, "rb").read() == ref.backup_bytes(old + batch, 2)


def run_child(code, timeout=60):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, timeout=timeout,
                          capture_output=True, text=True)


@pytest.mark.parametrize("k", [1, 3, 5])
def test_process_dying_mid_append(tmp_path, k):
    p = str(tmp_path / "b.bin")
    old = [res(i) for i in range(4)]
    zt.store_append_batch(p, old, 2)
    before = open(p, "rb").read()
    batch = [res(i) for i in range(20, 26)]
    r = run_child(f"""
        import _zembra_testing as zt
        zt.store_append_then_die({p!r}, {batch!r}, 2, {k})
    """)
    assert r.returncode == 17, r.stderr
    after = open(p, "rb").read()
    assert after[:len(before)] == before and len(after) == len(before) + k * 84
    assert struct.unpack_from("<Q", after, 12)[0] == 4
    zt.store_append_batch(p, batch, 2)
    assert open(p, "rb").read() == ref.backup_bytes(old + batch, 2)


def test_sigkilled_writer_leaves_consistent_file(tmp_path):
    p = str(tmp_path / "b.bin")
    nf = 8
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import _zembra_testing as zt
        i = 0
        while True:
            zt.store_append_batch({p!r}, [(i + j, "C%d" % (i + j), i + j, [float(i + j)] * {nf}) for j in range(2000)], {nf})
            i += 2000
    """)])
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(p) and os.path.getsize(p) > 64 + 3 * 2000 * (68 + 8 * nf):
                break
            time.sleep(0.01)
        time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    recs = ref.read_records(p)
    assert len(recs) > 0 and len(recs) % 2000 == 0
    assert recs == [(i, "C%d" % i, i, [float(i)] * nf) for i in range(len(recs))]
    n = len(recs)
    zt.store_append_batch(p, [(n, "C%d" % n, n, [float(n)] * nf)], nf)
    assert os.path.getsize(p) == 64 + (n + 1) * (68 + 8 * nf)
    assert len(ref.read_records(p)) == n + 1


# ---------------------------------------------------------------- completed keys


def test_completed_keys_record_form(tmp_path):
    assert zt.store_read_completed_keys(str(tmp_path / "missing.bin")) == set()
    p = ref.write(tmp_path / "h.bin", ref.header(0, 2))
    assert zt.store_read_completed_keys(p) == set()
    rows = [(20240101, "000001", 1, [1.0]), (20240102, "X" * 40, 2, [2.0]), (20240101, "a" + "é" * 16, 3, [3.0])]
    p = ref.write(tmp_path / "b.bin", ref.backup_bytes(rows, 1))
    assert zt.store_read_completed_keys(p) == {(20240101, "000001"), (20240102, "X" * 32),
                                               (20240101, ("a" + "é" * 16).encode()[:32].decode("utf-8", "replace"))}
    assert zt.store_read_completed_keys(p, [20240102]) == {(20240102, "X" * 32)}
    assert zt.store_read_completed_keys(p, []) == set()
    t = ref.write(tmp_path / "t.bin", ref.backup_bytes(rows, 1)[:-1])
    with pytest.raises(ValueError, match="^Backup file appears to be truncated$"):
        zt.store_read_completed_keys(t)


@pytest.mark.parametrize("dates", [None, [], [2], [1, 3, 9]])
@pytest.mark.parametrize("form", ["records", "fixed", "legacy", "missing", "empty"])
def test_completed_dates_are_the_dates_of_the_completed_keys(tmp_path, form, dates):
    rows = [(3, "A", 0, [1.0]), (1, "B", 0, [2.0]), (1, "C", 0, [3.0]), (3, "A", 1, [4.0]), (2, "\u4e2d" * 20, 0, [5.0])]
    p = str(tmp_path / "b.bin")
    if form == "records":
        ref.write(p, ref.backup_bytes(rows, 1))
    elif form == "fixed":
        ref.write(p, ref.header(len(rows), 1, version=1) + b"".join(ref.fixed_record(d, c, t, 1, f) for d, c, t, f in rows))
    elif form == "legacy":
        ref.write(p, ref.legacy_chunk(rows[:2]) + ref.legacy_list(rows[2:]))
    elif form == "empty":
        ref.write(p, b"")
    want = {d for d, _ in zt.store_read_completed_keys(p, dates)}
    assert zt.store_read_completed_dates(p, dates) == want
    if form in ("records", "fixed"):
        assert want == {d for d, *_ in rows if dates is None or d in dates}


def test_completed_keys_fixed_and_legacy(tmp_path):
    fixed = ref.header(2, 5, version=1) + ref.fixed_record(1, "A", 0, 3, [1, 2, 3]) + ref.fixed_record(2, "B", 0, 3, [])
    p = ref.write(tmp_path / "f.bin", fixed)
    assert zt.store_read_completed_keys(p, [2]) == {(2, "B")}
    leg = ref.legacy_chunk([(1, "X" * 40, 0, [1.0]), (2, "B", 0, [])]) + ref.legacy_list([(3, "C", 0, [])])
    q = ref.write(tmp_path / "l.bin", leg)
    # the date set is not applied to a legacy file, and its codes are whole
    assert zt.store_read_completed_keys(q, [2]) == {(1, "X" * 40), (2, "B"), (3, "C")}
    assert zt.store_read_completed_keys(ref.write(tmp_path / "e.bin", b"")) == set()
