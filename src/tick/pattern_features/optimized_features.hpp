// Trade-sequence pattern features, optimized generation: 55 columns over bounded windows, with
// prefix-summed histograms and volumes and linear rank distances. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/stop_token.hpp"
#include "tick/pattern_features/extreme_summaries.hpp"
#include "tick/pattern_features/pattern_features.hpp"
#include "tick/pattern_features/optimized_primitives.hpp"

namespace zb::pattern {

// Turns one trade sequence into a matrix with one row per trade and 55 feature columns, plus six
// summary values per column that say where its extremes lie. The entry function first checks
// sizes, then runs helper passes that each own a block of columns given by a start index. The
// passes share a matrix prefilled with NaN and write only rows whose windows kind_rows accepts. A
// stop request makes a pass return early, so the entry function looks at the token again before it
// summarises the finished matrix.
inline constexpr std::size_t kOptimizedColumns = 55;

// The order here must match the start indices used in optimized_pattern_features: 4 series x 6,
// then 2 histograms x 9, then 2 rank series x 6, plus the variance ratio, giving 24 + 18 + 12 + 1
// = 55.
inline std::vector<std::string> optimized_feature_names() {
    std::vector<std::string> names;
    // The method loop is outside the kind loop, so a name sits at block start + 3 * method + kind.
    // The writers' offsets of +3 and +6 depend on this.
    auto add = [&](const char* series, std::initializer_list<const char*> methods) {
        for (const char* meth : methods)
            for (const char* kind : kKindNames) names.push_back(std::string(series) + "_" + meth + "_" + kind);
    };
    for (const char* s : {"order_id_gap", "volume", "turnover", "is_buy_flag"}) add(s, {"mean_diff", "dtw"});
    for (const char* s : {"volume_hist", "order_id_gap_hist"}) add(s, {"wasserstein", "js_divergence", "ks_stat"});
    for (const char* s : {"volume_rank", "order_id_gap_rank"}) add(s, {"edit_dist", "jaccard"});
    names.push_back("price_change_variance_ratio_cumul_vs_marginal");
    return names;
}

// Summary sums from the prefix sums cumV and cumB, indices clamped to the volumes.
struct PrefixVolumeSums {
    // Entry i holds the sum of the first i volumes, so volumes {5, 3, 2} give cumV {0, 5, 8, 10}.
    // cumB adds 0 for a row that is not a buy, which keeps both tables on the same index.
    std::vector<double> cumV, cumB;  // len(volumes) + 1 entries each
    std::size_t T = 0;               // len(times)
    PrefixVolumeSums(std::span<const double> v, std::span<const int32_t> f, std::size_t t) : T(t) {
        cumV.assign(v.size() + 1, 0.0);
        cumB.assign(v.size() + 1, 0.0);
        for (std::size_t i = 0; i < v.size(); ++i) {
            cumV[i + 1] = cumV[i] + v[i];
            // A volume without a matching flag counts as not bought, so flags may be shorter than
            // volumes.
            cumB[i + 1] = cumB[i] + ((i < f.size() && f[i] == 66) ? v[i] : 0.0);
        }
    }
    // The leading zero entry means back() exists even without volumes. Volumes past T are included
    // here, while the "after" sums in at() stop at T.
    double total() const noexcept { return cumV.back(); }
    // With volumes {5, 3, 2}, T = 3 and r = 0, k is 1 and e is 3, so before is 5 and after is 10 -
    // 5 = 5. Taking max(e, k) makes "after" an empty range, not a negative one, when row r is the
    // last counted volume or lies beyond it. Because "after" is a difference, it can differ by
    // rounding from a direct sum.
    VolumeSplit at(std::size_t r) const noexcept {
        const std::size_t nv = cumV.size() - 1;
        const std::size_t k = std::min(r + 1, nv), e = std::min(T, nv);
        VolumeSplit s;
        s.before = cumV[k];
        s.after = cumV[std::max(e, k)] - cumV[k];
        s.buy_before = cumB[k];
        s.buy_after = cumB[std::max(e, k)] - cumB[k];
        return s;
    }
};

namespace detail {

// Rows between two looks at the call's stop token.
inline constexpr std::size_t kStopPollRows = 256;

// An empty range gives 0 / 0, which is NaN; the callers ask for w > 0 or m > 0 first.
inline double plain_mean(const double* p, std::size_t n) noexcept {
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += p[k];
    return s / static_cast<double>(n);
}
// Pairs elements by position with no warping: (1, 2) against (4, 6) gives sqrt(9 + 16) = 5.
inline double lockstep(const double* a, const double* b, std::size_t d) noexcept {
    double s = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
        const double e = a[k] - b[k];
        s += e * e;
    }
    return std::sqrt(s);
}

// Six numeric columns of one series from c0: mean_diff then dtw (lock-step Euclidean), kinds inner.
inline void bounded_numeric_columns(std::span<const double> x, uint64_t w, uint64_t m, std::size_t lim,
                                    std::size_t c0, ColumnWriter& out) {
    const std::size_t n = x.size();
    lim = std::min(lim, n);
    const double* p = x.data();
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = 0; t < lim; ++t) {
        // Rows not reached stay NaN; the caller finds the stop by reading the token itself.
        if (t % kStopPollRows == 0 && stop.stop_requested()) return;
        const KindRows k = kind_rows(t, w, m);
        // The pointer arithmetic needs t >= w here, t >= 2w for adjacent and t >= m for cumul;
        // kind_rows has to guarantee that.
        if (k.moving && w > 0) {
            const std::size_t ws = static_cast<std::size_t>(w);
            // The window after t is cut at the end of the series. With n = 10, w = 4 and t = 8, d
            // is 2: the mean of x[4..8) is compared with that of x[8..10), and the distance pairs
            // only x[4], x[5] with x[8], x[9].
            const std::size_t d = std::min(ws, n - t);
            out.set(c0 + 0, t, plain_mean(p + t - ws, ws) - plain_mean(p + t, d));
            out.set(c0 + 3, t, lockstep(p + t - ws, p + t, d));
        }
        if (k.adjacent && w > 0) {
            const std::size_t ws = static_cast<std::size_t>(w);
            out.set(c0 + 1, t, plain_mean(p + t - 2 * ws, ws) - plain_mean(p + t - ws, ws));
            out.set(c0 + 4, t, lockstep(p + t - 2 * ws, p + t - ws, ws));
        }
        if (k.cumul && m > 0) {
            const std::size_t ms = static_cast<std::size_t>(m);
            // The cumulative window is capped at 2m and ends at t like the marginal one. With m =
            // 3 and t = 5, c is 5, so the distance pairs x[0..3) with x[2..5). At t = m both
            // windows coincide and both columns are 0.
            const std::size_t c = std::min(t, 2 * ms);
            out.set(c0 + 2, t, plain_mean(p + t - c, c) - plain_mean(p + t - ms, ms));
            out.set(c0 + 5, t, lockstep(p + t - c, p + t - ms, ms));
        }
    }
}

