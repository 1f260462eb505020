// Top-k correlation statistics: each minute, the stocks ranked in a range by a selection panel,
// and for every stock the mean, top-n mean and skewness of its window correlations with them.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "dependence/correlation/correlation_support.hpp"

namespace zb::topk {

// For each row that ends a full window, ranks the non-NaN selection values, copies the window
// columns of the stocks in the rank range into side buffers, then correlates each stock's window
// with those columns and reduces the coefficients to three numbers. The output matrices start as
// NaN, so each early skip simply leaves its cells that way. The side buffers are reused from row
// to row, and kept_count tells which of their contents are valid for the current row. A set stop
// token ends the call with an error result, and the partly filled matrices are dropped.
inline constexpr double kEps = 2.220446049250313e-16;

// Three T x S matrices indexed by (minute, stock) like the inputs; a cell is NaN where its
// statistic is undefined.
struct TopkCorrResult {
    Matrix<double> mean, top_n_mean, skew;
};

struct Candidate {
    std::size_t stock;
    double value;
};

// Rounding can push a perfect correlation slightly past 1 or -1. NaN passes through unchanged, as
// both comparisons are false.
inline double clamp_unit(double r) noexcept { return r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r); }

// Centred correlation of x and y over the rows where both are present (`present` is all rows
// when both are complete); NaN when fewer than 2 rows or no spread.
inline double pairwise_centred_r(const double* x, const double* y, std::size_t w) noexcept {
    double sx = 0.0, sy = 0.0;
    std::size_t m = 0;
    for (std::size_t r = 0; r < w; ++r) {
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        sx += x[r];
        sy += y[r];
        ++m;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (m < 2) return nan;
    const double mx = sx / static_cast<double>(m), my = sy / static_cast<double>(m);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t r = 0; r < w; ++r) {
        // Must match the skip test of the first pass, or the means would belong to other rows.
        // With x = {1, NaN, 3} and y = {2, 5, 6}, rows 0 and 2 count: means 2 and 4, sxx 2, syy 8,
        // sxy 4, so r = 4 / 4 = 1.
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        const double dx = x[r] - mx, dy = y[r] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double d = std::sqrt(sxx * syy);
    // Written as a negation so that a NaN denominator, as infinite inputs produce, is rejected
    // too.
    if (!(d > kEps)) return nan;
    return clamp_unit(sxy / d);
}

inline Result<TopkCorrResult> topk_corr_matrix(const ArrayView2<double>& sel, const ArrayView2<double>& cor,
                                               uint64_t rank_start, uint64_t rank_end, uint64_t window,
                                               uint64_t top_n, bool select_largest) {
    if (sel.rows != cor.rows || sel.cols != cor.cols)
        return value_error("select_matrix和corr_matrix的shape必须相同");
    if (!(rank_start < rank_end && window >= 2)) return value_error("需要rank_start < rank_end，且window必须>=2");
    const auto T = static_cast<std::size_t>(sel.rows), S = static_cast<std::size_t>(sel.cols);
    // Done before the result matrices are allocated, so a size it rejects comes back as an error
    // value.
    auto elems = common::checked_elements(T, S, sizeof(double));
    if (!elems) return std::move(elems.error());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TopkCorrResult out{Matrix<double>(T, S, nan), Matrix<double>(T, S, nan), Matrix<double>(T, S, nan)};
    // No row has a full window here, so the result is all NaN; this also keeps the narrowing of
    // window and the start row w - 1 in range.
    if (window > T || S == 0) return out;
    const auto w = static_cast<std::size_t>(window);
    const std::vector<double> sv = stats::row_major_copy(sel);
    const std::vector<double> cv = stats::row_major_copy(cor);

    // Work buffers, allocated once.
    const std::size_t max_kept =
        static_cast<std::size_t>((rank_end < S ? rank_end : S) > rank_start ? (rank_end < S ? rank_end : S) - rank_start : 0);
    std::vector<Candidate> cand;
    cand.reserve(S);
    std::vector<std::size_t> kept;
    kept.reserve(max_kept);
    // Kept stock q owns the w values starting at q * w. Sizes follow the clipped rank range: 50
    // stocks with ranks 40 to 100 need 10 columns. kept_dev and kept_ss are written only for
    // complete columns and hold stale data for the others.
    std::vector<double> kept_cols(max_kept * w), kept_dev(max_kept * w), kept_ss(max_kept);
    std::vector<std::size_t> kept_count(max_kept);
    std::vector<double> x(w), dx(w), rs;
    rs.reserve(max_kept);

    auto better = [select_largest](const Candidate& a, const Candidate& b) {
        if (a.value != b.value) return select_largest ? a.value > b.value : a.value < b.value;
        return a.stock < b.stock;  // deterministic among equal values
    };

    // Once the call's stop token is set, stopped() within kStopEveryWork window values read or
    // multiplied: a time row is its stocks times the kept stocks times the window, which can be
    // the whole input, so the stocks of a row are watched in runs of kept stocks.
    const common::StopToken stop = common::current_stop_token();
    common::StopEvery every(stop);
    // As many kept stocks as fit in one stop interval, and at least 1 so that the run loops
    // advance when a single window exceeds it.
    const std::size_t q_run = w < common::kStopEveryWork ? common::kStopEveryWork / w : 1;
    for (std::size_t t = w - 1; t < T; ++t) {
        if (every.now()) return common::stopped();
        cand.clear();
        const double* srow = sv.data() + t * S;
        // NaN must stay out: it would compare as equal to everything, and `better` would no longer
        // be the strict weak ordering nth_element requires.
        for (std::size_t s = 0; s < S; ++s)
            if (!std::isnan(srow[s])) cand.push_back({s, srow[s]});
        const std::size_t Q = cand.size();
        if (Q == 0) continue;
        // Clips the range to the stocks ranked this minute: 80 candidates with ranks 50 to 100
        // keep 30, and a start at or past 80 keeps none.
        const std::size_t Sq = rank_end < Q ? static_cast<std::size_t>(rank_end) : Q;
        if (rank_start >= Sq) continue;
        const auto rs0 = static_cast<std::size_t>(rank_start);
        // Two partial selections replace a full sort. For values 5, 9, 1, 7, 3 and ranks 1 to 3,
        // largest first, this one brings 9, 7, 5 to the front and the next puts 9 at index 0,
        // leaving 7 and 5 in the range in no set order.
        if (rank_end < Q) std::nth_element(cand.begin(), cand.begin() + (Sq - 1), cand.end(), better);
        if (rs0 > 0) std::nth_element(cand.begin(), cand.begin() + rs0, cand.begin() + Sq, better);
        kept.clear();
        std::size_t usable = 0;
        // Adding 1 before subtracting keeps the unsigned value from wrapping when t is w - 1.
        const std::size_t first_row = t + 1 - w;
        for (std::size_t e = rs0; e < Sq; ++e) {
            const std::size_t h = cand[e].stock;
            const std::size_t q = kept.size();
            kept.push_back(h);
            double* col = kept_cols.data() + q * w;
            double sum = 0.0;
            std::size_t c = 0;
            for (std::size_t r = 0; r < w; ++r) {
                col[r] = cv[(first_row + r) * S + h];
                if (!std::isnan(col[r])) {
                    sum += col[r];
                    ++c;
                }
            }
            kept_count[q] = c;
            if (c >= 2) ++usable;
            if (c == w) {  // complete: centred deviations and their sum of squares
                const double mean = sum / static_cast<double>(w);
                double ss = 0.0;
                // Computed once per kept stock and row, then shared by all S stocks in the loop
                // below.
                for (std::size_t r = 0; r < w; ++r) {
                    kept_dev[q * w + r] = col[r] - mean;
                    ss += kept_dev[q * w + r] * kept_dev[q * w + r];
                }
                kept_ss[q] = ss;
            }
            if (every.after(w)) return common::stopped();
        }
        // Without a kept column of at least 2 values no pair has a correlation, so the row stays
        // NaN.
        if (usable == 0) continue;
        const std::size_t k = kept.size();

        // Runs over all stocks, ranked or not. A kept stock also meets its own column, so its own
        // coefficient of about 1 enters its statistics.
        for (std::size_t j = 0; j < S; ++j) {
            rs.clear();
            bool complete = true;
            double sum = 0.0;
            for (std::size_t r = 0; r < w; ++r) {
                x[r] = cv[(first_row + r) * S + j];
                if (std::isnan(x[r])) complete = false;
                else sum += x[r];
            }
            if (every.after(w)) return common::stopped();
            if (complete) {
                const double mean = sum / static_cast<double>(w);
                double ssx = 0.0;
                for (std::size_t r = 0; r < w; ++r) {
                    dx[r] = x[r] - mean;
                    ssx += dx[r] * dx[r];
                }
                // kEps is an absolute bound, not scaled to the data: ten deviations of 1e-9 sum to
                // 1e-17 and count as constant.
                if (ssx <= kEps) continue;  // constant complete window: NaN in all three
                for (std::size_t q0 = 0; q0 < k; q0 += q_run) {
                    // Ends the run at k when fewer remain: 100 kept stocks in runs of 40 give
                    // 0-40, 40-80 and 80-100.
                    const std::size_t q1 = k - q0 > q_run ? q0 + q_run : k;
                    for (std::size_t q = q0; q < q1; ++q) {
                        if (kept_count[q] < 2) continue;
                        double r;
                        if (kept_count[q] == w) {
                            if (kept_ss[q] <= kEps) continue;
                            const double* dy = kept_dev.data() + q * w;
                            double sxy = 0.0;
                            for (std::size_t i = 0; i < w; ++i) sxy += dx[i] * dy[i];
                            r = clamp_unit(sxy / std::sqrt(kept_ss[q] * ssx));
                        } else {
                            // The kept stock has gaps, so both means must be retaken over the
                            // common rows; this reads the raw column, not kept_dev.
                            r = pairwise_centred_r(x.data(), kept_cols.data() + q * w, w);
                        }
                        if (!std::isnan(r)) rs.push_back(r);
                    }
                    if (every.after((q1 - q0) * w)) return common::stopped();
                }
            } else {
                // Gaps in this stock's own window change its mean from pair to pair, so the
                // precomputed deviations cannot serve even complete kept columns.
                for (std::size_t q0 = 0; q0 < k; q0 += q_run) {
                    const std::size_t q1 = k - q0 > q_run ? q0 + q_run : k;
                    for (std::size_t q = q0; q < q1; ++q) {
                        if (kept_count[q] < 2) continue;
                        const double r = pairwise_centred_r(x.data(), kept_cols.data() + q * w, w);
                        if (!std::isnan(r)) rs.push_back(r);
                    }
                    if (every.after((q1 - q0) * w)) return common::stopped();
                }
            }
            const std::size_t n = rs.size();
            if (n == 0) continue;
            const double dn = static_cast<double>(n);
            double total = 0.0;
            for (double r : rs) total += r;
            const double mean = total / dn;
            out.mean(t, j) = mean;
            // Population skewness m3 / m2^1.5. Coefficients 0, 0, 0.9 have mean 0.3, m2 0.18 and
            // m3 0.054, giving about 0.707.
            if (n >= 3) {
                double m2 = 0.0, m3 = 0.0;
                for (double r : rs) {
                    const double d = r - mean;
                    m2 += d * d;
                    m3 += d * d * d;
                }
                m2 /= dn;
                m3 /= dn;
                // Practically equal coefficients have no defined skewness; the cell stays NaN
                // although the mean is set.
                if (m2 > kEps) {
                    const double sd = std::sqrt(m2);
                    out.skew(t, j) = m3 / (sd * sd * sd);
                }
            }
            if (top_n > 0) {
                // At least 1, since n and top_n are both positive here, so take - 1 cannot wrap.
                // With top_n 2, coefficients 0.1, 0.8, 0.4 give (0.8 + 0.4) / 2 = 0.6; when top_n
                // reaches n the result averages all of them.
                const std::size_t take = top_n < n ? static_cast<std::size_t>(top_n) : n;
                if (take < n) std::nth_element(rs.begin(), rs.begin() + (take - 1), rs.end(), std::greater<double>());
                double s = 0.0;
                for (std::size_t i = 0; i < take; ++i) s += rs[i];
                out.top_n_mean(t, j) = s / static_cast<double>(take);
            }
        }
    }
    return out;
}

}  // namespace zb::topk
