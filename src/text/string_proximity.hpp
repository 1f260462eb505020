// String proximity: the fewest byte swaps (among the first four positions) and digit exchanges
// that turn one word into another, found by a breadth-first search bounded at six operations,
// and the tolerance rule that forgives mismatched positions. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::text {

// Bytes or code points between two looks at the call's stop token in the passes over a word; a
// stopped pass ends early with a value the caller drops.
inline constexpr std::size_t kCharsPerStopPoll = std::size_t{1} << 16;

// Code points of a valid UTF-8 string (the words come from Python str objects).
inline std::vector<char32_t> utf8_code_points(const std::string& s) {
    const common::StopToken stop = common::current_stop_token();
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0, next_poll = 0; i < s.size();) {
        if (i >= next_poll) {
            if (stop.stop_requested()) return out;
            next_poll = i + kCharsPerStopPoll;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
        else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

using CharCounts = std::unordered_map<char32_t, int64_t>;

inline CharCounts char_counts(const std::vector<char32_t>& cps) {
    const common::StopToken stop = common::current_stop_token();
    CharCounts m;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i % kCharsPerStopPoll == 0 && stop.stop_requested()) return m;
        ++m[cps[i]];
    }
    return m;
}

inline bool same_char_counts(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return char_counts(utf8_code_points(a)) == char_counts(utf8_code_points(b));
}

// The search's visited words, stored back to back in one arena: every word enters the arena when
// it is first reached, so the arena in insertion order is also the breadth-first queue. An
// open-addressing table of arena indices (unkeyed hash) answers "already visited".
class WordArena {
public:
    explicit WordArena(std::size_t len) : len_(len) {}
    std::size_t size() const noexcept { return depth_.size(); }
    const unsigned char* word(std::size_t i) const noexcept { return bytes_.data() + i * len_; }
    uint32_t depth(std::size_t i) const noexcept { return depth_[i]; }

    // Appends `w` at `depth` unless it is already present; true when appended.
    bool insert(const unsigned char* w, uint32_t depth) {
        if ((size() + 1) * 2 > table_.size()) grow();
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = hash(w) & mask;; i = (i + 1) & mask) {
            const uint64_t slot = table_[i];
            if (slot == 0) {
                table_[i] = size() + 1;
                bytes_.insert(bytes_.end(), w, w + len_);
                depth_.push_back(depth);
                return true;
            }
            if (std::memcmp(word(slot - 1), w, len_) == 0) return false;
        }
    }

private:
    std::size_t hash(const unsigned char* w) const noexcept {
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ len_;
        for (std::size_t i = 0; i < len_; ++i) {
            h ^= w[i];
            h *= 0x100000001B3ULL;
        }
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        return static_cast<std::size_t>(h);
    }
    void grow() {
        table_.assign(table_.empty() ? 1024 : table_.size() * 2, 0);
        const std::size_t mask = table_.size() - 1;
        for (std::size_t k = 0; k < size(); ++k) {
            std::size_t i = hash(word(k)) & mask;
            while (table_[i] != 0) i = (i + 1) & mask;
            table_[i] = k + 1;
        }
    }
    std::size_t len_;
    std::vector<unsigned char> bytes_;
    std::vector<uint32_t> depth_;
    std::vector<uint64_t> table_;  // arena index + 1, 0 = empty
};

