// Python side of the float64 hash joins: key words of the tables, the row pairs on either road,
// and the result lists. Shared by the entries in fast_merge.cpp and their test-only reference.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "tables/join_core.hpp"
#include "tables/join_result.hpp"
#include "tables/word_key_join.hpp"

namespace zb::join::numeric {

using namespace zb::py;
using zb::join::kNone;
using zb::join::Pair;

using View = zb::ArrayView2<double>;

// Copies the eight bytes of the cell instead of converting its value, so keys compare by bit
// pattern: 0.0 and -0.0 give different words, while two NaNs with the same bits give equal words.
inline uint64_t cell_bits(const View& t, std::size_t r, uint64_t c) {
    uint64_t w;
    const double x = t(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(c));
    std::memcpy(&w, &x, sizeof w);
    return w;
}

// Key words of every row of a table, row-major (rows x keys).
struct TableKeys {
    // The table and the key list are held by reference, so the caller's objects must outlive this
    // one; `words` is owned and stays empty until gather() has run.
    const View& t;
    const std::vector<uint64_t>& keys;
    std::vector<uint64_t> words;

    TableKeys(const View& table, const std::vector<uint64_t>& k) : t(table), keys(k) {}
    zb::Result<zb::Unit> gather() {
        // The element count is checked before the resize, and a failure returns here as an error
        // with `words` untouched.
        ZB_TRY(std::size_t count, zb::common::checked_elements(static_cast<std::size_t>(t.rows), keys.size(), 8));
        words.resize(count);
        const std::size_t m = keys.size();
        // With m = 2 keys, the words of row 3 land at positions 6 and 7, which is where row(3)
        // points.
        for (std::size_t r = 0; r < static_cast<std::size_t>(t.rows); ++r)
            for (std::size_t q = 0; q < m; ++q) words[r * m + q] = cell_bits(t, r, keys[q]);
        return zb::Unit{};
    }
    const uint64_t* row(std::size_t r) const { return words.data() + r * keys.size(); }
    // Must feed the words in the same key order as NumericJoin::probe(), since equal keys are
    // found only when both sides arrive at the same hash.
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
    // Key words of the probe row being looked up. probe() overwrites them and same_as() reads
    // them, so a lookup has to finish before the next row is probed.
    std::vector<uint64_t> cur;

    NumericJoin(const View& b, const std::vector<uint64_t>& bk, const View& p, const std::vector<uint64_t>& pk)
        : build(b, bk), probe_t(p), probe_keys(pk) {}

