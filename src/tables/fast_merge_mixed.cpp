// Python entry of the hash join of tables of Python cell objects (`fast_merge_mixed`): pandas
// objects through `values`/`index`, lists of row lists, or anything with `shape` and (i, j)
// items. Key cells become strings, float bit patterns, integers or timestamp counts; merged rows
// hold the tables' own cell objects.
#include <cstring>
#include <string>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "tables/join_core.hpp"
#include "tables/join_result.hpp"

using namespace zb::py;
using zb::join::kNone;
using zb::join::Pair;

namespace {

// Rows of new references to cell objects, released with the table (left on a thread that may
// hold no interpreter lock, see core/forced_unwind.hpp).
struct CellTable {
    std::vector<std::vector<PyObject*>> rows;
    CellTable() = default;
    CellTable(const CellTable&) = delete;
    CellTable& operator=(const CellTable&) = delete;
    ~CellTable() {
        if (zb::common::leave_python_alone()) return;
        for (auto& row : rows)
            for (PyObject* c : row) Py_DECREF(c);
    }
    std::size_t width() const { return rows.empty() ? 0 : rows[0].size(); }
};

// Reads obj through `shape` and one (i, j) item access per cell.
bool read_cells_by_shape(PyObject* obj, CellTable& t) {
    Ref shape(PyObject_GetAttrString(obj, "shape"));
    if (!shape) {
        if (!clear_ordinary_error()) return false;
        PyErr_SetString(PyExc_ValueError, "无法获取数组形状");
        return false;
    }
    if (!PyTuple_Check(shape.get())) return mismatch(shape.get(), "tuple");
    if (PyTuple_GET_SIZE(shape.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                     PyTuple_GET_SIZE(shape.get()));
        return false;
    }
    std::size_t rows = 0, cols = 0;
    if (!kind::USize::convert(PyTuple_GET_ITEM(shape.get(), 0), rows) ||
        !kind::USize::convert(PyTuple_GET_ITEM(shape.get(), 1), cols))
        return false;
    if (!zb::common::mul_size(rows, cols)) {
        PyErr_SetString(PyExc_MemoryError, "数组形状过大");
        return false;
    }
    // Nothing is reserved from the shape: a shape larger than the object fails at its first
    // missing item, with that item's error.
    for (std::size_t i = 0; i < rows; ++i) {
        t.rows.emplace_back();
        auto& row = t.rows.back();
        for (std::size_t j = 0; j < cols; ++j) {
            Ref key(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(j)));
            if (!key) return false;
            PyObject* cell = PyObject_GetItem(obj, key.get());
            if (!cell) return false;
            row.push_back(cell);
        }
    }
    return true;
}

// 1 when obj has the attribute, 0 when it has not or looking it up failed with an ordinary
// exception, -1 with the exception set when the lookup was interrupted (KeyboardInterrupt,
// SystemExit).
int has_attr(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v) {
        Py_DECREF(v);
        return 1;
    }
    return clear_ordinary_error() ? 0 : -1;
}

bool read_table_cells(PyObject* obj, CellTable& t) {
    const int has_values = has_attr(obj, "values");
    if (has_values < 0) return false;
    const int has_index = has_values ? has_attr(obj, "index") : 0;
    if (has_index < 0) return false;
    if (has_values && has_index) {
        Ref values(PyObject_GetAttrString(obj, "values"));
        if (!values) return false;
        return read_cells_by_shape(values.get(), t);
    }
    if (PyList_Check(obj)) {
        const Py_ssize_t n = PyList_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(obj, i);
            if (!PyList_Check(item)) {
                PyErr_SetString(PyExc_ValueError, "数据必须是二维列表");
                return false;
            }
            t.rows.emplace_back();
            auto& row = t.rows.back();
            // Read by index each time: a cell's conversion never runs here, but stay in bounds.
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j) row.push_back(Py_NewRef(PyList_GET_ITEM(item, j)));
        }
        return true;
    }
    return read_cells_by_shape(obj, t);
}

enum class KeyKind : uint8_t { Str, Float, Int, Timestamp };

struct MixedKey {
    KeyKind kind = KeyKind::Float;
    uint64_t word = 0;
    std::string text;

