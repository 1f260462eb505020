"""Store robustness: damaged backup files and damaged pipe documents.

A real backup file (written by the batch writer) is cut at every byte offset of its last three
records and has single bits flipped in its header and in its last record; every store query
must then answer with a result or its own error: never a crash, a hang or a huge allocation.
A seeded fuzz loop mutates the corpus in tests/data/fuzz/ and feeds the file readers, the
legacy list codec, the record codec, the frame reader and the MessagePack reply decoders.

Each scenario runs in a child process with a time limit and an address-space limit, so a crash
or a runaway allocation shows up as a failed test instead of taking pytest down. The child
prints one JSON summary line; the figures are printed at the end of each test (pytest -s).
ZEMBRA_FULL_FAULT_SUITES=1 selects the full sizes.
"""
import json
import math
import os
import pathlib
import random
import resource
import struct
import subprocess
import sys

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
FUZZ_DIR = HERE.parent / "data" / "fuzz"
FULL = os.environ.get("ZEMBRA_FULL_FAULT_SUITES") == "1"
ADDRESS_LIMIT = 6 << 30   # a damaged count must never reach for more than this

NF = 3
RS = 68 + 8 * NF
CODES = ["000001", "600000.SH", "中文代码", "x" * 40, "", "12.5", "ABC", "é" * 20]


# ------------------------------------------------------------------------------------------
# The child side
# ------------------------------------------------------------------------------------------