// Nine histogram columns of one source from c0, windows from the prefix table.
inline Result<Unit> prefix_histogram_columns(std::span<const double> x, uint64_t w, uint64_t m, std::size_t B,
                                             std::size_t lim, std::size_t c0, ColumnWriter& out) {
    const std::size_t n = x.size();
    lim = std::min(lim, n);
    if (lim == 0 || B == 0) return Unit{};  // no bins: every distance is NaN
    // Checks the table's element count before the allocation, since (n + 1) * B could overflow.
    ZB_TRY(const std::size_t cells, common::checked_elements(n + 1, B, sizeof(double)));
    HistogramPrefix H;
    H.bins = B;
    H.table.assign(cells, 0.0);
    std::vector<double> h(B);
    const common::StopToken stop = common::current_stop_token();
    // Covers all n rows, not just lim, because the moving kind reads the table up to row n.
    for (std::size_t j = 0; j < n; ++j) {
        if (j % kStopPollRows == 0 && stop.stop_requested()) return Unit{};
        histogram_at(x, j, w, B, h.data());
        double* dst = H.table.data() + (j + 1) * B;
        const double* src = H.table.data() + j * B;
        for (std::size_t b = 0; b < B; ++b) dst[b] = src[b] + h[b];
    }
    std::vector<double> P(B), Q(B);
    // These spans view the buffers of P and Q, so range must fill them in place and never resize
    // them.
    const std::span<const double> Ps(P), Qs(Q);
    // Subtracting two table rows gives the bin-wise sum of histograms s to e - 1 at a cost of B,
    // however wide the range is. For s = 2 and e = 5 that is histograms 2, 3 and 4.
    auto range = [&](std::size_t s, std::size_t e, std::vector<double>& o) {
        const double* hi = H.row(e);
        const double* lo = H.row(s);
        for (std::size_t b = 0; b < B; ++b) o[b] = hi[b] - lo[b];
        normalize_hist(o.data(), B);
    };
    auto put3 = [&](std::size_t kind, std::size_t t) {
        out.set(c0 + kind, t, histogram_distance(Ps, Qs, kWasserstein));
        out.set(c0 + 3 + kind, t, histogram_distance(Ps, Qs, kJsDivergence));
        out.set(c0 + 6 + kind, t, histogram_distance(Ps, Qs, kKsStat));
    };
    for (std::size_t t = 0; t < lim; ++t) {
        if (t % kStopPollRows == 0 && stop.stop_requested()) return Unit{};
        const KindRows k = kind_rows(t, w, m);
        // Unlike the numeric columns, the moving kind here sets everything before t against
        // everything from t on.
        if (k.moving) {
            range(0, t, P);
            range(t, n, Q);
            put3(0, t);
        }
        if (k.adjacent) {
            const std::size_t ws = static_cast<std::size_t>(w);
            range(t - 2 * ws, t - ws, P);
            range(t - ws, t, Q);
            put3(1, t);
        }
        if (k.cumul) {
            const std::size_t ms = static_cast<std::size_t>(m);
            range(0, t, P);
            range(t - ms, t, Q);
            put3(2, t);
        }
    }
    return Unit{};
}