    // Has to succeed before probe() or same_as() is used: it fills the index and gives `cur` its
    // size.
    zb::Result<zb::Unit> make_index() {
        // The hash and equality callbacks below read the gathered words, so gathering comes first.
        ZB_CHECK(build.gather());
        const std::size_t m = build.keys.size();
        // The hash picks the candidate group and memcmp over all m words decides, so two different
        // keys with the same hash still end up in separate groups.
        index.build(static_cast<std::size_t>(build.t.rows), [&](std::size_t r) { return build.hash(r); },
                    [&](std::size_t a, std::size_t b) { return std::memcmp(build.row(a), build.row(b), m * 8) == 0; });
        cur.resize(probe_keys.size());
        return zb::Unit{};
    }
    auto probe() {
        // The callable holds `this`, so the NumericJoin must stay in place and alive while a join
        // runs with it.
        return [this](std::size_t i, uint64_t& h) {
            zb::join::KeyHasher kh;
            for (std::size_t q = 0; q < probe_keys.size(); ++q) {
                cur[q] = cell_bits(probe_t, i, probe_keys[q]);
                kh.word(cur[q]);
            }
            h = kh.h;
            // Reading cells has no failure to report, which is why the joins below ignore the bool
            // that probe_join and outer_join return.
            return true;
        };
    }
    auto same_as() {
        return [this](std::size_t rep) {
            // The length test comes first so that memcmp never reads past a build row when the two
            // key lists differ in length.
            return cur.size() == build.keys.size() && std::memcmp(cur.data(), build.row(rep), cur.size() * 8) == 0;
        };
    }
};

using zb::join::GcPause;

// Appends row r of t (or `t.cols` NaNs when r is kNone) to the list at `pos`.
inline bool put_row(PyObject* list, Py_ssize_t& pos, const View& t, int64_t r, const std::vector<char>* skip = nullptr) {
    for (std::ptrdiff_t c = 0; c < t.cols; ++c) {
        // A skipped column does not advance `pos`, so the list must be sized for the kept columns
        // alone.
        if (skip && (*skip)[static_cast<std::size_t>(c)]) continue;
        // The test for kNone comes before the cell access, because kNone is -1 and no row of the
        // table.
        const double x = r == kNone ? std::numeric_limits<double>::quiet_NaN() : t(r, c);
        PyObject* f = PyFloat_FromDouble(x);
        if (!f) return false;
        // The list takes over the reference to `f`, so there is no decref here. The macro checks
        // no bounds: the list needs a free slot at `pos`.
        PyList_SET_ITEM(list, pos++, f);
    }
    return true;
}

// ((first indices, second indices), merged rows): rows of `a` then rows of `b`.
inline PyObject* numeric_result(const std::vector<Pair>& pairs, const View& a, const View& b) {
    // A missing row still fills its side with NaNs, so the width is the same for each pair. With 3
    // and 2 columns a row has 5 cells, `a` in 0 to 2 and `b` in 3 and 4.
    const auto width = static_cast<std::size_t>(a.cols + b.cols);
    return zb::join::pairs_result(
        pairs, [width](const Pair&) { return width; },
        [&](PyObject* row, Py_ssize_t& pos, const Pair& p) { return put_row(row, pos, a, p.a) && put_row(row, pos, b, p.b); });
}

// The pairs on word-key tables (word_key_join.hpp); `reference` takes the KeyIndex road
// (NumericJoin), which gives the same pairs.
// Bytes one output row of `width` cells holds: its pair, its list (object and slots) and its
// floats, and with `indices` the two index entries (slot and integer object) too.
inline std::size_t result_bytes_per_pair(std::size_t width, bool indices) {
    constexpr std::size_t kFloat = 24, kInt = 32, kList = 56, kSlot = sizeof(void*);
    // With 8-byte pointers and width 5 the row takes 56 + 8 + 5 * (24 + 8) = 224 bytes; the pair
    // adds 16 and the two index entries 80, 320 in all.
    const std::size_t row = zb::common::sat_add(kList + kSlot, zb::common::sat_mul(width, kFloat + kSlot));
    return zb::common::sat_add(sizeof(Pair) + (indices ? 2 * (kSlot + kInt) : 0), row);
}

inline zb::Result<std::vector<Pair>> word_pairs(const View& probe, const View& build, const std::vector<uint64_t>& pk,
                                                const std::vector<uint64_t>& bk, bool keep_unmatched, bool outer,
                                                const zb::join::PairCost& cost = {}) {
    // Both key tables are gathered in full here, unlike NumericJoin, which holds one probe key at
    // a time. They stay in scope until the join returns, as the index and the join are given raw
    // pointers into them.
    TableKeys b(build, bk), p(probe, pk);
    ZB_CHECK(b.gather());
    ZB_CHECK(p.gather());
    zb::join::WordKeyIndex index;
    index.build(b.words.data(), static_cast<std::size_t>(build.rows), bk.size());
    return zb::join::word_key_join(p.words.data(), static_cast<std::size_t>(probe.rows), pk.size(), index,
                                   keep_unmatched, outer, cost);
}

inline zb::Result<std::vector<Pair>> numeric_left_join(const View& probe, const View& build, const std::vector<uint64_t>& pk,
                                                const std::vector<uint64_t>& bk, bool keep_unmatched,
                                                bool reference = false, const zb::join::PairCost& cost = {}) {
    // `cost` goes to the word-key road alone; the KeyIndex road below does not use it.
    if (!reference) return word_pairs(probe, build, pk, bk, keep_unmatched, false, cost);
    NumericJoin j(build, bk, probe, pk);
    ZB_CHECK(j.make_index());
    std::vector<Pair> out;
    zb::join::probe_join(static_cast<std::size_t>(probe.rows), j.index, keep_unmatched, nullptr, j.probe(),
                         j.same_as(), out);
    return out;
}

inline zb::Result<std::vector<Pair>> numeric_outer_join(const View& left, const View& right, const std::vector<uint64_t>& lk,
                                                 const std::vector<uint64_t>& rk, bool reference = false,
                                                 const zb::join::PairCost& cost = {}) {
    if (!reference) return word_pairs(left, right, lk, rk, true, true, cost);
    // The right table is indexed and the left one probes, so `a` of each pair is a left row and
    // `b` a right row, and the right rows without a match come last.
    NumericJoin j(right, rk, left, lk);
    ZB_CHECK(j.make_index());
    std::vector<Pair> out;
    zb::join::outer_join(static_cast<std::size_t>(left.rows), j.index, j.probe(), j.same_as(), out);
    return out;
}

// cell_bits uses keys as column numbers without a check of its own, so this has to run first. With
// 3 columns, keys 0 to 2 pass and 3 fails; an empty key list passes.
inline bool keys_in_range(const std::vector<uint64_t>& keys, std::ptrdiff_t cols) {
    for (uint64_t k : keys)
        if (k >= static_cast<uint64_t>(cols)) return false;
    return true;
}

// fast_merge's parameters (left_data, right_data, left_keys, right_keys, how); `reference` takes
// the KeyIndex road.
inline PyObject* fast_merge_call(Call& call, bool reference) {
    ArrayRef<double, 2> left, right;
    std::vector<uint64_t> lk, rk;
    std::string how_s = "inner";
    if (!call.arg<kind::F64Arr2>(0, left) || !call.arg<kind::F64Arr2>(1, right) ||
        !call.arg<kind::List<kind::U64>>(2, lk) || !call.arg<kind::List<kind::U64>>(3, rk) ||
        !call.opt<kind::Str>(4, how_s, NoneIs::Value))
        return nullptr;
    // The views are taken from `left` and `right`, which stay in scope until the result lists are
    // built.
    const View l = left.view(), r = right.view();
    if (lk.size() != rk.size()) return raise(zb::value_error("左表和右表的连接键数量必须相同"));
    if (!keys_in_range(lk, l.cols)) return raise(zb::value_error("左表连接键索引超出范围"));
    if (!keys_in_range(rk, r.cols)) return raise(zb::value_error("右表连接键索引超出范围"));
    zb::join::How how;
    if (!zb::join::parse_how(how_s, how)) return raise(zb::value_error("不支持的连接类型: " + how_s));
    // The width is the sum of both column counts whatever the join kind, as numeric_result builds
    // its rows that way.
    const zb::join::PairCost cost{"fast_merge", result_bytes_per_pair(static_cast<std::size_t>(l.cols + r.cols), true)};
    switch (how) {
        case zb::join::How::Inner:
            return ret(numeric_left_join(l, r, lk, rk, false, reference, cost),
                       [&](auto&& p) { return numeric_result(p, l, r); });
        case zb::join::How::Left:
            return ret(numeric_left_join(l, r, lk, rk, true, reference, cost),
                       [&](auto&& p) { return numeric_result(p, l, r); });
        case zb::join::How::Right:
            // A right join is a left join with the tables swapped. The swap reaches the result
            // too: the first index list holds right rows, and each merged row starts with the
            // right table's cells.
            return ret(numeric_left_join(r, l, rk, lk, true, reference, cost),
                       [&](auto&& p) { return numeric_result(p, r, l); });
        case zb::join::How::Outer:
            return ret(numeric_outer_join(l, r, lk, rk, reference, cost), [&](auto&& p) { return numeric_result(p, l, r); });
    }
    // Reached by none of the four kinds, each of which returns above.
    return nullptr;
}

}  // namespace zb::join::numeric
