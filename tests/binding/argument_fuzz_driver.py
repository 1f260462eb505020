"""Child side of the argument fuzz (tests/binding/test_argument_fuzz.py): calls one zembra function with
seeded hostile arguments and reports each call on a pipe.

    python tests/binding/argument_fuzz_driver.py NAME SEED CALLS [REPORT_FD]

Without REPORT_FD the report lines go to standard error, so a failing function can be replayed by
hand in a scratch directory (the calls depend only on NAME, SEED and CALLS). The driver limits its
own address space first (ZEMBRA_FUZZ_ADDRESS_LIMIT bytes, default 3 GiB), so an impossible size
becomes MemoryError instead of swapping the machine.

Each parameter's conversion kind is learned from the argument layer's TypeError texts ("argument
'p': ... cannot be converted to 'ndarray'", "type mismatch: from=float64, to=int64", ...): a few
probe calls with a sentinel find what every parameter takes, and the seeded calls then mix values
of the right kind (so the kernels run, with awkward layouts, sizes and contents) with hostile ones
of any kind, in required-count and wrong-count combinations.

Report lines, JSON: {"ev": "call", "i", "desc"} before each call; {"ev": "took", "i", "s"} after
it, with the seconds the call and the reading of its result took; {"ev": "fault", "i", "desc",
"error"} for a SystemError or an exception outside Exception; {"ev": "done", "calls", "probes",
"outcomes"} at the end. A crash or a hang shows as a missing "done" after the last "call".
"""
import faulthandler
import gc
import inspect
import json
import math
import os
import random
import re
import resource
import shutil
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(os.path.dirname(HERE), "data", "fuzz")
WORKERS_RE = re.compile(r"jobs|threads|workers|processes")
PATH_RE = re.compile(r"file|path|dir")
PREFIX_RE = re.compile(r"^argument '([^']+)': (.*)$", re.S)


# ------------------------------------------------------------------------------------------
# Hostile objects (each raises only Exception subclasses)
# ------------------------------------------------------------------------------------------

class Opaque:
    """Refuses every protocol."""
    def __repr__(self):
        return "Opaque()"


class Raising:
    """Every conversion hook raises."""
    def __index__(self):
        raise RuntimeError("index refused")

    def __float__(self):
        raise RuntimeError("float refused")

    def __int__(self):
        raise RuntimeError("int refused")

    def __len__(self):
        raise RuntimeError("len refused")

    def __iter__(self):
        raise RuntimeError("iter refused")

    def __getitem__(self, i):
        raise RuntimeError("getitem refused")

    def __str__(self):
        raise RuntimeError("str refused")

    def __repr__(self):
        return "Raising()"

    def __bool__(self):
        raise RuntimeError("bool refused")

    def __call__(self, *a, **k):
        raise RuntimeError("call refused")


class Numberish:
    """Works as an index (3) and as a float (2.5)."""
    def __index__(self):
        return 3

    def __float__(self):
        return 2.5

    def __repr__(self):
        return "Numberish()"


class HugeIndex:
    def __index__(self):
        return 2 ** 200

    def __repr__(self):
        return "HugeIndex()"


class Clearer:
    """Empties the list it sits in when converted: a sequence conversion must not keep pointers
    into the list's storage across a conversion that runs Python code."""
    def __init__(self, box):
        self.box = box

    def _clear(self):
        self.box[:] = []
        gc.collect()

    def __index__(self):
        self._clear()
        return 1

    def __float__(self):
        self._clear()
        return 1.0

    def __str__(self):
        self._clear()
        return "cleared"

    def __repr__(self):
        return "Clearer()"


class LyingSeq:
    """A sequence whose length promises more items than it has."""
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0

    def __repr__(self):
        return "LyingSeq()"


def fuzz_target(*args, **kwargs):
    """A plain callable with source (picklable by reference), for the pools."""
    return [0.0, 1.0, 2.0]


def raising_target(*args, **kwargs):
    raise ValueError("fuzz target refuses")


# ------------------------------------------------------------------------------------------
# Values: each maker takes (rng, n) and returns (description, value)
# ------------------------------------------------------------------------------------------

INTS = [0, 1, 2, 3, 5, 10, -1, 2 ** 31, 2 ** 31 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64,
        -2 ** 63, -2 ** 63 - 1, -2 ** 31, 10 ** 30]
