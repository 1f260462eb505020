// Effective memory length and information gain of a series binarised at a quantile: for each
// lag, how many bits knowing the previous symbols removes from the next one, and the shortest
// lag that reaches a share of the largest gain. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <unistd.h>

#include "core/error.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"

namespace zb::info {

inline constexpr uint64_t kMaxEvaluatedLag = 32;

// 1 where the value is strictly above the quantile threshold of the whole series, else 0. The
// threshold is the entry at floor(n * q) (capped at n - 1) of the values in ascending order with
// NaN after every number; a NaN value, and every value when the threshold is NaN, gives 0.
inline std::vector<uint8_t> binarize_by_quantile(const double* values, std::size_t n, double quantile) {
    std::vector<uint8_t> bits(n, 0);
    if (n == 0) return bits;
    double q = quantile;
    if (std::isnan(q) || q < 0.0) q = 0.0;
    if (q > 1.0) q = 1.0;
    uint64_t index = common::saturate_cast<uint64_t>(std::floor(static_cast<double>(n) * q));
    if (index > n - 1) index = n - 1;
    std::vector<double> sorted(values, values + n);
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(sorted.begin(), at, sorted.end(), nan_last_less);
    const double threshold = *at;
    for (std::size_t i = 0; i < n; ++i) bits[i] = values[i] > threshold ? 1 : 0;
    return bits;
}

// Entropy in bits of m binary values with c ones.
inline double marginal_entropy_bits(std::size_t c, std::size_t m) noexcept {
    if (c == 0 || c == m) return 0.0;
    const double p = static_cast<double>(c) / static_cast<double>(m);
    return -p * std::log2(p) - (1.0 - p) * std::log2(1.0 - p);
}

// Weighted entropy term of one history: (total / positions) * H2 over its two next symbols.
inline double history_term(uint64_t n0, uint64_t n1, std::size_t positions) noexcept {
    const uint64_t total = n0 + n1;
    if (total == 0) return 0.0;
    const double dt = static_cast<double>(total);
    double h2 = 0.0;
    if (n0 > 0) {
        const double p = static_cast<double>(n0) / dt;
        h2 -= p * std::log2(p);
    }
    if (n1 > 0) {
        const double p = static_cast<double>(n1) / dt;
        h2 -= p * std::log2(p);
    }
    return (dt / static_cast<double>(positions)) * h2;
}

// Counts of the next symbol per history code, in a small open-addressing table; entries are
// kept (and summed) in order of first appearance.
class HistoryCounter {
public:
    HistoryCounter() { slots_.assign(512, -1); }
    void clear() {
        for (const auto& e : entries_) slots_[e.slot] = -1;
        entries_.clear();
    }
    void add(uint64_t code, uint8_t next) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t s = slot_for(code);
        if (slots_[s] < 0) {
            slots_[s] = static_cast<int64_t>(entries_.size());
            entries_.push_back({code, 0, 0, s});
        }
        auto& e = entries_[static_cast<std::size_t>(slots_[s])];
        (next ? e.n1 : e.n0) += 1;
    }
    double conditional_entropy(std::size_t positions) const noexcept {
        double h = 0.0;
        for (const auto& e : entries_) h += history_term(e.n0, e.n1, positions);
        return h;
    }

private:
    struct Entry {
        uint64_t code;
        uint64_t n0, n1;
        std::size_t slot;
    };
    std::size_t slot_for(uint64_t code) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = static_cast<std::size_t>((code * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (slots_[s] >= 0 && entries_[static_cast<std::size_t>(slots_[s])].code != code) s = (s + 1) & mask;
        return s;
    }
    void grow() {
        slots_.assign(slots_.size() * 2, -1);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::size_t s = slot_for(entries_[i].code);
            slots_[s] = static_cast<int64_t>(i);
            entries_[i].slot = s;
        }
    }
    std::vector<int64_t> slots_;
    std::vector<Entry> entries_;
};

