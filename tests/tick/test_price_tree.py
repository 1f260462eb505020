"""PriceTree: build from ticks, the 30 measures, the statistics table and the three views.

A plain-Python tree written from the definitions is the reference for random days; the
hand-worked trees pin the rules one by one."""
import datetime
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _zembra_testing as zt
import zembra
from zembra import PriceTree

EPS = 2.220446049250313e-16
DMAX = 1.7976931348623157e308
IMAX = 2**63 - 1
IMIN = -(2**63)


# ---------------------------------------------------------------------------------------------
# Reference written from the definitions
# ---------------------------------------------------------------------------------------------
class RefNode:
    __slots__ = ("price", "volume", "probability", "time", "left", "right")

    def __init__(self, p, v, prob, t):
        self.price, self.volume, self.probability, self.time = p, v, prob, t
        self.left = self.right = None


def ref_build(times, prices, volumes):
    total = 0.0
    for v in volumes:
        total += float(v)

    def div(a, b):
        if b == 0.0:
            return math.nan if a == 0.0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)
        return a / b

    root = RefNode(float(prices[0]), float(volumes[0]), div(float(volumes[0]), total), int(times[0]))
    last_price, last_node = float(prices[0]), None
    for i in range(1, len(times)):
        p, v, t = float(prices[i]), float(volumes[i]), int(times[i])
        if last_node is not None and abs(last_price - p) < EPS:
            last_node.volume += v
            last_node.probability = div(last_node.volume, total)
            last_node.time = min(last_node.time, t)
            last_price = p
            continue
        cur = root
        while True:
            side = "left" if cur.price > p else "right"
            nxt = getattr(cur, side)
            if nxt is None:
                node = RefNode(p, v, div(v, total), t)
                setattr(cur, side, node)
                break
            cur = nxt
        last_price, last_node = p, node
    return root


def ref_preorder(root):
    """(node, depth, id, parent id) in pre-order."""
    out, stack = [], [(root, 0, "0", None)] if root else []
    while stack:
        n, d, i, par = stack.pop()
        out.append((n, d, i, par))
        if n.right:
            stack.append((n.right, d + 1, i + "R", i))
        if n.left:
            stack.append((n.left, d + 1, i + "L", i))
    return out


def ref_height(n):
    # bottom-up over a post-order list, no recursion
    if n is None:
        return 0
    h = {}
    for node, _, _, _ in reversed(ref_preorder(n)):
        h[id(node)] = 1 + max(h.get(id(node.left), 0), h.get(id(node.right), 0))
    return h[id(n)]


