// Hash join of tables whose keys are fixed-length rows of 64-bit words (the float64 joins: a
// cell's bit pattern is its key word). The build table's rows are grouped as KeyIndex groups them
// (groups in the order of their first row, each group's rows ascending), each slot keeps its
// group's hash beside the group, every probe key is hashed once, and the row pairs are counted
// before they are written, so the pair list is allocated once; each probe's slot is fetched a few
// rows ahead. The pairs are those of
// probe_join / outer_join in join_core.hpp, in the same order. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/memory_limit.hpp"
#include "tables/join_core.hpp"

namespace zb::join {

inline uint64_t hash_words(const uint64_t* w, std::size_t m) noexcept {
    KeyHasher h;
    for (std::size_t q = 0; q < m; ++q) h.word(w[q]);
    return h.h;
}

inline bool same_words(const uint64_t* a, const uint64_t* b, std::size_t m) noexcept {
    for (std::size_t q = 0; q < m; ++q)
        if (a[q] != b[q]) return false;
    return true;
}

class WordKeyIndex {
public:
    // words: n rows of m key words, row-major; kept by pointer while the index is used.
    void build(const uint64_t* words, std::size_t n, std::size_t m) {
        words_ = words;
        m_ = m;
        std::size_t cap = 16;
        while (cap < 2 * n) cap *= 2;  // at most n groups: at most half full
        slots_.assign(cap, Slot{0, 0});
        mask_ = cap - 1;
        next_.assign(n, kNone);
        for (std::size_t r = 0; r < n; ++r) {
            const uint64_t* key = words + r * m;
            const uint64_t h = hash_words(key, m);
            std::size_t s = static_cast<std::size_t>(h) & mask_;
            for (;; s = (s + 1) & mask_) {
                const Slot& sl = slots_[s];
                if (sl.group1 == 0) break;
                const std::size_t g = static_cast<std::size_t>(sl.group1 - 1);
                if (sl.hash == h && same_words(words + static_cast<std::size_t>(first_[g]) * m, key, m)) {
                    next_[static_cast<std::size_t>(last_[g])] = static_cast<int64_t>(r);
                    last_[g] = static_cast<int64_t>(r);
                    ++size_[g];
                    goto next_row;
                }
            }
            slots_[s] = Slot{h, first_.size() + 1};
            first_.push_back(static_cast<int64_t>(r));
            last_.push_back(static_cast<int64_t>(r));
            size_.push_back(1);
        next_row:;
        }
    }

    // Group of the key (m words) with hash h, kNone when no group carries it.
    int64_t find(const uint64_t* key, uint64_t h) const noexcept {
        for (std::size_t s = static_cast<std::size_t>(h) & mask_;; s = (s + 1) & mask_) {
            const Slot& sl = slots_[s];
            if (sl.group1 == 0) return kNone;
            const std::size_t g = static_cast<std::size_t>(sl.group1 - 1);
            if (sl.hash == h && same_words(words_ + static_cast<std::size_t>(first_[g]) * m_, key, m_))
                return static_cast<int64_t>(g);
        }
    }

    // Asks the cache for the first slot a key with hash h looks at.
    void prefetch(uint64_t h) const noexcept { __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & mask_]); }

    std::size_t groups() const noexcept { return first_.size(); }
    int64_t first(std::size_t g) const noexcept { return first_[g]; }
    int64_t next(std::size_t r) const noexcept { return next_[r]; }
    std::size_t size(std::size_t g) const noexcept { return size_[g]; }

private:
    struct Slot {
        uint64_t hash;
        std::size_t group1;  // group id + 1, 0 for an empty slot
    };
    const uint64_t* words_ = nullptr;
    std::size_t m_ = 0, mask_ = 0;
    std::vector<Slot> slots_;
    std::vector<int64_t> first_, last_, next_;
    std::vector<std::size_t> size_;
};

// What the caller's result costs per pair (the pair itself and the objects built from it) and the
// name the refusal of a result too large to hold gives.
struct PairCost {
    const char* function = "join";
    std::size_t bytes_per_pair = sizeof(Pair);
};

// Pairs of probe rows (probe_words: rows x m words) against the index, as probe_join (outer:
// as outer_join, whose unmatched rows are kept too). Once the pairs are counted, a result that
// needs more than the memory available is refused (MemoryError naming cost.function and the size)
// before any pair is written.
inline Result<std::vector<Pair>> word_key_join(const uint64_t* probe_words, std::size_t probe_rows, std::size_t m,
                                               const WordKeyIndex& index, bool keep_unmatched, bool outer,
                                               const PairCost& cost = {}) {
    // The hashes first, so that each probe can ask for its slot a few rows ahead.
    std::vector<int64_t> group(probe_rows);
    for (std::size_t i = 0; i < probe_rows; ++i)
        group[i] = static_cast<int64_t>(hash_words(probe_words + i * m, m));
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < std::min(kAhead, probe_rows); ++i) index.prefetch(static_cast<uint64_t>(group[i]));
    std::vector<char> matched(outer ? index.groups() : 0, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < probe_rows; ++i) {
        if (i + kAhead < probe_rows) index.prefetch(static_cast<uint64_t>(group[i + kAhead]));
        const int64_t g = index.find(probe_words + i * m, static_cast<uint64_t>(group[i]));
        group[i] = g;
        if (g == kNone) {
            total += keep_unmatched ? 1 : 0;
            continue;
        }
        total = common::sat_add(total, index.size(static_cast<std::size_t>(g)));
        if (outer) matched[static_cast<std::size_t>(g)] = 1;
    }
    if (outer)
        for (std::size_t g = 0; g < index.groups(); ++g)
            if (!matched[g]) total = common::sat_add(total, index.size(g));
    ZB_CHECK(common::fillable_count(cost.function, "连接结果过大，无法分配 " + std::to_string(total) + " 行", total,
                                    cost.bytes_per_pair));
    std::vector<Pair> out(total);
    std::size_t k = 0;
    for (std::size_t i = 0; i < probe_rows; ++i) {
        const int64_t g = group[i];
        if (g == kNone) {
            if (keep_unmatched) out[k++] = {static_cast<int64_t>(i), kNone};
            continue;
        }
        for (int64_t j = index.first(static_cast<std::size_t>(g)); j != kNone; j = index.next(static_cast<std::size_t>(j)))
            out[k++] = {static_cast<int64_t>(i), j};
    }
    if (outer)
        for (std::size_t g = 0; g < index.groups(); ++g) {
            if (matched[g]) continue;
            for (int64_t j = index.first(g); j != kNone; j = index.next(static_cast<std::size_t>(j)))
                out[k++] = {kNone, j};
        }
    return out;
}

}  // namespace zb::join
