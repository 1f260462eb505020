// Python class PriceTree: build from ticks, 30 read-only measures, the statistics table, the
// feature groups, the structure text and the node/edge lists for drawing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "binding/class_helper.hpp"
#include "binding/interrupt.hpp"
#include "core/memory_limit.hpp"
#include "tick/price_tree/number_text.hpp"
#include "tick/price_tree/price_tree.hpp"

using namespace zb::py;
using zb::tree::PriceTreeModel;
using zb::tree::TreeNode;

namespace {

// Exposes a price tree model to Python as a class with a builder, table, feature, text and drawing
// methods, and read-only properties. The entries reach the model through this accessor, declared
// ahead because the class table that lists them comes last. build_tree takes an exclusive borrow
// and the other methods a shared one, so no reader sees a tree under construction. Long walks run
// inside run_interruptible and yield plain C++ values, which are turned into Python objects
// afterwards; the drawing lists are the exception and are built during the walk.
const NativeClass<PriceTreeModel>& price_tree_class();

// Text sinks of the structure writer: one counts (with overflow detection), one fills a buffer.
struct CountSink {
    // Characters counted so far. Once overflow is set this has wrapped and is no longer a length.
    std::uint64_t n = 0;
    // Set on the first wrap and not cleared again, so later additions cannot hide it.
    bool overflow = false;
    void add(std::uint64_t k) {
        // The builtin stores the wrapped sum and returns true when the exact one does not fit in
        // 64 bits.
        if (__builtin_add_overflow(n, k, &n)) overflow = true;
    }
    // Has the same append and spaces calls as FillSink, so one writer serves both passes. The
    // characters are ignored; only their number matters here.
    void append(const char*, std::size_t k) { add(k); }
    void spaces(std::size_t k) { add(k); }
};
struct FillSink {
    // Next byte to write. There is no bound check: the buffer must have the length a CountSink
    // reported for the same nodes.
    char* p;
    void append(const char* s, std::size_t k) {
        // Copies exactly k bytes and adds no terminator, so the pieces join without gaps.
        std::memcpy(p, s, k);
        p += k;
    }
    void spaces(std::size_t k) {
        std::memset(p, ' ', k);
        p += k;
    }
};

// dict[key] = float(value); false with an exception set.
bool put_float(PyObject* dict, const char* key, double value) {
    // The dict adds its own reference to the float; Ref gives up ours on both the success and the
    // failure path.
    Ref v(PyFloat_FromDouble(value));
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// Returns a new reference, or null with an exception set. A half-filled dict is released by its
// Ref when an item fails.
PyObject* float_group(std::initializer_list<std::pair<const char*, double>> items) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [k, v] : items)
        if (!put_float(d.get(), k, v)) return nullptr;
    return d.release();
}

