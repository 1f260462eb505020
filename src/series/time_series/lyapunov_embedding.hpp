// Embedding parameters for the largest Lyapunov exponent: the delay from the autocorrelation
// function or the mutual information of the series and its lagged copy, the dimension from the
// series length, and a final adjustment that keeps the embedding within fixed size limits.
// Python-free. The series handed in is already rescaled to [0, 1] (or unchanged when its range is
// not positive), NaN kept.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::ts {

using LyapPair = std::pair<uint64_t, uint64_t>;  // (m, tau)

inline constexpr uint64_t kLyapMaxCellsChoice = 10000;   // the parameter choice aims at this many cells
inline constexpr uint64_t kLyapMaxCellsEmbed = 1000000;  // an embedding is never larger than this

// Number of embedded points n - (m - 1) * tau, or 0 when (m - 1) * tau >= n or the product overflows.
inline uint64_t lyap_nvec(uint64_t n, uint64_t m, uint64_t tau) noexcept {
    if (m == 0) return n;  // (m - 1) would wrap; callers never pass m < 2 here
    uint64_t span = 0;
    if (__builtin_mul_overflow(m - 1, tau, &span) || span >= n) return 0;
    return n - span;
}

// Whether m * nvec fits within `limit` cells (false on overflow).
inline bool lyap_cells_within(uint64_t m, uint64_t nvec, uint64_t limit) noexcept {
    uint64_t cells = 0;
    return !__builtin_mul_overflow(m, nvec, &cells) && cells <= limit;
}

// Lag limit K shared by both delay estimators.
inline uint64_t lyap_lag_limit(uint64_t n, uint64_t max_tau) noexcept {
    if (n < 20) return 1;
    if (n < 50) return std::max<uint64_t>(1, std::min(max_tau, (n - 10) / 10));
    if (n < 100) return std::max<uint64_t>(1, std::min(max_tau, (n - 10) / 5));
    return max_tau;
}

// Lags 1 .. K, stopping before the first that is not below floor(n / 2).
inline uint64_t lyap_lags_tried(uint64_t n, uint64_t k) noexcept { return std::min(k, n / 2 == 0 ? 0 : n / 2 - 1); }

inline uint64_t estimate_tau_autocorrelation(const std::vector<double>& x, uint64_t max_tau) {
    const uint64_t n = x.size();
    if (n >= 100 && max_tau == 0) return 1;
    const uint64_t k_limit = lyap_lag_limit(n, max_tau);
    const uint64_t lags = lyap_lags_tried(n, k_limit);
    if (lags > 0) {
        double sum = 0.0;
        for (double v : x) sum += v;
        const double mean = sum / static_cast<double>(n);
        double run_mean = 0.0, m2 = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            const double d = x[k] - run_mean;
            run_mean += d / static_cast<double>(k + 1);
            m2 += d * (x[k] - run_mean);
        }
        const double var = m2 / static_cast<double>(n);
        const double threshold = std::exp(-1.0);
        const common::StopToken stop = common::current_stop_token();
        for (uint64_t lag = 1; lag <= lags; ++lag) {
            if (stop.stop_requested()) return 1;  // the caller drops the result
            if (var == 0.0) continue;
            double s = 0.0;
            for (uint64_t t = 0; t + lag < n; ++t) s += (x[t] - mean) * (x[t + lag] - mean);
            const double r = s / static_cast<double>(n - lag) / var;
            if (r <= threshold) return lag;
        }
    }
    return std::min<uint64_t>(k_limit, 3);
}

