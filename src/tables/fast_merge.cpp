// Python entries of the hash joins of float64 tables on key columns: `fast_merge` (inner, left,
// right, outer, with row indices) and `fast_inner_join_dataframes` (inner join of two frames'
// float64 values, without the right key columns). Keys are the raw bit patterns of the cells.
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "tables/join_core.hpp"
#include "tables/join_result.hpp"

using namespace zb::py;
using zb::join::kNone;
using zb::join::Pair;

namespace {

using View = zb::ArrayView2<double>;

inline uint64_t cell_bits(const View& t, std::size_t r, uint64_t c) {
    uint64_t w;
    const double x = t(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(c));
    std::memcpy(&w, &x, sizeof w);
    return w;
}

// Key words of every row of a table, row-major (rows x keys).
struct TableKeys {
    const View& t;
    const std::vector<uint64_t>& keys;
    std::vector<uint64_t> words;

    TableKeys(const View& table, const std::vector<uint64_t>& k) : t(table), keys(k) {}
    zb::Result<zb::Unit> gather() {
        ZB_TRY(std::size_t count, zb::common::checked_elements(static_cast<std::size_t>(t.rows), keys.size(), 8));
        words.resize(count);
        const std::size_t m = keys.size();
        for (std::size_t r = 0; r < static_cast<std::size_t>(t.rows); ++r)
            for (std::size_t q = 0; q < m; ++q) words[r * m + q] = cell_bits(t, r, keys[q]);
        return zb::Unit{};
    }
    const uint64_t* row(std::size_t r) const { return words.data() + r * keys.size(); }
    uint64_t hash(std::size_t r) const {
        zb::join::KeyHasher h;
        for (std::size_t q = 0; q < keys.size(); ++q) h.word(row(r)[q]);
        return h.h;
    }
};

// Index of the build table plus a probe that gathers one probe row's key at a time.
struct NumericJoin {
    TableKeys build;
    const View& probe_t;
    const std::vector<uint64_t>& probe_keys;
    zb::join::KeyIndex index;
    std::vector<uint64_t> cur;

    NumericJoin(const View& b, const std::vector<uint64_t>& bk, const View& p, const std::vector<uint64_t>& pk)
        : build(b, bk), probe_t(p), probe_keys(pk) {}

    zb::Result<zb::Unit> make_index() {
        ZB_CHECK(build.gather());
        const std::size_t m = build.keys.size();
        index.build(static_cast<std::size_t>(build.t.rows), [&](std::size_t r) { return build.hash(r); },
                    [&](std::size_t a, std::size_t b) { return std::memcmp(build.row(a), build.row(b), m * 8) == 0; });
        cur.resize(probe_keys.size());
        return zb::Unit{};
    }
    auto probe() {
        return [this](std::size_t i, uint64_t& h) {
            zb::join::KeyHasher kh;
            for (std::size_t q = 0; q < probe_keys.size(); ++q) {
                cur[q] = cell_bits(probe_t, i, probe_keys[q]);
                kh.word(cur[q]);
            }
            h = kh.h;
            return true;
        };
    }
    auto same_as() {
        return [this](std::size_t rep) {
            return cur.size() == build.keys.size() && std::memcmp(cur.data(), build.row(rep), cur.size() * 8) == 0;
        };
    }
};

using zb::join::GcPause;
using zb::join::index_item;

// Appends row r of t (or `t.cols` NaNs when r is kNone) to the list at `pos`.
bool put_row(PyObject* list, Py_ssize_t& pos, const View& t, int64_t r, const std::vector<char>* skip = nullptr) {
    for (std::ptrdiff_t c = 0; c < t.cols; ++c) {
        if (skip && (*skip)[static_cast<std::size_t>(c)]) continue;
        const double x = r == kNone ? std::numeric_limits<double>::quiet_NaN() : t(r, c);
        PyObject* f = PyFloat_FromDouble(x);
        if (!f) return false;
        PyList_SET_ITEM(list, pos++, f);
    }
    return true;
}

// ((first indices, second indices), merged rows): rows of `a` then rows of `b`.
PyObject* numeric_result(const std::vector<Pair>& pairs, const View& a, const View& b) {
    GcPause pause;
    const auto n = static_cast<Py_ssize_t>(pairs.size());
    Ref ia(PyList_New(n)), ib(PyList_New(n)), rows(PyList_New(n));
    if (!ia || !ib || !rows) return nullptr;
    const Py_ssize_t width = static_cast<Py_ssize_t>(a.cols + b.cols);
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Pair& p = pairs[static_cast<std::size_t>(k)];
        PyObject* x = index_item(p.a);
        if (!x) return nullptr;
        PyList_SET_ITEM(ia.get(), k, x);
        PyObject* y = index_item(p.b);
        if (!y) return nullptr;
        PyList_SET_ITEM(ib.get(), k, y);
        PyObject* row = PyList_New(width);
        if (!row) return nullptr;
        PyList_SET_ITEM(rows.get(), k, row);
        Py_ssize_t pos = 0;
        if (!put_row(row, pos, a, p.a) || !put_row(row, pos, b, p.b)) return nullptr;
    }
    PyObject* idx = tuple_steal({ia.release(), ib.release()});
    if (!idx) return nullptr;
    return tuple_steal({idx, rows.release()});
}