// Breadth-first search from `source` to `target`: swaps of two different bytes among the first
// four positions (a word shorter than four bytes swaps only the positions it has) and exchanges
// of two digits everywhere. Words at depth 6 are compared but not expanded: NaN beyond six.
inline double min_proximity_operations(const std::string& source, const std::string& target) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (source == target) return 0.0;
    if (!same_char_counts(source, target)) return nan;
    static constexpr std::size_t pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    const std::size_t len = source.size();
    const auto* goal = reinterpret_cast<const unsigned char*>(target.data());
    WordArena arena(len);
    arena.insert(reinterpret_cast<const unsigned char*>(source.data()), 0);
    std::vector<unsigned char> w(len), next(len);
    // A word's depth is fixed when it is first reached, so the target's distance is known the
    // moment it is generated; words of depth 6 are never expanded and need not be stored.
    auto reach = [&](const unsigned char* word, uint32_t depth) {
        if (std::memcmp(word, goal, len) == 0) return true;
        if (depth <= 5) arena.insert(word, depth);
        return false;
    };
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t q = 0; q < arena.size(); ++q) {
        if (stop.stop_requested()) return nan;
        std::memcpy(w.data(), arena.word(q), len);
        const uint32_t d = arena.depth(q);
        for (const auto& p : pairs) {
            const std::size_t i = p[0], j = p[1];
            if (j >= len || w[i] == w[j]) continue;
            next = w;
            std::swap(next[i], next[j]);
            if (reach(next.data(), d + 1)) return static_cast<double>(d + 1);
        }
        bool present[10] = {};
        for (unsigned char c : w)
            if (c >= '0' && c <= '9') present[c - '0'] = true;
        for (int c1 = 0; c1 < 9; ++c1) {
            if (!present[c1]) continue;
            for (int c2 = c1 + 1; c2 < 10; ++c2) {
                if (!present[c2]) continue;
                const unsigned char a = static_cast<unsigned char>('0' + c1), b = static_cast<unsigned char>('0' + c2);
                for (std::size_t k = 0; k < len; ++k) next[k] = w[k] == a ? b : (w[k] == b ? a : w[k]);
                if (reach(next.data(), d + 1)) return static_cast<double>(d + 1);
            }
        }
    }
    return nan;
}

// The plain pair value.
inline double plain_proximity(const std::string& a, const std::string& b) {
    if (!same_char_counts(a, b)) return std::numeric_limits<double>::quiet_NaN();
    if (a == b) return 0.0;
    return min_proximity_operations(a, b);
}

inline double proximity_with_tolerance(const std::string& a, const std::string& b, uint64_t tolerance) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (a.size() != b.size()) return nan;
    std::vector<char32_t> ca = utf8_code_points(a), cb = utf8_code_points(b);
    if (ca.size() != cb.size()) return nan;
    CharCounts na = char_counts(ca), nb = char_counts(cb);
    uint64_t diff = 0;
    for (const auto& [c, n] : na) {
        auto it = nb.find(c);
        int64_t m = it == nb.end() ? 0 : it->second;
        diff += static_cast<uint64_t>(n > m ? n - m : m - n);
    }
    for (const auto& [c, m] : nb)
        if (!na.count(c)) diff += static_cast<uint64_t>(m);
    if (diff / 2 > tolerance) return nan;
    if (a == b) return 0.0;
    if (tolerance == 0) return min_proximity_operations(a, b);
    if (common::current_stop_token().stop_requested()) return nan;
    uint64_t mismatched = 0;
    for (std::size_t p = 0; p < ca.size(); ++p) mismatched += ca[p] != cb[p];
    if (mismatched <= tolerance) return 0.0;
    return std::ceil(static_cast<double>(mismatched) * 0.5);
}

// The two matrices end early, before a row, once the call's stop token is set (the caller drops
// the matrix then).
inline Matrix<double> proximity_matrix(const std::vector<std::string>& words) {
    const std::size_t k = words.size();
    Matrix<double> out(k, k, 0.0);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < k; ++i) {
        if (stop.stop_requested()) break;
        for (std::size_t j = 0; j < k; ++j) out(i, j) = i == j ? 0.0 : plain_proximity(words[i], words[j]);
    }
    return out;
}

// Each pair of distinct values is computed once, at its first pair of positions (the first
// occurrences of the two values, in the order they come), and copied to the positions of their
// repeats; the memory beside the matrix is one entry per word.
inline Matrix<double> proximity_matrix_with_tolerance(const std::vector<std::string>& words, uint64_t tolerance) {
    const std::size_t k = words.size();
    Matrix<double> out(k, k, 0.0);
    // first[i]: the position of the first word equal to words[i].
    std::vector<std::size_t> first(k);
    {
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(k);
        for (std::size_t i = 0; i < k; ++i) first[i] = seen.emplace(words[i], i).first->second;
    }
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < k; ++i) {
        if (stop.stop_requested()) break;
        const std::size_t fi = first[i];
        for (std::size_t j = i + 1; j < k; ++j) {
            const std::size_t fj = first[j];
            double v;
            if (fi == i && fj == j) {
                v = proximity_with_tolerance(words[i], words[j], tolerance);
            } else {
                // (fi, fj) came before (i, j), or the values are equal (fi == fj, the zero diagonal).
                v = out(fi, fj);
            }
            out(i, j) = v;
            out(j, i) = v;
        }
    }
    return out;
}

}  // namespace zb::text