def ref_measures(root):
    """Every measure of the class, from the definitions."""
    nodes = ref_preorder(root)
    n = len(nodes)
    h, size, dia = {}, {}, {}
    for node, _, _, _ in reversed(nodes):
        lh, rh = h.get(id(node.left), 0), h.get(id(node.right), 0)
        h[id(node)] = 1 + max(lh, rh)
        size[id(node)] = 1 + size.get(id(node.left), 0) + size.get(id(node.right), 0)
        dia[id(node)] = max(lh + rh, dia.get(id(node.left), 0), dia.get(id(node.right), 0))
    m = dict(min_depth=0, max_depth=0, depth_sum=0, total_nodes=0, leaf_nodes=0, internal_nodes=0,
             degree_one_nodes=0, degree_two_nodes=0, max_balance_factor=0, balance_sum=0,
             max_path_length=0, max_subtree_nodes=0, subtree_nodes_sum=0, total_volume=0.0,
             min_price=DMAX, max_price=-DMAX, earliest_time=IMAX, latest_time=IMIN)
    for node, d, _, _ in nodes:
        m["total_nodes"] += 1
        m["depth_sum"] += d
        m["min_depth"] = min(m["min_depth"], d)
        m["max_depth"] = max(m["max_depth"], d)
        m["max_path_length"] = max(m["max_path_length"], d)
        kids = (node.left is not None) + (node.right is not None)
        if kids == 0:
            m["leaf_nodes"] += 1
        else:
            m["internal_nodes"] += 1
            m["degree_one_nodes" if kids == 1 else "degree_two_nodes"] += 1
        b = abs(h.get(id(node.left), 0) - h.get(id(node.right), 0))
        m["max_balance_factor"] = max(m["max_balance_factor"], b)
        m["balance_sum"] += b
        m["max_subtree_nodes"] = max(m["max_subtree_nodes"], size[id(node)])
        m["subtree_nodes_sum"] += size[id(node)]
        if not math.isnan(node.price):
            m["min_price"] = min(m["min_price"], node.price)
            m["max_price"] = max(m["max_price"], node.price)
        m["earliest_time"] = min(m["earliest_time"], node.time)
        m["latest_time"] = max(m["latest_time"], node.time)
        m["total_volume"] += node.volume

    def avg(a):
        return a / n if n else 0.0

    levels = {}
    for _, d, _, _ in nodes:
        levels[d] = levels.get(d, 0) + 1
    md = m["max_depth"]
    out = dict(
        min_depth=m["min_depth"], max_depth=md, avg_depth=avg(m["depth_sum"]), total_nodes=n,
        leaf_nodes=m["leaf_nodes"], internal_nodes=m["internal_nodes"],
        leaf_internal_ratio=m["leaf_nodes"] / m["internal_nodes"] if m["internal_nodes"] else 0.0,
        degree_one_nodes=m["degree_one_nodes"], degree_two_nodes=m["degree_two_nodes"],
        degree_ratio=m["degree_one_nodes"] / m["degree_two_nodes"] if m["degree_two_nodes"] else 0.0,
        avg_balance_factor=avg(m["balance_sum"]), max_balance_factor=m["max_balance_factor"],
        avg_path_length=avg(m["depth_sum"]), max_path_length=m["max_path_length"],
        avg_subtree_nodes=avg(m["subtree_nodes_sum"]), max_subtree_nodes=m["max_subtree_nodes"],
        min_width=min(levels.values()) if n else 0, max_width=max(levels.values()) if n else 0,
        avg_width=n / len(levels) if n else 0.0,
        completeness=0.0 if n == 0 else 1.0 if md <= 0 else n / (2**md - 1) if md <= 62 else n / DMAX,
        density=(n - 1) / ((n - 1) * n * 0.5) if n > 1 else 0.0,
        asl=sum(d + 1 for _, d, _, _ in nodes) / n if n else 0.0,
        diameter=dia[id(root)] if n else 0,
        total_volume=m["total_volume"], avg_volume_per_node=avg(m["total_volume"]),
        price_range=(m["min_price"], m["max_price"]), time_range=(m["earliest_time"], m["latest_time"]),
    )
    wpl = 0.0
    for node, d, _, _ in nodes:
        if node.left is None and node.right is None:
            wpl += d * node.probability
    out["wpl"] = wpl
    if n:
        lh, rh = h.get(id(root.left), 0), h.get(id(root.right), 0)
        out["skewness"] = (lh - rh) / (lh + rh) if lh + rh > 0 else 0.0
        a = m["subtree_nodes_sum"] / n
        out["critical_nodes"] = sum(
            1 for node, _, _, _ in nodes
            if ((node.left is not None) + (node.right is not None)) == 1 and size[id(node)] > a)
    else:
        out["skewness"], out["critical_nodes"] = 0.0, 0
    return out


PROPS = ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes",
         "leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio",
         "avg_balance_factor", "max_balance_factor", "skewness", "avg_path_length", "max_path_length",
         "avg_subtree_nodes", "max_subtree_nodes", "min_width", "max_width", "avg_width", "completeness",
         "density", "critical_nodes", "asl", "wpl", "diameter", "total_volume", "avg_volume_per_node",
         "price_range", "time_range"]
