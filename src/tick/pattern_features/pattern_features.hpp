// Trade-sequence pattern features, first generation: 81 columns comparing windows of order-id
// gaps, volumes, price changes and buy flags under three comparison kinds. Python-free.
#pragma once

#include <array>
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
#include "tick/pattern_features/pattern_primitives.hpp"

namespace zb::pattern {

// Turns parallel trade arrays into a matrix of window distances with one row per trade, together
// with column names and a summary of each column's extremes. pattern_features derives the gap,
// buy-flag and price-change series, then the builders in detail each fill a fixed block of columns
// through a ColumnWriter. The matrix starts as NaN and kind_rows tells every builder which
// comparisons exist at a row, so rows without a full window are simply not written. Names and
// columns are tied by position alone: the block offsets, the name order and the order of these
// three kinds must change together. The summaries read the finished matrix, so they come last.
inline constexpr const char* kKindNames[3] = {"moving_split", "adjacent_roll", "cumul_vs_marginal"};

// Views only; the caller keeps the arrays alive. The length of times fixes the row count, and no
// equal length is required of the others: a shorter series leaves NaN at the end of its own
// columns.
struct PatternInputs {
    std::span<const int64_t> times;
    std::span<const double> prices, volumes;
    std::span<const int32_t> flags;
    std::span<const int64_t> bid, ask;
    uint64_t window = 100, bins = 10, marginal = 50;
};

// Entry c of names describes matrix column c, and summary_values runs parallel to summary_labels.
struct PatternResult {
    Matrix<double> matrix;
    std::vector<std::string> names;
    std::vector<double> summary_values;
    std::vector<std::string> summary_labels;
};

// |b - a| exactly (unsigned difference), then float64.
inline double abs_gap(int64_t a, int64_t b) noexcept {
    // Signed subtraction could overflow here. With a = 2^63 - 1 and b = -1 the gap is 2^63, which
    // int64_t cannot hold but the wrapped unsigned difference gives exactly. The cast to double
    // may round gaps above 2^53.
    const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    return static_cast<double>(a >= b ? ua - ub : ub - ua);
}

// The longer side is cut to the shorter, so each gap pairs a bid and an ask number from the same
// trade.
inline std::vector<double> order_id_gap_series(std::span<const int64_t> bid, std::span<const int64_t> ask) {
    std::vector<double> g(std::min(bid.size(), ask.size()));
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = abs_gap(bid[i], ask[i]);
    return g;
}

inline std::vector<double> buy_flag_series(std::span<const int32_t> flags) {
    std::vector<double> f(flags.size());
    // With values of 0 and 1, the mean of a window is its share of buys.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = flags[i] == 66 ? 1.0 : 0.0;
    return f;
}

inline std::vector<double> price_change_series(std::span<const double> prices) {
    // The first trade has no predecessor and gets 0, not NaN: prices 10, 10.5, 10.25 give 0, 0.5,
    // -0.25. Empty prices still yield one 0, so this series can be longer than its input.
    std::vector<double> d(std::max<std::size_t>(1, prices.size()), 0.0);
    for (std::size_t i = 1; i < prices.size(); ++i) d[i] = prices[i] - prices[i - 1];
    return d;
}

// Which kinds select row i (w: window, m: marginal window).
struct KindRows {
    bool moving, adjacent, cumul;
};
inline KindRows kind_rows(std::size_t i, uint64_t w, uint64_t m) noexcept {
    // With w = 5 and m = 3, row 9 has moving and cumul but not adjacent, since 9 / 2 = 4; row 10
    // is the first with all three. A true flag also proves that the later narrowing of w or m to
    // size_t and the subtractions from i cannot wrap.
    return {i >= w, i / 2 >= w, i >= m};  // i >= 2w  <=>  floor(i/2) >= w, without overflow
}

namespace detail {

// Writes column `col` of the matrix, rows [0, lim).
struct ColumnWriter {
    Matrix<double>& mat;
    // The column comes first here but second in the matrix index, and nothing checks the bounds.
    void set(std::size_t col, std::size_t row, double v) noexcept { mat(row, col) = v; }
};

// Nine numeric columns of one series from column `c0`: methods mean_diff, variance_ratio, dtw
// (outer), kinds (inner).
inline void numeric_columns(std::span<const double> x, uint64_t w, uint64_t m, std::size_t lim, std::size_t c0,
                            ColumnWriter& out) {
    const std::size_t n = x.size();
    lim = std::min(lim, n);
    // Every window below is a part of x, so one scan covers them all. A single NaN or infinity
    // sends the whole series through the row-by-row warping that handles NaN.
    const bool finite = all_finite(x);
    std::vector<double> row;
    double prefix = 0.0;  // x[0] + ... + x[i-1], left to right
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < lim; ++i) {
        if (stop.stop_requested()) return;
        // This must run on every row, even one with no kind selected, or later prefixes miss a
        // value. Adding in the same order as plain_sum makes prefix / i equal to mean_of(head)
        // without summing the head again.
        if (i > 0) prefix += x[i - 1];
        const KindRows k = kind_rows(i, w, m);
        const auto head = x.subspan(0, i);
        if (k.moving) {
            const auto tail = x.subspan(i);
            // Offsets are 3 * method + kind. For x = 2, 4, 6, 8 at row 2 the prefix is 6, so the
            // cell is 6 / 2 - 14 / 2 = -4. Row 0 gets here only when w is 0 and has no head; the
            // tail is never empty because i < n.
            out.set(c0 + 0, i, i == 0 ? kNaN : prefix / static_cast<double>(i) - mean_of(tail));
            out.set(c0 + 3, i, window_distance(head, tail, kVarianceRatio));
            // This table has i * (n - i) cells, so the column costs about n^3 / 6 cells over a
            // whole series.
            out.set(c0 + 6, i, dtw_cost(head, tail, row, finite));
        }
        if (k.adjacent) {
            const std::size_t ws = static_cast<std::size_t>(w);
            // Row i itself is in neither block: with w = 5, row 10 compares x[0, 5) with x[5, 10).
            const auto a = x.subspan(i - 2 * ws, ws), b = x.subspan(i - ws, ws);
            out.set(c0 + 1, i, window_distance(a, b, kMeanDiff));
            out.set(c0 + 4, i, window_distance(a, b, kVarianceRatio));
            out.set(c0 + 7, i, dtw_cost(a, b, row, finite));
        }
        if (k.cumul) {
            const std::size_t ms = static_cast<std::size_t>(m);
            // These last m values are also part of head, so the two windows overlap. At i = m they
            // coincide and the mean difference of finite data is 0.
            const auto b = x.subspan(i - ms, ms);
            out.set(c0 + 2, i, (i == 0 || ms == 0) ? kNaN : prefix / static_cast<double>(i) - mean_of(b));
            out.set(c0 + 5, i, window_distance(head, b, kVarianceRatio));
            out.set(c0 + 8, i, dtw_cost(head, b, row, finite));
        }
    }
}

// Bin-wise sum of the histograms of positions [s, e) into out, then divided by its own total
// when that total is positive.
inline void normalize_hist(double* h, std::size_t B) noexcept {
    double total = 0.0;
    for (std::size_t b = 0; b < B; ++b) total += h[b];
    // An all-zero histogram stays zero instead of becoming 0 / 0. Such input is ordinary:
    // histogram_at leaves zeros when its window holds fewer than two values, as at position 0.
    if (total > 0.0)
        for (std::size_t b = 0; b < B; ++b) h[b] /= total;
}
inline void aggregate(const std::vector<double>& hist, std::size_t B, std::size_t s, std::size_t e, double* out) {
    std::fill(out, out + B, 0.0);
    // Each position was binned over its own window's minimum and maximum, so bin b pools equal
    // relative places, not equal values.
    for (std::size_t k = s; k < e; ++k) {
        const double* h = hist.data() + k * B;
        for (std::size_t b = 0; b < B; ++b) out[b] += h[b];
    }
    normalize_hist(out, B);
}

// Nine histogram columns of one source series from column `c0`.
inline Result<Unit> histogram_columns(std::span<const double> x, uint64_t w, uint64_t m, std::size_t B,
                                      std::size_t lim, std::size_t c0, ColumnWriter& out) {
    const std::size_t n = x.size();
    lim = std::min(lim, n);
    if (lim == 0) return Unit{};
    if (B == 0) return Unit{};  // no bins: every distance is NaN, the columns stay NaN
    // The product n * B is checked before the allocation, as it could exceed what size_t can hold.
    ZB_TRY(const std::size_t cells, common::checked_elements(n, B, sizeof(double)));
    std::vector<double> hist(cells);
    const common::StopToken stop = common::current_stop_token();
    // a position's histogram reads its whole trailing window: look at Ctrl-C per some 2^16 values read
    std::size_t read = 0;
    // All n positions are needed, not just the first lim, because the moving comparison reads
    // histograms up to the end of the series.
    for (std::size_t j = 0; j < n; ++j) {
        // With w = 100 and B = 10 a full window adds 110, so the stop token is read about every
        // 596 positions.
        read += static_cast<std::size_t>(std::min<uint64_t>(w, j + 1)) + B;
        if (read >= kDtwCellsPerStopCheck) {
            read = 0;
            if (stop.stop_requested()) return Unit{};  // a stopped call's result is dropped
        }
        histogram_at(x, j, w, B, hist.data() + j * B);
    }
    std::vector<double> run(B, 0.0), P(B), Q(B);  // run: bin-wise sum of h[0, i), left to right
    const std::span<const double> Ps(P), Qs(Q);
    // P and Q must both be filled and normalised before this is called. The three methods sit
    // three columns apart, in the order pattern_feature_names lists them.
    auto put3 = [&](std::size_t kind, std::size_t i) {
        out.set(c0 + kind, i, histogram_distance(Ps, Qs, kWasserstein));
        out.set(c0 + 3 + kind, i, histogram_distance(Ps, Qs, kJsDivergence));
        out.set(c0 + 6 + kind, i, histogram_distance(Ps, Qs, kKsStat));
    };
    for (std::size_t i = 0; i < lim; ++i) {
        if (stop.stop_requested()) return Unit{};
        if (i > 0) {
            const double* h = hist.data() + (i - 1) * B;
            for (std::size_t b = 0; b < B; ++b) run[b] += h[b];
        }
        const KindRows k = kind_rows(i, w, m);
        if (k.moving) {
            // normalize_hist works in place, so it gets a copy; dividing run itself would spoil
            // the sums of later rows.
            std::copy(run.begin(), run.end(), P.begin());
            normalize_hist(P.data(), B);
            // The tail is summed afresh at each row, so this part grows with the square of n.
            aggregate(hist, B, i, n, Q.data());
            put3(0, i);
        }
        if (k.adjacent) {
            const std::size_t ws = static_cast<std::size_t>(w);
            aggregate(hist, B, i - 2 * ws, i - ws, P.data());
            aggregate(hist, B, i - ws, i, Q.data());
            put3(1, i);
        }
        if (k.cumul) {
            const std::size_t ms = static_cast<std::size_t>(m);
            std::copy(run.begin(), run.end(), P.begin());
            normalize_hist(P.data(), B);
            // With m = 0 this range is empty and Q is all zero, so the distances are still
            // numbers, unlike the numeric columns, which give NaN there.
            aggregate(hist, B, i - ms, i, Q.data());
            put3(2, i);
        }
    }
    return Unit{};
}

// Six sequence columns (edit_dist, jaccard x kinds) of one symbol source from column `c0`.
// `seq_at(j, out)` builds the symbol sequence of position j.
template <class SeqAt>
void sequence_columns(std::size_t n, uint64_t w, uint64_t m, std::size_t lim, std::size_t c0, SeqAt seq_at,
                      ColumnWriter& out) {
    lim = std::min(lim, n);
    std::vector<int32_t> cur, half, back;
    SequenceScratch sc;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < lim; ++i) {
        if (stop.stop_requested()) return;
        const KindRows k = kind_rows(i, w, m);
        // Building a sequence may mean sorting a window, so rows with no comparison skip it.
        if (!k.moving && !k.adjacent && !k.cumul) continue;
        seq_at(i, cur);
        if (k.moving || k.cumul) {
            // Both kinds compare s[i/2] with s[i].
            seq_at(i / 2, half);
            const double e = sequence_distance(half, cur, kEditDist, sc);
            const double jd = sequence_distance(half, cur, kJaccard, sc);
            if (k.moving) {
                out.set(c0 + 0, i, e);
                out.set(c0 + 3, i, jd);
            }
            if (k.cumul) {
                out.set(c0 + 2, i, e);
                out.set(c0 + 5, i, jd);
            }
        }
        if (k.adjacent) {
            // adjacent guarantees i >= 2w, so both windows are full and do not overlap. At i = 2w
            // this position equals i / 2, and the row matches the moving result.
            seq_at(i - static_cast<std::size_t>(w), back);
            out.set(c0 + 1, i, sequence_distance(back, cur, kEditDist, sc));
            out.set(c0 + 4, i, sequence_distance(back, cur, kJaccard, sc));
        }
    }
}

}  // namespace detail