// Makes only C++ strings, so it can run inside the watched part. A complete run gives 20 rows in a
// fixed order; an early return leaves a shorter table.
std::vector<std::pair<std::string, std::string>> statistics_lines(const PriceTreeModel& m) {
    using zb::tree::fixed_decimals;
    using zb::tree::int_text;
    const auto& s = m.stats;
    // derived_measures gets only the stored statistics, while level_widths and the later measures
    // are given the nodes themselves.
    const auto d = zb::tree::derived_measures(s);
    const auto w = zb::tree::level_widths(m.nodes);
    const std::string sl = "/";
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(20);
    // For the docstring's five ticks the depths are 0, 1, 1, 2, 2, so the average is 6 / 5 and the
    // row reads "0/1.20/2".
    out.emplace_back("Tree Depth (min/avg/max)",
                     int_text(s.min_depth) + sl + fixed_decimals(d.avg_depth, 2) + sl + int_text(s.max_depth));
    out.emplace_back("Total Nodes", int_text(s.total_nodes));
    out.emplace_back("Leaf Nodes", int_text(s.leaf_nodes));
    out.emplace_back("Node Distribution (leaf/internal)", int_text(s.leaf_nodes) + sl + int_text(s.internal_nodes) +
                                                              " (ratio: " + fixed_decimals(d.leaf_internal_ratio, 2) +
                                                              ")");
    out.emplace_back("Degree Distribution (1/2)", int_text(s.degree_one_nodes) + sl + int_text(s.degree_two_nodes) +
                                                      " (ratio: " + fixed_decimals(d.degree_ratio, 2) + ")");
    out.emplace_back("Balance Factor (avg/max)",
                     fixed_decimals(d.avg_balance_factor, 2) + sl + int_text(s.max_balance_factor));
    // The token is fetched once and then checked ahead of groups of walks over the nodes.
    const auto stop = zb::common::current_stop_token();
    if (stop.stop_requested()) return out;  // stopped: the table is dropped
    out.emplace_back("Skewness", fixed_decimals(zb::tree::skewness(m.nodes), 4));
    out.emplace_back("Path Length (avg/max)", fixed_decimals(d.avg_path_length, 2) + sl + int_text(s.max_path_length));
    out.emplace_back("Subtree Nodes (avg/max)",
                     fixed_decimals(d.avg_subtree_nodes, 2) + sl + int_text(s.max_subtree_nodes));
    out.emplace_back("Tree Width (min/avg/max)",
                     int_text(w.min) + sl + fixed_decimals(w.avg, 2) + sl + int_text(w.max));
    out.emplace_back("Completeness", fixed_decimals(d.completeness, 4));
    out.emplace_back("Density", fixed_decimals(d.density, 4));
    if (stop.stop_requested()) return out;
    out.emplace_back("Critical Nodes", int_text(zb::tree::critical_nodes(m)));
    out.emplace_back("Total Volume", fixed_decimals(s.total_volume, 2));
    out.emplace_back("Avg Volume/Node", fixed_decimals(d.avg_volume_per_node, 2));
    out.emplace_back("Price Range",
                     "[" + fixed_decimals(s.min_price, 2) + ", " + fixed_decimals(s.max_price, 2) + "]");
    // Times are printed as UTC seconds: earliest 0 and latest 4 give 1970-01-01 00:00:00 and
    // 1970-01-01 00:00:04. The arrow between them is the one character of the table outside ASCII.
    out.emplace_back("Time Range", zb::tree::format_utc_seconds(s.earliest_time) + " \u2192 " +
                                       zb::tree::format_utc_seconds(s.latest_time));
    out.emplace_back("Average Search Length", fixed_decimals(zb::tree::average_search_length(m.nodes), 2));
    out.emplace_back("Weighted Path Length", fixed_decimals(zb::tree::weighted_path_length(m.nodes), 2));
    if (stop.stop_requested()) return out;
    out.emplace_back("Tree Diameter", int_text(zb::tree::diameter(m.nodes)));
    return out;
}

// Every measure of get_all_features that is not a stored statistic, from the walks of the tree.
struct WalkMeasures {
    zb::tree::Derived d;
    zb::tree::LevelWidths w;
    // Along with the two counts below, these stay zero for a walk that was skipped by a stop, so
    // zeros are meaningful only after a complete run.
    double skewness, asl, wpl;
    std::int64_t critical_nodes, diameter;
};

// A stopped call skips the walks still to come (each sets up arrays of the tree's size first).
WalkMeasures walk_measures(const PriceTreeModel& m) {
    const auto stop = zb::common::current_stop_token();
    // The empty braces zero every field, so an early return copies no indeterminate values.
    WalkMeasures r{};
    r.d = zb::tree::derived_measures(m.stats);
    // Computed once here for all three widths, whereas each width property runs level_widths
    // again.
    r.w = zb::tree::level_widths(m.nodes);
    if (stop.stop_requested()) return r;
    r.skewness = zb::tree::skewness(m.nodes);
    if (stop.stop_requested()) return r;
    r.asl = zb::tree::average_search_length(m.nodes);
    r.wpl = zb::tree::weighted_path_length(m.nodes);
    if (stop.stop_requested()) return r;
    // Takes the whole model rather than its nodes alone, unlike the other walks here.
    r.critical_nodes = zb::tree::critical_nodes(m);
    if (stop.stop_requested()) return r;
    r.diameter = zb::tree::diameter(m.nodes);
    return r;
}

// Nodes put into the drawing lists between two checks for a pending signal.
constexpr std::size_t kSignalBlock = std::size_t{1} << 14;

// The probability is a fraction and is shown as a percentage: 0.4 prints as "40.00%". The time is
// the raw integer, not calendar text as in the statistics table.
std::string node_label(const TreeNode& nd) {
    using zb::tree::fixed_decimals;
    return "Price: " + fixed_decimals(nd.price, 2) + "\nVolume: " + fixed_decimals(nd.volume, 2) +
           "\nProb: " + fixed_decimals(nd.probability * 100.0, 2) + "%\nTime: " + zb::tree::int_text(nd.time);
}