// H_l in bits of b[0..m): the entropy of the next symbol given the previous l (at most 32) symbols,
// over the m - l positions that have a full history. 0 when l >= m. Once the call's stop token is
// set it returns 0 early (the caller drops it).
inline double conditional_entropy_bits(const uint8_t* b, std::size_t m, uint64_t lag, HistoryCounter& counter) {
    if (lag >= m) return 0.0;
    const std::size_t k = static_cast<std::size_t>(lag < kMaxEvaluatedLag ? lag : kMaxEvaluatedLag);
    if (k == 1) {
        uint64_t t2[2][2] = {{0, 0}, {0, 0}};
        for (std::size_t t = 1; t < m; ++t) ++t2[b[t - 1]][b[t]];
        return history_term(t2[0][0], t2[0][1], m - 1) + history_term(t2[1][0], t2[1][1], m - 1);
    }
    counter.clear();
    const uint64_t mask = (uint64_t{1} << k) - 1;
    uint64_t code = 0;
    for (std::size_t j = 0; j < k; ++j) code = (code << 1) | b[j];
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = k; t < m; ++t) {
        if (((t - k) & 65535) == 65535 && stop.stop_requested()) return 0.0;
        counter.add(code, b[t]);
        code = ((code << 1) | b[t]) & mask;
    }
    return counter.conditional_entropy(m - k);
}

