// Word-count vectors and word-set measures over plain-text sentences. Python-free.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/stop_token.hpp"
#include "text/unicode_props.hpp"

namespace zb::text {

// String hash keyed by a seed drawn fresh for every set: callers get no promise of an order.
struct SeededHash {
    uint64_t seed;
    SeededHash() : seed((static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()) {}
    std::size_t operator()(const std::string& s) const noexcept {
        uint64_t h = seed ^ 0xcbf29ce484222325ULL;
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
};
using Vocabulary = std::unordered_set<std::string, SeededHash>;
using WordCounts = std::unordered_map<std::string, uint64_t>;
using WordSet = std::unordered_set<std::string>;

// Code points between two polls of the call's stop token.
inline constexpr std::size_t kWordScanBlock = std::size_t{1} << 16;

// Calls f(word) for every maximal run of non-white-space code points of `text`. Ends early, at
// a block of code points, once the call's stop token is set (the caller drops the call then).
template <class F>
void for_each_word(const std::vector<char32_t>& text, F&& f) {
    const common::StopToken stop = common::current_stop_token();
    std::string word;
    for (std::size_t b = 0; b < text.size(); b += kWordScanBlock) {
        if (stop.stop_requested()) return;
        const std::size_t end = std::min(text.size(), b + kWordScanBlock);
        for (std::size_t i = b; i < end; ++i) {
            const char32_t c = text[i];
            if (is_white_space(c)) {
                if (!word.empty()) {
                    f(word);
                    word.clear();
                }
            } else {
                append_utf8(word, c);
            }
        }
    }
    if (!word.empty()) f(word);
}

// Lower-cased, full stops deleted, split on white space, counted. The deletion looks at the
// call's stop token per block of code points; a stopped call gets no counts (its caller drops it).
inline WordCounts count_sentence_words(const std::string& text) {
    const common::StopToken stop = common::current_stop_token();
    std::vector<char32_t> t = lower_full(text);
    std::size_t kept = 0;
    for (std::size_t b = 0; b < t.size(); b += kWordScanBlock) {
        if (stop.stop_requested()) return {};
        const std::size_t end = std::min(t.size(), b + kWordScanBlock);
        for (std::size_t i = b; i < end; ++i)
            if (t[i] != U'.') t[kept++] = t[i];
    }
    t.resize(kept);
    WordCounts counts;
    for_each_word(t, [&](const std::string& w) { ++counts[w]; });
    return counts;
}

// Lower-cased, keeping only alphanumeric and white-space characters. The filter polls the
// call's stop token per block of code points and stops early once it is set; once it is set
// before the text is lower-cased, nothing is done.
inline std::vector<char32_t> normalize_sentence(const std::string& text) {
    const common::StopToken stop = common::current_stop_token();
    if (stop.stop_requested()) return {};  // a stopped call lower-cases no further sentence
    std::vector<char32_t> t = lower_full(text);
    std::size_t kept = 0;
    for (std::size_t b = 0; b < t.size(); b += kWordScanBlock) {
        if (stop.stop_requested()) break;
        const std::size_t end = std::min(t.size(), b + kWordScanBlock);
        for (std::size_t i = b; i < end; ++i)
            if (is_alphanumeric(t[i]) || is_white_space(t[i])) t[kept++] = t[i];
    }
    t.resize(kept);
    return t;
}

inline WordSet word_set(const std::string& text) {
    WordSet s;
    for_each_word(normalize_sentence(text), [&](const std::string& w) { s.insert(w); });
    return s;
}

// One row per sentence over the joint vocabulary, in the vocabulary's iteration order.
// The call's stop token is polled per sentence and every kWordScanBlock units within one, a word
// or entry counting as one unit and one per character hashed (a sentence may hold most of the
// words, a word most of the characters; a stopped call's rows are dropped).
inline std::vector<std::vector<uint64_t>> vectorize(const std::vector<std::string>& sentences) {
    common::StopEvery stop(common::current_stop_token(), kWordScanBlock);
    std::vector<WordCounts> counts;
    counts.reserve(sentences.size());
    Vocabulary vocabulary;
    for (const auto& s : sentences) {
        if (stop.after(1)) return {};
        counts.push_back(count_sentence_words(s));
        if (stop.token().stop_requested()) return {};
        for (const auto& [w, n] : counts.back()) {
            if (stop.after(1 + w.size())) return {};
            vocabulary.insert(w);
        }
    }
    std::vector<std::vector<uint64_t>> rows(sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (stop.after(1)) break;
        rows[i].reserve(vocabulary.size());
        for (const auto& w : vocabulary) {
            if (stop.after(1 + w.size())) return rows;
            auto it = counts[i].find(w);
            rows[i].push_back(it == counts[i].end() ? 0 : it->second);
        }
    }
    return rows;
}

// Words of `a` also in `b`. Looks at the call's stop token every kWordScanBlock words (a stopped
// call's count is dropped).
inline std::size_t intersection_size(const WordSet& a, const WordSet& b) {
    const common::StopToken stop = common::current_stop_token();
    std::size_t n = 0, seen = 0;
    for (const auto& w : a) {
        if (++seen == kWordScanBlock) {
            if (stop.stop_requested()) return n;
            seen = 0;
        }
        n += b.count(w);
    }
    return n;
}

inline double jaccard_similarity(const std::string& s1, const std::string& s2) {
    WordSet a = word_set(s1), b = word_set(s2);
    std::size_t inter = intersection_size(a, b);
    std::size_t uni = a.size() + b.size() - inter;
    if (uni == 0) return 0.0;
    return static_cast<double>(inter) / static_cast<double>(uni);
}

inline uint64_t min_word_edit_distance(const std::string& s1, const std::string& s2) {
    WordSet a = word_set(s1);
    if (common::current_stop_token().stop_requested()) return 0;  // stopped: the caller drops it
    WordSet b = word_set(s2);
    std::size_t inter = intersection_size(a, b);
    return static_cast<uint64_t>((a.size() - inter) + (b.size() - inter));
}

}  // namespace zb::text
