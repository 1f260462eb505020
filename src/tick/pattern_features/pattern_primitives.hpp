// Pattern-window primitives of the trade-sequence pattern features: per-position histograms,
// rank sequences and direction symbols over trailing windows, and the three distance operations
// (numeric windows, histogram pairs, symbol sequences) selected by a method code. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "core/sorting.hpp"
#include "core/stop_token.hpp"

namespace zb::pattern {

// Distance method codes; one code space for all three distance operations.
using PatternMethod = uint8_t;
inline constexpr PatternMethod kWasserstein = 0;
inline constexpr PatternMethod kJsDivergence = 1;
inline constexpr PatternMethod kKsStat = 2;
inline constexpr PatternMethod kEditDist = 3;
inline constexpr PatternMethod kDtw = 4;
inline constexpr PatternMethod kJaccard = 5;
inline constexpr PatternMethod kMeanDiff = 6;
inline constexpr PatternMethod kVarianceRatio = 7;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kTiny = 1e-10;

// First position of the trailing window of width w ending at j (j + 1 when w = 0: empty).
inline std::size_t trailing_start(std::size_t j, uint64_t w) noexcept {
    if (w == 0) return j + 1;
    return (static_cast<uint64_t>(j) + 1 > w) ? j + 1 - static_cast<std::size_t>(w) : 0;
}

// The histogram of the trailing window at j, written to out[0, bins). bins = 0 writes nothing.
inline void histogram_at(std::span<const double> x, std::size_t j, uint64_t w, std::size_t bins, double* out) {
    if (bins == 0) return;
    std::fill(out, out + bins, 0.0);
    const std::size_t s = trailing_start(j, w);
    const std::size_t len = j + 1 - s;
    if (len < 2) return;
    double lo = kInf, hi = -kInf;
    for (std::size_t k = s; k <= j; ++k) {
        const double v = x[k];
        if (std::isnan(v)) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (std::fabs(hi - lo) < kTiny) {
        const double u = 1.0 / static_cast<double>(bins);
        std::fill(out, out + bins, u);
        return;
    }
    const double width = (hi - lo) / static_cast<double>(bins);
    const double last = static_cast<double>(bins - 1);
    for (std::size_t k = s; k <= j; ++k) {
        const double q = (x[k] - lo) / width;
        std::size_t b;
        if (!(q < last)) b = bins - 1;          // the maximum, NaN quotients, and rounding past the end
        else if (!(q >= 0.0)) b = 0;            // not reached: every number lies at or above lo
        else b = static_cast<std::size_t>(std::floor(q));
        out[b] += 1.0;
    }
    const double cnt = static_cast<double>(len);
    for (std::size_t b = 0; b < bins; ++b) out[b] /= cnt;
}

// One histogram per position (each of `bins` values).
inline std::vector<std::vector<double>> rolling_histograms(std::span<const double> x, uint64_t w, std::size_t bins) {
    std::vector<std::vector<double>> out(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        out[j].resize(bins);
        histogram_at(x, j, w, bins, out[j].data());
    }
    return out;
}

// Rank sequence of the trailing window at j: 1-based places in a stable ascending sort (NaN after
// every number; equal values, NaN included, in window order). `order` is scratch.
inline void rank_sequence_at(std::span<const double> x, std::size_t j, uint64_t w, std::vector<int32_t>& out,
                             std::vector<uint32_t>& order) {
    const std::size_t s = trailing_start(j, w);
    const std::size_t len = j + 1 - s;
    order.resize(len);
    std::iota(order.begin(), order.end(), 0u);
    const double* base = x.data() + s;
    stable_sort_by_key(order.begin(), order.end(), [base](uint32_t k) { return base[k]; });
    out.resize(len);
    for (std::size_t r = 0; r < len; ++r) out[order[r]] = static_cast<int32_t>(r + 1);
}

inline std::vector<std::vector<int32_t>> rolling_rank_sequences(std::span<const double> x, uint64_t w) {
    std::vector<std::vector<int32_t>> out(x.size());
    std::vector<uint32_t> order;
    for (std::size_t j = 0; j < x.size(); ++j) rank_sequence_at(x, j, w, out[j], order);
    return out;
}

inline int32_t direction_of(double c) noexcept {
    if (c > kTiny) return 1;
    if (c < -kTiny) return -1;
    return 0;  // also NaN
}

inline void direction_at(std::span<const double> c, std::size_t j, uint64_t w, std::vector<int32_t>& out) {
    const std::size_t s = trailing_start(j, w);
    out.resize(j + 1 - s);
    for (std::size_t k = s; k <= j; ++k) out[k - s] = direction_of(c[k]);
}

inline std::vector<std::vector<int32_t>> direction_symbols(std::span<const double> c, uint64_t w) {
    std::vector<std::vector<int32_t>> out(c.size());
    for (std::size_t j = 0; j < c.size(); ++j) direction_at(c, j, w, out[j]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Numeric windows
// ---------------------------------------------------------------------------------------------

inline double plain_sum(std::span<const double> a) noexcept {
    double s = 0.0;
    for (double v : a) s += v;
    return s;
}

inline double mean_of(std::span<const double> a) noexcept { return plain_sum(a) / static_cast<double>(a.size()); }

// Sample variance (n - 1) about the plain mean; a.size() >= 2.
inline double sample_variance(std::span<const double> a) noexcept {
    const double mu = mean_of(a);
    double ss = 0.0;
    for (double v : a) {
        const double d = v - mu;
        ss += d * d;
    }
    return ss / static_cast<double>(a.size() - 1);
}

// Smaller operand, NaN operands ignored (NaN only when both are NaN).
inline double min_skip_nan(double a, double b) noexcept { return (b < a || a != a) ? b : a; }

inline bool all_finite(std::span<const double> a) noexcept {
    for (double v : a)
        if (!std::isfinite(v)) return false;
    return true;
}

// The same cells as dtw_cost, by anti-diagonals (the cells of one anti-diagonal are independent,
// so the loop over them vectorises). Only for windows whose costs and sums cannot be NaN, where
// the three-way minimum needs no NaN rule. nb = b.size() <= a.size(); `buf` is scratch.
// Cells of a warping (or edit-distance) table between two looks at the call's stop token: one table
// may be as large as the square of the day.
inline constexpr std::size_t kDtwCellsPerStopCheck = std::size_t{1} << 16;

inline double dtw_cost_diagonals(std::span<const double> a, std::span<const double> b, std::vector<double>& buf) {
    const std::size_t na = a.size(), nb = b.size();
    const common::StopToken stop = common::current_stop_token();
    std::size_t cells = 0;
    // Three diagonals indexed by j (the position in b): D[d - j][j] of diagonals d - 2, d - 1, d;
    // then a reversed copy of a, so that a[d - j - 1] is read at increasing addresses.
    buf.assign(3 * (nb + 1) + na, kInf);
    double* p2 = buf.data();
    double* p1 = p2 + (nb + 1);
    double* cur = p1 + (nb + 1);
    double* ar = cur + (nb + 1);
    for (std::size_t k = 0; k < na; ++k) ar[k] = a[na - 1 - k];
    const double* bp = b.data();
    p2[0] = 0.0;  // diagonal 0: D[0][0]
    // diagonal 1: D[1][0] and D[0][1], both +infinity (already set)
    for (std::size_t d = 2; d <= na + nb; ++d) {
        const std::size_t lo = d > na ? d - na : 1, hi = std::min(nb, d - 1);
        cells += hi - lo + 1;
        if (cells >= kDtwCellsPerStopCheck) {
            cells = 0;
            if (stop.stop_requested()) return kNaN;  // a stopped call's result is dropped
        }
        const std::size_t off = na - d;  // a[d - j - 1] = ar[j + na - d]; j >= d - na keeps it >= 0
        for (std::size_t j = lo; j <= hi; ++j) {
            const double diag = p2[j - 1], up = p1[j], left = p1[j - 1];
            double m = diag < up ? diag : up;
            m = left < m ? left : m;
            cur[j] = std::fabs(ar[j + off] - bp[j - 1]) + m;
        }
        cur[0] = kInf;                // D[d][0]
        if (d <= nb) cur[d] = kInf;   // D[0][d]
        double* t = p2;
        p2 = p1;
        p1 = cur;
        cur = t;
    }
    return p1[nb];
}

// Full dynamic-time-warping cost with one rolling row along the shorter window: the same cells
// as the (na+1) x (nb+1) table (the order of the three-way minimum does not change its value).
// `row` is scratch. `finite` promises that no cost or sum can be NaN.
inline double dtw_cost(std::span<const double> a, std::span<const double> b, std::vector<double>& row,
                       bool finite = false) {
    if (a.empty() || b.empty()) return kNaN;
    if (b.size() > a.size()) std::swap(a, b);  // |a - b| is symmetric
    const std::size_t nb = b.size();
    row.assign(nb + 1, kInf);
    row[0] = 0.0;
    double* r = row.data();
    const double* bp = b.data();
    if (finite) return dtw_cost_diagonals(a, b, row);
    {
        const common::StopToken stop = common::current_stop_token();
        std::size_t cells = 0;
        for (double ai : a) {
            cells += nb;
            if (cells >= kDtwCellsPerStopCheck) {
                cells = 0;
                if (stop.stop_requested()) return kNaN;  // a stopped call's result is dropped
            }
            double diag = r[0], left = kInf;
            r[0] = kInf;
            for (std::size_t j = 1; j <= nb; ++j) {
                const double up = r[j];
                const double v = std::fabs(ai - bp[j - 1]) + min_skip_nan(min_skip_nan(diag, up), left);
                r[j] = v;
                left = v;
                diag = up;
            }
        }
    }
    return r[nb];
}

inline double window_distance(std::span<const double> a, std::span<const double> b, PatternMethod code) {
    switch (code) {
        case kMeanDiff:
            if (a.empty() || b.empty()) return kNaN;
            return mean_of(a) - mean_of(b);
        case kVarianceRatio: {
            if (a.size() < 2 || b.size() < 2) return kNaN;
            const double va = sample_variance(a), vb = sample_variance(b);
            if (std::fabs(vb) < kTiny) return kNaN;
            return va / vb;
        }
        case kDtw: {
            std::vector<double> row;
            return dtw_cost(a, b, row, all_finite(a) && all_finite(b));
        }
        default:
            return kNaN;
    }
}

// ---------------------------------------------------------------------------------------------
// Histogram pairs
// ---------------------------------------------------------------------------------------------

inline double histogram_distance(std::span<const double> p, std::span<const double> q, PatternMethod code) {
    const std::size_t B = std::min(p.size(), q.size());
    if (B == 0) return kNaN;
    switch (code) {
        case kWasserstein: {
            double run = 0.0, total = 0.0;
            for (std::size_t k = 0; k < B; ++k) {
                run += p[k] - q[k];
                total += std::fabs(run);
            }
            return total;
        }
        case kJsDivergence: {
            double js = 0.0;
            for (std::size_t k = 0; k < B; ++k) {
                const double m = (p[k] + q[k]) * 0.5;
                if (p[k] > kTiny) js += 0.5 * p[k] * std::log(p[k] / m);
                if (q[k] > kTiny) js += 0.5 * q[k] * std::log(q[k] / m);
            }
            return js;
        }
        case kKsStat: {
            double P = 0.0, Q = 0.0, best = 0.0;
            for (std::size_t k = 0; k < B; ++k) {
                P += p[k];
                Q += q[k];
                const double d = std::fabs(P - Q);
                if (d > best) best = d;
            }
            return best;
        }
        default:
            return kNaN;
    }
}

// ---------------------------------------------------------------------------------------------
// Symbol sequences
// ---------------------------------------------------------------------------------------------

// Levenshtein distance with unit costs, one rolling row (`row` is scratch).
inline double levenshtein(std::span<const int32_t> a, std::span<const int32_t> b, std::vector<uint32_t>& row) {
    if (a.empty()) return static_cast<double>(b.size());
    if (b.empty()) return static_cast<double>(a.size());
    if (b.size() > a.size()) std::swap(a, b);
    const std::size_t nb = b.size();
    row.resize(nb + 1);
    for (std::size_t j = 0; j <= nb; ++j) row[j] = static_cast<uint32_t>(j);
    uint32_t* r = row.data();
    const common::StopToken stop = common::current_stop_token();
    std::size_t cells = 0;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cells += nb;
        if (cells >= kDtwCellsPerStopCheck) {
            cells = 0;
            if (stop.stop_requested()) return kNaN;  // a stopped call's result is dropped
        }
        uint32_t diag = r[0];
        r[0] = static_cast<uint32_t>(i);
        const int32_t ai = a[i - 1];
        for (std::size_t j = 1; j <= nb; ++j) {
            const uint32_t up = r[j];
            uint32_t v = diag + (ai != b[j - 1] ? 1u : 0u);
            const uint32_t ins = r[j - 1] + 1u, del = up + 1u;
            if (ins < v) v = ins;
            if (del < v) v = del;
            r[j] = v;
            diag = up;
        }
    }
    return static_cast<double>(r[nb]);
}

// 1 - |A ∩ B| / |A ∪ B| over the distinct symbols; 1.0 when both are empty. sa, sb are scratch.
inline double jaccard_distance(std::span<const int32_t> a, std::span<const int32_t> b, std::vector<int32_t>& sa,
                               std::vector<int32_t>& sb, double both_empty = 1.0) {
    sa.assign(a.begin(), a.end());
    sb.assign(b.begin(), b.end());
    std::sort(sa.begin(), sa.end());
    sa.erase(std::unique(sa.begin(), sa.end()), sa.end());
    std::sort(sb.begin(), sb.end());
    sb.erase(std::unique(sb.begin(), sb.end()), sb.end());
    if (sa.empty() && sb.empty()) return both_empty;
    std::size_t i = 0, j = 0, inter = 0;
    while (i < sa.size() && j < sb.size()) {
        if (sa[i] < sb[j]) ++i;
        else if (sb[j] < sa[i]) ++j;
        else {
            ++inter;
            ++i;
            ++j;
        }
    }
    const std::size_t uni = sa.size() + sb.size() - inter;
    return 1.0 - static_cast<double>(inter) / static_cast<double>(uni);
}

// Reusable buffers of the sequence distances.
struct SequenceScratch {
    std::vector<uint32_t> row;
    std::vector<int32_t> sa, sb;
};

inline double sequence_distance(std::span<const int32_t> a, std::span<const int32_t> b, PatternMethod code,
                                SequenceScratch& s) {
    switch (code) {
        case kEditDist:
            return levenshtein(a, b, s.row);
        case kJaccard:
            return jaccard_distance(a, b, s.sa, s.sb);
        default:
            return kNaN;
    }
}

inline double sequence_distance(std::span<const int32_t> a, std::span<const int32_t> b, PatternMethod code) {
    SequenceScratch s;
    return sequence_distance(a, b, code, s);
}

}  // namespace zb::pattern