zb::Result<std::vector<Pair>> numeric_left_join(const View& probe, const View& build, const std::vector<uint64_t>& pk,
                                                const std::vector<uint64_t>& bk, bool keep_unmatched) {
    NumericJoin j(build, bk, probe, pk);
    ZB_CHECK(j.make_index());
    std::vector<Pair> out;
    zb::join::probe_join(static_cast<std::size_t>(probe.rows), j.index, keep_unmatched, nullptr, j.probe(),
                         j.same_as(), out);
    return out;
}

zb::Result<std::vector<Pair>> numeric_outer_join(const View& left, const View& right, const std::vector<uint64_t>& lk,
                                                 const std::vector<uint64_t>& rk) {
    NumericJoin j(right, rk, left, lk);
    ZB_CHECK(j.make_index());
    std::vector<Pair> out;
    zb::join::outer_join(static_cast<std::size_t>(left.rows), j.index, j.probe(), j.same_as(), out);
    return out;
}

bool keys_in_range(const std::vector<uint64_t>& keys, std::ptrdiff_t cols) {
    for (uint64_t k : keys)
        if (k >= static_cast<uint64_t>(cols)) return false;
    return true;
}

}  // namespace

ZB_FUNCTION(fast_merge, 4,
            "高性能merge函数，支持数据表连接操作\n\n"
            "按连接键列（列号）对两个 float64 二维数组做哈希连接。键按单元格的 64 位比特模式比较："
            "0.0 与 -0.0 不相等，比特相同的 NaN 相等。\n\n"
            "参数:\n"
            "  left_data: 左表，二维 float64 数组\n"
            "  right_data: 右表，二维 float64 数组\n"
            "  left_keys: 左表连接键的列号列表\n"
            "  right_keys: 右表连接键的列号列表（与 left_keys 等长）\n"
            "  how: 连接类型 \"inner\"/\"left\"/\"right\"/\"outer\"，默认 \"inner\"\n\n"
            "返回:\n"
            "  ((索引列表1, 索引列表2), 合并行列表)。每个合并行是驱动表的整行加另一表的整行；"
            "right 连接由右表驱动，右表的列在前。没有匹配的一侧索引为 None、各列为 NaN；"
            "outer 连接中右表独有的行排在最后，按键分组（组内按行号升序，组按其首行在右表中的顺序）。",
            "left_data", "right_data", "left_keys", "right_keys", "how") {
    ArrayRef<double, 2> left, right;
    std::vector<uint64_t> lk, rk;
    std::string how_s = "inner";
    if (!call.arg<kind::F64Arr2>(0, left) || !call.arg<kind::F64Arr2>(1, right) ||
        !call.arg<kind::List<kind::U64>>(2, lk) || !call.arg<kind::List<kind::U64>>(3, rk) ||
        !call.opt<kind::Str>(4, how_s, NoneIs::Value))
        return nullptr;
    const View l = left.view(), r = right.view();
    if (lk.size() != rk.size()) return raise(zb::value_error("左表和右表的连接键数量必须相同"));
    if (!keys_in_range(lk, l.cols)) return raise(zb::value_error("左表连接键索引超出范围"));
    if (!keys_in_range(rk, r.cols)) return raise(zb::value_error("右表连接键索引超出范围"));
    zb::join::How how;
    if (!zb::join::parse_how(how_s, how)) return raise(zb::value_error("不支持的连接类型: " + how_s));
    switch (how) {
        case zb::join::How::Inner:
            return ret(numeric_left_join(l, r, lk, rk, false), [&](auto&& p) { return numeric_result(p, l, r); });
        case zb::join::How::Left:
            return ret(numeric_left_join(l, r, lk, rk, true), [&](auto&& p) { return numeric_result(p, l, r); });
        case zb::join::How::Right:
            return ret(numeric_left_join(r, l, rk, lk, true), [&](auto&& p) { return numeric_result(p, r, l); });
        case zb::join::How::Outer:
            return ret(numeric_outer_join(l, r, lk, rk), [&](auto&& p) { return numeric_result(p, l, r); });
    }
    return nullptr;
}