inline std::vector<std::string> pattern_feature_names() {
    std::vector<std::string> names;
    auto add = [&](const char* series, std::initializer_list<const char*> methods) {
        // Methods are the outer loop and kinds the inner one, as in the column offsets. The volume
        // block starts at 9, so its dtw (method 2) under adjacent_roll (kind 1) is column 9 + 3 *
        // 2 + 1 = 16.
        for (const char* meth : methods)
            for (const char* kind : kKindNames) names.push_back(std::string(series) + "_" + meth + "_" + kind);
    };
    for (const char* s : {"order_id_gap", "volume", "turnover", "price_change", "is_buy_flag"})
        add(s, {"mean_diff", "variance_ratio", "dtw"});
    for (const char* s : {"volume_hist", "order_id_gap_hist"}) add(s, {"wasserstein", "js_divergence", "ks_stat"});
    for (const char* s : {"volume_rank", "order_id_gap_rank"}) add(s, {"edit_dist", "jaccard"});
    add("price_direction", {"edit_dist", "jaccard"});
    return names;
}

// Must equal the number of names: 5 * 9 numeric, 2 * 9 histogram and 3 * 6 sequence columns.
inline constexpr std::size_t kPatternColumns = 81;

inline Result<PatternResult> pattern_features(const PatternInputs& in) {
    const uint64_t w = in.window, m = in.marginal;
    const std::size_t T = in.times.size();
    ZB_CHECK(common::checked_elements(T, kPatternColumns, sizeof(double)));
    if (in.bins > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return memory_error("histogram_bins 过大，无法分配直方图");
    const std::size_t B = static_cast<std::size_t>(in.bins);
    // The histograms of one source (a row of histogram_bins values per trade) are checked against
    // the memory available before anything is computed; the call layer names the entry.
    if (B > 0 && T > 0)
        ZB_CHECK(common::fillable_count(nullptr,
                                        "histogram_bins 过大，无法分配直方图（" + std::to_string(T) + " x " +
                                            std::to_string(B) + "）",
                                        common::sat_mul(T, B), sizeof(double)));

    PatternResult res;
    // The builders write only the rows their kinds select, so this fill is what marks the rest as
    // NaN.
    res.matrix = Matrix<double>(T, kPatternColumns, kNaN);
    res.names = pattern_feature_names();
    detail::ColumnWriter out{res.matrix};

    // These vectors must outlive the builders and the sequence lambdas below, which hold only
    // spans over them.
    const std::vector<double> gap = order_id_gap_series(in.bid, in.ask);
    const std::vector<double> buy = buy_flag_series(in.flags);
    const std::vector<double> dprice = price_change_series(in.prices);
    const std::span<const double> vol = in.volumes;

    // Numeric family: order_id_gap, volume, turnover (= volume), price_change, is_buy_flag.
    detail::numeric_columns(gap, w, m, T, 0, out);
    detail::numeric_columns(vol, w, m, T, 9, out);
    // Copies columns 9 to 17 into 18 to 26, which saves a second round of warping; it must follow
    // the volume call above.
    for (std::size_t i = 0; i < T; ++i)
        for (std::size_t c = 0; c < 9; ++c) res.matrix(i, 18 + c) = res.matrix(i, 9 + c);
    detail::numeric_columns(dprice, w, m, T, 27, out);
    detail::numeric_columns(buy, w, m, T, 36, out);

    // Histogram family; the bin count is histogram_bins.
    ZB_CHECK(detail::histogram_columns(vol, w, m, B, T, 45, out));
    // The first source's histograms are freed when its call returns, so only one set is alive at a
    // time, which is what the memory check above counts.
    ZB_CHECK(detail::histogram_columns(gap, w, m, B, T, 54, out));

    // Rank and direction families, each sequence built when a row needs it.
    std::vector<uint32_t> order;
    // One sort buffer is shared by reference among the rank lambdas, so they must not run at the
    // same time.
    auto ranks_of = [&](std::span<const double> x) {
        return [x, w, &order](std::size_t j, std::vector<int32_t>& s) { rank_sequence_at(x, j, w, s, order); };
    };
    detail::sequence_columns(vol.size(), w, m, T, 63, ranks_of(vol), out);
    detail::sequence_columns(gap.size(), w, m, T, 69, ranks_of(gap), out);
    const std::span<const double> dps(dprice);
    detail::sequence_columns(
        dprice.size(), w, m, T, 75, [dps, w](std::size_t j, std::vector<int32_t>& s) { direction_at(dps, j, w, s); },
        out);

    std::vector<SummaryColumn> cols;
    cols.reserve(kPatternColumns);
    // Each view starts at element c and steps a whole row of 81 values. The views point into
    // res.matrix, so it must not be resized or moved before the summaries are done.
    for (std::size_t c = 0; c < kPatternColumns; ++c)
        cols.push_back({res.names[c], ArrayView1<double>{T == 0 ? nullptr : res.matrix.data.data() + c,
                                                         static_cast<std::ptrdiff_t>(T),
                                                         static_cast<std::ptrdiff_t>(kPatternColumns)}});
    auto [vals, labels] = extreme_position_summaries(cols, in.times, in.volumes, in.flags);
    res.summary_values = std::move(vals);
    res.summary_labels = std::move(labels);
    return res;
}

}  // namespace zb::pattern