// 1 - |A ∩ B| / |A ∪ B| of two rank sequences: their value sets are {1..La} and {1..Lb}.
inline double permutation_jaccard(std::size_t la, std::size_t lb) noexcept {
    // Two empty sequences count as equal, which also avoids 0 / 0. Otherwise the smaller set lies
    // inside the larger: lengths 2 and 4 give 1 - 2/4 = 0.5.
    if (la == 0 && lb == 0) return 0.0;
    return 1.0 - static_cast<double>(std::min(la, lb)) / static_cast<double>(std::max(la, lb));
}

// Six rank columns of one source from c0: edit_dist then jaccard, kinds inner.
inline void rank_columns(std::span<const double> x, uint64_t w, uint64_t m, std::size_t lim, std::size_t c0,
                         ColumnWriter& out) {
    const std::size_t n = x.size();
    lim = std::min(lim, n);
    // Three trackers, because each follows positions that never decrease as t grows (t, t / 2 and
    // t - w). One shared tracker would have to jump back and rebuild its ranks by sorting.
    SlidingRanks cur(x, w), half(x, w), back(x, w);
    RankScratch sc;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = 0; t < lim; ++t) {
        if (t % kStopPollRows == 0 && stop.stop_requested()) return;
        const KindRows k = kind_rows(t, w, m);
        if (!k.moving && !k.adjacent && !k.cumul) continue;
        cur.seek(t);
        const auto s = cur.ranks();
        // Moving and cumul use the same pair of windows, ending at t / 2 and t, so the distance is
        // computed once and stored for whichever kinds apply.
        if (k.moving || k.cumul) {
            half.seek(t / 2);
            const auto h = half.ranks();
            const double e = rank_sequence_distance(h, s, kEditDist, sc);
            const double jd = permutation_jaccard(h.size(), s.size());
            if (k.moving) {
                out.set(c0 + 0, t, e);
                out.set(c0 + 3, t, jd);
            }
            if (k.cumul) {
                out.set(c0 + 2, t, e);
                out.set(c0 + 5, t, jd);
            }
        }
        if (k.adjacent) {
            back.seek(t - static_cast<std::size_t>(w));
            const auto b = back.ranks();
            out.set(c0 + 1, t, rank_sequence_distance(b, s, kEditDist, sc));
            out.set(c0 + 4, t, permutation_jaccard(b.size(), s.size()));
        }
    }
}

}  // namespace detail