// Makes a str from the first len bytes of s, so a parent's id can be cut from its child's path
// without a temporary string. len must not exceed s.size().
PyObject* str_of(const std::string& s, std::size_t len) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(len));
}

}  // namespace

// A new instance wraps a default-built model, which is what every reader works on until build_tree
// has succeeded.
ZB_CONSTRUCTOR(PriceTree, 0) { return price_tree_class().make(PriceTreeModel{}); }

// In the docstring's example no two neighbouring prices are equal, so the five ticks give five
// nodes. The second 10.2 is not merged with the first because 9.9 and 10.1 lie between them: it
// goes right at 10.0 and, not being smaller, right again at the first 10.2. The leaves are 9.9,
// 10.1 and that last 10.2.
ZB_METHOD(PriceTree, build_tree, 3,
          "由成交序列建立价格树：每段相同价格的连续成交合并为一个节点（成交量相加、时间取最早），其余成交从根按价格下行插入（小于节点价格向左，否则向右）；建完后重新统计树的形状。\n"
          "\n"
          "参数:\n"
          "  times: 一维 int64 时间数组\n"
          "  prices: 一维 float64 价格数组\n"
          "  volumes: 一维 float64 成交量数组（全部元素计入总成交量）\n"
          "\n"
          "times 为空时不做任何改变；prices 或 volumes 比 times 短时抛出 ValueError，原有的树保持不变。\n"
          "\n"
          "返回:\n"
          "  None（树保存在实例中）\n"
          "\n"
          "错误:\n"
          "  ValueError：prices 或 volumes 比 times 短\n"
          "  TypeError：数组 dtype 或维数不符\n"
          "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
          "\n"
          "示例:\n"
          "  >>> tree = PriceTree()\n"
          "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
          "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
          "  >>> tree.total_nodes, tree.leaf_nodes\n"
          "  (5, 3)",
          "times", "prices", "volumes") {
    // With this order a busy instance is reported ahead of any mistake in the arguments. The
    // borrow lasts until the method returns.
    auto self = price_tree_class().borrow_mut(call);  // taken before the arguments are converted
    if (!self) return nullptr;
    // Declared outside the lambda, so the arrays outlive the views that the build reads from.
    ArrayRef<int64_t, 1> times;
    ArrayRef<double, 1> prices, volumes;
    if (!call.arg<kind::I64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, prices) ||
        !call.arg<kind::F64Arr1>(2, volumes))
        return nullptr;
    PriceTreeModel& model = *self;
    auto r = run_interruptible([&] {
        return zb::tree::build_tree(model, times.view(), prices.view(), volumes.view());
    });
    if (!r) return nullptr;  // interrupted: the tree stays as it was
    // Here a true inner value means failure: build_tree hands back an optional error, unlike the
    // Result values elsewhere, where true means success.
    if (*r) return raise(**r);
    return none();
}

ZB_METHOD_NOARGS(PriceTree, get_tree_statistics, "树的 20 行统计表：(名称, 数值文本) 元组的列表。\n"
                 "\n"
                 "返回:\n"
                 "  list[tuple[str, str]]，20 行 (名称, 数值文本)\n"
                 "\n"
                 "错误:\n"
                 "  RuntimeError \"Already mutably borrowed\"：另一线程正在同一实例上运行 build_tree\n"
                 "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
                 "\n"
                 "示例:\n"
                 "  >>> tree = PriceTree()\n"
                 "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
                 "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
                 "  >>> tree.get_tree_statistics()[:2]\n"
                 "  [('Tree Depth (min/avg/max)', '0/1.20/2'), ('Total Nodes', '5')]") {
    auto self = price_tree_class().borrow(call);
    if (!self) return nullptr;
    const PriceTreeModel& m = *self;
    // m refers into the borrowed model, so self has to stay in scope until the table is complete.
    auto r = run_interruptible([&] { return statistics_lines(m); });
    if (!r) return nullptr;
    const auto& lines = *r;
    // The list starts with null slots that the loop fills. If a row fails, Ref releases the list
    // together with the rows already in it.
    Ref out(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PyObject* t = tuple_steal({to_py(lines[i].first), to_py(lines[i].second)});
        if (!t) return nullptr;
        // The list takes over the reference to t, which is why t is a raw pointer with no release
        // of its own.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t);
    }
    return out.release();
}