INT_PROPS = {"min_depth", "max_depth", "total_nodes", "leaf_nodes", "internal_nodes", "degree_one_nodes",
             "degree_two_nodes", "max_balance_factor", "max_path_length", "max_subtree_nodes", "min_width",
             "max_width", "critical_nodes", "diameter"}
GROUPS = {
    "structure": ["min_depth", "max_depth", "avg_depth", "total_nodes", "leaf_nodes", "internal_nodes"],
    "distribution": ["leaf_internal_ratio", "degree_one_nodes", "degree_two_nodes", "degree_ratio"],
    "balance": ["avg_balance_factor", "max_balance_factor", "skewness"],
    "path_tree": ["avg_path_length", "max_path_length", "avg_subtree_nodes", "max_subtree_nodes"],
    "shape": ["min_width", "max_width", "avg_width", "completeness", "density", "critical_nodes"],
    "efficiency": ["asl", "wpl", "diameter"],
    "data": ["total_volume", "avg_volume_per_node", "min_price", "max_price", "earliest_time", "latest_time"],
}


def ref_shortest(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    s = repr(v)  # Python switches to exponent form at the same magnitudes
    if "e" in s:
        mant, exp = s.split("e")
        return f"{mant}e{int(exp)}"
    return s


def ref_fixed(v, k):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.{k}f}"


def ref_utc(t):
    days, secs = divmod(t, 86400)
    # the Gregorian calendar repeats every 400 years (146097 days): shift into datetime's range
    shift = (days + 719162) // 146097 - 4  # cycles so that the date lands near year 1600
    date = datetime.date.fromordinal(days + 719163 - shift * 146097)
    year = date.year + 400 * shift
    if not -262143 <= year <= 262142:
        return "Invalid timestamp"
    y = f"-{-year:04d}" if year < 0 else f"{year:04d}"
    return f"{y}-{date.month:02d}-{date.day:02d} {secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}"


def ref_structure(root):
    if root is None:
        return "Empty tree"
    out = []

    # explicit stack of text chunks and nodes to expand
    stack = [(root, 0)]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            out.append(item)
            continue
        n, k = item
        pad, fp = " " * k, " " * (k + 4)
        out.append(f"{pad}TreeNode {{\n{fp}price: {ref_shortest(n.price)},\n{fp}volume: {ref_shortest(n.volume)},\n"
                   f"{fp}probability: {ref_shortest(n.probability)},\n{fp}time: {n.time},\n")
        tail = []
        for name, child in (("left", n.left), ("right", n.right)):
            if child is None:
                tail.append(f"{fp}{name}: None,\n")
            else:
                tail.append(f"{fp}{name}: Some(\n")
                tail.append((child, k + 8))
                tail.append(f",\n{fp}),\n")
        tail.append(f"{pad}}}")
        stack.extend(reversed(tail))
    return "".join(out)


