// Ordinal patterns of sliding windows and how far their statistics are from time reversibility,
// as pattern frequencies (static) and as a Markov chain of patterns (transfer). Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::info {

// Largest embedding dimensions whose pattern tables are built: the static detailed form holds
// m! frequencies, the transfer forms two (m!)^2 matrices.
inline constexpr std::size_t kMaxStaticTableDim = 10;
inline constexpr std::size_t kMaxTransferTableDim = 7;
// Patterns up to this dimension are numbered by a 64-bit catalogue index (20! < 2^64 < 21!).
inline constexpr std::size_t kMaxIndexedDim = 20;

// The 1-based positions of the window's values in ascending order; equal values, and NaN (after
// every number), keep their position order, so the pattern is always a permutation of 1 ... m.
inline void ordinal_pattern(const ArrayView1<double>& data, std::size_t start, std::size_t m,
                            std::vector<uint32_t>& out) {
    out.resize(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = static_cast<uint32_t>(i + 1);
    const auto value = [&](uint32_t pos) { return data[static_cast<std::ptrdiff_t>(start + pos - 1)]; };
    stable_sort_by_key(out.begin(), out.end(), value);
}

// (m + 1 - q1, ..., m + 1 - qm).
inline void reversed_pattern(const std::vector<uint32_t>& q, std::vector<uint32_t>& out) {
    const auto m = static_cast<uint32_t>(q.size());
    out.resize(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) out[i] = m + 1 - q[i];
}

inline uint64_t factorial(std::size_t m) noexcept {
    uint64_t f = 1;
    for (std::size_t i = 2; i <= m; ++i) f *= i;
    return f;
}

// Position of a pattern (m <= 20) in the catalogue of all m! permutations in lexicographic order.
// Mirroring every entry reverses that order, so the reversed pattern of entry k is entry m! - 1 - k.
inline uint64_t pattern_index(const std::vector<uint32_t>& q) noexcept {
    const std::size_t m = q.size();
    uint64_t index = 0;
    uint32_t used = 0;  // bit v - 1 set once value v is placed
    for (std::size_t i = 0; i < m; ++i) {
        const uint32_t below = static_cast<uint32_t>(__builtin_popcount(used & ((1u << (q[i] - 1)) - 1)));
        index = index * (m - i) + (q[i] - 1 - below);
        used |= 1u << (q[i] - 1);
    }
    return index;
}

// Catalogue index of every window's pattern. Once the call's stop token is set the windows not
// yet read keep index 0 (the caller drops what it computes from them).
inline std::vector<uint64_t> window_indices(const ArrayView1<double>& data, std::size_t m) {
    const std::size_t windows = data.size() - m + 1;
    std::vector<uint64_t> idx(windows);
    std::vector<uint32_t> q;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = 0; t < windows; ++t) {
        if ((t & 16383) == 0 && stop.stop_requested()) break;
        ordinal_pattern(data, t, m, q);
        idx[t] = pattern_index(q);
    }
    return idx;
}

inline Result<Unit> check_dimension(std::size_t m, std::size_t max_dim) {
    if (m < 2) return value_error("嵌入维度m必须大于等于2");
    if (m > max_dim) return value_error("嵌入维度m过大，无法分配模式表");
    return Unit{};
}