// The seven groups hold 32 values for the 30 properties, because price_range and time_range are
// each split into two entries. Integer measures come back as float here, while the properties keep
// them as integers.
ZB_METHOD_NOARGS(PriceTree, get_all_features,
                 "全部度量，按七组返回：{组名: {特征名: float}}。键的顺序不作保证。\n"
                 "\n"
                 "错误:\n"
                 "  RuntimeError \"Already mutably borrowed\"：另一线程正在同一实例上运行 build_tree\n"
                 "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
                 "\n"
                 "示例:\n"
                 "  >>> tree = PriceTree()\n"
                 "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
                 "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
                 "  >>> features = tree.get_all_features()\n"
                 "  >>> len(features), sorted(features)[:3]\n"
                 "  (7, ['balance', 'data', 'distribution'])") {
    auto self = price_tree_class().borrow(call);
    if (!self) return nullptr;
    const PriceTreeModel& m = *self;
    const auto& s = m.stats;
    // All walks finish before the first dict is made, so an interrupt here leaves no Python
    // objects to clean up.
    auto r = run_interruptible([&] { return walk_measures(m); });
    if (!r) return nullptr;
    const auto& d = r->d;
    const auto& w = r->w;
    // The conversion is exact up to 2^53; a larger integer, such as a time in very fine units, is
    // rounded to the nearest double.
    auto f = [](std::int64_t v) { return static_cast<double>(v); };
    Ref out(PyDict_New());
    if (!out) return nullptr;
    // Each entry owns a reference through a raw pointer. From here on the method must not return
    // before the release loop below has run.
    const std::pair<const char*, PyObject*> groups[] = {
        {"structure", float_group({{"min_depth", f(s.min_depth)},
                                   {"max_depth", f(s.max_depth)},
                                   {"avg_depth", d.avg_depth},
                                   {"total_nodes", f(s.total_nodes)},
                                   {"leaf_nodes", f(s.leaf_nodes)},
                                   {"internal_nodes", f(s.internal_nodes)}})},
        {"distribution", float_group({{"leaf_internal_ratio", d.leaf_internal_ratio},
                                      {"degree_one_nodes", f(s.degree_one_nodes)},
                                      {"degree_two_nodes", f(s.degree_two_nodes)},
                                      {"degree_ratio", d.degree_ratio}})},
        {"balance", float_group({{"avg_balance_factor", d.avg_balance_factor},
                                 {"max_balance_factor", f(s.max_balance_factor)},
                                 {"skewness", r->skewness}})},
        {"path_tree", float_group({{"avg_path_length", d.avg_path_length},
                                   {"max_path_length", f(s.max_path_length)},
                                   {"avg_subtree_nodes", d.avg_subtree_nodes},
                                   {"max_subtree_nodes", f(s.max_subtree_nodes)}})},
        {"shape", float_group({{"min_width", f(w.min)},
                               {"max_width", f(w.max)},
                               {"avg_width", w.avg},
                               {"completeness", d.completeness},
                               {"density", d.density},
                               {"critical_nodes", f(r->critical_nodes)}})},
        {"efficiency", float_group({{"asl", r->asl}, {"wpl", r->wpl}, {"diameter", f(r->diameter)}})},
        {"data", float_group({{"total_volume", s.total_volume},
                              {"avg_volume_per_node", d.avg_volume_per_node},
                              {"min_price", s.min_price},
                              {"max_price", s.max_price},
                              {"earliest_time", f(s.earliest_time)},
                              {"latest_time", f(s.latest_time)}})},
    };
    bool ok = true;
    // A failure only clears ok instead of returning, and the test of ok keeps later groups from
    // being stored after it.
    for (const auto& [name, group] : groups) {
        if (!group) ok = false;
        if (ok && PyDict_SetItemString(out.get(), name, group) != 0) ok = false;
    }
    // PyDict_SetItemString added its own reference, so ours is given up on success too. Py_XDECREF
    // accepts the null left by a group that could not be built.
    for (const auto& g : groups) Py_XDECREF(g.second);
    if (!ok) return nullptr;
    return out.release();
}