inline Result<PatternResult> optimized_pattern_features(const PatternInputs& in) {
    const uint64_t w = in.window, m = in.marginal;
    const std::size_t T = in.times.size();
    ZB_CHECK(common::checked_elements(T, kOptimizedColumns, sizeof(double)));
    // Must come before the cast and the size arithmetic below, which work on std::size_t.
    if (in.bins > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return memory_error("histogram_bins 过大，无法分配直方图");
    const std::size_t B = static_cast<std::size_t>(in.bins);
    // The histograms of one source (a row of histogram_bins values per trade) are checked against
    // the memory available before anything is computed; the call layer names the entry.
    if (B > 0 && T > 0)
        ZB_CHECK(common::fillable_count(nullptr,
                                        "histogram_bins 过大，无法分配直方图（" + std::to_string(T + 1) + " x " +
                                            std::to_string(B) + "）",
                                        common::sat_mul(T + 1, B), sizeof(double)));

    PatternResult res;
    // NaN marks a cell whose window does not exist; the summaries skip such cells when they look
    // for extremes.
    res.matrix = Matrix<double>(T, kOptimizedColumns, kNaN);
    res.names = optimized_feature_names();
    detail::ColumnWriter out{res.matrix};

    const PrefixVolumeSums sums(in.volumes, in.flags, T);
    const std::vector<double> gap = order_id_gap_series(in.bid, in.ask);
    const std::vector<double> buy = buy_flag_series(in.flags);
    const std::span<const double> vol = in.volumes;

    detail::bounded_numeric_columns(gap, w, m, T, 0, out);
    detail::bounded_numeric_columns(vol, w, m, T, 6, out);
    // Columns 12 to 17 repeat the volume columns 6 to 11, so this has to follow the volume pass.
    for (std::size_t i = 0; i < T; ++i)
        for (std::size_t c = 0; c < 6; ++c) res.matrix(i, 12 + c) = res.matrix(i, 6 + c);
    detail::bounded_numeric_columns(buy, w, m, T, 18, out);

    ZB_CHECK(detail::prefix_histogram_columns(vol, w, m, B, T, 24, out));
    ZB_CHECK(detail::prefix_histogram_columns(gap, w, m, B, T, 33, out));

    detail::rank_columns(vol, w, m, T, 42, out);
    detail::rank_columns(gap, w, m, T, 48, out);
    // The passes end quietly on a stop and leave partly filled columns, so this check keeps them
    // from being summarised or returned.
    if (common::current_stop_token().stop_requested()) return common::stopped();

    {
        const std::vector<double> dprice = price_change_series(in.prices);
        const std::vector<double> vr = cumul_vs_marginal_variance_ratio(dprice, m);
        // The ratio series has one entry per price change, so the copy is bounded by the shorter
        // length. A marginal window below 2 leaves the column NaN.
        for (std::size_t i = 0; i < std::min(T, vr.size()); ++i) res.matrix(i, 54) = vr[i];
    }

    std::vector<SummaryColumn> cols;
    cols.reserve(kOptimizedColumns);
    // Each view starts at row 0 of column c and steps a whole row at a time, so row 3 of column 2
    // is flat element 2 + 3 * 55 = 167. The views point into res.matrix, which must not be
    // reallocated before the summaries are taken. With no trades the pointer is null, the length
    // is 0 and the summaries are NaN.
    for (std::size_t c = 0; c < kOptimizedColumns; ++c)
        cols.push_back({res.names[c], ArrayView1<double>{T == 0 ? nullptr : res.matrix.data.data() + c,
                                                         static_cast<std::ptrdiff_t>(T),
                                                         static_cast<std::ptrdiff_t>(kOptimizedColumns)}});
    auto [vals, labels] = extreme_position_summaries(cols, in.times, sums);
    res.summary_values = std::move(vals);
    res.summary_labels = std::move(labels);
    return res;
}

}  // namespace zb::pattern