// I_ord over the distinct patterns that occur: half the sum of |c(q) - c(rev q)| / W.
inline Result<double> time_irreversibility_static_simple(const ArrayView1<double>& data, std::size_t m) {
    if (m < 2) return value_error("嵌入维度m必须大于等于2");
    const std::size_t n = data.size();
    if (n < m) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t windows = n - m + 1;
    const double w = static_cast<double>(windows);
    double sum = 0.0;
    const common::StopToken stop = common::current_stop_token();
    if (m <= kMaxStaticTableDim) {  // counts by catalogue index, visited in increasing index order
        const auto idx = window_indices(data, m);
        if (stop.stop_requested()) return common::stopped();
        const std::size_t patterns = static_cast<std::size_t>(factorial(m));
        std::vector<uint64_t> counts(patterns, 0);
        for (auto k : idx) ++counts[k];
        for (std::size_t k = 0; k < patterns; ++k)
            if (counts[k] > 0)
                sum += std::fabs(static_cast<double>(counts[k]) / w -
                                 static_cast<double>(counts[patterns - 1 - k]) / w);
        return 0.5 * sum;
    }
    if (m <= kMaxIndexedDim) {
        auto idx = window_indices(data, m);
        common::sort_or_stop(idx.begin(), idx.end());
        if (stop.stop_requested()) return common::stopped();
        const uint64_t last = factorial(m) - 1;
        auto count_of = [&](uint64_t k) {
            const auto r = std::equal_range(idx.begin(), idx.end(), k);
            return static_cast<uint64_t>(r.second - r.first);
        };
        for (std::size_t i = 0; i < idx.size();) {
            std::size_t j = i;
            while (j < idx.size() && idx[j] == idx[i]) ++j;
            sum += std::fabs(static_cast<double>(j - i) / w - static_cast<double>(count_of(last - idx[i])) / w);
            i = j;
        }
        return 0.5 * sum;
    }
    // Longer patterns are kept as byte strings of their entries, sorted for counting.
    const std::size_t width = m <= 256 ? 1 : 4;
    auto encode = [&](const std::vector<uint32_t>& q, std::string& key) {
        key.assign(q.size() * width, '\0');
        for (std::size_t i = 0; i < q.size(); ++i) {
            const uint32_t v = q[i] - 1;
            for (std::size_t b = 0; b < width; ++b)
                key[i * width + b] = static_cast<char>((v >> (8 * (width - 1 - b))) & 0xFF);
        }
    };
    // Every window's pattern is held at once: refuse what could not fit in this machine's memory.
    const auto bytes = common::mul_size(windows, m * width);
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (!bytes || (pages > 0 && page > 0 && *bytes / static_cast<std::size_t>(page) >= static_cast<std::size_t>(pages) / 2))
        return memory_error("所需内存过大，无法保存 " + std::to_string(windows) + " 个长度为 " + std::to_string(m) +
                            " 的序数模式");
    std::vector<std::string> keys(windows);
    std::vector<uint32_t> q, rev;
    for (std::size_t t = 0; t < windows; ++t) {
        if ((t & 4095) == 0 && stop.stop_requested()) return common::stopped();
        ordinal_pattern(data, t, m, q);
        encode(q, keys[t]);
    }
    common::sort_or_stop(keys.begin(), keys.end());
    if (stop.stop_requested()) return common::stopped();
    std::string rkey;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        q.resize(m);
        for (std::size_t p = 0; p < m; ++p) {
            uint32_t v = 0;
            for (std::size_t b = 0; b < width; ++b) v = (v << 8) | static_cast<uint8_t>(keys[i][p * width + b]);
            q[p] = v + 1;
        }
        reversed_pattern(q, rev);
        encode(rev, rkey);
        const auto r = std::equal_range(keys.begin(), keys.end(), rkey);
        sum += std::fabs(static_cast<double>(j - i) / w - static_cast<double>(r.second - r.first) / w);
        i = j;
    }
    return 0.5 * sum;
}

struct StaticDetail {
    double i_ord = 0.0;
    double permutation_entropy = 0.0;
    double normalized_permutation_entropy = 0.0;
    uint64_t forbidden_count = 0;
    double forbidden_ratio = 0.0;
    double kl_divergence = 0.0;
    std::vector<double> local_irreversibility, local_irreversibility_signed, relative_bias, pattern_frequencies;
    std::vector<double> pattern_frequency_all;
};