    bool operator==(const MixedKey& o) const {
        return kind == o.kind && (kind == KeyKind::Str ? text == o.text : word == o.word);
    }
    void hash_into(zb::join::KeyHasher& h) const {
        h.word(static_cast<uint64_t>(kind));
        if (kind == KeyKind::Str) h.bytes(text.data(), text.size());
        else h.word(word);
    }
};

bool utf8_of(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

bool str_key(PyObject* cell, MixedKey& k) {
    Ref s(PyObject_Str(cell));
    if (!s) return false;
    k.kind = KeyKind::Str;
    return utf8_of(s.get(), k.text);
}

// One key cell, by the first rule that applies.
bool mixed_key(PyObject* cell, MixedKey& k) {
    if (PyUnicode_Check(cell)) {
        k.kind = KeyKind::Str;
        return utf8_of(cell, k.text);
    }
    // A type with neither a float nor an index conversion fails both of the next two rules; it
    // skips them without raising and discarding two exceptions (timestamps, dates, None).
    const PyNumberMethods* num = Py_TYPE(cell)->tp_as_number;
    const bool numeric = PyFloat_Check(cell) || (num && (num->nb_float || num->nb_index));
    if (numeric) {
        const double d = PyFloat_AsDouble(cell);
        if (!(d == -1.0 && PyErr_Occurred())) {
            k.kind = KeyKind::Float;
            std::memcpy(&k.word, &d, sizeof d);
            return true;
        }
        // A failed conversion moves on to the next rule; an interrupted one ends the join.
        if (!clear_ordinary_error()) return false;
        if (Ref idx{PyNumber_Index(cell)}) {
            const long long v = PyLong_AsLongLong(idx.get());
            if (!(v == -1 && PyErr_Occurred())) {
                k.kind = KeyKind::Int;
                k.word = static_cast<uint64_t>(v);
                return true;
            }
        }
        if (!clear_ordinary_error()) return false;
    }
    Ref qual(PyType_GetQualName(Py_TYPE(cell)));
    if (!qual) return false;
    std::string name;
    if (!utf8_of(qual.get(), name)) return false;
    if (name == "Timestamp") {
        if (Ref value{PyObject_GetAttrString(cell, "value")}) {
            const long long v = PyLong_AsLongLong(value.get());
            if (!(v == -1 && PyErr_Occurred())) {
                k.kind = KeyKind::Timestamp;
                k.word = static_cast<uint64_t>(v);
                return true;
            }
        }
        if (!clear_ordinary_error()) return false;
        return str_key(cell, k);
    }
    if (name.find("datetime") != std::string::npos || name.find("date") != std::string::npos ||
        name.find("time") != std::string::npos)
        return str_key(cell, k);
    PyErr_SetString(PyExc_TypeError, ("不支持的键类型: " + name + " (尝试转换为字符串或时间戳失败)").c_str());
    return false;
}

bool row_key(const std::vector<PyObject*>& row, const std::vector<uint64_t>& keys, MixedKey* out) {
    for (std::size_t q = 0; q < keys.size(); ++q)
        if (!mixed_key(row[static_cast<std::size_t>(keys[q])], out[q])) return false;
    return true;
}

uint64_t hash_key(const MixedKey* k, std::size_t m) {
    zb::join::KeyHasher h;
    for (std::size_t q = 0; q < m; ++q) k[q].hash_into(h);
    return h.h;
}

bool same_key(const MixedKey* a, const MixedKey* b, std::size_t m) {
    for (std::size_t q = 0; q < m; ++q)
        if (!(a[q] == b[q])) return false;
    return true;
}

// Pairs of one join: the indexed table's keys first (all rows, ascending), then the driving rows.
bool mixed_pairs(const CellTable& drive, const std::vector<uint64_t>& dk, const CellTable& indexed,
                 const std::vector<uint64_t>& ik, bool keep_unmatched, bool outer, std::vector<Pair>& out) {
    const std::size_t m = ik.size(), n = indexed.rows.size();
    auto count = zb::common::mul_size(n, m);
    if (!count) {
        PyErr_NoMemory();
        return false;
    }
    std::vector<MixedKey> keys(*count);
    for (std::size_t r = 0; r < n; ++r)
        if (!row_key(indexed.rows[r], ik, keys.data() + r * m)) return false;
    std::vector<uint64_t> hashes(n);
    for (std::size_t r = 0; r < n; ++r) hashes[r] = hash_key(keys.data() + r * m, m);
    zb::join::KeyIndex index;
    index.build(n, [&](std::size_t r) { return hashes[r]; },
                [&](std::size_t a, std::size_t b) { return same_key(keys.data() + a * m, keys.data() + b * m, m); });
    std::vector<MixedKey> cur(dk.size());
    auto probe = [&](std::size_t i, uint64_t& h) {
        if (!row_key(drive.rows[i], dk, cur.data())) return false;
        h = hash_key(cur.data(), cur.size());
        return true;
    };
    auto same_as = [&](std::size_t rep) { return cur.size() == m && same_key(cur.data(), keys.data() + rep * m, m); };
    // Each driving row's group first, so that the pairs are counted and the result checked against
    // the memory available before any pair is written; then the pairs of probe_join / outer_join
    // (join_core.hpp), in the same order.
    const std::size_t rows = drive.rows.size();
    std::vector<int64_t> group(rows);
    std::vector<char> matched(outer ? index.groups() : 0, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        uint64_t h = 0;
        if (!probe(i, h)) return false;
        const int64_t g = index.find(h, same_as);
        group[i] = g;
        if (g == kNone) {
            total += keep_unmatched || outer ? 1 : 0;
            continue;
        }
        total = zb::common::sat_add(total, index.size(static_cast<std::size_t>(g)));
        if (outer) matched[static_cast<std::size_t>(g)] = 1;
    }
    if (outer)
        for (std::size_t g = 0; g < index.groups(); ++g)
            if (!matched[g]) total = zb::common::sat_add(total, index.size(g));
    // A pair holds its two indices (slot and integer object) and its row list (object and one slot
    // per cell; the cells themselves are shared).
    const std::size_t width = drive.width() + indexed.width();
    const std::size_t per_pair = zb::common::sat_add(sizeof(Pair) + 2 * (8 + 32) + 56, zb::common::sat_mul(width, 8));
    if (auto fits = zb::common::fillable_count("fast_merge_mixed", "连接结果过大，无法分配 " + std::to_string(total) + " 行",
                                               total, per_pair);
        !fits) {
        raise(fits.error());
        return false;
    }
    out.reserve(total);
    for (std::size_t i = 0; i < rows; ++i) {
        const int64_t g = group[i];
        if (g == kNone) {
            if (keep_unmatched || outer) out.push_back({static_cast<int64_t>(i), kNone});
            continue;
        }
        for (int64_t j = index.first(static_cast<std::size_t>(g)); j != kNone; j = index.next(static_cast<std::size_t>(j)))
            out.push_back({static_cast<int64_t>(i), j});
    }
    if (outer)
        for (std::size_t g = 0; g < index.groups(); ++g) {
            if (matched[g]) continue;
            for (int64_t j = index.first(g); j != kNone; j = index.next(static_cast<std::size_t>(j)))
                out.push_back({kNone, j});
        }
    return true;
}


// ((first indices, second indices), merged rows): cells of `a`'s row then of `b`'s row, a missing
// side filled with as many None as its table's first row has cells.
PyObject* mixed_result(const std::vector<Pair>& pairs, const CellTable& a, const CellTable& b) {
    auto part = [](const CellTable& t, int64_t r) { return r == kNone ? t.width() : t.rows[static_cast<std::size_t>(r)].size(); };
    auto put = [&part](PyObject* row, Py_ssize_t& pos, const CellTable& t, int64_t r) {
        for (std::size_t c = 0, w = part(t, r); c < w; ++c) {
            PyObject* cell = r == kNone ? Py_None : t.rows[static_cast<std::size_t>(r)][c];
            PyList_SET_ITEM(row, pos++, Py_NewRef(cell));
        }
    };
    return zb::join::pairs_result(
        pairs, [&](const Pair& p) { return part(a, p.a) + part(b, p.b); },
        [&](PyObject* row, Py_ssize_t& pos, const Pair& p) {
            put(row, pos, a, p.a);
            put(row, pos, b, p.b);
            return true;
        });
}

bool keys_fit(const CellTable& t, const std::vector<uint64_t>& keys) {
    for (const auto& row : t.rows)
        for (uint64_t k : keys)
            if (k >= row.size()) return false;
    return true;
}

}  // namespace