// Counts of (history, next symbol) for lags 1 ... L over a span of m symbols that slides along the
// series, with H_l kept as the exact sum S_l = sum over histories of T(N) - T(n0) - T(n1),
// T(c) = c log2 c in 2^-64 fixed point (H_l = S_l / (m - l)). A slide by one position changes two
// counts per lag, so a row costs O(L) instead of O(L m); the integer sum never drifts, and H_l
// differs from the per-history float sum only by rounding (far below 1e-12). Memory: 2^l counts for
// l <= 12, otherwise an open-addressing table of at most m histories per lag.
class SlidingHistories {
public:
    SlidingHistories(std::size_t m, std::size_t lags) : m_(m), lags_(lags), tables_(lags) {
        t_.resize(m + 1);
        for (std::size_t c = 0; c <= m; ++c) {
            const long double x = c < 2 ? 0.0L : static_cast<long double>(c) * log2l(static_cast<long double>(c));
            const long double whole = floorl(x);
            t_[c] = (static_cast<I128>(static_cast<uint64_t>(whole)) << 64) +
                    static_cast<I128>(static_cast<unsigned __int128>((x - whole) * 18446744073709551616.0L));
        }
        for (std::size_t l = 1; l <= lags; ++l) {
            auto& tb = tables_[l - 1];
            tb.direct = l <= 12;
            if (tb.direct) tb.counts.assign(std::size_t{1} << l, {0, 0});
            else tb.slots.assign(table_slots(m, l), Slot{});
        }
    }
    // Counts of the span b[0..m).
    void reset(const uint8_t* b) {
        for (std::size_t l = 1; l <= lags_; ++l) {
            auto& tb = tables_[l - 1];
            tb.sum = 0;
            if (tb.direct) std::fill(tb.counts.begin(), tb.counts.end(), std::pair<uint32_t, uint32_t>{0, 0});
            else std::fill(tb.slots.begin(), tb.slots.end(), Slot{});
            const uint64_t mask = (uint64_t{1} << l) - 1;
            uint64_t code = 0;
            for (std::size_t j = 0; j < l; ++j) code = (code << 1) | b[j];
            for (std::size_t j = l; j < m_; ++j) {
                change(tb, code, b[j], +1);
                code = ((code << 1) | b[j]) & mask;
            }
        }
    }
    // The span moves from b[0..m) to b[1..m + 1).
    void slide(const uint8_t* b) {
        uint64_t head = 0, tail = 0;  // b[0..32) most significant first; b[m-32..m) least significant last
        const std::size_t take = lags_ < m_ ? lags_ : m_;
        for (std::size_t i = 0; i < take; ++i) head |= static_cast<uint64_t>(b[i]) << (kMaxEvaluatedLag - 1 - i);
        for (std::size_t i = 0; i < take; ++i) tail |= static_cast<uint64_t>(b[m_ - 1 - i]) << i;
        for (std::size_t l = 1; l <= lags_; ++l) {
            auto& tb = tables_[l - 1];
            change(tb, head >> (kMaxEvaluatedLag - l), b[l], -1);
            change(tb, tail & ((uint64_t{1} << l) - 1), b[m_], +1);
        }
    }
    // Slots of the table of lag l > 12: at least twice the histories a span can hold.
    static std::size_t table_slots(std::size_t m, std::size_t lag) noexcept {
        const std::size_t most = std::min<std::size_t>(m + 1, std::size_t{1} << lag);
        std::size_t cap = 16;
        while (cap < 2 * most) cap *= 2;
        return cap;
    }
    // Bytes of all count tables for a span of m and `lags` lags.
    static std::size_t footprint(std::size_t m, std::size_t lags) noexcept {
        std::size_t bytes = (m + 1) * sizeof(I128);
        for (std::size_t l = 1; l <= lags; ++l)
            bytes += l <= 12 ? (std::size_t{1} << l) * 8 : table_slots(m, l) * sizeof(Slot);
        return bytes;
    }
    double conditional(std::size_t lag) const {
        const long double s = static_cast<long double>(tables_[lag - 1].sum) / 18446744073709551616.0L;
        return static_cast<double>(s / static_cast<long double>(m_ - lag));
    }

private:
    using I128 = __int128;
    struct Slot {  // empty while both counts are 0 (such entries are erased at once)
        uint64_t code = 0;
        uint32_t n0 = 0, n1 = 0;
        bool used() const noexcept { return n0 != 0 || n1 != 0; }
    };
    struct Table {
        bool direct = true;
        std::vector<std::pair<uint32_t, uint32_t>> counts;
        std::vector<Slot> slots;
        I128 sum = 0;
    };
    I128 share(uint32_t n0, uint32_t n1) const noexcept { return t_[n0 + n1] - t_[n0] - t_[n1]; }
    static std::size_t home(uint64_t code, std::size_t mask) noexcept {
        uint64_t h = (code ^ (code >> 31)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 29)) & mask;
    }
    void change(Table& tb, uint64_t code, uint8_t next, int delta) {
        if (tb.direct) {
            auto& c = tb.counts[static_cast<std::size_t>(code)];
            tb.sum -= share(c.first, c.second);
            (next ? c.second : c.first) += static_cast<uint32_t>(delta);
            tb.sum += share(c.first, c.second);
            return;
        }
        const std::size_t mask = tb.slots.size() - 1;
        std::size_t s = home(code, mask);
        while (tb.slots[s].used() && tb.slots[s].code != code) s = (s + 1) & mask;
        Slot& e = tb.slots[s];
        if (!e.used()) e = Slot{code, 0, 0};  // a new history: only ever added, never removed first
        tb.sum -= share(e.n0, e.n1);
        (next ? e.n1 : e.n0) += static_cast<uint32_t>(delta);
        tb.sum += share(e.n0, e.n1);
        if (e.n0 == 0 && e.n1 == 0) erase(tb, s);
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    static void erase(Table& tb, std::size_t s) {
        const std::size_t mask = tb.slots.size() - 1;
        std::size_t hole = s;
        std::size_t i = (s + 1) & mask;
        while (tb.slots[i].used()) {
            const std::size_t want = home(tb.slots[i].code, mask);
            // Move the entry into the hole when the hole lies on its probe path (cyclically).
            if (((i - want) & mask) >= ((i - hole) & mask)) {
                tb.slots[hole] = tb.slots[i];
                hole = i;
            }
            i = (i + 1) & mask;
        }
        tb.slots[hole] = Slot{};
    }
    std::size_t m_, lags_;
    std::vector<Table> tables_;
    std::vector<I128> t_;
};