def ref_stat_lines(m):
    f2, f4 = (lambda v: ref_fixed(v, 2)), (lambda v: ref_fixed(v, 4))
    return [
        ("Tree Depth (min/avg/max)", f"{m['min_depth']}/{f2(m['avg_depth'])}/{m['max_depth']}"),
        ("Total Nodes", str(m["total_nodes"])),
        ("Leaf Nodes", str(m["leaf_nodes"])),
        ("Node Distribution (leaf/internal)",
         f"{m['leaf_nodes']}/{m['internal_nodes']} (ratio: {f2(m['leaf_internal_ratio'])})"),
        ("Degree Distribution (1/2)",
         f"{m['degree_one_nodes']}/{m['degree_two_nodes']} (ratio: {f2(m['degree_ratio'])})"),
        ("Balance Factor (avg/max)", f"{f2(m['avg_balance_factor'])}/{m['max_balance_factor']}"),
        ("Skewness", f4(m["skewness"])),
        ("Path Length (avg/max)", f"{f2(m['avg_path_length'])}/{m['max_path_length']}"),
        ("Subtree Nodes (avg/max)", f"{f2(m['avg_subtree_nodes'])}/{m['max_subtree_nodes']}"),
        ("Tree Width (min/avg/max)", f"{m['min_width']}/{f2(m['avg_width'])}/{m['max_width']}"),
        ("Completeness", f4(m["completeness"])),
        ("Density", f4(m["density"])),
        ("Critical Nodes", str(m["critical_nodes"])),
        ("Total Volume", f2(m["total_volume"])),
        ("Avg Volume/Node", f2(m["avg_volume_per_node"])),
        ("Price Range", f"[{f2(m['price_range'][0])}, {f2(m['price_range'][1])}]"),
        ("Time Range", f"{ref_utc(m['time_range'][0])} \u2192 {ref_utc(m['time_range'][1])}"),
        ("Average Search Length", f2(m["asl"])),
        ("Weighted Path Length", f2(m["wpl"])),
        ("Tree Diameter", str(m["diameter"])),
    ]


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


def built(times, prices, volumes):
    t = PriceTree()
    t.build_tree(np.asarray(times, dtype=np.int64), np.asarray(prices, dtype=np.float64),
                 np.asarray(volumes, dtype=np.float64))
    return t


def check_against_reference(tree, root):
    m = ref_measures(root)
    for p in PROPS:
        assert same(getattr(tree, p), m[p]), p
    assert tree.get_tree_statistics() == ref_stat_lines(m)
    feats = tree.get_all_features()
    flat = dict(m, min_price=m["price_range"][0], max_price=m["price_range"][1],
                earliest_time=m["time_range"][0], latest_time=m["time_range"][1])
    assert set(feats) == set(GROUPS)
    for g, keys in GROUPS.items():
        assert set(feats[g]) == set(keys)
        for k in keys:
            assert same(feats[g][k], float(flat[k])), (g, k)
    assert tree.get_tree_structure() == ref_structure(root)
    nodes = ref_preorder(root)
    labels = [(i, f"Price: {ref_fixed(n.price, 2)}\nVolume: {ref_fixed(n.volume, 2)}\n"
                  f"Prob: {ref_fixed(n.probability * 100, 2)}%\nTime: {n.time}") for n, _, i, _ in nodes]
    edges = [(par, i) for _, _, i, par in nodes if par is not None]
    assert tree.get_visualization_data() == (labels, edges)


# ---------------------------------------------------------------------------------------------
# Random days against the reference
# ---------------------------------------------------------------------------------------------
def random_day(seed, n, kind):
    rng = np.random.default_rng(seed)
    times = 1_600_000_000 + np.cumsum(rng.integers(0, 3, n)) - rng.integers(0, 2, n)
    if kind == "walk":
        prices = 10.0 + 0.01 * np.cumsum(rng.integers(-1, 2, n))
    elif kind == "levels":
        prices = rng.choice([9.99, 10.0, 10.01, 10.02], n)
    elif kind == "nan":
        prices = 10.0 + 0.01 * np.cumsum(rng.integers(-2, 3, n))
        prices[rng.random(n) < 0.15] = np.nan
    elif kind == "extremes":  # equal-comparing zeros and infinities
        prices = rng.choice([-0.0, 0.0, np.inf, -np.inf, 1.0, -1.0], n)
    else:  # wide: distinct prices, a bushy tree
        prices = rng.normal(100.0, 5.0, n)
    volumes = rng.integers(1, 500, n).astype(np.float64) * 100
    return times, prices, volumes


@pytest.mark.parametrize("kind", ["walk", "levels", "nan", "wide", "extremes"])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_days_match_reference(kind, seed):
    times, prices, volumes = random_day(seed, 400, kind)
    check_against_reference(built(times, prices, volumes), ref_build(times, prices, volumes))