ZB_FUNCTION(fast_merge_mixed, 4,
            "高性能merge函数，支持字符串和数值类型的连接键\n"
            "\n"
            "对两个由 Python 对象组成的表做哈希连接。表可以是 pandas 对象（读取 values）、二维列表，或任何有 shape 属性并支持 [i, j] 取值的对象。键的类型：字符串；可转为浮点数的对象（1 与 1.0 相等，但与 \"1\" 不相等）；整数；pandas Timestamp（按其 value）；名称含 datetime/date/time 的对象按 str() 文本。\n"
            "\n"
            "参数:\n"
            "  left_data: 左表\n"
            "  right_data: 右表\n"
            "  left_keys: 左表连接键的列位置列表\n"
            "  right_keys: 右表连接键的列位置列表（与 left_keys 等长）\n"
            "  how: 连接类型 \"inner\"/\"left\"/\"right\"/\"outer\"，默认 \"inner\"\n"
            "\n"
            "返回:\n"
            "  ((索引列表1, 索引列表2), 合并行列表)，合并行中是表中原有的单元格对象；没有匹配的一侧索引为 None，按该表第一行的宽度以 None 填充。right 连接由右表驱动，右表的单元格在前。\n"
            "\n"
            "错误:\n"
            "  ValueError \"不支持的连接类型: <how>\"；\"左表和右表的连接键数量必须相同\"；\"左表连接键索引超出范围\"（右表同理）\n"
            "  TypeError：表无法按行列读取\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"数据必须是二维列表\"；\"无法获取数组形状\"；\"expected tuple of length 2, but got tuple of length <m>\"：表无法按行列读取\n"
            "  MemoryError \"fast_merge_mixed(): 连接结果过大，无法分配 <行数> 行：需要 …，当前可用内存仅 …\"：数出匹配行数后、\n"
            "  写出结果之前，结果超过当前可用内存时\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> left = [[\"000001\", 1.5], [\"000002\", 2.5]]\n"
            "  >>> right = [[\"000002\", \"B\"], [\"000003\", \"C\"]]\n"
            "  >>> fast_merge_mixed(left, right, [0], [0], how=\"outer\")\n"
            "  (([0, 1, None], [None, 0, 1]), [['000001', 1.5, None, None], ['000002', 2.5, '000002', 'B'], [None, None, '000003', 'C']])",
            "left_data", "right_data", "left_keys", "right_keys", "how") {
    PyObject* lobj = nullptr;
    PyObject* robj = nullptr;
    std::vector<uint64_t> lk, rk;
    std::string how_s = "inner";
    if (!call.arg<kind::Any>(0, lobj) || !call.arg<kind::Any>(1, robj) || !call.arg<kind::List<kind::U64>>(2, lk) ||
        !call.arg<kind::List<kind::U64>>(3, rk) || !call.opt<kind::Str>(4, how_s, NoneIs::Value))
        return nullptr;
    if (lk.size() != rk.size()) return raise(zb::value_error("左表和右表的连接键数量必须相同"));
    CellTable left, right;
    if (!read_table_cells(lobj, left) || !read_table_cells(robj, right)) return nullptr;
    if (!keys_fit(left, lk)) return raise(zb::value_error("左表连接键索引超出范围"));
    if (!keys_fit(right, rk)) return raise(zb::value_error("右表连接键索引超出范围"));
    zb::join::How how;
    if (!zb::join::parse_how(how_s, how)) return raise(zb::value_error("不支持的连接类型: " + how_s));
    std::vector<Pair> pairs;
    switch (how) {
        case zb::join::How::Inner:
            if (!mixed_pairs(left, lk, right, rk, false, false, pairs)) return nullptr;
            return mixed_result(pairs, left, right);
        case zb::join::How::Left:
            if (!mixed_pairs(left, lk, right, rk, true, false, pairs)) return nullptr;
            return mixed_result(pairs, left, right);
        case zb::join::How::Right:
            if (!mixed_pairs(right, rk, left, lk, true, false, pairs)) return nullptr;
            return mixed_result(pairs, right, left);
        case zb::join::How::Outer:
            if (!mixed_pairs(left, lk, right, rk, true, true, pairs)) return nullptr;
            return mixed_result(pairs, left, right);
    }
    return nullptr;
}