SMALL_INTS = [0, 1, 2, 3, 4, 5, 7, 10, 20]
FLOATS = [float("nan"), float("inf"), float("-inf"), 1e308, -1e308, 5e-324, -0.0, 0.0, 2.0 ** 63, 2.0 ** 64,
          -2.0 ** 63, 1e-300]
GOOD_FLOATS = [0.5, 1.0, 0.0, -1.0, 2.0, 0.05, 0.1, 3.0, 100.0]
STRINGS = ["", " ", "x", "\x00", "a\x00b", "é∂漢字", "\ud800", "-1", "nan", "None", "0", "1e400", "x" * 5000,
           "\n", "%s%n", "{}"]
# Option texts that functions of this kind commonly take; the docstring's quoted words join them.
COMMON_WORDS = ["same", "diff", "ignore", "average", "min", "max", "first", "dense", "keep", "top", "bottom",
                "pearson", "spearman", "both", "bid", "ask", "all", "auto", "0", "1"]
DTYPES = ["float64", "float32", "int64", "int32", "uint64", "bool", "U3", "object", "complex128", "float16",
          ">f8", "<M8[ns]", "uint8", "int8"]


def describe_int(v):
    for base in (31, 32, 63, 64):
        for off in (-1, 0, 1):
            if v == 2 ** base + off:
                return f"2**{base}{'+1' if off > 0 else '-1' if off < 0 else ''}"
            if v == -(2 ** base) + off:
                return f"-2**{base}{'+1' if off > 0 else '-1' if off < 0 else ''}"
    if abs(v) > 10 ** 12:
        return f"int~{float(v):.3g}"
    return repr(v)