def test_long_day_with_and_without_nan_agree():
    # A day without NaN and the same day with one NaN tick of zero volume at its end: the trees
    # agree except for the extra leaf.
    times, prices, volumes = random_day(11, 20000, "walk")
    plain = built(times, prices, volumes)
    check_against_reference(plain, ref_build(times, prices, volumes))
    with_nan = built(np.append(times, 0), np.append(prices, np.nan), np.append(volumes, 0.0))
    a, b = plain.get_visualization_data(), with_nan.get_visualization_data()
    extra = [n for n in b[0] if n not in a[0]]
    assert len(extra) == 1 and extra[0][1].startswith("Price: NaN\n")
    assert [n for n in b[0] if n != extra[0]] == a[0]


def test_strided_inputs_read_in_logical_order():
    times, prices, volumes = random_day(7, 300, "walk")
    big = np.empty(600)
    big[::2] = prices[::-1]
    tree = PriceTree()
    tree.build_tree(times[::-1], big[::2], volumes[::-1])
    check_against_reference(tree, ref_build(times[::-1], prices[::-1], volumes[::-1]))


# ---------------------------------------------------------------------------------------------
# Hand-worked trees
# ---------------------------------------------------------------------------------------------
STRUCTURE_10_10_10 = """TreeNode {
    price: 10.0,
    volume: 1.0,
    probability: 0.16666666666666666,
    time: 5,
    left: None,
    right: Some(
        TreeNode {
            price: 10.0,
            volume: 5.0,
            probability: 0.8333333333333334,
            time: 4,
            left: None,
            right: None,
        },
    ),
}"""


def test_equal_prices_merge_only_below_the_root():
    t = built([5, 6, 4], [10, 10, 10], [1, 2, 3])
    assert t.get_tree_structure() == STRUCTURE_10_10_10
    assert t.total_nodes == 2 and t.total_volume == 6.0 and t.time_range == (4, 5)


def test_revisited_price_goes_right_then_left():
    t = built([1, 2, 3], [10, 11, 10], [1, 1, 1])
    nodes, edges = t.get_visualization_data()
    assert [i for i, _ in nodes] == ["0", "0R", "0RL"]
    assert nodes[2][1].startswith("Price: 10.00\n")
    assert t.max_depth == 2


def test_left_chain():
    t = built([1, 2, 3], [3, 2, 1], [1, 1, 1])
    assert (t.max_depth, t.degree_one_nodes, t.leaf_nodes) == (2, 2, 1)
    assert (t.skewness, t.diameter, t.completeness, t.critical_nodes) == (1.0, 2, 1.0, 1)
    assert [i for i, _ in t.get_visualization_data()[0]] == ["0", "0L", "0LL"]


def test_single_tick():
    t = built([7], [10.0], [5.0])
    assert (t.total_nodes, t.leaf_nodes, t.internal_nodes, t.max_depth) == (1, 1, 0, 0)
    assert (t.min_width, t.max_width, t.avg_width) == (1, 1, 1.0)
    assert (t.completeness, t.density, t.asl, t.wpl, t.diameter, t.skewness, t.critical_nodes) == (
        1.0, 0.0, 1.0, 0.0, 0, 0.0, 0)
    assert t.get_visualization_data() == ([("0", "Price: 10.00\nVolume: 5.00\nProb: 100.00%\nTime: 7")], [])


def test_root_with_two_leaves():
    t = built([1, 2, 3], [10, 9, 11], [1, 2, 3])
    assert (t.min_width, t.avg_width, t.max_width) == (1, 1.5, 2)
    assert t.completeness == 3.0 and t.asl == 5 / 3 and t.diameter == 2 and t.skewness == 0.0
    assert t.wpl == 2 / 6 + 3 / 6
    lines = dict(t.get_tree_statistics())
    assert lines["Tree Width (min/avg/max)"] == "1/1.50/2"
    assert lines["Density"] == "0.6667" and lines["Average Search Length"] == "1.67"
    nodes, edges = t.get_visualization_data()
    assert [i for i, _ in nodes] == ["0", "0L", "0R"] and edges == [("0", "0L"), ("0", "0R")]