namespace detail {

inline uint64_t lyap_bin(double v, double mn, double range, uint64_t bins) noexcept {
    const double last = static_cast<double>(bins - 1);
    const double q = std::floor((v - mn) / range * last);
    if (!(q >= 0.0)) return 0;  // negative or NaN
    if (q >= last) return bins - 1;
    return static_cast<uint64_t>(q);
}

inline void lyap_min_max(const double* v, std::size_t len, double& mn, double& mx) noexcept {
    mn = INFINITY;
    mx = -INFINITY;
    for (std::size_t k = 0; k < len; ++k) {
        if (std::isnan(v[k])) continue;
        if (v[k] < mn) mn = v[k];
        if (v[k] > mx) mx = v[k];
    }
}

// Mutual information of the pairs (x[t], x[t + lag]) on a bins x bins histogram. Cells are
// visited in row-major order (bin of the first value, then of the second); only cells with a
// count contribute. Small tables are counted densely, large ones by sorting the pairs, with the
// same cells in the same order. Once the call's stop token is set the value is incomplete.
inline double lyap_mutual_information(const std::vector<double>& x, uint64_t lag, uint64_t bins) {
    const std::size_t count = x.size() - lag;
    const double* a = x.data();
    const double* b = x.data() + lag;
    double amin, amax, bmin, bmax;
    lyap_min_max(a, count, amin, amax);
    lyap_min_max(b, count, bmin, bmax);
    const double ra = amax - amin, rb = bmax - bmin;
    if (ra == 0.0 || rb == 0.0) return 0.0;
    const double nn = static_cast<double>(count);
    auto term = [nn](uint64_t c, uint64_t ca, uint64_t cb) {
        const double p = static_cast<double>(c) / nn;
        const double pa = static_cast<double>(ca) / nn;
        const double pb = static_cast<double>(cb) / nn;
        return p * std::log(p / (pa * pb));
    };
    double mi = 0.0;
    uint64_t cells = 0;
    const bool dense = bins <= 64 || (!__builtin_mul_overflow(bins, bins, &cells) && cells <= count);
    if (dense) {
        std::vector<uint64_t> table(static_cast<std::size_t>(bins * bins), 0), ca(bins, 0), cb(bins, 0);
        const common::StopToken stop = common::current_stop_token();
        constexpr std::size_t kBlock = std::size_t{1} << 20;  // pairs per stop-token poll
        for (std::size_t lo = 0; lo < count; lo += kBlock) {
            if (stop.stop_requested()) return 0.0;
            const std::size_t hi = count - lo > kBlock ? lo + kBlock : count;
            for (std::size_t t = lo; t < hi; ++t) {
                const uint64_t i = lyap_bin(a[t], amin, ra, bins), j = lyap_bin(b[t], bmin, rb, bins);
                ++table[i * bins + j];
                ++ca[i];
                ++cb[j];
            }
        }
        for (uint64_t i = 0; i < bins; ++i)
            for (uint64_t j = 0; j < bins; ++j)
                if (const uint64_t c = table[i * bins + j]; c != 0) mi += term(c, ca[i], cb[j]);
        return mi;
    }
    const common::StopToken stop = common::current_stop_token();
    std::vector<std::pair<uint64_t, uint64_t>> cell(count);
    std::vector<uint64_t> bcol(count);
    if (!common::blocks_or_stop(count, stop, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t) {
                cell[t] = {lyap_bin(a[t], amin, ra, bins), lyap_bin(b[t], bmin, rb, bins)};
                bcol[t] = cell[t].second;
            }
        }))
        return 0.0;
    // Equal elements are identical, so the sorts that look at the stop token give std::sort's order.
    common::sort_or_stop(cell.begin(), cell.end());
    if (stop.stop_requested()) return 0.0;
    common::sort_or_stop(bcol.begin(), bcol.end());
    if (stop.stop_requested()) return 0.0;
    // Each cell costs a binary search of the column bins: the token is looked at every 2^16 pairs.
    std::size_t row = 0, next_look = std::size_t{1} << 16;
    while (row < count) {
        if (row >= next_look) {
            if (stop.stop_requested()) return 0.0;
            next_look = row + (std::size_t{1} << 16);
        }
        std::size_t row_end = row;
        while (row_end < count && cell[row_end].first == cell[row].first) ++row_end;
        const uint64_t ca = row_end - row;
        for (std::size_t s = row; s < row_end;) {
            std::size_t e = s;
            while (e < row_end && cell[e].second == cell[s].second) ++e;
            const auto range = std::equal_range(bcol.begin(), bcol.end(), cell[s].second);
            mi += term(e - s, ca, static_cast<uint64_t>(range.second - range.first));
            s = e;
        }
        row = row_end;
    }
    return mi;
}

}  // namespace detail

