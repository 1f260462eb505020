"""Per-source result of the candidate stage: its stored MessagePack form, the strict reader and
the result file written through a temporary file and a rename.

Byte checks compare with an independent packer built from the `msgpack` package (float 32 for the
IC values, float 64 for every other float); decoder checks feed hand-made MessagePack documents.
"""

import math
import os
import struct

import msgpack
import pytest

import _zembra_testing as zt

SUMMARY_KEYS = ["raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5"]
IC_KEYS = ["raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5"]
RESULT_FIELDS = ["source_factor", *SUMMARY_KEYS, *IC_KEYS, "derived_factor_count"]
ROW_FIELDS = ["factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return",
              "sharpe_ratio", "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return",
              "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"]
IC_FIELDS = ["factor_name", "dates", "values"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits64(x):
    return struct.pack(">d", x)


def empty_result(name="f1", count=0):
    return {"source_factor": name, **{k: [] for k in SUMMARY_KEYS + IC_KEYS}, "derived_factor_count": count}


def row(name="r_w5_mean", stage="rolled", gap=1, source="f1", base=0.0, date_size=200):
    vals = [base + 0.125 * k for k in range(10)]
    d = dict(zip(ROW_FIELDS, [name, stage, gap, source, *vals[:5], date_size, *vals[5:]]))
    return d


def ic(name="a", dates=(20240102,), values=(0.5,)):
    return {"factor_name": name, "dates": list(dates), "values": [f32(v) for v in values]}


def rich_result():
    r = empty_result("alpha_01", 42)
    r["raw_summary_gap1"] = [row("alpha_01_rank", base=-1.5), row("alpha_01_w5_std", base=3.0, date_size=-40)]
    r["raw_summary_gap5"] = [row("x" * 40, gap=5, date_size=70000)]
    r["neu_summary_gap1"] = [row("n", stage="neu", base=float("nan"))]
    r["neu_summary_gap5"] = [row("因子_中性", stage="neu", gap=5, base=float("inf"))]
    r["raw_ic_gap1"] = [ic("alpha_01_rank", [20240102 + k for k in range(20)], [0.01 * k - 0.1 for k in range(20)])]
    r["raw_ic_gap5"] = [ic("b", [], [])]
    r["neu_ic_gap1"] = [ic("c", [-5, 0, 300], [float("nan"), float("-inf"), 1e-3])]
    r["neu_ic_gap5"] = [ic("d" * 300, [1], [2.0]), ic("e", [2], [3.0])]
    return r


def ref_pack(value, key=None):
    """Shortest-form packing by the msgpack package, float 32 only inside `values` lists."""
    P = msgpack.Packer(use_bin_type=True)
    if isinstance(value, dict):
        out = bytearray(P.pack_map_header(len(value)))
        for k, v in value.items():
            out += P.pack(k) + ref_pack(v, k)
        return bytes(out)
    if isinstance(value, list):
        out = bytearray(P.pack_array_header(len(value)))
        for v in value:
            out += msgpack.packb(v, use_single_float=True) if key == "values" else ref_pack(v)
        return bytes(out)
    return P.pack(value)


def same(a, b):
    """Equality of decoded documents with NaN equal to NaN of the same bits."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and bits64(a) == bits64(b)
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------------------------------------
# Encoder
# ---------------------------------------------------------------------------------------------


def test_empty_result_is_the_164_byte_form():
    b = zt.task_result_encode(empty_result())
    expected = bytearray(b"\x8a\xadsource_factor\xa2f1")
    for k in SUMMARY_KEYS:
        expected += b"\xb0" + k.encode() + b"\x90"
    for k in IC_KEYS:
        expected += b"\xab" + k.encode() + b"\x90"
    expected += b"\xb4derived_factor_count\x00"
    assert len(b) == 164 and b == bytes(expected) == msgpack.packb(empty_result())
    assert zt.task_result_decode(b) == empty_result()


def test_ic_record_is_the_40_byte_form():
    r = empty_result()
    r["raw_ic_gap1"] = [ic("a", [20240102], [0.5])]
    b = zt.task_result_encode(r)
    rec = (b"\x83\xabfactor_name\xa1a\xa5dates\x91\xce\x01\x34\xd6\xe6"
           b"\xa6values\x91\xca\x3f\x00\x00\x00")
    assert len(rec) == 40
    start = b.index(b"\xabraw_ic_gap1\x91") + 13
    assert b[start:start + 40] == rec
    assert len(b) == 164 + 40


def test_rich_result_matches_reference_packer_and_round_trips():
    r = rich_result()
    b = zt.task_result_encode(r)
    assert b == ref_pack(r)
    assert same(msgpack.unpackb(b), r)
    assert same(zt.task_result_decode(b), r)


@pytest.mark.parametrize("v", [0, 1, 5, 127, 128, 200, 255, 256, 65535, 65536, 2**31 - 1,
                               -1, -32, -33, -128, -129, -32768, -32769, -2**31])
def test_i32_fields_take_the_shortest_integer_form(v):
    r = empty_result()
    r["raw_summary_gap5"] = [row(gap=v, date_size=v)]
    r["raw_ic_gap5"] = [ic(dates=[v], values=[0.0])]
    b = zt.task_result_encode(r)
    assert b == ref_pack(r)
    assert zt.task_result_decode(b) == r


def test_integer_forms_named_in_the_format():
    r = empty_result()
    r["raw_summary_gap5"] = [row(gap=5, date_size=200)]
    b = zt.task_result_encode(r)
    assert b"\xa3gap\x05" in b and b"\xa9date_size\xcc\xc8" in b


@pytest.mark.parametrize("n", [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1])
def test_derived_factor_count_forms(n):
    b = zt.task_result_encode(empty_result(count=n))
    assert b == msgpack.packb(empty_result(count=n))
    assert zt.task_result_decode(b)["derived_factor_count"] == n


@pytest.mark.parametrize("length, head", [(0, b"\xa0"), (31, b"\xbf"), (32, b"\xd9\x20"), (255, b"\xd9\xff"),
                                          (256, b"\xda\x01\x00"), (65535, b"\xda\xff\xff"),
                                          (65536, b"\xdb\x00\x01\x00\x00")])
def test_string_forms(length, head):
    r = empty_result("s" * length)
    b = zt.task_result_encode(r)
    assert b[1:15] == b"\xadsource_factor" and b[15:15 + len(head)] == head
    assert b == msgpack.packb(r)
    assert zt.task_result_decode(b) == r


@pytest.mark.parametrize("n, head", [(15, b"\x9f"), (16, b"\xdc\x00\x10"), (65535, b"\xdc\xff\xff"),
                                     (65536, b"\xdd\x00\x01\x00\x00")])
def test_list_forms(n, head):
    r = empty_result()
    r["neu_ic_gap5"] = [ic("q", [7] * n, [1.0] * n)]
    b = zt.task_result_encode(r)
    assert b"\xa5dates" + head + b"\x07" in b and b"\xa6values" + head + b"\xca\x3f\x80" in b
    assert b == ref_pack(r)
    assert zt.task_result_decode(b) == r


def test_nan_and_infinities_keep_their_bits():
    payload_nan = struct.unpack(">d", b"\x7f\xf8\x00\x00\x20\x00\x00\x01")[0]
    neg_nan = struct.unpack(">d", b"\xff\xf8\x00\x00\x00\x00\x00\x00")[0]
    r = empty_result()
    rr = row()
    rr.update(IC_mean=payload_nan, IR=neg_nan, annualized_return=float("inf"), sharpe_ratio=float("-inf"),
              max_drawdown=-0.0)
    r["neu_summary_gap1"] = [rr]
    f32_payload = struct.unpack(">f", b"\x7f\xc0\x00\x01")[0]
    r["neu_ic_gap1"] = [ic("n", [1, 2, 3], [float("nan"), f32_payload, float("-inf")])]
    b = zt.task_result_encode(r)
    assert b"\xa7IC_mean\xcb" + bits64(payload_nan) in b
    assert b"\xa2IR\xcb" + bits64(neg_nan) in b
    assert b"\xacmax_drawdown\xcb\x80" + b"\x00" * 7 in b
    assert b"\x93\xca\x7f\xc0\x00\x00\xca\x7f\xc0\x00\x01\xca\xff\x80\x00\x00" in b
    back = zt.task_result_decode(b)
    assert same(back, r)
    got = back["neu_ic_gap1"][0]["values"]
    assert struct.pack(">f", got[1]) == b"\x7f\xc0\x00\x01"


# ---------------------------------------------------------------------------------------------
# Decoder
# ---------------------------------------------------------------------------------------------


def decodes(doc_bytes):
    try:
        return zt.task_result_decode(doc_bytes)
    except ValueError:
        return None


def with_one_of_each():
    r = empty_result()
    r["raw_summary_gap1"] = [row()]
    r["raw_ic_gap1"] = [ic()]
    return r


def test_ic_record_without_dates_loads_with_empty_dates():
    r = with_one_of_each()
    del r["raw_ic_gap1"][0]["dates"]
    got = zt.task_result_decode(msgpack.packb(r))
    assert got["raw_ic_gap1"][0]["dates"] == [] and got["raw_ic_gap1"][0]["values"] == [0.5]


@pytest.mark.parametrize("where, field", [("top", f) for f in RESULT_FIELDS]
                         + [("row", f) for f in ROW_FIELDS]
                         + [("ic", f) for f in ("factor_name", "values")])
def test_any_other_missing_field_fails(where, field):
    r = with_one_of_each()
    target = {"top": r, "row": r["raw_summary_gap1"][0], "ic": r["raw_ic_gap1"][0]}[where]
    del target[field]
    with pytest.raises(ValueError, match="missing field"):
        zt.task_result_decode(msgpack.packb(r))


JUNK = {"m": {"x": [1, None, True, b"\x00\x01", 2.5]}, "e": msgpack.ExtType(5, b"abc"), "n": None, "s": "t" * 300}


@pytest.mark.parametrize("where", ["top", "row", "ic"])
def test_extra_keys_are_skipped(where):
    r = with_one_of_each()
    target = {"top": r, "row": r["raw_summary_gap1"][0], "ic": r["raw_ic_gap1"][0]}[where]
    # extra keys first, between and last
    items = list(target.items())
    target.clear()
    target["zz_first"] = JUNK
    for k, v in items[:2]:
        target[k] = v
    target["ir"] = [JUNK, JUNK]          # case differs from "IR": not a field
    for k, v in items[2:]:
        target[k] = v
    target["zz_last"] = msgpack.ExtType(127, b"")
    clean = with_one_of_each()
    assert zt.task_result_decode(msgpack.packb(r)) == clean


def test_deeply_nested_extra_value_is_skipped_without_recursion():
    deep = b"\x91" * 200000 + b"\x80"
    r = empty_result()
    b = b"\x8b" + msgpack.packb("deep") + deep + msgpack.packb(r)[1:]
    assert zt.task_result_decode(b) == r


def as_arrays(r):
    """The same result with every record written as an array of its fields."""
    out = [r["source_factor"]]
    for k in SUMMARY_KEYS:
        out.append([[x[f] for f in ROW_FIELDS] for x in r[k]])
    for k in IC_KEYS:
        out.append([[x[f] for f in IC_FIELDS] for x in r[k]])
    out.append(r["derived_factor_count"])
    return out


def test_records_as_arrays_of_exact_length_load():
    r = with_one_of_each()
    r["neu_ic_gap5"] = [ic("z", [1, 2], [0.25, -0.25])]
    assert zt.task_result_decode(msgpack.packb(as_arrays(r))) == r


@pytest.mark.parametrize("level", ["top", "row", "ic"])
@pytest.mark.parametrize("delta", [-1, 1])
def test_records_as_arrays_of_another_length_fail(level, delta):
    a = as_arrays(with_one_of_each())
    target = {"top": a, "row": a[1][0], "ic": a[5][0]}[level]
    if delta < 0:
        target.pop()
    else:
        target.append(0)
    assert decodes(msgpack.packb(a)) is None


def test_duplicate_field_fails():
    body = msgpack.packb(empty_result())
    dup = b"\x8b" + msgpack.packb("derived_factor_count") + b"\x01" + body[1:]
    with pytest.raises(ValueError, match="duplicate field"):
        zt.task_result_decode(dup)


def test_other_integer_and_float_forms_are_accepted():
    r = with_one_of_each()
    b = msgpack.packb(r)
    # gap 1 as int 64 and uint 64, date_size 200 as int 16, IR as float 32 and as an integer,
    # an IC value as float 64 and as a negative integer
    cases = [
        (b"\xa3gap\x01", b"\xa3gap\xd3" + (1).to_bytes(8, "big"), ("gap", 1)),
        (b"\xa3gap\x01", b"\xa3gap\xcf" + (1).to_bytes(8, "big"), ("gap", 1)),
        (b"\xa9date_size\xcc\xc8", b"\xa9date_size\xd1\x00\xc8", ("date_size", 200)),
        (b"\xa2IR\xcb" + bits64(0.125), b"\xa2IR\xca" + struct.pack(">f", 0.125), ("IR", 0.125)),
        (b"\xa2IR\xcb" + bits64(0.125), b"\xa2IR\xd0\xfd", ("IR", -3.0)),
    ]
    for old, new, (field, value) in cases:
        assert old in b
        got = zt.task_result_decode(b.replace(old, new))
        assert got["raw_summary_gap1"][0][field] == value and type(got["raw_summary_gap1"][0][field]) is type(value)
    vals = b"\xa6values\x91\xcb" + bits64(0.5)
    assert vals in b
    got = zt.task_result_decode(b.replace(vals, b"\xa6values\x92\xcb" + bits64(0.1) + b"\xfb"))
    assert got["raw_ic_gap1"][0]["values"] == [f32(0.1), -5.0]
    got = zt.task_result_decode(b.replace(b"\xb4derived_factor_count\x00", b"\xb4derived_factor_count\xd3" + bytes(8)))
    assert got["derived_factor_count"] == 0


def patch_row(field, packed):
    """A one-row result whose row field `field` holds the raw MessagePack bytes `packed`."""
    r = with_one_of_each()
    b = msgpack.packb(r)
    key = msgpack.packb(field)
    old = key + msgpack.packb(r["raw_summary_gap1"][0][field])
    assert b.count(old) == 1
    return b.replace(old, key + packed)


BAD_VALUES = [
    ("factor_name", b"\xc0"), ("factor_name", b"\xc3"), ("factor_name", b"\x05"), ("factor_name", b"\x90"),
    ("factor_name", b"\x80"), ("factor_name", b"\xc4\x01a"), ("factor_name", b"\xa2\xc3\x28"),
    ("stage", b"\xa3\xed\xa0\x80"), ("gap", b"\xcb" + bits64(1.0)), ("gap", b"\xca" + struct.pack(">f", 1.0)),
    ("gap", b"\xce\x80\x00\x00\x00"), ("gap", b"\xd3" + (-2**31 - 1).to_bytes(8, "big", signed=True)),
    ("gap", b"\xc0"), ("gap", b"\xa1" + b"1"), ("date_size", b"\xc2"), ("IR", b"\xc0"), ("IR", b"\xa1x"),
    ("IR", b"\x90"), ("IR", b"\xc2"), ("hedge_max_drawdown", b"\x80"), ("IC_mean", b"\xd4\x01\x00"),
]


@pytest.mark.parametrize("field, packed", BAD_VALUES)
def test_wrong_types_and_ranges_fail(field, packed):
    assert decodes(patch_row(field, packed)) is None


@pytest.mark.parametrize("old, new", [
    (b"\xb4derived_factor_count\x00", b"\xb4derived_factor_count\xff"),             # negative
    (b"\xb4derived_factor_count\x00", b"\xb4derived_factor_count\xcb" + bits64(0)),  # float
    (b"\xa5dates\x91\xce\x01\x34\xd6\xe6", b"\xa5dates\x91\xcf" + (2**31).to_bytes(8, "big")),
    (b"\xa5dates\x91\xce\x01\x34\xd6\xe6", b"\xa5dates\xc0"),
    (b"\xa5dates\x91\xce\x01\x34\xd6\xe6", b"\xa5dates\xc4\x01\x00"),                 # bin for a list
    (b"\xa6values\x91\xcb" + bits64(0.5), b"\xa6values\x91\xc0"),                 # nil as a value
    (b"\xb0raw_summary_gap1\x91", b"\xb0raw_summary_gap1\x81"),                      # map for a list
    (b"\xadsource_factor", b"\xc4\x0dsource_factor"),                                # bin key
    (b"\xadsource_factor\xa2f1", b"\x00\xa2f1"),                                      # integer key
    (b"\xadsource_factor", b"\xad\xffource_factor"),                                  # key not UTF-8
])
def test_wrong_forms_in_the_result_fail(old, new):
    r = with_one_of_each()
    r["source_factor"] = "f1"
    b = msgpack.packb(r)
    assert old in b
    assert decodes(b.replace(old, new, 1)) is None


@pytest.mark.parametrize("doc", [b"", b"\xc0", b"\x05", msgpack.packb("f1"), b"\x90", b"\x80",
                                 msgpack.packb([1, 2, 3]), msgpack.packb({"source_factor": "f1"}),
                                 b"\xdd\xff\xff\xff\xff", b"\xdf\xff\xff\xff\xff", b"\xc1",
                                 b"\x8b\xa1x\xc1" + msgpack.packb(empty_result())[1:]])
def test_values_that_are_no_result_fail(doc):
    assert decodes(doc) is None


def test_every_cut_of_a_valid_file_fails_and_trailing_bytes_are_ignored():
    b = zt.task_result_encode(rich_result())
    assert same(zt.task_result_decode(b), rich_result())
    failed = [k for k in range(len(b)) if decodes(b[:k]) is None]
    assert failed == list(range(len(b)))
    assert same(zt.task_result_decode(b + b"\x00\xc1garbage" + b), rich_result())


# ---------------------------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("target, temp", [
    ("d/a.b.msgpack", "d/a.b.msgpack.tmp"), ("d/alpha_01.msgpack", "d/alpha_01.msgpack.tmp"),
    ("d/a.b", "d/a.msgpack.tmp"), ("d/noext", "d/noext.msgpack.tmp"), ("d/.hidden", "d/.hidden.msgpack.tmp"),
    ("d.x/y", "d.x/y.msgpack.tmp"), ("a.", "a.msgpack.tmp"),
])
def test_temporary_path(target, temp):
    assert zt.task_result_temp_path(target) == temp


def test_save_and_load_real_files(tmp_path):
    d = tmp_path / "task_results"
    d.mkdir()
    target = d / "a.b.msgpack"
    r = rich_result()
    assert zt.task_result_save(str(target), r) is None
    assert target.read_bytes() == zt.task_result_encode(r)
    assert sorted(os.listdir(d)) == ["a.b.msgpack"]
    assert same(zt.task_result_load(str(target)), r)
    # a second save replaces the file; the stored name need not match the file's
    r2 = empty_result("other")
    assert zt.task_result_save(str(target), r2) is None
    assert zt.task_result_load(str(target)) == r2
    # bytes after the record do not matter for the file either
    target.write_bytes(zt.task_result_encode(r2) + b"\xc1\xc1")
    assert zt.task_result_load(str(target)) == r2


def test_load_gives_nothing_for_missing_empty_cut_and_foreign_files(tmp_path):
    good = zt.task_result_encode(rich_result())
    files = {"empty": b"", "cut": good[:-1], "number": b"\x05", "json": b'{"source_factor": "x"}'}
    for name, data in files.items():
        (tmp_path / f"{name}.msgpack").write_bytes(data)
    (tmp_path / "dir.msgpack").mkdir()
    for name in [*files, "dir", "missing"]:
        assert zt.task_result_load(str(tmp_path / f"{name}.msgpack")) is None


def test_failed_write_keeps_the_old_file(tmp_path):
    target = tmp_path / "s.msgpack"
    assert zt.task_result_save(str(target), empty_result("old")) is None
    old = target.read_bytes()
    (tmp_path / "s.msgpack.tmp").mkdir()   # the temporary file cannot be created
    msg = zt.task_result_save(str(target), rich_result())
    assert msg.startswith("写入任务结果失败: ") and len(msg) > len("写入任务结果失败: ")
    assert target.read_bytes() == old
    assert zt.task_result_load(str(target)) == empty_result("old")


def test_failed_rename_keeps_the_target_and_leaves_the_temporary_file(tmp_path):
    # a source named a.b: target a.b.msgpack, temporary a.b.msgpack.tmp; a non-empty directory in
    # the target's place makes the rename fail
    target = tmp_path / "a.b.msgpack"
    target.mkdir()
    (target / "keep").write_bytes(b"previous")
    (tmp_path / "a.b.msgpack.tmp").write_bytes(b"stale temporary content, longer than the new one" * 10)
    r = rich_result()
    msg = zt.task_result_save(str(target), r)
    assert msg.startswith("原子替换任务结果失败: ") and len(msg) > len("原子替换任务结果失败: ")
    assert (target / "keep").read_bytes() == b"previous" and os.listdir(target) == ["keep"]
    assert (tmp_path / "a.b.msgpack.tmp").read_bytes() == zt.task_result_encode(r)