// Works in two passes with the same writer: the first counts the characters, the second writes
// them straight into a str of that size. One shared borrow spans both passes, so the nodes cannot
// be rebuilt in between and the count fits exactly.
ZB_METHOD_NOARGS(PriceTree, get_tree_structure, "整棵树的多行文本；没有树时为 \"Empty tree\"。\n"
                 "\n"
                 "返回:\n"
                 "  str，每个节点的价格、成交量、成交量占比、时间及左右子树\n"
                 "\n"
                 "错误:\n"
                 "  RuntimeError \"Already mutably borrowed\"：另一线程正在同一实例上运行 build_tree\n"
                 "  MemoryError \"PriceTree.get_tree_structure(): 树结构文本过大（<n> 个字符）：…\"：文本长度超出 str 的上限，\n"
                 "  或超过当前可用内存（在写出文本之前拒绝）\n"
                 "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
                 "\n"
                 "示例:\n"
                 "  >>> PriceTree().get_tree_structure()\n"
                 "  'Empty tree'\n"
                 "  >>> tree = PriceTree()\n"
                 "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
                 "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
                 "  >>> tree.get_tree_structure().splitlines()[1]\n"
                 "  '    price: 10.0,'") {
    auto self = price_tree_class().borrow(call);
    if (!self) return nullptr;
    const auto& nodes = self->nodes;
    auto counted = run_interruptible([&] {
        CountSink c;
        zb::tree::write_structure(nodes, c);
        // The sink is returned by value, so the count outlives the lambda that produced it.
        return c;
    });
    if (!counted) return nullptr;
    const CountSink& count = *counted;
    // The text's length is known once counted: one that cannot be held is refused before it is
    // written, with the length it would have.
    const std::string what = count.overflow ? std::string("树结构文本过大（超过 2^64 个字符）")
                                            : "树结构文本过大（" + std::to_string(count.n) + " 个字符）";
    constexpr const char* kName = "PriceTree.get_tree_structure";
    // Half the maximum is 2^62 - 1 with a 64-bit Py_ssize_t. This leaves room for the 64 added
    // below and makes the later cast to Py_ssize_t lossless.
    if (count.overflow || count.n > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max() / 2))
        return raise(zb::memory_error(std::string(kName) + "(): " + what + "：超出 str 的长度上限"));
    // The str object's header comes on top of its characters.
    if (auto fits = zb::common::fillable_count(kName, what, static_cast<std::size_t>(count.n) + 64, 1); !fits)
        return raise(fits.error());
    // A maximum character of 127 selects one byte per character, so the count in characters equals
    // the count in bytes. Any non-ASCII output from the writer would break both the size and the
    // string.
    Ref s(PyUnicode_New(static_cast<Py_ssize_t>(count.n), 127));  // the text is ASCII
    if (!s) {
        // Only a MemoryError is replaced by a message that states the length; any other exception
        // goes out unchanged. It has to be cleared first because a new one is raised in its place.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
        PyErr_Clear();
        return raise(zb::memory_error(std::string(kName) + "(): " + what + "：无法分配"));
    }
    // Writing into a str is permitted only while it is new and nothing else refers to it, as here.
    // PyUnicode_New has already placed the terminating zero.
    char* text = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s.get()));
    auto filled = run_interruptible([&] {
        FillSink fill{text};
        zb::tree::write_structure(nodes, fill);
        // The value itself carries no information; it lets the caller tell a finished run from an
        // interrupted one.
        return true;
    });
    // An interrupted fill leaves a partly written str, which Ref releases before any Python code
    // can see it.
    if (!filled) return nullptr;
    return s.release();
}