def test_nan_prices_never_merge_and_do_not_move_the_range():
    t = built([1, 2, 3, 4], [10.0, np.nan, np.nan, 9.0], [1, 1, 1, 1])
    assert t.total_nodes == 4 and t.price_range == (9.0, 10.0)
    assert [i for i, _ in t.get_visualization_data()[0]] == ["0", "0L", "0R", "0RR"]
    assert "price: NaN," in t.get_tree_structure()


def test_longer_volumes_enlarge_the_total_only():
    t = built([1, 2], [10.0, 11.0], [1.0, 1.0, 2.0])
    assert t.total_nodes == 2 and t.total_volume == 2.0
    assert "probability: 0.25," in t.get_tree_structure()


def test_small_price_texts():
    t = built([1], [0.00001], [1.0])
    assert "price: 1e-5," in t.get_tree_structure()
    assert t.get_visualization_data()[0][0][1].startswith("Price: 0.00\n")


def test_zero_total_volume_follows_ieee():
    t = built([1, 2], [1.0, 2.0], [0.0, 0.0])
    assert "probability: NaN," in t.get_tree_structure()
    check_against_reference(t, ref_build([1, 2], [1.0, 2.0], [0.0, 0.0]))


def test_second_build_equals_fresh_build():
    a, b = random_day(3, 500, "walk"), random_day(4, 300, "levels")
    t = built(*a)
    t.build_tree(*b)
    fresh = built(*b)
    for p in PROPS:
        assert same(getattr(t, p), getattr(fresh, p)), p
    assert t.get_tree_statistics() == fresh.get_tree_statistics()
    assert t.get_tree_structure() == fresh.get_tree_structure()


def test_calendar_times_and_nanoseconds():
    secs = [1_700_000_000, 1_700_003_600]
    lines = dict(built(secs, [1.0, 2.0], [1, 1]).get_tree_statistics())
    assert lines["Time Range"] == "2023-11-14 22:13:20 \u2192 2023-11-14 23:13:20"
    ns = [s * 10**9 for s in secs]
    lines = dict(built(ns, [1.0, 2.0], [1, 1]).get_tree_statistics())
    assert lines["Time Range"] == "Invalid timestamp \u2192 Invalid timestamp"


# ---------------------------------------------------------------------------------------------
# A new instance
# ---------------------------------------------------------------------------------------------
def test_new_instance():
    t = PriceTree()
    m = ref_measures(None)
    for p in PROPS:
        assert same(getattr(t, p), m[p]), p
        assert isinstance(getattr(t, p), int if p in INT_PROPS else tuple if p.endswith("range") else float)
    assert t.price_range == (DMAX, -DMAX) and t.time_range == (IMAX, IMIN)
    lines = t.get_tree_statistics()
    assert len(lines) == 20 and lines == ref_stat_lines(m)
    assert lines[0] == ("Tree Depth (min/avg/max)", "0/0.00/0")
    full = "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00"
    assert lines[15] == ("Price Range", f"[{full}, -{full}]")
    assert lines[16] == ("Time Range", "Invalid timestamp \u2192 Invalid timestamp")
    feats = t.get_all_features()
    assert feats["data"] == {"total_volume": 0.0, "avg_volume_per_node": 0.0, "min_price": DMAX, "max_price": -DMAX,
                             "earliest_time": 9.223372036854776e18, "latest_time": -9.223372036854776e18}
    assert all(v == 0.0 for g, d in feats.items() if g != "data" for v in d.values())
    assert t.get_tree_structure() == "Empty tree"
    assert t.get_visualization_data() == ([], [])