class Values:
    """Every maker of this run: the numpy and pandas imports happen once."""

    def __init__(self, np, pd, files):
        self.np = np
        self.pd = pd
        self.files = files  # relative names of files in the scratch directory

    # --- scalars -------------------------------------------------------------------------
    def any_int(self, rng, n):
        v = rng.choice(INTS + [n, n + 1, max(n - 1, 0)])
        return describe_int(v), v

    def good_int(self, rng, n):
        v = rng.choice(SMALL_INTS + [n, max(n - 1, 0), n + 1, n // 2])
        return repr(v), v

    def any_float(self, rng, n):
        v = rng.choice(FLOATS)
        return repr(v), v

    def good_float(self, rng, n):
        v = rng.choice(GOOD_FLOATS)
        return repr(v), v

    def worker_count(self, rng, n):
        v = rng.choice([0, 1, 1, 2, 2, 3])
        return repr(v), v

    def good_bool(self, rng, n):
        v = rng.random() < 0.5
        return repr(v), v

    def any_str(self, rng, n):
        v = rng.choice(STRINGS)
        return "str:" + (repr(v) if len(v) < 20 else f"<{len(v)} chars>"), v

    def good_str(self, rng, n):
        if rng.random() < 0.5:
            v = rng.choice(self.words + COMMON_WORDS)
        else:
            v = rng.choice(self.files + ["x", "fuzz_out.bin", "missing.bin", "dir_out"])
        return "str:" + repr(v), v

    words = []

    # --- sequences -----------------------------------------------------------------------
    def any_list(self, rng, n):
        k = rng.randrange(12)
        if k == 0:
            return "[]", []
        if k == 1:
            return "[[]]", [[]]
        if k == 2:
            return "[1,'a',None,[2]]", [1, "a", None, [2]]
        if k == 3:
            return f"[float]*{n}", [rng.random() for _ in range(n)]
        if k == 4:
            return f"[int]*{n}", [rng.randrange(-3, 20220110) for _ in range(n)]
        if k == 5:
            return f"[str]*{n}", [rng.choice(["000001", "a", "", "600000.SH"]) for _ in range(n)]
        if k == 6:
            m = min(n, 6)
            return f"tasks*{m}", [[20220101 + i, f"{i:06d}"] for i in range(m)]
        if k == 7:
            return "[nan,inf,-inf]", [float("nan"), float("inf"), float("-inf")]
        if k == 8:
            box = [0, 0, 0]
            box[1] = Clearer(box)
            return "[0,Clearer,0]", box
        if k == 9:
            box = [[20220101, "a"], None]
            box[1] = [Clearer(box), "b"]
            return "[[d,c],[Clearer,c]]", box
        if k == 10:
            return "[2**64-1,-2**63]", [2 ** 64 - 1, -2 ** 63]
        return "[[1,2],[3]]", [[1, 2], [3]]

    def any_other(self, rng, n):
        np = self.np
        k = rng.randrange(16)
        choices = [
            ("None", None), ("True", True), ("False", False), ("b''", b""), ("b'\\x00\\xff'", b"\x00\xff"),
            ("()", ()), ("(1,2)", (1, 2)), ("('a','b')", ("a", "b")), ("{}", {}), ("{'a':1}", {"a": 1}),
            ("object()", object()), ("Raising()", Raising()), ("Numberish()", Numberish()),
            ("HugeIndex()", HugeIndex()), ("LyingSeq()", LyingSeq()), ("range(10**15)", range(10 ** 15)),
        ]
        if k < len(choices) - 3:
            return choices[k]
        k2 = rng.randrange(10)
        if k2 == 0:
            return "range(5)", range(5)
        if k2 == 1:
            return "bytearray(8)", bytearray(8)
        if k2 == 2:
            return "memoryview", memoryview(b"abcdefgh")
        if k2 == 3:
            return "fuzz_target", fuzz_target
        if k2 == 4:
            return "raising_target", raising_target
        if k2 == 5:
            return "len", len
        if k2 == 6:
            return "np.float64(nan)", np.float64("nan")
        if k2 == 7:
            return "np.int64(-1)", np.int64(-1)
        if k2 == 8:
            return "gen", (x for x in [1.0, 2.0])
        return choices[rng.randrange(len(choices))]

    # --- arrays --------------------------------------------------------------------------
    def content(self, rng, count, dtype):
        """`count` values in `dtype`, of a randomly chosen character."""
        np = self.np
        g = np.random.default_rng(rng.randrange(2 ** 32))
        k = rng.randrange(11)
        kind = np.dtype(dtype).kind
        if kind == "U":
            return "str", np.array([rng.choice(["a", "", "xyz"]) for _ in range(count)], dtype=dtype)
        if kind == "O":
            return "obj", np.array([rng.choice([1.0, "a", None]) for _ in range(count)] or [], dtype=object)[:count]
        if kind == "M":
            return "dt", (np.arange(count) * 10 ** 9).astype(dtype)
        if kind == "b":
            return "bool", g.random(count) < 0.5
        if kind in "iu":
            info = np.iinfo(dtype)
            if k < 4:
                return "sorted", np.sort(g.integers(0, 100, count)).astype(dtype)
            if k < 6:
                return "small", g.integers(0, 4, count).astype(dtype)
            if k < 8:
                return "extremes", g.choice(np.array([info.min, info.max, 0], dtype=dtype), count)
            if k < 9:
                return "const", np.full(count, 7, dtype=dtype)
            return "rand", g.integers(info.min // 2 if info.min else 0, info.max // 2, count, dtype=dtype,
                                      endpoint=True)
        # floats and complex
        if k < 3:
            base = g.normal(size=count)
        elif k < 5:
            base = np.cumsum(np.abs(g.normal(size=count))) + 100.0
            base = base.astype(dtype)
            return "sorted", base
        elif k == 5:
            return "nan", np.full(count, np.nan, dtype=dtype)
        elif k == 6:
            base = g.normal(size=count)
            base[g.random(count) < 0.3] = np.nan
            base[g.random(count) < 0.1] = np.inf
            base[g.random(count) < 0.1] = -np.inf
            return "nan/inf", base.astype(dtype)
        elif k == 7:
            return "i64ext", g.choice(np.array([-2.0 ** 63, 2.0 ** 63 - 1024, 0.0, 1e308, -1e308, 5e-324]),
                                      count).astype(dtype)
        elif k == 8:
            return "zeros", np.zeros(count, dtype=dtype)
        elif k == 9:
            return "const", np.full(count, 3.5, dtype=dtype)
        else:
            base = g.integers(0, 3, count).astype(float)
        with np.errstate(all="ignore"):
            return "rand", base.astype(dtype)

    contiguous_only = False  # set for a share of the calls: functions that refuse strides then run

    def array(self, rng, n, dtype=None, ndim=None, disagree=False, edge=False):
        """An array of `dtype` (random when None) and `ndim` (random when None) in a random layout."""
        np = self.np
        if dtype is None:
            dtype = rng.choice(DTYPES)
        if ndim is None:
            ndim = rng.choice([1, 1, 1, 2, 2, 3, 0])
        if disagree:
            n = rng.choice([0, 1, n + 1, max(n - 1, 0), 2 * n + 3])  # a length that disagrees
        if ndim == 0:
            shape = ()
        elif ndim == 1:
            shape = (n,)
        elif ndim == 2:
            shape = rng.choice([(n, 3), (3, n), (0, n), (n, 0), (n, n), (n, 1), (1, n), (n, 10)])
        else:
            shape = tuple(rng.choice([min(n, 6), 2, 0, 1]) for _ in range(ndim))
        if ndim == 2 and shape[0] * shape[1] > 4096:
            shape = (shape[0], 3)
        count = int(np.prod(shape)) if shape else 1
        if (self.contiguous_only and not edge) or rng.random() < 0.5:
            layout = rng.choice(["C", "C", "readonly", "misaligned"])  # contiguous
        else:
            layout = rng.choice(["F", "strided", "reversed", "broadcast"])
        what, flat = self.content(rng, count * (2 if layout == "strided" else 1), dtype)
        try:
            if layout == "strided":
                a = flat[::2].reshape(shape) if ndim == 1 else flat[: count * 2].reshape(shape + (2,))[..., 0]
            elif layout == "reversed":
                a = flat.reshape(shape)[::-1] if ndim >= 1 else flat.reshape(shape)
            elif layout == "F":
                a = np.asfortranarray(flat.reshape(shape))
            elif layout == "broadcast" and ndim >= 1:
                row = flat[:1] if count else flat
                a = np.broadcast_to(row.reshape((1,) * ndim) if count else flat.reshape(shape), shape)
            elif layout == "misaligned" and flat.dtype.kind in "fiu" and flat.dtype.itemsize > 1:
                raw = np.zeros(flat.nbytes + 1, dtype=np.uint8)
                a = raw[1:].view(flat.dtype).reshape(shape)
                a[...] = flat.reshape(shape)
            else:
                a = flat.reshape(shape).copy()
                if layout == "readonly":
                    a.flags.writeable = False
        except (ValueError, TypeError):
            a, layout = flat.reshape(shape), "C"
        return f"{np.dtype(dtype).str}{list(shape)}:{what}/{layout}", a

    def frame(self, rng, n):
        np, pd = self.np, self.pd
        g = np.random.default_rng(rng.randrange(2 ** 32))
        k = rng.randrange(8)
        if k == 0:
            return "DataFrame()", pd.DataFrame()
        if k == 1:
            d = pd.DataFrame(g.normal(size=(n, 3)), columns=["a", "b", "c"])
            d.iloc[::2, 0] = np.nan
            return f"DataFrame[{n}x3]:nan", d
        if k == 2:
            return f"DataFrame[{n}x2]:mixed", pd.DataFrame({"a": [str(i) for i in range(n)], "b": np.arange(n)})
        if k == 3:
            return f"DataFrame[{n}x2]:dupcols", pd.DataFrame(g.normal(size=(n, 2)), columns=["a", "a"])
        if k == 4:
            return f"Series[{n}]", pd.Series(g.normal(size=n))
        if k == 5:
            return f"DataFrame[{n}x4]:int", pd.DataFrame(g.integers(-5, 5, size=(n, 4)))
        if k == 6:
            return f"DataFrame[{n}x3]:inf", pd.DataFrame(np.full((n, 3), np.inf), columns=list("xyz"))
        return f"DataFrame[{n}x3]", pd.DataFrame(g.normal(size=(n, 3)), columns=["a", "b", "c"],
                                                    index=pd.date_range("2024-01-01", periods=n))

    def hostile(self, rng, n):
        """Any value at all."""
        k = rng.randrange(10)
        if k < 2:
            return self.any_int(rng, n)
        if k < 3:
            return self.any_float(rng, n)
        if k < 4:
            return self.any_str(rng, n)
        if k < 5:
            return self.any_list(rng, n)
        if k < 7:
            return self.array(rng, n)
        if k < 8:
            return self.frame(rng, n)
        return self.any_other(rng, n)


# ------------------------------------------------------------------------------------------
# Learned parameter kinds
# ------------------------------------------------------------------------------------------

class Kind:
    """What one parameter takes, as far as the layer's messages told: name is one of unknown,
    array, float, int, bool, str, seq, list, tuple."""

    def __init__(self, name="unknown", **attrs):
        self.name = name
        self.dtype = attrs.get("dtype")
        self.ndim = attrs.get("ndim")
        self.elem = attrs.get("elem")
        self.length = attrs.get("length")
        self.guessed = False  # ndim assumed, not read from a refusal
        self.ok_ndims = set()  # ranks seen in calls that returned

    def __repr__(self):
        extra = ""
        if self.name == "array":
            extra = f"<{self.dtype},{self.ndim}>"
        elif self.name == "seq":
            extra = f"<{self.elem!r}>"
        return self.name + extra


def refine(kind, text):
    """A more precise Kind for a parameter whose conversion failed with TypeError `text` (its
    argument prefix removed); None when the text says nothing new."""
    if "cannot be converted to 'ndarray'" in text:
        return Kind("array", dtype=kind.dtype if kind.name == "array" else None,
                    ndim=kind.ndim if kind.name == "array" else None)
    m = re.search(r"type mismatch:\s*from=\S+, to=(\w+)", text)
    if m:
        return Kind("array", dtype=m.group(1), ndim=kind.ndim if kind.name == "array" else None)
    m = re.search(r"dimensionality mismatch:\s*from=\d+, to=(\d+)", text)
    if m:
        return Kind("array", dtype=kind.dtype if kind.name == "array" else None, ndim=int(m.group(1)))
    if kind.name == "array" and "cannot be converted to 'ndarray'" not in text:
        return None
    if "must be real number" in text:
        return Kind("float")
    if "cannot be interpreted as an integer" in text:
        return Kind("int")
    if "cannot be converted to 'bool'" in text:
        return Kind("bool")
    if "cannot be converted to 'str'" in text:
        return Kind("str")
    if "cannot be converted to 'Sequence'" in text or "Can't convert a 'str' to a list" in text:
        return Kind("seq", elem=Kind())
    if "cannot be converted to 'list'" in text:
        return Kind("list")
    if "cannot be converted to 'tuple'" in text:
        return Kind("tuple")
    m = re.search(r"expected tuple of length (\d+)", text)
    if m:
        return Kind("tuple", length=int(m.group(1)))
    return None


class Param:
    def __init__(self, name, required, positional, keyword):
        self.name = name
        self.required = required
        self.positional = positional  # may be passed by position
        self.keyword = keyword        # may be passed by keyword
        self.kind = Kind()
        self.probe_done = False
        self.counts_workers = bool(WORKERS_RE.search(name))
        self.names_path = bool(PATH_RE.search(name))


def good_value(values, kind, rng, n, counts_workers=False):
    """A value of `kind` that a careful caller could pass (awkward layouts and sizes included).
    A parameter that counts workers gets a few at most: every worker may start a child."""
    v = values
    if counts_workers and kind.name == "int":
        return v.worker_count(rng, n)
    if counts_workers is None and kind.name == "str" and v.files and rng.random() < 0.85:
        f = rng.choice(v.files)  # a path parameter: mostly the files at hand
        return "str:" + repr(f), f
    if kind.name == "array":
        dtype = kind.dtype
        if dtype is not None and dtype not in ("float64", "float32", "int64", "int32", "uint64", "uint32",
                                               "uint8", "bool"):
            dtype = None
        ndim = kind.ndim if kind.ndim is not None else rng.choice([1, 1, 1, 2])
        if kind.guessed:  # the rank a refusal never named: ranks that worked, else mostly 1
            if kind.ok_ndims and rng.random() < 0.8:
                ndim = rng.choice(sorted(kind.ok_ndims))
            elif rng.random() < 0.3:
                ndim = 2
        return v.array(rng, n, dtype or "float64", ndim)
    if kind.name == "float":
        return v.good_float(rng, n) if rng.random() < 0.8 else v.good_int(rng, n)
    if kind.name == "int":
        return v.good_int(rng, n)
    if kind.name == "bool":
        return v.good_bool(rng, n)
    if kind.name == "str":
        return v.good_str(rng, n)
    if kind.name == "seq":
        e = kind.elem or Kind()
        if e.name == "unknown":
            return v.any_list(rng, n)
        m = rng.choice([0, 1, 2, n, n, n, min(n, 4)])
        items = [good_value(values, e, rng, n) for _ in range(m)]
        return "[" + ",".join(d for d, _ in items[:4]) + (",..." if m > 4 else "") + "]", [x for _, x in items]
    if kind.name == "list":
        return v.any_list(rng, n)
    if kind.name == "tuple":
        m = kind.length if kind.length is not None else rng.randrange(4)
        items = [v.good_int(rng, n) if rng.random() < 0.5 else v.good_float(rng, n) for _ in range(m)]
        return "(" + ",".join(d for d, _ in items) + ")", tuple(x for _, x in items)
    # unknown: anything plausible
    k = rng.randrange(9)
    if k < 3:
        return v.array(rng, n, "float64", 1)
    if k < 4:
        return v.frame(rng, n)
    if k < 5:
        return rng.choice([("fuzz_target", fuzz_target), ("raising_target", raising_target), ("None", None)])
    if k < 6:
        return v.any_list(rng, n)
    if k < 7:
        return v.good_int(rng, n)
    if k < 8:
        return v.good_str(rng, n)
    return v.array(rng, n, "float64", 2)


def tame_workers(d, val):
    """A worker count between 4 and 4096 would start that many children: 4097 is refused instead."""
    if isinstance(val, int) and 3 < val <= 4096:
        return "4097", 4097
    return d, val


def edge_value(values, kind, rng, n, counts_workers=False):
    """A value of the right type with an extreme content."""
    v = values
    if counts_workers:
        return tame_workers(*v.any_int(rng, n))
    if kind.name in ("int", "float"):
        return v.any_int(rng, n) if (kind.name == "int" or rng.random() < 0.3) else v.any_float(rng, n)
    if kind.name == "str":
        return v.any_str(rng, n)
    if kind.name == "array":
        dtype = rng.choice(["float64", "float32", "int64", "int32", "U3", "object", "uint64", ">f8"])
        ndim = kind.ndim if (kind.ndim is not None and rng.random() < 0.5) else rng.choice([0, 1, 2, 3])
        if rng.random() < 0.5 and kind.dtype:
            dtype = kind.dtype
        return v.array(rng, n, dtype, ndim, disagree=rng.random() < 0.4, edge=True)
    if kind.name in ("seq", "list"):
        return v.any_list(rng, n)
    return v.hostile(rng, n)


# ------------------------------------------------------------------------------------------
# The run
# ------------------------------------------------------------------------------------------

class Reporter:
    def __init__(self, fd):
        self.fd = fd

    def send(self, **msg):
        data = (json.dumps(msg, ensure_ascii=True) + "\n").encode()
        while data:
            k = os.write(self.fd, data)
            data = data[k:]


def parameters(obj):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    out = []
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        out.append(Param(p.name, p.default is p.empty,
                         p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD),
                         p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)))
    return out