// Creates Python objects at every node, so it does not use run_interruptible and polls for signals
// itself.
ZB_METHOD_NOARGS(PriceTree, get_visualization_data,
                 "绘图数据：(节点列表 [(id, 标签)], 边列表 [(父 id, 子 id)])，节点按先序排列；根的 id 为 \"0\"，左子节点追加 \"L\"，右子节点追加 \"R\"。\n"
                 "\n"
                 "返回:\n"
                 "  tuple (nodes, edges)：nodes 为 (id, 标签文本) 的 list，edges 为 (父 id, 子 id) 的 list\n"
                 "\n"
                 "错误:\n"
                 "  RuntimeError \"Already mutably borrowed\"：另一线程正在同一实例上运行 build_tree\n"
                 "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
                 "\n"
                 "示例:\n"
                 "  >>> tree = PriceTree()\n"
                 "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
                 "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
                 "  >>> nodes, edges = tree.get_visualization_data()\n"
                 "  >>> [n for n, _ in nodes], edges[:2]\n"
                 "  (['0', '0L', '0R', '0RL', '0RR'], [('0', '0L'), ('0', '0R')])") {
    auto self = price_tree_class().borrow(call);
    if (!self) return nullptr;
    Ref nodes(PyList_New(0)), edges(PyList_New(0));
    if (!nodes || !edges) return nullptr;
    // Id of the node being visited, one character per level. The buffer is reused for the whole
    // walk.
    std::string path;
    bool ok = true;
    std::size_t visited = 0;
    // The callback returns nothing and so cannot end the walk. After a failure the remaining nodes
    // are still visited, but leave at once and make no further Python calls.
    zb::tree::preorder(self->nodes, [&](std::int64_t i, std::int64_t depth, char step) {
        if (!ok) return;
        // Polls once per block of 16384 nodes, so a smaller tree is finished without a poll.
        if (++visited % kSignalBlock == 0 && signal_raised()) {
            ok = false;
            return;
        }
        const auto d = static_cast<std::size_t>(depth);
        // Cutting to the depth leaves the parent's id, since preorder visits a node's subtree
        // right after it. After "0L", node "0R" has depth 1: the path is cut to "0" and R is
        // added. Its child "0RL" has depth 2 and keeps "0R".
        path.resize(d);
        path.push_back(step);
        Ref node(tuple_steal({str_of(path, d + 1), to_py(node_label(self->nodes[static_cast<std::size_t>(i)]))}));
        // PyList_Append adds its own reference, unlike PyList_SET_ITEM, so the Ref must keep and
        // release ours.
        if (!node || PyList_Append(nodes.get(), node.get()) != 0) {
            ok = false;
            return;
        }
        // The root has no parent and therefore adds no edge, which leaves one edge fewer than
        // nodes.
        if (d == 0) return;
        // The path has d + 1 characters and its first d are the parent's id: at depth 2 "0RL"
        // gives the edge ("0R", "0RL").
        Ref edge(tuple_steal({str_of(path, d), str_of(path, d + 1)}));
        if (!edge || PyList_Append(edges.get(), edge.get()) != 0) ok = false;
    });
    if (!ok) return nullptr;
    // release gives both lists to tuple_steal, so the Refs no longer free them at the end of the
    // method.
    return tuple_steal({nodes.release(), edges.release()});
}

