// Lempel-Ziv (LZ76) complexity: a series becomes one-byte symbols, which the incremental parse
// cuts into phrases. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/mix64.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::info {

// Symbols of a non-empty series.
// - No levels, every value 0 or 1 (-0.0 counts as 0): the values themselves.
// - No levels otherwise: ids by first appearance of the exact bit pattern, one byte, wrapping
//   (the 257th distinct value shares id 0).
// - Levels q_1 ... q_m: thresholds at index floor(q (n - 1)) of the ascending values (NaN after
//   every number); a value gets 1 + the position of the first threshold it does not exceed, or
//   m + 1 (NaN included), kept in one byte.
namespace detail {
// Ids of 64-bit keys in order of first appearance, one byte, wrapping: an open-addressing table
// (load at most one half) that a long series of distinct values fills and frees quickly.
class FirstSeenIds {
public:
    uint8_t id(uint64_t key) {
        if ((count_ + 1) * 2 > keys_.size()) grow();
        std::size_t s = slot(key);
        if (!used_[s]) {
            used_[s] = 1;
            keys_[s] = key;
            ids_[s] = static_cast<uint8_t>(count_++ & 0xFF);
        }
        return ids_[s];
    }

private:
    std::size_t slot(uint64_t key) const noexcept {
        const std::size_t mask = keys_.size() - 1;
        std::size_t s = static_cast<std::size_t>(common::mix64(key)) & mask;
        while (used_[s] && keys_[s] != key) s = (s + 1) & mask;
        return s;
    }
    void grow() {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<uint8_t> ids = std::move(ids_);
        std::vector<unsigned char> used = std::move(used_);
        const std::size_t cap = keys.empty() ? 64 : 2 * keys.size();
        keys_.assign(cap, 0);
        ids_.assign(cap, 0);
        used_.assign(cap, 0);
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (used[i]) {
                const std::size_t s = slot(keys[i]);
                used_[s] = 1;
                keys_[s] = keys[i];
                ids_[s] = ids[i];
            }
    }
    std::vector<uint64_t> keys_;
    std::vector<uint8_t> ids_;
    std::vector<unsigned char> used_;
    uint64_t count_ = 0;
};
}  // namespace detail

inline Result<std::vector<uint8_t>> discretize_sequence(const ArrayView1<double>& seq,
                                                        const std::optional<std::vector<double>>& quantiles) {
    const std::size_t n = seq.size();
    std::vector<uint8_t> sym(n, 0);
    if (!quantiles) {
        bool binary = true;
        for (std::size_t i = 0; i < n && binary; ++i) {
            const double x = seq[static_cast<std::ptrdiff_t>(i)];
            binary = x == 0.0 || x == 1.0;
        }
        if (binary) {
            for (std::size_t i = 0; i < n; ++i) sym[i] = seq[static_cast<std::ptrdiff_t>(i)] != 0.0 ? 1 : 0;
            return sym;
        }
        detail::FirstSeenIds ids;
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t i = 0; i < n; ++i) {
            if ((i & 65535) == 0 && stop.stop_requested()) return common::stopped();
            const double x = seq[static_cast<std::ptrdiff_t>(i)];
            uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            sym[i] = ids.id(bits);
        }
        return sym;
    }
    const auto& levels = *quantiles;
    std::vector<double> sorted = seq.to_vector();
    // Values that sort as equal (-0.0 and 0.0, NaNs) compare alike with every value below, so any
    // ascending order gives the same symbols.
    common::sort_or_stop(sorted.begin(), sorted.end(), [](double a, double b) { return nan_last_less(a, b); });
    if (common::current_stop_token().stop_requested()) return common::stopped();
    std::vector<double> thresholds;
    thresholds.reserve(levels.size());
    for (double q : levels) {
        if (q < 0.0 || q > 1.0) return value_error("分位数必须在0到1之间");
        uint64_t idx = common::saturate_cast<uint64_t>(std::floor(q * static_cast<double>(n - 1)));
        if (idx > n - 1) idx = n - 1;
        thresholds.push_back(sorted[static_cast<std::size_t>(idx)]);
    }
    const std::size_t m = thresholds.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double x = seq[static_cast<std::ptrdiff_t>(i)];
        std::size_t k = 0;
        while (k < m && !(x <= thresholds[k])) ++k;
        sym[i] = static_cast<uint8_t>((k + 1) & 0xFF);
    }
    return sym;
}

struct Phrase {
    std::size_t start;
    std::size_t length;
};

