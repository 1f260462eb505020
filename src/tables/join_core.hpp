// Hash-join core shared by the numeric, object-key and DataFrame joins: an index of the build
// table's rows grouped by equal keys, and the row pairs of the inner, left and outer joins.
// Keys stay with the caller: it supplies their hashes and an equality test by row. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/mix64.hpp"

namespace zb::join {

inline constexpr int64_t kNone = -1;

// One output row: a row of the first output table and a row of the second (kNone: no row).
struct Pair {
    int64_t a;
    int64_t b;
};

// Per-process random seed of the key hashes.
inline uint64_t hash_seed() {
    static const uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

// Incremental hash of a key made of words and byte strings.
struct KeyHasher {
    uint64_t h = hash_seed();
    void word(uint64_t w) noexcept { h = common::mix64(h + 0x9e3779b97f4a7c15ULL + w); }
    void bytes(const char* p, std::size_t n) noexcept {
        word(n);
        uint64_t w = 0;
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::memcpy(&w, p + k, 8);
            word(w);
        }
        if (k < n) {
            w = 0;
            std::memcpy(&w, p + k, n - k);
            word(w);
        }
    }
};

// Build rows grouped by key: group g holds its rows in ascending order (first[g], then next[]).
// Groups are numbered in the order of their first row.
class KeyIndex {
public:
    // hash(r) gives row r's key hash; same(r1, r2) whether rows r1 and r2 carry equal keys.
    template <class Hash, class Same>
    void build(std::size_t n, Hash hash, Same same) {
        next_.assign(n, kNone);
        grow(16);
        for (std::size_t r = 0; r < n; ++r) {
            const uint64_t h = hash(r);
            const int64_t g = find(h, [&](std::size_t rep) { return same(rep, r); });
            if (g != kNone) {
                next_[static_cast<std::size_t>(last_[static_cast<std::size_t>(g)])] = static_cast<int64_t>(r);
                last_[static_cast<std::size_t>(g)] = static_cast<int64_t>(r);
                ++size_[static_cast<std::size_t>(g)];
                continue;
            }
            if ((first_.size() + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
            const std::size_t id = first_.size();
            first_.push_back(static_cast<int64_t>(r));
            last_.push_back(static_cast<int64_t>(r));
            size_.push_back(1);
            hashes_.push_back(h);
            place(id);
        }
    }

    // Group of the probe key with hash h, where same_as(rep_row) tests the probe key against a
    // group's first row; kNone when no group carries it.
    template <class SameAs>
    int64_t find(uint64_t h, SameAs same_as) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = static_cast<std::size_t>(h) & mask;; s = (s + 1) & mask) {
            const uint64_t slot = slots_[s];
            if (slot == 0) return kNone;
            const std::size_t g = static_cast<std::size_t>(slot - 1);
            if (hashes_[g] == h && same_as(static_cast<std::size_t>(first_[g]))) return static_cast<int64_t>(g);
        }
    }

    std::size_t groups() const noexcept { return first_.size(); }
    int64_t first(std::size_t g) const noexcept { return first_[g]; }
    int64_t next(std::size_t r) const noexcept { return next_[r]; }
    // Rows of group g.
    std::size_t size(std::size_t g) const noexcept { return size_[g]; }

private:
    void place(std::size_t g) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = static_cast<std::size_t>(hashes_[g]) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = g + 1;
    }
    void grow(std::size_t cap) {
        slots_.assign(cap, 0);
        for (std::size_t g = 0; g < first_.size(); ++g) place(g);
    }

    std::vector<uint64_t> slots_;  // group id + 1, 0 for an empty slot
    std::vector<uint64_t> hashes_;
    std::vector<int64_t> first_, last_, next_;
    std::vector<std::size_t> size_;
};

// Rows of the probe table in ascending order against the index. probe(i, h) computes row i's key
// (kept by the caller for same_as) and its hash, returning false on failure (the caller holds the
// error). Matched rows give one pair per build row in ascending order; an unmatched row gives
// (i, kNone) when `keep_unmatched`. With `matched` non-null the found groups are marked there.
template <class Probe, class SameAs>
bool probe_join(std::size_t probe_rows, const KeyIndex& index, bool keep_unmatched, std::vector<char>* matched,
                Probe probe, SameAs same_as, std::vector<Pair>& out) {
    for (std::size_t i = 0; i < probe_rows; ++i) {
        uint64_t h = 0;
        if (!probe(i, h)) return false;
        const int64_t g = index.find(h, same_as);
        if (g == kNone) {
            if (keep_unmatched) out.push_back({static_cast<int64_t>(i), kNone});
            continue;
        }
        if (matched) (*matched)[static_cast<std::size_t>(g)] = 1;
        for (int64_t j = index.first(static_cast<std::size_t>(g)); j != kNone; j = index.next(static_cast<std::size_t>(j)))
            out.push_back({static_cast<int64_t>(i), j});
    }
    return true;
}

// Outer join: the left join, then every build group no probe row matched, in the order of the
// groups' first rows, each group's rows ascending, as (kNone, j).
template <class Probe, class SameAs>
bool outer_join(std::size_t probe_rows, const KeyIndex& index, Probe probe, SameAs same_as, std::vector<Pair>& out) {
    std::vector<char> matched(index.groups(), 0);
    if (!probe_join(probe_rows, index, true, &matched, probe, same_as, out)) return false;
    for (std::size_t g = 0; g < index.groups(); ++g) {
        if (matched[g]) continue;
        for (int64_t j = index.first(g); j != kNone; j = index.next(static_cast<std::size_t>(j)))
            out.push_back({kNone, j});
    }
    return true;
}

enum class How { Inner, Left, Right, Outer };

inline bool parse_how(const std::string& s, How& how) {
    if (s == "inner") how = How::Inner;
    else if (s == "left") how = How::Left;
    else if (s == "right") how = How::Right;
    else if (s == "outer") how = How::Outer;
    else return false;
    return true;
}

}  // namespace zb::join