namespace {
// Lists everything Python can see of the class; a new method must be added here as well as defined
// above. The properties compute at each access and store nothing, so those given m.nodes repeat
// their walk every time, and they do so without run_interruptible. For many measures at once
// get_all_features does each walk a single time.
const NativeClass<PriceTreeModel>& price_tree_class() {
    using M = PriceTreeModel;
    using namespace zb::tree;
    // A function-local static: built on the first call, with initialization guarded against
    // concurrent callers, and then shared by every entry.
    static const auto cls =
        NativeClass<M>("PriceTree",
                       "价格树：以价格为键的二叉搜索树，每段相同价格的连续成交为一个节点；建树后提供深度、平衡、宽度、检索长度等 30 个度量。\n"
                       "\n"
                       "用法：PriceTree() 建一棵空树，build_tree 由成交序列建树，随后读取只读属性（min_depth、max_depth、avg_depth、total_nodes、\n"
                       "leaf_nodes、total_volume、price_range 等 30 个度量）或调用 get_tree_statistics、get_all_features、get_tree_structure、\n"
                       "get_visualization_data。\n"
                       "\n"
                       "参数:\n"
                       "  构造函数不带参数\n"
                       "\n"
                       "返回:\n"
                       "  PriceTree 实例；建树前 total_nodes 为 0\n"
                       "\n"
                       "错误:\n"
                       "  TypeError：构造函数带了参数\n"
                       "  除此之外不报错；建树的错误见 build_tree\n"
                       "\n"
                       "示例:\n"
                       "  >>> tree = PriceTree()\n"
                       "  >>> tree.build_tree(np.arange(5, dtype=np.int64), np.array([10.0, 10.2, 9.9, 10.1, 10.2]),\n"
                       "  ...                 np.array([100.0, 200.0, 300.0, 100.0, 50.0]))\n"
                       "  >>> tree.total_nodes, tree.max_depth, tree.total_volume\n"
                       "  (5, 2, 750.0)")
            .constructor(ZB_CONSTRUCTOR_REF(PriceTree))
            .method(ZB_METHOD_REF(PriceTree, build_tree))
            .method(ZB_METHOD_REF(PriceTree, get_tree_statistics))
            .method(ZB_METHOD_REF(PriceTree, get_all_features))
            .method(ZB_METHOD_REF(PriceTree, get_tree_structure))
            .method(ZB_METHOD_REF(PriceTree, get_visualization_data))
            .property("min_depth", [](const M& m) { return to_py(m.stats.min_depth); })
            .property("max_depth", [](const M& m) { return to_py(m.stats.max_depth); })
            .property("avg_depth", [](const M& m) { return to_py(derived_measures(m.stats).avg_depth); })
            .property("total_nodes", [](const M& m) { return to_py(m.stats.total_nodes); })
            .property("leaf_nodes", [](const M& m) { return to_py(m.stats.leaf_nodes); })
            .property("internal_nodes", [](const M& m) { return to_py(m.stats.internal_nodes); })
            .property("leaf_internal_ratio",
                      [](const M& m) { return to_py(derived_measures(m.stats).leaf_internal_ratio); })
            .property("degree_one_nodes", [](const M& m) { return to_py(m.stats.degree_one_nodes); })
            .property("degree_two_nodes", [](const M& m) { return to_py(m.stats.degree_two_nodes); })
            .property("degree_ratio", [](const M& m) { return to_py(derived_measures(m.stats).degree_ratio); })
            .property("avg_balance_factor",
                      [](const M& m) { return to_py(derived_measures(m.stats).avg_balance_factor); })
            .property("max_balance_factor", [](const M& m) { return to_py(m.stats.max_balance_factor); })
            .property("skewness", [](const M& m) { return to_py(skewness(m.nodes)); })
            .property("avg_path_length", [](const M& m) { return to_py(derived_measures(m.stats).avg_path_length); })
            .property("max_path_length", [](const M& m) { return to_py(m.stats.max_path_length); })
            .property("avg_subtree_nodes",
                      [](const M& m) { return to_py(derived_measures(m.stats).avg_subtree_nodes); })
            .property("max_subtree_nodes", [](const M& m) { return to_py(m.stats.max_subtree_nodes); })
            .property("min_width", [](const M& m) { return to_py(level_widths(m.nodes).min); })
            .property("max_width", [](const M& m) { return to_py(level_widths(m.nodes).max); })
            .property("avg_width", [](const M& m) { return to_py(level_widths(m.nodes).avg); })
            .property("completeness", [](const M& m) { return to_py(derived_measures(m.stats).completeness); })
            .property("density", [](const M& m) { return to_py(derived_measures(m.stats).density); })
            .property("critical_nodes", [](const M& m) { return to_py(critical_nodes(m)); })
            .property("asl", [](const M& m) { return to_py(average_search_length(m.nodes)); })
            .property("wpl", [](const M& m) { return to_py(weighted_path_length(m.nodes)); })
            .property("diameter", [](const M& m) { return to_py(diameter(m.nodes)); })
            .property("total_volume", [](const M& m) { return to_py(m.stats.total_volume); })
            .property("avg_volume_per_node",
                      [](const M& m) { return to_py(derived_measures(m.stats).avg_volume_per_node); })
            .property("price_range",
                      [](const M& m) { return tuple_steal({to_py(m.stats.min_price), to_py(m.stats.max_price)}); })
            .property("time_range", [](const M& m) {
                // Raw integers as stored in the statistics, in contrast to the calendar text of
                // the table's time row.
                return tuple_steal({to_py(m.stats.earliest_time), to_py(m.stats.latest_time)});
            });
    // The reference stays valid after the return because the static object lives until the program
    // ends.
    return cls;
}
// Hands out a new reference on each call, which the caller then owns.
PyObject* price_tree_type() { return price_tree_class().type_new_ref(); }
}  // namespace

// Registers the function rather than a finished type, so the class table is built when the type is
// first asked for and not during static initialization.
ZB_CLASS(PriceTree, &price_tree_type);