// Suffix automaton of a growing prefix. Each state's transitions form a short list, searched
// linearly; the lists live in one pool (a clone copies the list of the state it clones).
class SuffixAutomaton {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    explicit SuffixAutomaton(std::size_t n) {
        const std::size_t room = n > 1 ? 2 * n : 2;
        states_.reserve(room);
        edges_.reserve(room + n);
        add_state(kNone, 0);
    }
    // Target of the transition of `state` on `c`, or kNone.
    uint32_t next(uint32_t state, uint8_t c) const noexcept {
        for (uint32_t e = states_[state].head; e != kNone; e = edges_[e].next)
            if (edges_[e].symbol == c) return edges_[e].target;
        return kNone;
    }
    void extend(uint8_t c) {
        const uint32_t cur = add_state(kNone, states_[last_].len + 1);
        uint32_t p = last_;
        while (p != kNone && next(p, c) == kNone) {
            add_edge(p, c, cur);
            p = states_[p].link;
        }
        if (p == kNone) {
            states_[cur].link = 0;
        } else {
            const uint32_t w = next(p, c);
            if (states_[w].len == states_[p].len + 1) {
                states_[cur].link = w;
            } else {
                const uint32_t clone = add_state(states_[w].link, states_[p].len + 1);
                for (uint32_t e = states_[w].head; e != kNone; e = edges_[e].next)
                    add_edge(clone, edges_[e].symbol, edges_[e].target);
                states_[w].link = clone;
                states_[cur].link = clone;
                while (p != kNone && redirect(p, c, w, clone)) p = states_[p].link;
            }
        }
        last_ = cur;
    }

private:
    struct State {
        uint32_t link;
        uint32_t len;
        uint32_t head;  // first transition, or kNone
    };
    struct Edge {
        uint32_t target;
        uint32_t next;
        uint8_t symbol;
    };
    uint32_t add_state(uint32_t link, uint32_t len) {
        states_.push_back({link, len, kNone});
        return static_cast<uint32_t>(states_.size() - 1);
    }
    void add_edge(uint32_t state, uint8_t c, uint32_t target) {
        edges_.push_back({target, states_[state].head, c});
        states_[state].head = static_cast<uint32_t>(edges_.size() - 1);
    }
    // Points the transition of `state` on c to `to` when it points to `from`; false otherwise.
    bool redirect(uint32_t state, uint8_t c, uint32_t from, uint32_t to) noexcept {
        for (uint32_t e = states_[state].head; e != kNone; e = edges_[e].next)
            if (edges_[e].symbol == c) {
                if (edges_[e].target != from) return false;
                edges_[e].target = to;
                return true;
            }
        return false;
    }
    std::vector<State> states_;
    std::vector<Edge> edges_;
    uint32_t last_ = 0;
};

// Longest series the parse accepts: state and transition numbers of the automaton are 32-bit.
inline constexpr std::size_t kMaxParseLength = std::size_t{1} << 30;

inline constexpr std::size_t kDirectParseLimit = 64;

// LZ76 phrases of s[0..n), n >= 1, in order; the last one may be incomplete. Up to 64 symbols an
// earlier occurrence may run into the phrase itself; beyond, it must lie wholly before the phrase.
// Once the call's stop token is set the parse ends early (the caller drops what it found).
inline std::vector<Phrase> lz76_phrases(const std::vector<uint8_t>& s) {
    const std::size_t n = s.size();
    std::vector<Phrase> out;
    if (n == 0) return out;
    if (n <= kDirectParseLimit) {
        out.push_back({0, 1});
        std::size_t p = 1;
        while (p < n) {
            std::size_t e = p;
            while (true) {
                const std::size_t len = e - p + 1;
                bool found = false;
                for (std::size_t m = 0; m < p && !found; ++m)
                    found = std::equal(s.begin() + static_cast<std::ptrdiff_t>(m),
                                       s.begin() + static_cast<std::ptrdiff_t>(m + len),
                                       s.begin() + static_cast<std::ptrdiff_t>(p));
                if (found && e + 1 == n) {
                    out.push_back({p, len});
                    return out;
                }
                if (found) {
                    ++e;
                    continue;
                }
                out.push_back({p, len});
                p = e + 1;
                break;
            }
        }
        return out;
    }
    SuffixAutomaton sa(n);
    const common::StopToken stop = common::current_stop_token();
    std::size_t p = 0;
    while (p < n) {
        if ((out.size() & 1023) == 0 && stop.stop_requested()) return out;
        uint32_t state = 0;
        std::size_t q = p;
        while (q < n) {
            const uint32_t t = sa.next(state, s[q]);
            if (t == SuffixAutomaton::kNone) break;
            state = t;
            ++q;
        }
        const std::size_t end = q < n ? q + 1 : n;  // the matched symbols plus the first unmatched
        out.push_back({p, end - p});
        for (std::size_t i = p; i < end; ++i) sa.extend(s[i]);
        p = end;
    }
    return out;
}