def _batches(n_records, nf, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(n_records):
        date = 20240101 + i % 5
        code = CODES[i % len(CODES)] if i < 3 * len(CODES) else f"{i:06d}"
        facs = [rng.choice([rng.uniform(-1e6, 1e6), float("nan"), float("inf"), -0.0, float(i)]) for _ in range(nf)]
        out.append((date, code, 1700000000000 + i, facs))
    return [out[i:i + 5] for i in range(0, len(out), 5)]


def _write_real_file(path, n_records, nf):
    import _zembra_testing as T
    if os.path.exists(path):
        os.remove(path)
    for batch in _batches(n_records, nf):
        T.store_append_batch(path, batch, nf)


def _queries(nf):
    """(name, call, keep): `keep(date, stored code)` tells which records a filtered query keeps."""
    import zembra as z
    import _zembra_testing as T
    last = nf - 1
    every = None
    fast_codes = set(CODES + ["000020"])

    def kept(codes):
        # what the records keep of the listed codes: their first 32 bytes
        return {c.encode()[:32].decode("utf-8", "replace") for c in codes}
    return [
        ("query_backup", lambda p: z.query_backup(p), every),
        ("query_backup_fast", lambda p: z.query_backup_fast(p), every),
        ("query_backup_fast/filter", lambda p: z.query_backup_fast(p, num_threads=2, dates=[20240101, 20240103],
                                                                  codes=sorted(fast_codes)),
         lambda d, c: d in (20240101, 20240103) and c in kept(fast_codes)),
        ("factor_only", lambda p: z.query_backup_factor_only(p, last), every),
        ("factor_only/filter", lambda p: z.query_backup_factor_only_with_filter(p, 0, dates=[20240102, 20240104]),
         lambda d, c: d in (20240102, 20240104)),
        ("single_column", lambda p: z.query_backup_single_column(p, min(1, last)), every),
        ("single_column/single_thread", lambda p: z.query_backup_single_column(p, 0, True), every),
        ("single_column/filter", lambda p: z.query_backup_single_column_with_filter(p, last, codes=CODES[:4]),
         lambda d, c: c in kept(CODES[:4])),
        ("ultra_fast", lambda p: z.query_backup_factor_only_ultra_fast(p, last), every),
        ("columns_range", lambda p: z.query_backup_columns_range_with_filter(p, 0, last), every),
        ("columns_range/filter", lambda p: z.query_backup_columns_range_with_filter(p, min(1, last), last,
                                                                                   dates=[20240101, 20240105]),
         lambda d, c: d in (20240101, 20240105)),
        ("completed_keys", lambda p: T.store_read_completed_keys(p), every),
    ]


def _run(fn, p):
    try:
        return ("ok", fn(p))
    except (ValueError, OSError) as e:          # FileNotFoundError is an OSError
        return ("err", type(e).__name__, str(e))
    except MemoryError as e:
        # The store's own refusal of a result larger than the machine's memory, decided before
        # allocating (a fixed-form header may announce 2**32 - 1 factor columns).
        if str(e) == SIZE_REFUSED:
            return ("err", "MemoryError", str(e))
        return ("fault", "MemoryError", str(e))
    except Exception as e:                      # MemoryError, SystemError, TypeError: a fault
        return ("fault", type(e).__name__, str(e))


def _same(a, b):
    """Results equal in value (NaN equal to NaN, string widths ignored)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        if a.shape != b.shape or a.dtype.kind != b.dtype.kind:
            return False
        if a.dtype.kind == "f":
            return np.array_equal(a, b, equal_nan=True)
        return np.array_equal(a, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    return a == b


def _prefix(r, k, keys_in_order, keep=None):
    """The result of the same query on the first k records, made from the full result."""
    if keep is not None:
        k = sum(1 for d, c in keys_in_order[:k] if keep(d, c))
    if isinstance(r, np.ndarray):
        return r[:k]
    if isinstance(r, dict):
        return {key: v[:k] for key, v in r.items()}
    if isinstance(r, set):
        return set(keys_in_order[:k])
    return r


SIZE_REFUSED = "结果过大，无法分配内存"
TRUNCATED = {"Backup file appears to be truncated", "备份文件似乎被截断了"}


def _check(cases, fail, name, got, want=None, errors=None):
    """One query's outcome: `want` an exact result, `errors` a set of accepted messages (or None
    for any ValueError/OSError)."""
    cases[0] += 1
    if got[0] == "fault":
        fail(f"{name}: {got[1]}: {got[2]}")
    elif want is not None:
        if got[0] != "ok" or not _same(got[1], want):
            fail(f"{name}: expected the reference result, got {got[:1] + got[2:] if got[0] != 'ok' else 'a different result'}")
    elif errors is not None:
        if got[0] != "err" or got[2] not in errors:
            fail(f"{name}: expected one of {sorted(errors)}, got {got[0]} {got[1:] if got[0] != 'ok' else ''}")


def child_damage(workdir, n_records):
    import _zembra_testing as T
    nf = NF
    rs = 68 + 8 * nf
    base = os.path.join(workdir, "real.bin")
    _write_real_file(base, n_records, nf)
    orig = open(base, "rb").read()
    assert len(orig) == 64 + n_records * rs
    queries = _queries(nf)
    ref = {}
    for name, fn, keep in queries:
        out = _run(fn, base)
        assert out[0] == "ok", (name, out)
        ref[name] = out[1]
    fast = ref["query_backup_fast"]
    keys_in_order = list(zip(fast["date"].tolist(), fast["code"].tolist()))
    failures = []
    fail = lambda msg: failures.append(msg) if len(failures) < 40 else None
    cases = [0]
    path = os.path.join(workdir, "damaged.bin")

    def put(data):
        with open(path, "wb") as f:
            f.write(data)

    # 1. Cut the file at every byte offset of its last three records: the header still counts
    #    them, so every reader must report the truncation, and the writer must refuse to append.
    start = 64 + (n_records - 3) * rs
    offsets = range(start, len(orig))
    for t in offsets:
        put(orig[:t])
        for name, fn, keep in queries:
            _check(cases, fail, f"cut@{t} {name}", _run(fn, path), errors=TRUNCATED)
        try:
            T.store_append_batch(path, [(1, "n", 2, [0.0] * nf)], nf)
            fail(f"cut@{t}: the writer appended to a truncated file")
        except ValueError as e:
            if str(e) != "Backup file appears to be truncated":
                fail(f"cut@{t}: writer said {e}")
        if open(path, "rb").read() != orig[:t]:
            fail(f"cut@{t}: the refused append changed the file")
    # 2. The same cuts after a crash of an append that had not committed yet: the header counts
    #    the first n - 3 records, the bytes after them are debris. Readers show exactly n - 3.
    committed = bytearray(orig)
    committed[12:20] = struct.pack("<Q", n_records - 3)
    for t in range(start, len(orig) + 1):
        put(bytes(committed[:t]))
        for name, fn, keep in queries:
            _check(cases, fail, f"debris@{t} {name}", _run(fn, path),
                   want=_prefix(ref[name], n_records - 3, keys_in_order, keep))
    # 3. Cuts inside the header: the file is then a (damaged) legacy file; any answer but a fault.
    for t in range(0, 64):
        put(orig[:t])
        for name, fn, keep in queries:
            _check(cases, fail, f"header-cut@{t} {name}", _run(fn, path))
    header_cuts = 64

    # 4. Every bit of the header, one at a time, with the outcome each field implies.
    fixed_reader = {"query_backup", "completed_keys"}        # read version != 2 as 2116-byte records
    size_checked = set(q[0] for q in queries) - fixed_reader  # compare the record size field
    header_bits = 0
    for bit in range(64 * 8):
        d = bytearray(orig)
        d[bit // 8] ^= 1 << (bit % 8)
        put(bytes(d))
        header_bits += 1
        byte = bit // 8
        count = struct.unpack_from("<Q", d, 12)[0]
        nf2 = struct.unpack_from("<I", d, 24)[0]
        for name, fn, keep in queries:
            got = _run(fn, path)
            tag = f"header-bit{bit} {name}"
            if byte < 8:        # magic: a legacy file now
                _check(cases, fail, tag, got)
            elif byte < 12:     # version
                if name in fixed_reader:
                    _check(cases, fail, tag, got, errors=TRUNCATED if 64 + count * 2116 > len(d) else None)
                else:
                    _check(cases, fail, tag, got, want=ref[name])
            elif byte < 20:     # record count
                if count < n_records:
                    _check(cases, fail, tag, got, want=_prefix(ref[name], count, keys_in_order, keep))
                else:
                    _check(cases, fail, tag, got, errors=TRUNCATED)
            elif byte < 24:     # record size field
                if name in size_checked:
                    _check(cases, fail, tag, got, errors={
                        f"Record size mismatch: header says {struct.unpack_from('<I', d, 20)[0]}, calculated {rs}. "
                        f"File may be corrupt.",
                        f"记录大小不匹配: 文件头显示 {struct.unpack_from('<I', d, 20)[0]}, 计算得到 {rs}. 文件可能损坏."})
                else:
                    _check(cases, fail, tag, got, want=ref[name])
            elif byte < 28:     # factor count
                need = 64 + count * (68 + 8 * nf2)
                if name in fixed_reader:
                    _check(cases, fail, tag, got, errors=TRUNCATED if need > len(d) else None)
                    if got[0] == "ok" and name == "query_backup" and got[1].shape != (count, nf2 + 3):
                        fail(f"{tag}: shape {got[1].shape}")
                else:
                    _check(cases, fail, tag, got)
                    if got[0] != "err":
                        fail(f"{tag}: a factor count that disagrees with the record size was accepted")
            else:               # reserved bytes: nothing changes
                _check(cases, fail, tag, got, want=ref[name])

    # 5. Every bit of the last record (of the last three at full size): the header is intact, so
    #    every query answers, and the records before the damaged one read back unchanged.
    span = 3 if FULL else 1
    record_bits = 0
    for victim in range(n_records - span, n_records):
        at = 64 + victim * rs
        for bit in range(rs * 8):
            d = bytearray(orig)
            d[at + bit // 8] ^= 1 << (bit % 8)
            put(bytes(d))
            record_bits += 1
            for name, fn, keep in queries:
                got = _run(fn, path)
                tag = f"record{victim}-bit{bit} {name}"
                _check(cases, fail, tag, got)
                if got[0] != "ok":
                    fail(f"{tag}: {got[1]}: {got[2]}")
                    continue
                r = got[1]
                if isinstance(r, set):
                    if not set(keys_in_order[:victim]) <= r:
                        fail(f"{tag}: keys of intact records lost")
                    continue
                if not _same(_prefix(r, victim, keys_in_order, keep), _prefix(ref[name], victim, keys_in_order, keep)):
                    fail(f"{tag}: intact records changed")
    # 6. The writer on a file whose header bit was flipped: it refuses (file unchanged) or it
    #    appends after the last committed record.
    writer_cases = 0
    for bit in list(range(0, 64, 7)) + list(range(64, 224)):
        d = bytearray(orig)
        d[bit // 8] ^= 1 << (bit % 8)
        put(bytes(d))
        writer_cases += 1
        try:
            T.store_append_batch(path, [(1, "n", 2, [0.5] * nf)], nf)
        except (ValueError, OSError):
            if open(path, "rb").read() != bytes(d):
                fail(f"writer header-bit{bit}: a refused append changed the file")
            continue
        after = open(path, "rb").read()
        count = struct.unpack_from("<Q", d, 12)[0]
        if after[64:64 + count * rs] != bytes(d[64:64 + count * rs]) or len(after) != 64 + (count + 1) * rs:
            fail(f"writer header-bit{bit}: committed records changed or wrong length")

    figures = {"records": n_records, "factor_count": nf, "record_size": rs, "cut_offsets": len(offsets),
               "debris_offsets": len(offsets) + 1, "header_cuts": header_cuts, "header_bits": header_bits,
               "record_bits": record_bits, "writer_cases": writer_cases, "query_calls": cases[0],
               "failures": len(failures)}
    return figures, failures


# ---- the fuzz loop ---------------------------------------------------------------------------

INTERESTING = [0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0xffffffff, 2**63 - 1, 2**64 - 1]


def mutate(rng, data, struct_aware):
    d = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(9)
        n = len(d)
        if op == 0 and n:                      # flip a bit
            i = rng.randrange(n)
            d[i] ^= 1 << rng.randrange(8)
        elif op == 1 and n:                    # set a byte
            d[rng.randrange(n)] = rng.randrange(256)
        elif op == 2 and n >= 8:               # an interesting little- or big-endian value
            w = rng.choice([1, 2, 4, 8])
            v = rng.choice(INTERESTING) & ((1 << (8 * w)) - 1)
            i = rng.randrange(n - w + 1)
            d[i:i + w] = v.to_bytes(w, rng.choice(["little", "big"]))
        elif op == 3 and n:                    # cut
            del d[rng.randrange(n):]
        elif op == 4:                          # append random bytes
            d += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        elif op == 5 and n >= 2:               # delete a slice
            i = rng.randrange(n)
            del d[i:i + rng.randrange(1, 32)]
        elif op == 6 and n >= 2:               # duplicate a slice
            i = rng.randrange(n)
            j = min(n, i + rng.randrange(1, 128))
            d[i:i] = d[i:j]
        elif op == 7 and struct_aware and n >= 64:   # header fields of a backup file
            off, w = rng.choice([(8, 4), (12, 8), (20, 4), (24, 4)])
            d[off:off + w] = (rng.choice(INTERESTING + [rng.randrange(1 << 16)]) & ((1 << (8 * w)) - 1)).to_bytes(w, "little")
        elif op == 8 and n:                    # a MessagePack marker in a random place
            d[rng.randrange(n)] = rng.choice([0xc0, 0xc1, 0xc4, 0xca, 0xcb, 0xcf, 0xd3, 0xd9, 0xdb, 0xdc, 0xdd,
                                              0xde, 0xdf, 0x80, 0x90, 0xa0, 0x9f, 0x8f])
    return bytes(d)


def _ref_i64(v):
    return isinstance(v, int) and not isinstance(v, bool) and -2**63 <= v < 2**63


def _ref_text(v):
    if isinstance(v, str):
        try:
            v.encode("utf-8")
            return True, v
        except UnicodeEncodeError:
            return False, None
    if isinstance(v, bytes):
        try:
            return True, v.decode("utf-8")
        except UnicodeDecodeError:
            return False, None
    return False, None


def _ref_record(v, fields, readers):
    """The pool side's record rules over a document unpacked by Python's msgpack (maps as lists
    of pairs). Returns the field values or None for a decoding failure."""
    if isinstance(v, _Pairs):
        got = {}
        for k, x in v:
            if isinstance(k, bool) or not isinstance(k, (str, bytes, int)):
                return None
            if isinstance(k, int):
                idx = k if 0 <= k < len(fields) else None
            else:
                kb = k.encode("utf-8", "surrogateescape") if isinstance(k, str) else k
                idx = next((i for i, f in enumerate(fields) if f.encode() == kb), None)
            if idx is None:
                continue
            if idx in got:
                return None
            r = readers[idx](x)
            if r is _BAD:
                return None
            got[idx] = r
        if len(got) != len(fields):
            return None
        return [got[i] for i in range(len(fields))]
    if isinstance(v, list):
        if len(v) != len(fields):
            return None
        out = [readers[i](x) for i, x in enumerate(v)]
        return None if any(o is _BAD for o in out) else out
    return None


class _Pairs(list):
    pass


_BAD = object()


def _facs(v):
    if isinstance(v, _Pairs) or not isinstance(v, list):
        return _BAD
    out = []
    for x in v:
        if isinstance(x, bool) or not isinstance(x, (int, float)):
            return _BAD
        out.append(float(x))
    return out


def ref_single_result(payload):
    """(date, code, timestamp, facs) by the decoding rules, or None; "skip" when Python's msgpack
    cannot read the document (the oracle then says nothing)."""
    import msgpack
    up = msgpack.Unpacker(raw=False, strict_map_key=False, unicode_errors="surrogateescape",
                          object_pairs_hook=_Pairs, max_buffer_size=max(len(payload), 1))
    up.feed(payload)
    try:
        doc = up.unpack()
    except msgpack.OutOfData:
        return None
    except Exception:
        return "skip"

    def rdate(x):
        return x if _ref_i64(x) else _BAD

    def rcode(x):
        ok, t = _ref_text(x)
        return t if ok else _BAD

    def rtask(x):
        r = _ref_record(x, ["date", "code", "timestamp", "facs"], [rdate, rcode, rdate, _facs])
        return _BAD if r is None else tuple(r)

    r = _ref_record(doc, ["result"], [rtask])
    return None if r is None else r[0]


def _same_facs(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def child_fuzz(workdir, iterations, seed):
    import zembra as z
    import _zembra_testing as T
    rng = random.Random(seed)
    corpus = sorted(FUZZ_DIR.iterdir())
    store_seeds = [(p.name, p.read_bytes()) for p in corpus if p.suffix == ".bin"]
    result_seeds = [(p.name, p.read_bytes()) for p in corpus if p.name.startswith("single_result")]
    date_only_seeds = [(p.name, p.read_bytes()) for p in corpus if p.name.startswith("date_only")]
    frame_seeds = [(p.name, p.read_bytes()) for p in corpus if p.suffix == ".frames"]
    queries = _queries(NF)
    path = os.path.join(workdir, "fuzz.bin")
    progress = os.path.join(workdir, "progress")
    failures = []
    fail = lambda msg: failures.append(msg) if len(failures) < 40 else None
    counts = {"store_files": 0, "query_calls": 0, "list_decodes": 0, "record_decodes": 0, "result_decodes": 0,
              "oracle_agreements": 0, "sizes_refused": 0, "date_only_decodes": 0, "frame_streams": 0, "outcomes_ok": 0,
              "outcomes_err": 0}
    for it in range(iterations):
        with open(progress, "w") as f:
            f.write(str(it))
        target = rng.randrange(10)
        if target < 4:
            name, data = rng.choice(store_seeds)
            d = mutate(rng, data, True)
            with open(path, "wb") as f:
                f.write(d)
            counts["store_files"] += 1
            for qn, fn, _ in rng.sample(queries, 4):
                got = _run(fn, path)
                counts["query_calls"] += 1
                counts["outcomes_ok" if got[0] == "ok" else "outcomes_err"] += 1
                if got[0] == "err" and got[2] == SIZE_REFUSED:
                    counts["sizes_refused"] += 1
                if got[0] == "fault":
                    fail(f"iteration {it} ({name}) {qn}: {got[1]}: {got[2]}")
        elif target < 5:
            name, data = rng.choice(store_seeds)
            d = mutate(rng, data[rng.randrange(max(1, len(data) // 2)):], False)
            for call, key in ((lambda: T.store_decode_list(d), "list_decodes"),
                              (lambda: T.store_decode_record(d, rng.choice([0, 1, 3, 256, 2**32 - 1])),
                               "record_decodes")):
                counts[key] += 1
                try:
                    r = call()
                    if key == "list_decodes" and not (8 <= r[1] <= len(d)):
                        fail(f"iteration {it}: list decode used {r[1]} of {len(d)} bytes")
                except ValueError:
                    pass
                except Exception as e:
                    fail(f"iteration {it} ({name}) {key}: {type(e).__name__}: {e}")
        elif target < 8:
            name, data = rng.choice(result_seeds)
            d = mutate(rng, data, False)
            counts["result_decodes"] += 1
            try:
                got = T.pool_decode_result(d)
            except ValueError as e:
                got = None
            except Exception as e:
                fail(f"iteration {it} ({name}) pool_decode_result: {type(e).__name__}: {e}")
                continue
            want = ref_single_result(d)
            if want == "skip":
                continue
            counts["oracle_agreements"] += 1
            if (got is None) != (want is None):
                fail(f"iteration {it} ({name}): decoder {'failed' if got is None else 'accepted'} "
                     f"where the rules {'accept' if got is None else 'refuse'}: {d.hex()}")
                counts["oracle_agreements"] -= 1
            elif got is not None and (got[0] != want[0] or got[1] != want[1] or got[2] != want[2]
                                      or not _same_facs(got[3], want[3])):
                fail(f"iteration {it} ({name}): decoded {got!r}, rules give {want!r}")
                counts["oracle_agreements"] -= 1
        elif target < 9:
            name, data = rng.choice(date_only_seeds)
            d = mutate(rng, data, False)
            counts["date_only_decodes"] += 1
            try:
                T.pool_decode_date_only(d)
            except ValueError:
                pass
            except Exception as e:
                fail(f"iteration {it} ({name}) pool_decode_date_only: {type(e).__name__}: {e}")
        else:
            name, data = rng.choice(frame_seeds)
            d = mutate(rng, data, False)
            counts["frame_streams"] += 1
            try:
                frames, status = T.pool_read_frames(d)
                if sum(4 + len(f) for f in frames) > len(d):
                    fail(f"iteration {it}: frames longer than the stream")
            except Exception as e:
                fail(f"iteration {it} ({name}) pool_read_frames: {type(e).__name__}: {e}")
    counts.update({"iterations": iterations, "seed": seed, "corpus_files": len(corpus), "failures": len(failures)})
    return counts, failures


def make_corpus():
    """Writes the fuzz seeds (run once: python tests/engine/test_store_robustness.py corpus)."""
    import msgpack
    FUZZ_DIR.mkdir(parents=True, exist_ok=True)
    for old in FUZZ_DIR.iterdir():
        old.unlink()
    _write_real_file(str(FUZZ_DIR / "record_v2.bin"), 6, NF)
    header = bytearray(64)
    header[0:8] = b"ZMBACKUP"
    struct.pack_into("<IQII", header, 8, 1, 2, 2116, NF)
    fixed = bytes(header)
    for i, code in enumerate(["000001", "ABC.SZ"]):
        rec = bytearray(2116)
        cb = code.encode()
        struct.pack_into("<qQqII", rec, 0, 20220101 + i, 12345 + i, 1700000000000 + i, 2 + i, len(cb))
        rec[32:32 + len(cb)] = cb
        for j in range(256):
            struct.pack_into("<d", rec, 64 + 8 * j, float(j) + 0.5 * i)
        fixed += bytes(rec)
    (FUZZ_DIR / "fixed_v1.bin").write_bytes(fixed)
    (FUZZ_DIR / "header_only.bin").write_bytes(bytes(header[:8]) + struct.pack("<IQII", 2, 0, RS, NF) + bytes(36))

    def item(date, code, ts, facs):
        cb = code.encode()
        return struct.pack("<qQ", date, len(cb)) + cb + struct.pack("<qQ", ts, len(facs)) + struct.pack(
            f"<{len(facs)}d", *facs)

    def lst(items):
        return struct.pack("<Q", len(items)) + b"".join(items)

    a = lst([item(20220101, "000001", 1, [1.0, 2.0, 3.0]), item(20220102, "中文", 2, [4.0, float("nan"), 6.0])])
    b = lst([item(20220103, "x" * 40, 3, [7.0, 8.0, 9.0])])
    (FUZZ_DIR / "legacy_chunked.bin").write_bytes(struct.pack("<Q", len(a)) + a + struct.pack("<Q", len(b)) + b)
    (FUZZ_DIR / "legacy_bare.bin").write_bytes(lst([item(20220104, "A", 4, [1.5, 2.5, 3.5])]))
    (FUZZ_DIR / "tiny.bin").write_bytes(struct.pack("<Q", 9) + b"ZMBACK")
    res = {"date": 20220101, "code": "000001", "timestamp": 1661743860000, "facs": [1.0, float("nan"), -2.5]}
    (FUZZ_DIR / "single_result_map.mp").write_bytes(msgpack.packb({"result": res}, use_bin_type=True))
    (FUZZ_DIR / "single_result_array.mp").write_bytes(
        msgpack.packb([[20220101, "000001", 1661743860000, [1.0, 2, 3.5]]], use_bin_type=True))
    odd = {b"result": {"facs": [1, 2.0], 7: "ignored", -1: 0, "extra": [1, {"a": None}], 1: b"000001",
                       "timestamp": -5, b"date": 20220101}}
    (FUZZ_DIR / "single_result_keys.mp").write_bytes(msgpack.packb(odd, use_bin_type=True))
    do = {"result": {"date": 20220101, "timestamp": 1661743860000,
                     "records": [{"code": "000001", "facs": [1.0, 2.0]}, {"code": "000002", "facs": [float("nan"), 0.5]}]}}
    (FUZZ_DIR / "date_only_map.mp").write_bytes(msgpack.packb(do, use_bin_type=True))
    p1 = msgpack.packb({"result": res}, use_bin_type=True)
    p2 = msgpack.packb([[20220102, "ABC", 1, []]], use_bin_type=True)
    (FUZZ_DIR / "stream.frames").write_bytes(
        b"".join(struct.pack("<I", len(p)) + p for p in (p1, p2)) + b"\0\0\0\0")


def _child_main():
    mode = sys.argv[2]
    if mode == "corpus":
        make_corpus()
        return
    workdir = sys.argv[3]
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    if mode == "damage":
        figures, failures = child_damage(workdir, int(sys.argv[4]))
    else:
        figures, failures = child_fuzz(workdir, int(sys.argv[4]), int(sys.argv[5]))
    print("SUMMARY " + json.dumps({"figures": figures, "failures": failures}, ensure_ascii=False), flush=True)


# ------------------------------------------------------------------------------------------
# The tests
# ------------------------------------------------------------------------------------------

def _in_child(tmp_path, args, limit):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("ZEMBRA_NUM_THREADS", "2")
    try:
        out = subprocess.run([sys.executable, __file__, "child", *args], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        progress = tmp_path / "progress"
        where = progress.read_text() if progress.exists() else "?"
        pytest.fail(f"the child did not finish within {limit}s (hang?); last fuzz iteration {where}")
    lines = [l for l in out.stdout.splitlines() if l.startswith("SUMMARY ")]
    if out.returncode != 0 or not lines:
        progress = tmp_path / "progress"
        where = progress.read_text() if progress.exists() else "?"
        pytest.fail(f"the child ended with status {out.returncode} (crash?), last fuzz iteration {where}\n"
                    f"{out.stderr[-3000:]}")
    return json.loads(lines[-1][len("SUMMARY "):])


def _report(title, figures):
    print(f"\n[{title}] " + ", ".join(f"{k}={v}" for k, v in figures.items()))


def test_cuts_and_bit_flips_of_a_real_backup_file(tmp_path):
    n_records = 400 if FULL else 24
    s = _in_child(tmp_path, ["damage", str(tmp_path), str(n_records)], limit=1800 if FULL else 240)
    _report("store damage", s["figures"])
    assert s["failures"] == [], "\n".join(s["failures"])
    f = s["figures"]
    assert f["cut_offsets"] == 3 * RS and f["header_bits"] == 512 and f["record_bits"] == 8 * RS * (3 if FULL else 1)


def test_seeded_fuzz_of_readers_and_decoders(tmp_path):
    iterations = 200000 if FULL else 6000
    seed = int(os.environ.get("ZEMBRA_FUZZ_SEED", "20240611"))
    s = _in_child(tmp_path, ["fuzz", str(tmp_path), str(iterations), str(seed)], limit=3600 if FULL else 240)
    _report("store fuzz", s["figures"])
    assert s["failures"] == [], "\n".join(s["failures"])
    f = s["figures"]
    assert f["store_files"] > 0 and f["result_decodes"] > 0 and f["frame_streams"] > 0
    # The mutations keep reaching both sides of the readers: answers and errors.
    assert f["outcomes_ok"] > 0 and f["outcomes_err"] > 0


def test_corpus_seeds_are_valid_inputs():
    """The unmutated seeds are what they claim: real files and well-formed documents."""
    import zembra as z
    import _zembra_testing as T
    names = {p.name for p in FUZZ_DIR.iterdir()}
    assert {"record_v2.bin", "fixed_v1.bin", "legacy_chunked.bin", "single_result_map.mp"} <= names
    rec = z.query_backup_fast(str(FUZZ_DIR / "record_v2.bin"))
    assert rec["factors"].shape[1] == NF and len(rec["code"]) > 0
    fixed = z.query_backup(str(FUZZ_DIR / "fixed_v1.bin"))
    assert fixed.shape == (2, NF + 3)
    legacy = z.query_backup(str(FUZZ_DIR / "legacy_chunked.bin"))
    assert isinstance(legacy, dict) and len(legacy["date"]) == 3
    for p in FUZZ_DIR.glob("single_result*.mp"):
        assert T.pool_decode_result(p.read_bytes())[0] == 20220101
        assert ref_single_result(p.read_bytes())[0] == 20220101
    for p in FUZZ_DIR.glob("date_only*.mp"):
        assert T.pool_decode_date_only(p.read_bytes())[0] == 20220101
    for p in FUZZ_DIR.glob("*.frames"):
        frames, status = T.pool_read_frames(p.read_bytes())
        assert frames and status == "eof"


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "child":
    _child_main()