// Shortest lag whose gain reaches `ratio` times the largest gain (at least 0); `max_lag` when no
// gain is positive or none reaches it, 0 when `max_lag` is 0.
inline double effective_memory_length_rule(const double* gains, std::size_t evaluated, uint64_t max_lag,
                                           double ratio) noexcept {
    if (max_lag == 0) return 0.0;
    double g = 0.0;
    for (std::size_t l = 0; l < evaluated; ++l)
        if (gains[l] > g) g = gains[l];
    if (!(g > 0.0)) return static_cast<double>(max_lag);
    const double bar = ratio * g;
    for (std::size_t l = 0; l < evaluated; ++l)
        if (gains[l] >= bar) return static_cast<double>(l + 1);
    return static_cast<double>(max_lag);
}

struct MemoryArgs {
    uint64_t window_size = 0;
    uint64_t max_lag = 0;
    double threshold_ratio = 0.9;
    double quantile = 0.5;
    uint64_t step = 1;
};

// The span length window_size + max_lag, saturated: a span beyond any series is too little data.
inline uint64_t span_length(const MemoryArgs& a) noexcept {
    uint64_t v = 0;
    if (__builtin_add_overflow(a.window_size, a.max_lag, &v)) return std::numeric_limits<uint64_t>::max();
    return v;
}

inline std::size_t evaluated_lags(uint64_t max_lag) noexcept {
    return static_cast<std::size_t>(max_lag < kMaxEvaluatedLag ? max_lag : kMaxEvaluatedLag);
}

// Gains h - H_l of one span for l = 1 ... L.
inline void span_gains(const uint8_t* b, std::size_t m, std::size_t lags, HistoryCounter& counter, double* gains) {
    std::size_t ones = 0;
    for (std::size_t i = 0; i < m; ++i) ones += b[i];
    const double h = marginal_entropy_bits(ones, m);
    for (std::size_t l = 1; l <= lags; ++l) gains[l - 1] = h - conditional_entropy_bits(b, m, l, counter);
}

inline Result<double> effective_memory_length(const double* data, std::size_t n, const MemoryArgs& a) {
    const uint64_t v = span_length(a);
    if (n <= v) return 0.0;
    const auto bits = binarize_by_quantile(data, n, a.quantile);
    if (v == 0) return static_cast<double>(a.max_lag);
    const std::size_t m = static_cast<std::size_t>(v);
    const std::size_t lags = evaluated_lags(a.max_lag);
    std::array<double, kMaxEvaluatedLag> gains{};
    HistoryCounter counter;
    span_gains(bits.data() + (n - m), m, lags, counter, gains.data());
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return effective_memory_length_rule(gains.data(), lags, a.max_lag, a.threshold_ratio);
}

inline Result<Unit> check_step(uint64_t step) {
    if (step == 0) return value_error("step必须大于0");
    return Unit{};
}

// Row positions t = v, v + step, ... below n, calling f(t); no overflow for any step. Stops
// early, before a row, once the call's stop token is set.
template <class F>
void for_each_row(std::size_t n, std::size_t v, uint64_t step, F&& f) {
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = v; t < n;) {
        if (stop.stop_requested()) return;
        f(t);
        if (n - t <= step) break;
        t += static_cast<std::size_t>(step);
    }
}

inline Result<std::vector<double>> rolling_effective_memory_length(const double* data, std::size_t n,
                                                                   const MemoryArgs& a) {
    ZB_CHECK(check_step(a.step));
    std::vector<double> out(n, 0.0);
    const uint64_t v = span_length(a);
    if (n <= v) return out;
    const auto bits = binarize_by_quantile(data, n, a.quantile);
    const std::size_t m = static_cast<std::size_t>(v);
    const std::size_t lags = evaluated_lags(a.max_lag);
    std::array<double, kMaxEvaluatedLag> gains{};
    HistoryCounter counter;
    for_each_row(n, m, a.step, [&](std::size_t t) {
        if (m == 0) return;  // out[t] stays 0
        span_gains(bits.data() + (t - m), m, lags, counter, gains.data());
        out[t] = effective_memory_length_rule(gains.data(), lags, a.max_lag, a.threshold_ratio);
    });
    return out;
}