inline std::size_t distinct_symbols(const std::vector<uint8_t>& s) noexcept {
    bool seen[256] = {};
    std::size_t k = 0;
    for (uint8_t c : s)
        if (!seen[c]) {
            seen[c] = true;
            ++k;
        }
    return k;
}

// C (ln n / ln k) / n.
inline double normalized_count(std::size_t c, std::size_t n, std::size_t k) noexcept {
    return static_cast<double>(c) * (std::log(static_cast<double>(n)) / std::log(static_cast<double>(k))) /
           static_cast<double>(n);
}

inline Result<double> lz_complexity(const ArrayView1<double>& seq, const std::optional<std::vector<double>>& quantiles,
                                    bool normalize) {
    const std::size_t n = seq.size();
    if (n == 0) return 0.0;
    if (n > kMaxParseLength) return memory_error("序列过长，无法进行 LZ76 分解");
    ZB_TRY(const auto sym, discretize_sequence(seq, quantiles));
    const std::size_t c = lz76_phrases(sym).size();
    if (common::current_stop_token().stop_requested()) return common::stopped();
    if (!normalize) return static_cast<double>(c);
    if (n == 1) return 0.0;
    const std::size_t k = distinct_symbols(sym);
    const std::size_t alphabet = quantiles ? quantiles->size() + 1 : 2;
    if (k < alphabet) return std::numeric_limits<double>::quiet_NaN();
    return normalized_count(c, n, k);
}

// The eight statistics of the phrase lengths, in key order.
struct LzDetail {
    double length_mean, length_std, length_skew, length_kurt, length_max, length_autocorr, length_index_corr,
        lz_complexity;
};

inline Result<std::optional<LzDetail>> lz_complexity_detailed(const ArrayView1<double>& seq,
                                                              const std::optional<std::vector<double>>& quantiles,
                                                              bool normalize) {
    const std::size_t n = seq.size();
    if (n == 0) return std::optional<LzDetail>{};
    if (n > kMaxParseLength) return memory_error("序列过长，无法进行 LZ76 分解");
    ZB_TRY(const auto sym, discretize_sequence(seq, quantiles));
    const auto phrases = lz76_phrases(sym);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    const std::size_t count = phrases.size();
    const double dn = static_cast<double>(count);
    double sum_l = 0.0, sum_s = 0.0, max_l = 0.0;
    for (const auto& ph : phrases) {
        const double l = static_cast<double>(ph.length);
        sum_l += l;
        sum_s += static_cast<double>(ph.start);
        if (l > max_l) max_l = l;
    }
    const double mean = sum_l / dn, mean_s = sum_s / dn;
    double s2 = 0.0, s3 = 0.0, s4 = 0.0, lag1 = 0.0, ss_s = 0.0, sp = 0.0, prev = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(phrases[i].length) - mean;
        const double ds = static_cast<double>(phrases[i].start) - mean_s;
        s2 += d * d;
        s3 += d * d * d;
        s4 += d * d * d * d;
        if (i > 0) lag1 += prev * d;
        ss_s += ds * ds;
        sp += ds * d;
        prev = d;
    }
    const double m2 = s2 / dn;
    LzDetail r{};
    r.length_mean = mean;
    r.length_std = std::sqrt(m2);
    r.length_skew = (count < 3 || m2 == 0.0) ? 0.0 : (s3 / dn) / std::pow(m2, 1.5);
    r.length_kurt = (count < 4 || m2 == 0.0) ? 0.0 : (s4 / dn) / (m2 * m2) - 3.0;
    r.length_max = max_l;
    r.length_autocorr = (count == 1 || s2 == 0.0) ? 0.0 : lag1 / s2;
    r.length_index_corr = (count == 1 || ss_s == 0.0 || s2 == 0.0) ? 0.0 : sp / std::sqrt(ss_s * s2);
    if (!normalize) r.lz_complexity = dn;
    else if (n == 1) r.lz_complexity = 0.0;
    else r.lz_complexity = normalized_count(count, n, distinct_symbols(sym));
    return std::optional<LzDetail>(r);
}

}  // namespace zb::info
