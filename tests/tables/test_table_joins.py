"""Hash joins of float64 tables, Python-cell tables and DataFrames."""
import datetime as dt
import inspect
import math
import struct
import sys
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

import zembra
from memory_child import call_under_limit, size_pattern

NAN = float("nan")
KINDS = ["inner", "left", "right", "outer"]
merge = zembra.fast_merge
mixed = zembra.fast_merge_mixed
dfjoin = zembra.fast_inner_join_dataframes


def bits(x):
    return struct.pack("<d", x)


def ref_join(left, right, lk, rk, how, key=lambda row, ks: tuple(bits(row[k]) for k in ks), fill=NAN,
             lw=None, rw=None):
    """Pairs and rows by the definition: probe ascending, matches ascending, right-only groups
    (in order of their first row) after the left join."""
    lw = len(left[0]) if lw is None and len(left) else (lw or 0)
    rw = len(right[0]) if rw is None and len(right) else (rw or 0)
    if how == "right":
        (a, b), rows = ref_join(right, left, rk, lk, "left", key, fill, rw, lw)
        return (a, b), rows
    index = defaultdict(list)
    order = []
    for j, row in enumerate(right):
        k = key(row, rk)
        if k not in index:
            order.append(k)
        index[k].append(j)
    ia, ib, rows, seen = [], [], [], set()
    for i, row in enumerate(left):
        k = key(row, lk)
        if k in index:
            seen.add(k)
            for j in index[k]:
                ia.append(i), ib.append(j), rows.append(list(row) + list(right[j]))
        elif how in ("left", "outer"):
            ia.append(i), ib.append(None), rows.append(list(row) + [fill] * rw)
    if how == "outer":
        for k in order:
            if k not in seen:
                for j in index[k]:
                    ia.append(None), ib.append(j), rows.append([fill] * lw + list(right[j]))
    return (ia, ib), rows