inline Result<StaticDetail> time_irreversibility_static_detailed(const ArrayView1<double>& data, std::size_t m) {
    ZB_CHECK(check_dimension(m, kMaxStaticTableDim));
    const std::size_t n = data.size();
    if (n < m) return value_error("数据长度必须大于等于嵌入维度m");
    const auto idx = window_indices(data, m);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    const double w = static_cast<double>(idx.size());
    const std::size_t patterns = static_cast<std::size_t>(factorial(m));
    std::vector<uint64_t> counts(patterns, 0);
    for (auto k : idx) ++counts[k];
    StaticDetail r;
    auto& f = r.pattern_frequency_all;
    f.assign(patterns, 0.0);
    for (std::size_t k = 0; k < patterns; ++k)
        if (counts[k] > 0) f[k] = static_cast<double>(counts[k]) / w;
    const auto f_rev = [&](std::size_t k) { return f[patterns - 1 - k]; };
    double diff = 0.0;
    for (std::size_t k = 0; k < patterns; ++k) diff += std::fabs(f[k] - f_rev(k));
    r.i_ord = 0.5 * diff;
    for (std::size_t k = 0; k < patterns; ++k)
        if (f[k] > 0.0) r.permutation_entropy -= f[k] * std::log(f[k]);
    r.normalized_permutation_entropy = r.permutation_entropy / std::log(static_cast<double>(patterns));
    for (std::size_t k = 0; k < patterns; ++k)
        if (f[k] == 0.0) ++r.forbidden_count;
    r.forbidden_ratio = static_cast<double>(r.forbidden_count) / static_cast<double>(patterns);
    for (std::size_t k = 0; k < patterns; ++k) {
        if (!(f[k] > 0.0)) continue;
        if (f_rev(k) == 0.0) {
            r.kl_divergence = std::numeric_limits<double>::infinity();
            break;
        }
        r.kl_divergence += f[k] * std::log(f[k] / f_rev(k));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.local_irreversibility.assign(n, nan);
    r.local_irreversibility_signed.assign(n, nan);
    r.relative_bias.assign(n, nan);
    r.pattern_frequencies.assign(n, nan);
    for (std::size_t t = 0; t < idx.size(); ++t) {
        const std::size_t k = static_cast<std::size_t>(idx[t]);
        const double fk = f[k], fr = f_rev(k);
        const std::size_t at = t + m - 1;
        r.local_irreversibility[at] = std::fabs(fk - fr);
        r.local_irreversibility_signed[at] = fk - fr;
        r.relative_bias[at] = fk + fr > 0.0 ? fk / (fk + fr) - 0.5 : 0.0;
        r.pattern_frequencies[at] = fk;
    }
    return r;
}

// The chain of window patterns: distinct transitions (a, b) with their counts in increasing order,
// row sums r and the stationary shares pi = r / T.
struct PatternChain {
    std::size_t patterns = 0;
    std::vector<uint64_t> idx;                                   // pattern index of every window
    std::vector<std::pair<uint64_t, uint64_t>> transitions;      // (a * patterns + b, count), sorted
    std::vector<uint64_t> row_sum;
    std::vector<double> pi;

    uint64_t count(uint64_t a, uint64_t b) const noexcept {
        const uint64_t key = a * patterns + b;
        const auto it = std::lower_bound(transitions.begin(), transitions.end(), key,
                                         [](const auto& e, uint64_t k) { return e.first < k; });
        return it != transitions.end() && it->first == key ? it->second : 0;
    }
    double p(uint64_t a, uint64_t b) const noexcept {
        const uint64_t c = count(a, b);
        return c > 0 ? static_cast<double>(c) / static_cast<double>(row_sum[a]) : 0.0;
    }
    double flow(uint64_t a, uint64_t b) const noexcept { return pi[a] * p(a, b) - pi[b] * p(b, a); }
};

// Once the call's stop token is set the chain is not meaningful (the callers return stopped()).
inline PatternChain pattern_chain(const ArrayView1<double>& data, std::size_t m) {
    PatternChain c;
    c.patterns = static_cast<std::size_t>(factorial(m));
    c.idx = window_indices(data, m);
    std::vector<uint64_t> keys;
    keys.reserve(c.idx.size());
    for (std::size_t t = 0; t + 1 < c.idx.size(); ++t) keys.push_back(c.idx[t] * c.patterns + c.idx[t + 1]);
    common::sort_or_stop(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        c.transitions.emplace_back(keys[i], j - i);
        i = j;
    }
    c.row_sum.assign(c.patterns, 0);
    for (const auto& [key, cnt] : c.transitions) c.row_sum[key / c.patterns] += cnt;
    const uint64_t total = keys.size();
    c.pi.assign(c.patterns, 0.0);
    if (total > 0)
        for (std::size_t a = 0; a < c.patterns; ++a) c.pi[a] = static_cast<double>(c.row_sum[a]) / static_cast<double>(total);
    return c;
}

// Half the summed |pi_a P_ab - pi_b P_ba| over ordered pairs of active patterns (pi > 0). Pairs
// without a transition either way add nothing, so only the pairs of observed transitions, in both
// directions and in increasing order, are visited.
inline Result<double> time_irreversibility_transfer_simple(const ArrayView1<double>& data, std::size_t m) {
    ZB_CHECK(check_dimension(m, kMaxTransferTableDim));
    if (data.size() < m) return std::numeric_limits<double>::quiet_NaN();
    const auto c = pattern_chain(data, m);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    std::vector<uint64_t> pairs;
    pairs.reserve(2 * c.transitions.size());
    for (const auto& [key, cnt] : c.transitions) {
        const uint64_t a = key / c.patterns, b = key % c.patterns;
        pairs.push_back(key);
        pairs.push_back(b * c.patterns + a);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    double sum = 0.0;
    for (uint64_t key : pairs) {
        const uint64_t a = key / c.patterns, b = key % c.patterns;
        if (!(c.pi[a] > 0.0) || !(c.pi[b] > 0.0)) continue;
        sum += std::fabs(c.flow(a, b));
    }
    return 0.5 * sum;
}

struct TransferDetail {
    double i_trans = 0.0;
    double entropy_rate = 0.0;
    std::vector<double> stationary_distribution;
    Matrix<double> transition_matrix;
    std::vector<double> flow_differences, flow_direction;
};

inline Result<TransferDetail> time_irreversibility_transfer_detailed(const ArrayView1<double>& data, std::size_t m) {
    ZB_CHECK(check_dimension(m, kMaxTransferTableDim));
    const std::size_t n = data.size();
    if (n < m) return value_error("数据长度必须大于等于嵌入维度m");
    auto c = pattern_chain(data, m);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    const std::size_t k = c.patterns;
    ZB_CHECK(common::checked_square_f64(k));
    TransferDetail r;
    r.transition_matrix = Matrix<double>(k, k, 0.0);
    auto& P = r.transition_matrix;
    for (const auto& [key, cnt] : c.transitions) {
        const std::size_t a = static_cast<std::size_t>(key / k), b = static_cast<std::size_t>(key % k);
        P(a, b) = static_cast<double>(cnt) / static_cast<double>(c.row_sum[a]);
    }
    double sum = 0.0;
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) sum += std::fabs(c.pi[a] * P(a, b) - c.pi[b] * P(b, a));
    r.i_trans = 0.5 * sum;
    for (std::size_t a = 0; a < k; ++a) {
        if (!(c.pi[a] > 0.0)) continue;
        double h = 0.0;
        for (std::size_t b = 0; b < k; ++b)
            if (P(a, b) > 0.0) h -= P(a, b) * std::log(P(a, b));
        r.entropy_rate += c.pi[a] * h;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.flow_differences.assign(n, nan);
    r.flow_direction.assign(n, nan);
    for (std::size_t t = 0; t + 1 < c.idx.size(); ++t) {
        const std::size_t a = static_cast<std::size_t>(c.idx[t]), b = static_cast<std::size_t>(c.idx[t + 1]);
        const double flow = c.pi[a] * P(a, b) - c.pi[b] * P(b, a);
        r.flow_direction[t + m] = flow;
        r.flow_differences[t + m] = std::fabs(flow);
    }
    r.stationary_distribution = std::move(c.pi);
    return r;
}

}  // namespace zb::info