// n * max_lag zeros, refused when such an array could not exist on this machine.
inline Result<std::vector<double>> gain_matrix(std::size_t n, uint64_t max_lag) {
    ZB_TRY(const std::size_t count, common::checked_elements(n, static_cast<std::size_t>(max_lag), sizeof(double)));
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0 &&
        count / static_cast<std::size_t>(page) >= static_cast<std::size_t>(pages) / sizeof(double))
        return memory_error("所需内存过大，无法分配 " + std::to_string(n) + " x " + std::to_string(max_lag) +
                            " 的结果");
    // Within the machine but more than is free now: refused before it is filled, the entry's name
    // put in front by the call layer.
    ZB_CHECK(common::fillable_count(nullptr,
                                    "所需内存过大，无法分配 " + std::to_string(n) + " x " + std::to_string(max_lag) +
                                        " 的结果（max_lag = " + std::to_string(max_lag) + "）",
                                    count, sizeof(double)));
    return std::vector<double>(count, 0.0);
}

inline Result<std::vector<double>> rolling_information_gain(const double* data, std::size_t n, const MemoryArgs& a,
                                                            bool sweep) {
    ZB_CHECK(check_step(a.step));
    ZB_TRY(auto out, gain_matrix(n, a.max_lag));
    const uint64_t v = span_length(a);
    if (n <= v || a.max_lag == 0) return out;
    const auto bits = binarize_by_quantile(data, n, a.quantile);
    const std::size_t m = static_cast<std::size_t>(v);
    const std::size_t lags = evaluated_lags(a.max_lag);
    const std::size_t width = static_cast<std::size_t>(a.max_lag);
    HistoryCounter counter;
    if (!sweep || lags >= m || m > std::numeric_limits<uint32_t>::max()) {
        // Plain estimates; the fast variant takes every conditional entropy as 0 when no lag
        // lies below the span length.
        for_each_row(n, m, a.step, [&](std::size_t t) {
            const uint8_t* b = bits.data() + (t - m);
            double* row = out.data() + t * width;
            if (sweep) {
                std::size_t ones = 0;
                for (std::size_t i = 0; i < m; ++i) ones += b[i];
                const double h = marginal_entropy_bits(ones, m);
                for (std::size_t l = 0; l < lags; ++l) row[l] = h - 0.0;
            } else {
                span_gains(b, m, lags, counter, row);
            }
        });
        return out;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0 &&
        SlidingHistories::footprint(m, lags) / static_cast<std::size_t>(page) >= static_cast<std::size_t>(pages) / 2)
        return memory_error("所需内存过大：窗口 " + std::to_string(m) + " 的计数表无法分配");
    SlidingHistories hist(m, lags);
    std::size_t start = 0, ones = 0;  // the span the counts describe, and its number of ones
    bool fresh = true;
    for_each_row(n, m, a.step, [&](std::size_t t) {
        const std::size_t want = t - m;
        if (fresh || want - start >= m) {
            hist.reset(bits.data() + want);
            ones = 0;
            for (std::size_t i = 0; i < m; ++i) ones += bits[want + i];
            fresh = false;
        } else {
            for (; start < want; ++start) {
                hist.slide(bits.data() + start);
                ones += bits[start + m];
                ones -= bits[start];
            }
        }
        start = want;
        const double h = marginal_entropy_bits(ones, m);
        double* row = out.data() + t * width;
        for (std::size_t l = 1; l <= lags; ++l) row[l - 1] = h - hist.conditional(l);
    });
    return out;
}

}  // namespace zb::info
