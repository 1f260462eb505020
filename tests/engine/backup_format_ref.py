"""An independent Python writer and reader of the backup file format, for the store tests.

Built from `struct` alone: header, version-2 records, fixed-form records, legacy chunks; the
code hash and the checksum are recomputed here.
"""
import math
import struct

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def code_hash(code: bytes) -> int:
    h = 0
    for b in code:
        h = (h * 31 + b) & MASK64
    return h


def checksum(date, h, ts, nfac, clen, facs):
    s = 0
    for v in (date & MASK64, h):
        s += (v & MASK32) + (v >> 32)
    s += ts & MASK32
    s += nfac + clen
    for f in facs:
        bits = struct.unpack("<Q", struct.pack("<d", f))[0]
        s += (bits & MASK32) + (bits >> 32)
    return s & MASK32


def record(date, code, ts, facs):
    raw = code.encode("utf-8") if isinstance(code, str) else code
    h = code_hash(raw)
    stored = raw[:32]
    clen = len(stored)
    cs = checksum(date, h, ts, len(facs), clen, facs)
    return (struct.pack("<qQqII", date, h, ts, len(facs), clen) + stored.ljust(32, b"\0")
            + struct.pack(f"<{len(facs)}d", *facs) + struct.pack("<I", cs))


def header(count, nf, version=2, record_size=None, magic=b"ZMBACKUP"):
    rs = 68 + 8 * nf if record_size is None else record_size
    return magic + struct.pack("<IQII", version, count, rs, nf) + b"\0" * 36


def backup_bytes(results, nf):
    """The exact file the batch writer must produce for `results` (date, code, ts, facs)."""
    recs = [record(*r) for r in results if len(r[3]) == nf]
    return header(len(recs), nf) + b"".join(recs)


def fixed_record(date, code, ts, slots, values):
    raw = code.encode("utf-8")
    vals = list(values) + [0.0] * (256 - len(values))
    return (struct.pack("<qQqII", date, code_hash(raw), ts, slots, min(len(raw), 32)) + raw[:32].ljust(32, b"\0")
            + struct.pack("<256d", *vals) + struct.pack("<I", 0))


def legacy_list(items):
    out = struct.pack("<Q", len(items))
    for date, code, ts, facs in items:
        raw = code.encode("utf-8") if isinstance(code, str) else code
        out += struct.pack("<qQ", date, len(raw)) + raw + struct.pack("<qQ", ts, len(facs))
        out += struct.pack(f"<{len(facs)}d", *facs)
    return out


def legacy_chunk(items):
    body = legacy_list(items)
    return struct.pack("<Q", len(body)) + body


def read_records(path):
    """(date, code text, timestamp, factors) of every committed record of a version-2 file."""
    data = open(path, "rb").read()
    assert data[:8] == b"ZMBACKUP"
    version, count, rs, nf = struct.unpack_from("<IQII", data, 8)
    out = []
    for i in range(count):
        off = 64 + i * rs
        date, _h, ts, _n, clen = struct.unpack_from("<qQqII", data, off)
        code = data[off + 32: off + 32 + min(clen, 32)].decode("utf-8", "replace")
        facs = list(struct.unpack_from(f"<{nf}d", data, off + 64))
        out.append((date, code, ts, facs))
    return out


def write(path, data: bytes):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def same(a, b):
    """Float equality with NaN equal to NaN."""
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))