def same_rows(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert len(x) == len(y)
        for u, v in zip(x, y):
            assert (isinstance(u, float) and isinstance(v, float) and math.isnan(u) and math.isnan(v)) or u == v


def tables(seed=0, nl=300, nr=200):
    rng = np.random.default_rng(seed)
    left = np.column_stack([rng.integers(0, 15, nl), rng.integers(0, 3, nl), rng.normal(0, 1, (nl, 2))]).astype(float)
    right = np.column_stack([rng.integers(5, 25, nr), rng.integers(0, 3, nr), rng.normal(0, 1, nr)]).astype(float)
    return left, right


def as_sorted(rows):
    return sorted(tuple(-1e300 if math.isnan(x) else x for x in r) for r in rows)


# ---------------------------------------------------------------------------------------------
# fast_merge
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("how", KINDS)
@pytest.mark.parametrize("lk, rk", [([0], [0]), ([0, 1], [0, 1]), ([1, 0], [1, 0])])
def test_merge_matches_pandas_and_the_definition(how, lk, rk):
    left, right = tables()
    (ia, ib), rows = merge(left, right, lk, rk, how)
    (ra, rb), rrows = ref_join(left.tolist(), right.tolist(), lk, rk, how)
    assert (ia, ib) == (ra, rb)
    same_rows(rows, rrows)
    L = pd.DataFrame(left, columns=[f"l{c}" for c in range(4)])
    R = pd.DataFrame(right, columns=[f"r{c}" for c in range(3)])
    m = pd.merge(L, R, how=how, left_on=[f"l{c}" for c in lk], right_on=[f"r{c}" for c in rk])
    want = m.to_numpy().tolist()
    if how == "right":  # the right table drives and comes first
        want = [r[4:] + r[:4] for r in want]
    assert as_sorted(rows) == as_sorted(want)
    if how == "outer":
        # right-only rows: one contiguous group per unmatched key, ascending rows within it
        tail = [(b, tuple(rows[k][4 + c] for c in rk)) for k, (a, b) in enumerate(zip(ia, ib)) if a is None]
        groups = defaultdict(list)
        for pos, (b, key) in enumerate(tail):
            groups[key].append((pos, b))
        for members in groups.values():
            pos = [p for p, _ in members]
            assert pos == list(range(pos[0], pos[0] + len(pos)))
            assert [b for _, b in members] == sorted(b for _, b in members)


def test_right_is_left_with_sides_exchanged():
    a, b = tables(1)
    got = merge(a, b, [0, 1], [0, 1], "right")
    want = merge(b, a, [0, 1], [0, 1], "left")
    assert got[0] == want[0]
    same_rows(got[1], want[1])


@pytest.mark.parametrize("how", KINDS)
def test_empty_key_lists_give_the_cross_product(how):
    a, b = np.arange(6.0).reshape(3, 2), np.arange(4.0).reshape(2, 2) + 10
    (ia, ib), rows = merge(a, b, [], [], how)
    if how == "right":
        assert (ia, ib) == ([0, 0, 0, 1, 1, 1], [0, 1, 2, 0, 1, 2])
    else:
        assert (ia, ib) == ([0, 0, 1, 1, 2, 2], [0, 1, 0, 1, 0, 1])
    assert len(rows) == 6


@pytest.mark.parametrize("how, expected", [
    ("inner", ([], [])),
    ("left", ([0, 1], [None, None])),
    ("right", ([], [])),
    ("outer", ([0, 1], [None, None])),
])
def test_zero_row_right_table(how, expected):
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    (ia, ib), rows = merge(a, np.empty((0, 3)), [0], [0], how)
    assert (ia, ib) == expected
    if how in ("left", "outer"):
        same_rows(rows, [[1.0, 2.0, NAN, NAN, NAN], [3.0, 4.0, NAN, NAN, NAN]])


@pytest.mark.parametrize("how, expected", [
    ("inner", ([], [])),
    ("left", ([], [])),
    ("right", ([0, 1], [None, None])),
    ("outer", ([None, None], [0, 1])),
])
def test_zero_row_left_table(how, expected):
    b = np.array([[1.0, 2.0], [3.0, 4.0]])
    (ia, ib), rows = merge(np.empty((0, 3)), b, [0], [0], how)
    assert (ia, ib) == expected
    if how == "outer":
        same_rows(rows, [[NAN, NAN, NAN, 1.0, 2.0], [NAN, NAN, NAN, 3.0, 4.0]])


def test_bit_pattern_keys():
    other_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    a = np.array([[0.0, 1], [NAN, 2], [other_nan, 3]])
    b = np.array([[-0.0, 10], [NAN, 20]])
    (ia, ib), rows = merge(a, b, [0], [0], "inner")
    assert (ia, ib) == ([1], [1])  # 0.0 vs -0.0 never; NaN only with the same bits
    assert rows[0][1] == 2 and rows[0][3] == 20


def test_many_to_many():
    a = np.array([[1.0, 0], [1.0, 1], [2.0, 2]])
    b = np.array([[1.0, 5], [1.0, 6], [1.0, 7]])
    (ia, ib), _ = merge(a, b, [0], [0])
    assert (ia, ib) == ([0, 0, 0, 1, 1, 1], [0, 1, 2, 0, 1, 2])


def test_strided_and_reversed_views():
    left, right = tables(2)
    for lv, rv in ((left[::2], right[::-1]), (left[:, ::-1], right[::3, ::-1]), (np.asfortranarray(left), right)):
        got = merge(lv, rv, [1], [1], "outer")
        want = merge(np.ascontiguousarray(lv), np.ascontiguousarray(rv), [1], [1], "outer")
        assert got[0] == want[0]
        same_rows(got[1], want[1])


@pytest.mark.parametrize("lk, rk, how, message", [
    ([0, 1], [0], "inner", "^左表和右表的连接键数量必须相同$"),
    ([0, 1], [0], "LEFT", "^左表和右表的连接键数量必须相同$"),
    ([2], [0], "LEFT", "^左表连接键索引超出范围$"),  # the column count itself is out of range
    ([0], [3], "LEFT", "^右表连接键索引超出范围$"),
    ([2], [3], "inner", "^左表连接键索引超出范围$"),
    ([0], [0], "LEFT", "^不支持的连接类型: LEFT$"),
    ([0], [0], "", "^不支持的连接类型: $"),
])
def test_merge_messages_in_order(lk, rk, how, message):
    with pytest.raises(ValueError, match=message):
        merge(np.ones((2, 2)), np.ones((2, 3)), lk, rk, how)


def test_merge_conversions():
    a = np.ones((2, 2))
    with pytest.raises(TypeError, match="argument 'how'"):
        merge(a, a, [0], [0], None)
    with pytest.raises(OverflowError):
        merge(a, a, [-1], [0])
    with pytest.raises(TypeError, match="argument 'left_keys'"):
        merge(a, a, "0", [0])
    with pytest.raises(TypeError, match="argument 'right_keys'"):
        merge(a, a, [0], [0.5])
    with pytest.raises(TypeError, match="argument 'left_data'"):
        merge(np.ones(3), a, [0], [0])
    with pytest.raises(TypeError, match="argument 'right_data'"):
        merge(a, a.astype(np.float32), [0], [0])
    assert merge(a, a, (0,), np.array([0]))[0] == ([0, 0, 1, 1], [0, 1, 0, 1])
    assert str(inspect.signature(merge)) == "(left_data, right_data, left_keys, right_keys, how=Ellipsis)" or \
        list(inspect.signature(merge).parameters) == ["left_data", "right_data", "left_keys", "right_keys", "how"]
    assert "高性能merge函数，支持数据表连接操作" in merge.__doc__


# ---------------------------------------------------------------------------------------------
# fast_inner_join_dataframes
# ---------------------------------------------------------------------------------------------

def test_dataframe_join_leaves_out_the_right_keys():
    L = pd.DataFrame({"k": [1.0, 2.0, 1.0], "a": [10.0, 20.0, 30.0]})
    R = pd.DataFrame({"k": [1.0, 3.0], "b": [100.0, 300.0]})
    assert dfjoin(L, R, [0], [0]) == [[1.0, 10.0, 100.0], [1.0, 30.0, 100.0]]
    assert dfjoin(L, R, [0], [0, 1]) == []


def test_dataframe_join_matches_pandas():
    left, right = tables(4)
    L = pd.DataFrame(left, columns=["k1", "k2", "a", "b"])
    R = pd.DataFrame(right[:, [2, 1, 0]], columns=["c", "k2", "k1"])
    rows = dfjoin(L, R, [0, 1], [2, 1])
    want = pd.merge(L, R, on=["k1", "k2"])[["k1", "k2", "a", "b", "c"]].to_numpy().tolist()
    assert as_sorted(rows) == as_sorted(want)
    assert [r[:4] for r in rows] == sorted((r[:4] for r in rows), key=lambda r: left.tolist().index(r))


def test_dataframe_join_errors():
    good = pd.DataFrame({"k": [1.0]})
    with pytest.raises(TypeError, match="^'ndarray' object cannot be converted to"):
        dfjoin(pd.DataFrame({"k": [1]}), good, [0], [0])
    with pytest.raises(TypeError, match="^'ndarray' object cannot be converted to"):
        dfjoin(good, pd.Series([1.0]), [0], [0])
    with pytest.raises(AttributeError):
        dfjoin(object(), good, [0], [0])
    with pytest.raises(AttributeError):  # both lookups come before the array checks
        dfjoin(pd.DataFrame({"k": [1]}), object(), [0], [0])
    with pytest.raises(ValueError, match="^左表连接键索引超出范围$"):
        dfjoin(good, good, [1], [5])
    with pytest.raises(ValueError, match="^右表连接键索引超出范围$"):
        dfjoin(good, good, [0], [1])
    assert "高性能DataFrame内连接，专门优化Python DataFrame处理" in dfjoin.__doc__


# ---------------------------------------------------------------------------------------------
# fast_merge_mixed
# ---------------------------------------------------------------------------------------------

def mixed_key(cell):
    if isinstance(cell, str):
        return ("s", cell)
    if isinstance(cell, pd.Timestamp):
        return ("t", cell.value)
    try:
        return ("f", bits(float(cell)))
    except TypeError:
        return ("s", str(cell))


def mkey(row, ks):
    return tuple(mixed_key(row[k]) for k in ks)


def mixed_tables(seed=0, nl=200, nr=150):
    rng = np.random.default_rng(seed)
    codes = [f"{c:06d}.SZ" for c in range(8)]
    days = [pd.Timestamp("2024-01-02") + pd.Timedelta(days=d) for d in range(4)]
    left = [[codes[rng.integers(8)], days[rng.integers(4)], float(rng.normal()), int(rng.integers(100))]
            for _ in range(nl)]
    right = [[days[rng.integers(4)], codes[rng.integers(2, 10) % 8], float(rng.normal())] for _ in range(nr)]
    return left, right


@pytest.mark.parametrize("how", KINDS)
def test_mixed_matches_pandas_and_the_definition(how):
    left, right = mixed_tables()
    (ia, ib), rows = mixed(left, right, [0, 1], [1, 0], how)
    (ra, rb), rrows = ref_join(left, right, [0, 1], [1, 0], how, key=mkey, fill=None)
    assert (ia, ib) == (ra, rb)
    for got, want in zip(rows, rrows):
        assert all(g is w for g, w in zip(got, want))  # the tables' own cells
    L = pd.DataFrame(left, columns=["code", "day", "x", "n"])
    R = pd.DataFrame(right, columns=["rday", "rcode", "y"])
    m = pd.merge(L.astype(object), R.astype(object), how=how, left_on=["code", "day"], right_on=["rcode", "rday"])
    norm = lambda r: tuple("<none>" if (x is None or (isinstance(x, float) and math.isnan(x))) else str(x) for x in r)
    want = m.to_numpy().tolist()
    if how == "right":
        want = [r[4:] + r[:4] for r in want]
    assert sorted(map(norm, rows)) == sorted(map(norm, want))


@pytest.mark.parametrize("lcell, rcell, match", [
    ("1", 1, False),
    (1, 1.0, True),
    (True, 1.0, True),
    (np.int64(3), 3.0, True),
    (np.float64(-0.0), 0.0, False),
    (dt.datetime(2024, 1, 2, 9, 30), "2024-01-02 09:30:00", True),
    (dt.date(2024, 1, 2), "2024-01-02", True),
    (dt.time(9, 30), "09:30:00", True),
    (pd.Timestamp("2024-01-02 09:30"), dt.datetime(2024, 1, 2, 9, 30), False),
    (pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-02 09:30"), True),
    (np.datetime64("2024-01-02"), "2024-01-02", True),
])
def test_mixed_key_rules(lcell, rcell, match):
    (ia, _), _ = mixed([[lcell, "x"]], [[rcell]], [0], [0])
    assert ia == ([0] if match else [])


class Thing:
    pass


def test_mixed_unsupported_key_cells():
    with pytest.raises(TypeError, match=r"^不支持的键类型: NoneType \(尝试转换为字符串或时间戳失败\)$"):
        mixed([[None]], [[1]], [0], [0])
    # the indexed table's keys are converted first
    with pytest.raises(TypeError, match="^不支持的键类型: Thing "):
        mixed([[None]], [[1], [Thing()]], [0], [0])
    with pytest.raises(TypeError, match="^不支持的键类型: NoneType "):
        mixed([[None]], [[1], [Thing()]], [0], [0], "right")  # the left table is indexed
    # a non-key cell of any type is fine
    assert mixed([[1, None]], [[1, Thing]], [0], [0])[0] == ([0], [0])


class Grid:
    """A matrix-like object read through shape and (i, j) items."""

    def __init__(self, cells, shape=None, fail_at=None):
        self.cells, self.fail_at = cells, fail_at
        self.shape = shape if shape is not None else (len(cells), len(cells[0]) if cells else 0)

    def __getitem__(self, ij):
        if ij == self.fail_at:
            raise KeyError("no such cell")
        i, j = ij
        return self.cells[i][j]


def test_mixed_table_forms():
    cells = [["a", 1.0], ["b", 2.0]]
    want = mixed(cells, [["b", 9]], [0], [0])
    assert mixed(Grid(cells), [["b", 9]], [0], [0]) == want
    assert mixed(np.array(cells, dtype=object), [["b", 9]], [0], [0]) == want
    assert mixed(pd.DataFrame(cells), Grid([["b", 9]]), [0], [0]) == want
    with pytest.raises(ValueError, match="^数据必须是二维列表$"):
        mixed([("a", 1)], [["a"]], [0], [0])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        mixed(pd.Series([1, 2]), [["a"]], [0], [0])
    with pytest.raises(TypeError):
        mixed(Grid(cells, shape=[2, 2]), [["a"]], [0], [0])
    with pytest.raises(ValueError, match="^无法获取数组形状$"):
        mixed(object(), [["a"]], [0], [0])
    with pytest.raises(KeyError, match="no such cell"):
        mixed(Grid(cells, fail_at=(1, 0)), [["a"]], [0], [0])
    with pytest.raises(IndexError):  # a shape larger than the object: the item's own error
        mixed(Grid(cells, shape=(3, 2)), [["a"]], [0], [0])
    with pytest.raises(IndexError):
        mixed(np.array(cells, dtype=object).reshape(2, 2), Grid([["a"]], shape=(2**40, 2)), [0], [0])
    with pytest.raises(MemoryError):
        mixed(Grid(cells, shape=(2**63, 2**63)), [["a"]], [0], [0])
    with pytest.raises(OverflowError):
        mixed(Grid(cells, shape=(-1, 2)), [["a"]], [0], [0])


def test_mixed_edges_and_messages():
    assert mixed([[1, 2], [3, 4]], [], [0], [0], "left") == (([0, 1], [None, None]), [[1, 2], [3, 4]])
    assert mixed([], [[1, 2]], [0], [0], "outer") == (([None], [0]), [[1, 2]])
    # ragged rows: the fill width is that of the first row
    (_, _), rows = mixed([[1, "a"], [2]], [[9, "x", "y"], [9]], [0], [0], "outer")
    assert rows == [[1, "a", None, None, None], [2, None, None, None], [None, None, 9, "x", "y"], [None, None, 9]]
    with pytest.raises(ValueError, match="^左表和右表的连接键数量必须相同$"):
        mixed("not read", [[1]], [0, 1], [0])
    with pytest.raises(ValueError, match="^左表连接键索引超出范围$"):
        mixed([[1, 2], [3]], [[1]], [1], [0], "LEFT")
    with pytest.raises(ValueError, match="^右表连接键索引超出范围$"):
        mixed([[1]], [[1]], [0], [1], "LEFT")
    with pytest.raises(ValueError, match="^不支持的连接类型: LEFT$"):
        mixed([[None]], [[None]], [0], [0], "LEFT")  # checked before any key
    with pytest.raises(TypeError, match="argument 'how'"):
        mixed([[1]], [[1]], [0], [0], None)
    assert "高性能merge函数，支持字符串和数值类型的连接键" in mixed.__doc__


def test_reference_counts_are_unchanged():
    cells = [f"code{i}" for i in range(5)] + [1.5, 2.5]
    left = [[cells[i], cells[5]] for i in range(5)]
    right = [[cells[i % 3], cells[6]] for i in range(4)]
    bad = [[cells[0], cells[5]]] * 3 + [[None, cells[5]]]
    objs = [left, right, bad] + cells
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(1000):
        for how in KINDS:
            mixed(left, right, [0], [0], how)
    for _ in range(1000):
        with pytest.raises(TypeError):
            mixed(bad, right, [0], [0])  # fails on the last driving row
        with pytest.raises(TypeError):
            mixed(left, bad, [0], [0])  # fails while indexing
        with pytest.raises(ValueError):
            mixed(left, [("x",)], [0], [0])
    assert [sys.getrefcount(o) for o in objs] == before
    a = np.ones((3, 2))
    before = sys.getrefcount(a)
    for _ in range(1000):
        merge(a, a, [0], [0], "outer")
        with pytest.raises(ValueError):
            merge(a, a, [0], [0], "bad")
        dfjoin(pd.DataFrame(a), pd.DataFrame(a), [0], [0])
    assert sys.getrefcount(a) == before


@pytest.mark.parametrize("call, function, need", [
    # 3,000 x 3,000 rows on one key: 9,000,000 merged rows, known once the matches are counted
    *[(f"zembra.fast_merge(x[0], x[1], [0], [0], how='{how}')", "fast_merge", "2.4 GiB")
      for how in ("inner", "left", "right", "outer")],
    ("zembra.fast_inner_join_dataframes(x[2].DataFrame(x[0]), x[2].DataFrame(x[1]), [0], [0])",
     "fast_inner_join_dataframes", "1.5 GiB"),
    *[(f"zembra.fast_merge_mixed(x[0].tolist(), x[1].tolist(), [0], [0], how='{how}')", "fast_merge_mixed", "1.5 GiB")
      for how in ("inner", "outer")],
])
def test_join_result_beyond_the_memory_left_is_refused_before_it_is_built(call, function, need):
    out, grown_kib = call_under_limit("(np.zeros((3000, 2)), np.zeros((3000, 2)), __import__('pandas'))", call)
    assert size_pattern(function).fullmatch(out), out
    assert f"连接结果过大，无法分配 9000000 行：需要 {need}" in out, out
    assert grown_kib < 64 * 1024