def test_empty_times_keeps_state():
    t = PriceTree()
    assert t.build_tree(np.array([], np.int64), np.array([]), np.array([])) is None
    assert t.total_nodes == 0 and t.get_tree_structure() == "Empty tree"
    t = built([5, 6, 4], [10, 10, 10], [1, 2, 3])
    t.build_tree(np.array([], np.int64), np.array([1.0]), np.array([]))
    assert t.get_tree_structure() == STRUCTURE_10_10_10


# ---------------------------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------------------------
@pytest.mark.parametrize("short, n_prices, n_volumes", [("prices", 2, 3), ("volumes", 3, 2), ("prices", 0, 3),
                                                         ("volumes", 3, 0)])
def test_short_arrays_refused_and_tree_kept(short, n_prices, n_volumes):
    t = built([5, 6, 4], [10, 10, 10], [1, 2, 3])
    before = (t.get_tree_statistics(), t.get_tree_structure())
    with pytest.raises(ValueError, match=rf"^{short} "):
        t.build_tree(np.arange(3, dtype=np.int64), np.ones(n_prices), np.ones(n_volumes))
    assert (t.get_tree_statistics(), t.get_tree_structure()) == before


@pytest.mark.parametrize("args, msg", [
    ((np.arange(2.0), np.ones(2), np.ones(2)), "argument 'times': type mismatch:\n from=float64, to=int64"),
    ((np.arange(2), np.arange(2), np.ones(2)), "argument 'prices': type mismatch:\n from=int64, to=float64"),
    ((np.arange(2), np.ones(2), [1.0, 2.0]),
     "argument 'volumes': 'list' object cannot be converted to"),
    ((np.arange(2), np.ones((2, 1)), np.ones(2)),
     "argument 'prices': dimensionality mismatch:\n from=2, to=1"),
])
def test_wrong_arguments(args, msg):
    t = PriceTree()
    with pytest.raises(TypeError) as e:
        t.build_tree(*args)
    assert str(e.value).startswith(msg)
    assert t.total_nodes == 0


def test_call_shape_errors():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        PriceTree(1)
    t = PriceTree()
    with pytest.raises(TypeError, match=r"PriceTree.build_tree\(\) missing 1 required positional argument: "
                                        r"'volumes'"):
        t.build_tree(np.arange(1), np.ones(1))
    with pytest.raises(TypeError):
        PriceTree.get_tree_statistics(object())
    with pytest.raises(AttributeError):
        t.total_nodes = 3
    assert t.total_nodes == 0


def test_signatures():
    import inspect
    assert str(inspect.signature(PriceTree.build_tree)) == "(self, /, times, prices, volumes)"
    for name in ("get_tree_statistics", "get_all_features", "get_tree_structure", "get_visualization_data"):
        assert getattr(PriceTree, name).__text_signature__ == "($self)"
    assert zembra.__all__.count("PriceTree") == 1


# ---------------------------------------------------------------------------------------------
# Number and time texts
# ---------------------------------------------------------------------------------------------
@pytest.mark.parametrize("v", [10.0, 0.25, 1e-5, 2.5e16, -0.0, 0.0, 1e-4, 9.999999999999999e-05, 1e16,
                               9999999999999998.0, 0.1 + 0.2, -123.456, 5e-324, DMAX, -DMAX, math.nan,
                               math.inf, -math.inf, 1 / 3, 123456789.0])
def test_shortest_text(v):
    assert zt.tree_shortest_text(v) == ref_shortest(v)
    if math.isfinite(v):
        assert float(zt.tree_shortest_text(v)) == v


@pytest.mark.parametrize("v", [DMAX, -DMAX, 0.125, 0.375, 2.675, -0.001, 1e22, 5e-324, 1 / 3, math.nan,
                               math.inf, -math.inf])
@pytest.mark.parametrize("k", [0, 2, 4])
def test_fixed_decimals(v, k):
    assert zt.tree_fixed_decimals(v, k) == ref_fixed(v, k)