def touch(np, r, depth=0):
    """Reads a result through: array memory, container items, properties of result objects."""
    if depth > 3:
        return
    if isinstance(r, np.ndarray):
        if r.nbytes < (64 << 20):
            r.copy()
            if r.dtype.kind in "fiub":
                r.sum()
        return
    if isinstance(r, (list, tuple)):
        for x in r[:200]:
            touch(np, x, depth + 1)
        return
    if isinstance(r, dict):
        for i, (k, x) in enumerate(r.items()):
            if i >= 200:
                break
            touch(np, x, depth + 1)
        return
    if r is None or isinstance(r, (int, float, str, bytes, bool, set, frozenset)):
        return
    repr(r)
    if type(r).__module__ == "zembra":
        for attr in dir(r):
            if not attr.startswith("_"):
                try:
                    touch(np, getattr(r, attr), depth + 1)
                except Exception:
                    pass


def main():
    name, seed, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    fd = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    limit = int(os.environ.get("ZEMBRA_FUZZ_ADDRESS_LIMIT", str(3 << 30)))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    faulthandler.enable()
    rep = Reporter(fd)

    import numpy as np
    import pandas as pd
    import warnings
    warnings.simplefilter("ignore")
    import zembra

    files = []
    if os.path.isdir(CORPUS):
        for f in sorted(os.listdir(CORPUS)):
            shutil.copy(os.path.join(CORPUS, f), f)
            files.append(f)
    values = Values(np, pd, files)
    fn = getattr(zembra, name)
    doc = getattr(fn, "__doc__", None) or ""
    words = set(re.findall(r"[\"'“‘]([A-Za-z_][A-Za-z0-9_]{0,15})[\"'”’]", doc))
    Values.words = sorted(w for w in words if w != name)

    rng = random.Random(f"{seed}:{name}")
    params = parameters(fn)
    outcomes = {}
    messages = {}
    state = {"i": 0}

    def run(desc, args, kwargs, learn):
        i = state["i"]
        state["i"] += 1
        rep.send(ev="call", i=i, desc=desc)
        t0 = time.monotonic()
        try:
            return call_and_touch(i, desc, args, kwargs)
        finally:
            rep.send(ev="took", i=i, s=round(time.monotonic() - t0, 3))

    def call_and_touch(i, desc, args, kwargs):
        try:
            r = fn(*args, **kwargs)
        except SystemError as e:
            rep.send(ev="fault", i=i, desc=desc, error=f"SystemError: {e}",
                     tb="".join(traceback.format_exception(e))[-2000:])
            outcomes["SystemError"] = outcomes.get("SystemError", 0) + 1
            return None
        except Exception as e:
            key = type(e).__name__
            outcomes[key] = outcomes.get(key, 0) + 1
            text = f"{key}: {str(e)[:90]}"
            messages[text] = messages.get(text, 0) + 1
            return e
        except BaseException as e:
            rep.send(ev="fault", i=i, desc=desc, error=f"{type(e).__name__} (not an Exception): {e}")
            outcomes[type(e).__name__] = outcomes.get(type(e).__name__, 0) + 1
            return None
        outcomes["ok"] = outcomes.get("ok", 0) + 1
        try:
            touch(np, r)
        except SystemError as e:
            rep.send(ev="fault", i=i, desc=desc, error=f"SystemError reading the result: {e}")
        except Exception:
            pass
        del r
        return None

    def learn_from(err, given, main_phase=False):
        """Refines the kind of the parameter named by a rewrapped TypeError; True if it did."""
        if not isinstance(err, TypeError):
            return False
        m = PREFIX_RE.match(str(err))
        if not m:
            return False
        p = next((p for p in params if p.name == m.group(1)), None)
        if p is None:
            return False
        text = m.group(2)
        if main_phase and p.kind.name not in ("array", "unknown"):
            return False  # an element's refusal would read like the container's
        if p.kind.name == "seq" and p.kind.elem is not None and given.get(p.name) == "probe-list":
            new = refine(p.kind.elem, text)
            if new is not None and repr(new) != repr(p.kind.elem):
                p.kind.elem = new
                return True
            p.probe_done = True
            return False
        new = refine(p.kind, text)
        if new is not None and p.kind.guessed and repr(new) == repr(p.kind):
            p.kind = new  # the guess confirmed
        if new is None or repr(new) == repr(p.kind):
            p.probe_done = True
            return False
        p.kind = new
        return True

    # 1: probes. Every parameter is passed by keyword where it can be: the known ones with a value of
    # their kind, the others with a sentinel; the TypeError then names the first that refuses.
    probes = 0
    if params:
        for _ in range(4 * len(params) + 4):
            kwargs, args, given, descs = {}, [], {}, []
            n = 5
            for p in params:
                if p.kind.name == "unknown" and not p.probe_done:
                    val, d = Opaque(), "Opaque()"
                    given[p.name] = "probe"
                elif p.kind.name == "seq" and p.kind.elem is not None and p.kind.elem.name in ("unknown", "array") \
                        and not p.probe_done:
                    inner = Opaque() if p.kind.elem.name == "unknown" else values.array(rng, n, "float64", 1)[1]
                    val, d = [inner], "[probe]"
                    given[p.name] = "probe-list"
                elif p.kind.name == "array" and not p.probe_done and (p.kind.dtype is None or p.kind.ndim is None):
                    val = np.zeros((n,) if p.kind.ndim in (None, 1) else (n,) * p.kind.ndim,
                                   dtype=p.kind.dtype or "float64")
                    d = "probe-array"
                    given[p.name] = "probe"
                else:
                    d, val = good_value(values, p.kind, rng, n, None if p.names_path else p.counts_workers)
                if p.keyword:
                    kwargs[p.name] = val
                    descs.append(f"{p.name}={d}")
                else:
                    args.append(val)
                    descs.append(d)
            err = run(f"{name}({', '.join(descs)})", args, kwargs, True)
            probes += 1
            if not learn_from(err, given):
                # No parameter named, or nothing new: the named one is settled; stop when none is left.
                if err is None or not isinstance(err, TypeError) or not PREFIX_RE.match(str(err)):
                    break
            if all(p.probe_done or p.kind.name not in ("unknown", "array", "seq") for p in params):
                break

    # An array parameter that a one-dimensional float64 probe did not upset takes one.
    for p in params or []:
        if p.kind.name == "array" and p.kind.ndim is None:
            p.kind.ndim, p.kind.guessed = 1, True

    # 2: seeded calls.
    sizes = [0, 1, 2, 3, 4, 5, 7, 10, 16, 33, 100, 257]
    budget = float(os.environ.get("ZEMBRA_FUZZ_BUDGET", "inf"))
    t_start = time.monotonic()
    made = 0
    for _ in range(calls):
        if time.monotonic() - t_start > budget:
            break  # slow calls (pools starting interpreters): fewer of them, within the budget
        made += 1
        n = rng.choice(sizes)
        if params is None:
            k = rng.randrange(5)
            items = [values.hostile(rng, n) for _ in range(k)]
            run(f"{name}({', '.join(d for d, _ in items)})", [x for _, x in items], {}, False)
            continue
        chosen = []
        mode = rng.random()
        for p in params:
            if not p.required and rng.random() < 0.5:
                continue
            chosen.append(p)
        if mode < 0.05 and any(p.required for p in chosen):
            drop = rng.choice([p for p in chosen if p.required])
            chosen.remove(drop)
        # Most calls spoil one or two parameters and pass the others a value of their kind, so
        # that the spoiled value reaches the kernel's own checks; a share spoils none.
        spoil = rng.choices([0, 1, 2, 3], weights=[35, 40, 18, 7])[0]
        values.contiguous_only = rng.random() < 0.6
        spoiled = set(rng.sample(range(len(chosen)), min(spoil, len(chosen))))
        items = []
        for j, p in enumerate(chosen):
            if j not in spoiled:
                d, val = good_value(values, p.kind, rng, n, None if p.names_path else p.counts_workers)
            elif rng.random() < 0.75:
                d, val = edge_value(values, p.kind, rng, n, p.counts_workers)
            else:
                d, val = values.hostile(rng, n)
            if p.counts_workers:
                d, val = tame_workers(d, val)
            items.append((p, d, val))
        args, kwargs, descs = [], {}, []
        by_position = True
        for p, d, val in items:
            in_place = params.index(p) == len(args)  # positional only while no parameter was skipped
            if by_position and in_place and p.positional and (not p.keyword or rng.random() < 0.6):
                args.append(val)
                descs.append(d)
                continue
            by_position = False
            if p.keyword:
                kwargs[p.name] = val
                descs.append(f"{p.name}={d}")
            else:
                args.append(val)  # positional-only after a keyword: keep the order anyway
                descs.append(d)
        if 0.05 <= mode < 0.08:
            d, val = values.hostile(rng, n)
            if len(args) < len(params) and params[len(args)].counts_workers:
                d, val = tame_workers(d, val)
            args.append(val)
            descs.insert(len(args) - 1, d)
        elif 0.08 <= mode < 0.10:
            kwargs["no_such_parameter"] = 1
            descs.append("no_such_parameter=1")
        elif 0.10 <= mode < 0.12 and args and params[0].keyword:
            kwargs[params[0].name] = None
            descs.append(f"{params[0].name}=None (twice)")
        err = run(f"{name}({', '.join(descs)})", args, kwargs, False)
        if err is None:
            for p, d, val in items:
                if isinstance(val, np.ndarray) and p.kind.name == "array" and p.kind.guessed:
                    p.kind.ok_ndims.add(val.ndim)
        learn_from(err, {}, True)  # the layer's texts name the expected kind whatever was passed
        if state["i"] % 25 == 0:
            gc.collect()
        # Files the function made (a cache directory, an output file) become path candidates.
        if len(values.files) < 60:
            for f in sorted(os.listdir(".")):
                if f not in values.files and not f.startswith("."):
                    values.files.append(f)
    gc.collect()
    rep.send(ev="done", calls=made, probes=probes, outcomes=outcomes,
             kinds={p.name: repr(p.kind) for p in (params or [])},
             messages=sorted(messages.items(), key=lambda kv: -kv[1])[:8])


if __name__ == "__main__":
    main()