namespace {

// Borrows a frame's `values` as a float64 2-D array; a TypeError naming the object's type otherwise.
bool frame_array(PyObject* values, ArrayRef<double, 2>& arr) {
    if (is_ndarray(values) && arr.bind(values)) return true;
    PyErr_Clear();
    return mismatch(values, "ndarray[float64, 2-D]");
}

}  // namespace

ZB_FUNCTION(fast_inner_join_dataframes, 4,
            "高性能DataFrame内连接，专门优化Python DataFrame处理\n\n"
            "对两个 values 为 float64 二维数组的 DataFrame 按连接键列（列号）做内连接，键按比特模式比较。\n\n"
            "参数:\n"
            "  left_df: 左 DataFrame\n"
            "  right_df: 右 DataFrame\n"
            "  left_keys: 左表连接键的列号列表\n"
            "  right_keys: 右表连接键的列号列表\n\n"
            "返回:\n"
            "  合并行列表：左表整行，加右表中不是连接键的列（按列号升序）。键数量不同时没有匹配，返回空列表。",
            "left_df", "right_df", "left_keys", "right_keys") {
    PyObject* ldf = nullptr;
    PyObject* rdf = nullptr;
    std::vector<uint64_t> lk, rk;
    if (!call.arg<kind::Any>(0, ldf) || !call.arg<kind::Any>(1, rdf) || !call.arg<kind::List<kind::U64>>(2, lk) ||
        !call.arg<kind::List<kind::U64>>(3, rk))
        return nullptr;
    Ref lv(PyObject_GetAttrString(ldf, "values"));
    if (!lv) return nullptr;
    Ref rv(PyObject_GetAttrString(rdf, "values"));
    if (!rv) return nullptr;
    ArrayRef<double, 2> left, right;
    if (!frame_array(lv.get(), left) || !frame_array(rv.get(), right)) return nullptr;
    const View l = left.view(), r = right.view();
    if (!keys_in_range(lk, l.cols)) return raise(zb::value_error("左表连接键索引超出范围"));
    if (!keys_in_range(rk, r.cols)) return raise(zb::value_error("右表连接键索引超出范围"));
    auto pairs = numeric_left_join(l, r, lk, rk, false);
    if (!pairs.ok()) return raise(pairs.error());
    std::vector<char> skip(static_cast<std::size_t>(r.cols), 0);
    for (uint64_t k : rk) skip[static_cast<std::size_t>(k)] = 1;
    std::ptrdiff_t kept = 0;
    for (char s : skip) kept += s ? 0 : 1;
    GcPause pause;
    const auto n = static_cast<Py_ssize_t>(pairs->size());
    Ref rows(PyList_New(n));
    if (!rows) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Pair& p = (*pairs)[static_cast<std::size_t>(k)];
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(l.cols + kept));
        if (!row) return nullptr;
        PyList_SET_ITEM(rows.get(), k, row);
        Py_ssize_t pos = 0;
        if (!put_row(row, pos, l, p.a) || !put_row(row, pos, r, p.b, &skip)) return nullptr;
    }
    return rows.release();
}