// `bins` >= 1 (the caller refuses 0).
inline uint64_t estimate_tau_mutual_information(const std::vector<double>& x, uint64_t max_tau, uint64_t bins) {
    const uint64_t n = x.size();
    if (n <= 3) return 1;
    const uint64_t k_limit = lyap_lag_limit(n, max_tau);
    if (k_limit == 0) return 1;
    const uint64_t lags = lyap_lags_tried(n, k_limit);
    std::vector<double> mi;  // mi[l - 1] = MI(l)
    mi.reserve(static_cast<std::size_t>(lags));
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t lag = 1; lag <= lags; ++lag) {
        if (stop.stop_requested()) return 1;  // the caller drops the result
        mi.push_back(detail::lyap_mutual_information(x, lag, bins));
    }
    const uint64_t big_l = mi.size();
    if (big_l <= 1) return 1;
    if (big_l >= 3)
        for (uint64_t l = 2; l + 1 <= big_l; ++l)
            if (mi[l - 2] > mi[l - 1] && mi[l] > mi[l - 1]) return l;
    uint64_t best = 1;
    double best_drop = 0.0;
    for (uint64_t l = 2; l <= big_l; ++l) {
        const double drop = mi[l - 2] - mi[l - 1];
        if (drop > best_drop) {
            best_drop = drop;
            best = l;
        }
    }
    return best;
}

// Dimension rule D(tau): the largest m from max(2, min(max_m, cap(n))) down whose embedding has at
// least 5 points and at most 10000 cells; 2 at the bottom.
inline uint64_t lyap_dimension_rule(uint64_t n, uint64_t tau, uint64_t max_m) noexcept {
    const uint64_t cap = n < 20 ? 2 : n < 50 ? 3 : n < 100 ? 4 : n < 200 ? 5 : 6;
    for (uint64_t m = std::max<uint64_t>(2, std::min(max_m, cap)); m > 2; --m) {
        const uint64_t nv = lyap_nvec(n, m, tau);
        if (nv >= 5 && lyap_cells_within(m, nv, kLyapMaxCellsChoice)) return m;
    }
    return 2;
}

// Final adjustment of a chosen pair: clamp, then at most 20 tries of lowering tau or m until the
// embedding has at least 5 points and at most 10000 cells; (2, 1) when that fails.
inline LyapPair lyap_adjust(uint64_t n, uint64_t m, uint64_t tau) noexcept {
    if (n < 10) return {2, 1};
    uint64_t mm = std::min<uint64_t>(std::max<uint64_t>(m, 2), 10);
    const uint64_t t0 = std::max<uint64_t>(1, std::min(n / 5, tau));
    uint64_t tt = t0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint64_t nv = lyap_nvec(n, mm, tt);
        const bool enough = nv >= 5;
        if (enough && lyap_cells_within(mm, nv, kLyapMaxCellsChoice)) return {mm, tt};
        if (!enough) {
            if (tt > 1) --tt;
            else if (mm > 2) {
                tt = t0;
                --mm;
            } else break;
        } else {
            if (mm > 2) --mm;
            else if (tt >= 2) --tt;
            else break;
        }
    }
    return {2, 1};
}

inline Result<LyapPair> choose_embedding_parameters(const std::vector<double>& x, const std::string& method,
                                                    std::optional<uint64_t> m, std::optional<uint64_t> tau,
                                                    uint64_t max_tau, uint64_t max_m, uint64_t mi_bins) {
    const uint64_t n = x.size();
    uint64_t cm = 0, ct = 0;
    if (method == "manual") {
        if (!m || !tau) return value_error("手动模式下必须指定m和tau参数");
        cm = *m;
        ct = *tau;
    } else if (method == "mutual_info") {
        ct = estimate_tau_mutual_information(x, max_tau, mi_bins);
        cm = lyap_dimension_rule(n, ct, max_m);
    } else if (method == "autocorrelation") {
        ct = estimate_tau_autocorrelation(x, max_tau);
        cm = lyap_dimension_rule(n, ct, max_m);
    } else {
        const uint64_t by_mi = estimate_tau_mutual_information(x, max_tau, mi_bins);
        const uint64_t by_ac = estimate_tau_autocorrelation(x, max_tau);
        ct = tau ? *tau : (by_mi + by_ac) / 2;
        cm = m ? *m : lyap_dimension_rule(n, ct, max_m);
    }
    return lyap_adjust(n, cm, ct);
}

}  // namespace zb::ts