@pytest.mark.parametrize("t", [0, -1, 86399, 86400, 951782400, 1_700_000_000, 253402300799, 253402300800,
                               -62135596800, -62135596801, -62167219200, -62167219201,
                               8210266876799, 8210266876800, -8334601228800, -8334601228801, IMAX, IMIN,
                               1_700_000_000 * 10**9])
def test_utc_text(t):
    assert zt.tree_utc_text(t) == ref_utc(t)


def test_utc_text_hand_values():
    assert zt.tree_utc_text(0) == "1970-01-01 00:00:00"
    assert zt.tree_utc_text(-1) == "1969-12-31 23:59:59"
    assert zt.tree_utc_text(-62167219200) == "0000-01-01 00:00:00"
    assert zt.tree_utc_text(-62167219201) == "-0001-12-31 23:59:59"
    assert zt.tree_utc_text(253402300800) == "10000-01-01 00:00:00"
    assert zt.tree_utc_text(8210266876799) == "262142-12-31 23:59:59"
    assert zt.tree_utc_text(8210266876800) == "Invalid timestamp"
    assert zt.tree_utc_text(-8334601228800) == "-262143-01-01 00:00:00"
    assert zt.tree_utc_text(-8334601228801) == "Invalid timestamp"


# ---------------------------------------------------------------------------------------------
# Deep chains on a small thread stack
# ---------------------------------------------------------------------------------------------
def test_deep_chain_on_small_stack():
    code = textwrap.dedent("""
        import threading, numpy as np, zembra
        out = {}
        def work():
            n = 30000
            t = zembra.PriceTree()
            for prices in (np.arange(n, dtype=float), -np.arange(n, dtype=float)):
                t.build_tree(np.arange(n), prices, np.ones(n))
                assert t.max_depth == n - 1 and t.diameter == n - 1 and t.total_nodes == n
                assert abs(t.skewness) == 1.0 and t.max_width == 1 and t.critical_nodes > 0
                feats = t.get_all_features()
                lines = t.get_tree_statistics()
            # texts stay linear in the output: a shorter chain keeps them small
            m = 1500
            t.build_tree(np.arange(m), np.arange(m, dtype=float), np.ones(m))
            s = t.get_tree_structure()
            nodes, edges = t.get_visualization_data()
            assert s.count("TreeNode {") == m and len(nodes) == m and nodes[-1][0] == "0" + "R" * (m - 1)
            k = 5000
            t.build_tree(np.arange(k), np.arange(k, dtype=float)[::-1].copy(), np.ones(k))
            nodes, edges = t.get_visualization_data()
            assert len(edges) == k - 1 and edges[-1][1] == "0" + "L" * (k - 1)
            t.build_tree(np.arange(n), np.arange(n, dtype=float), np.ones(n))
            del nodes, edges
            del t
            out["ok"] = True
        threading.stack_size(256 * 1024)
        th = threading.Thread(target=work)
        th.start(); th.join()
        assert out.get("ok")
        print("done")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "done"


def test_structure_text_too_large_is_memory_error():
    # A 30,000-level chain writes tens of gigabytes of indentation: refused before anything is built.
    code = textwrap.dedent("""
        import resource, numpy as np, zembra
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        n = 30000
        t = zembra.PriceTree()
        t.build_tree(np.arange(n), np.arange(n, dtype=float), np.ones(n))
        try:
            t.get_tree_structure()
        except MemoryError as e:
            print("memory error:", e)
        assert t.total_nodes == n
        assert zembra.PriceTree().get_tree_structure() == "Empty tree"
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    # the text's length is known once counted: the refusal names the method and the size
    assert re.fullmatch(r"memory error: PriceTree\.get_tree_structure\(\): 树结构文本过大（\d+ 个字符）：需要 \d+\.\d GiB，"
                        r"当前可用内存仅 \d+(\.\d)? (bytes|KiB|MiB|GiB)", r.stdout.strip()), r.stdout
