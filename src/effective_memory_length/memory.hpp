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

#include "binding/error.hpp"
#include "common/checked.hpp"
#include "common/sorting.hpp"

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
// over the m - l positions that have a full history. 0 when l >= m.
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
    for (std::size_t t = k; t < m; ++t) {
        counter.add(code, b[t]);
        code = ((code << 1) | b[t]) & mask;
    }
    return counter.conditional_entropy(m - k);
}

// Conditional entropies of lags 1 ... lags (lags < m) of b[0..m) in one sweep: the positions are
// kept ordered by their history code, one more (most significant) symbol per lag by a stable
// partition, so each lag's histories are summed in increasing code order in O(m) time and memory.
class LagSweep {
public:
    void run(const uint8_t* b, std::size_t m, std::size_t lags, double* out) {
        order_.resize(m);
        spare_.resize(m);
        ones_.resize(m);
        code_.assign(m, 0);
        // Lag 1: positions 1 ... m - 1 by their previous symbol, zeros first (stable).
        std::size_t nz = 0, no = 0;
        for (std::size_t t = 1; t < m; ++t) {
            const uint8_t s = b[t - 1];
            code_[t] = s;
            order_[nz] = static_cast<uint32_t>(t);
            ones_[no] = static_cast<uint32_t>(t);
            nz += 1 - s;
            no += s;
        }
        std::copy(ones_.begin(), ones_.begin() + static_cast<std::ptrdiff_t>(no),
                  order_.begin() + static_cast<std::ptrdiff_t>(nz));
        std::size_t count = m - 1;
        for (std::size_t lag = 1; lag <= lags; ++lag) {
            if (lag > 1) {
                // Positions t >= lag keep a full history; the new, most significant symbol is b[t - lag].
                nz = no = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    const uint32_t t = order_[i];
                    if (t < lag) continue;
                    const uint8_t s = b[t - lag];
                    code_[t] |= static_cast<uint64_t>(s) << (lag - 1);
                    spare_[nz] = t;
                    ones_[no] = t;
                    nz += 1 - s;
                    no += s;
                }
                std::copy(ones_.begin(), ones_.begin() + static_cast<std::ptrdiff_t>(no),
                          spare_.begin() + static_cast<std::ptrdiff_t>(nz));
                order_.swap(spare_);
                count = nz + no;
            }
            const std::size_t positions = m - lag;
            double h = 0.0;
            for (std::size_t i = 0; i < count;) {
                const uint64_t c = code_[order_[i]];
                uint64_t n1 = 0, total = 0;
                for (; i < count && code_[order_[i]] == c; ++i) {
                    n1 += b[order_[i]];
                    ++total;
                }
                h += history_term(total - n1, n1, positions);
            }
            out[lag - 1] = h;
        }
    }

private:
    std::vector<uint32_t> order_, spare_, ones_;
    std::vector<uint64_t> code_;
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
    return effective_memory_length_rule(gains.data(), lags, a.max_lag, a.threshold_ratio);
}

inline Result<Unit> check_step(uint64_t step) {
    if (step == 0) return value_error("step必须大于0");
    return Unit{};
}

// Row positions t = v, v + step, ... below n, calling f(t); no overflow for any step.
template <class F>
void for_each_row(std::size_t n, std::size_t v, uint64_t step, F&& f) {
    for (std::size_t t = v; t < n;) {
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
    LagSweep lag_sweep;
    std::array<double, kMaxEvaluatedLag> cond{};
    for_each_row(n, m, a.step, [&](std::size_t t) {
        const uint8_t* b = bits.data() + (t - m);
        double* row = out.data() + t * width;
        if (!sweep || m > std::numeric_limits<uint32_t>::max()) {  // positions of the sweep are 32-bit
            span_gains(b, m, lags, counter, row);
            return;
        }
        std::size_t ones = 0;
        for (std::size_t i = 0; i < m; ++i) ones += b[i];
        const double h = marginal_entropy_bits(ones, m);
        // With no lag below the span length every conditional entropy is taken as 0.
        if (lags < m) lag_sweep.run(b, m, lags, cond.data());
        else cond.fill(0.0);
        for (std::size_t l = 0; l < lags; ++l) row[l] = h - cond[l];
    });
    return out;
}

}  // namespace zb::info
