// Theme feature expansion of the last day of one-minute bars: the whole day, its opening and its
// closing 30 minutes are each clustered into themes, and every stock is described against its
// themes (yesterday's closing themes too) in 16 feature blocks and 52 scalar features. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/thread_pool.hpp"
#include "core/views.hpp"
#include "factor/themes/day_expansion_units.hpp"
#include "factor/themes/day_themes.hpp"
#include "factor/themes/minute_copy.hpp"

namespace zb::themex {

// Describes each stock on the last day by how it differs from the themes it falls into over the
// whole day, the opening and the close. theme_feature_expansion copies at most two days, computes
// stock features per window in a thread pool, clusters them there, and then fills blocks and
// features in one loop over stocks. Each clustering reads the features of its own window, so the
// order of the pool steps matters. Results start as NaN: a stock without a whole-day theme keeps
// NaN throughout, one without an opening or closing theme keeps only the whole-day part, and
// yesterday's values need a second day.
inline constexpr std::size_t kExpansionFields = 34;

// The position is the block number used when the blocks are filled, and the number ending each
// name is its width in the table below. Reordering one table alone would mislabel results.
inline constexpr const char* kExpansionBlockNames[16] = {
    "ret_vs_theme_path_8", "flow_vs_theme_path_8", "amt_vs_theme_path_8", "depth_vs_theme_path_8",
    "ret_dct_6", "flow_dct_6", "joint_latent_6", "soft_assign_dists_5", "soft_assign_probs_5",
    "theme_gap_vector_3", "open_close_ret_vs_theme_4", "open_close_path_vs_theme_6",
    "open_close_center_margin_4", "flow_to_price_transmission_6", "open_signal_close_confirm_4",
    "capital_expression_pricing_confirmation_8"};
// Each width serves both as the column count and as the row stride of the flat storage, so it must
// match the loops that fill that block.
inline constexpr std::size_t kExpansionBlockWidths[16] = {8, 8, 8, 8, 6, 6, 6, 5, 5, 3, 4, 6, 4, 6, 4, 8};

// Name i belongs to the value written through F(i), from 0 to 51; a new feature needs the same
// position in both.
inline constexpr const char* kExpansionFeatureNames[52] = {
    "return_deviation", "amount_deviation", "intraday_vol_deviation", "range_deviation",
    "close_location_deviation", "flow_efficiency_deviation", "book_pressure_deviation",
    "buy_ratio_rank_in_theme", "flow_rank_in_theme", "amt_share_in_theme", "yesterday_theme_buy_ratio",
    "yesterday_theme_dispersion", "yesterday_theme_breadth", "yesterday_theme_amount",
    "yesterday_theme_flow_efficiency", "yesterday_theme_leader_gap", "yesterday_theme_skewness",
    "path_cos_to_theme", "path_l2_to_theme", "early_late_divergence", "trend_noise_ratio", "center_margin",
    "relative_center_margin", "soft_membership_entropy", "second_theme_return_gap", "second_theme_buy_gap",
    "open_flow_dev_x_close_ret_dev", "open_buy_dev_x_close_theme_ret", "open_flow_dev_x_close_center_margin",
    "open_ret_dev_x_close_ret_dev", "open_flow_rank_x_close_rank", "open_strong_close_weak",
    "open_strong_close_fade", "open_flow_unconfirmed", "open_theme_hot_close_cold",
    "close_recovery_after_weak_open", "close_flow_recovery_after_weak_open", "late_confirmation_strength",
    "late_capital_takeover", "theme_core_upgrade", "theme_entropy_drop", "edge_to_core_signal",
    "cross_theme_upgrade", "expression_confirmation_cos", "expression_confirmation_l2",
    "signal_consistency_score", "capital_price_agreement", "open_act_buy_dev_x_yesterday_close_theme_ret",
    "open_flow_dev_x_yesterday_theme_buy_ratio", "open_center_margin_x_yesterday_theme_ret",
    "open_soft_entropy_x_yesterday_theme_dispersion", "close_confirm_x_yesterday_theme_return"};

namespace expansion_detail {

// Must hold before a label is used as a row index into the theme arrays. The sign is tested before
// the cast, since a negative label would turn into a large unsigned number.
inline bool valid_label(const ThemeClustering& c, std::size_t s) {
    if (s >= c.labels.size()) return false;
    const int64_t l = c.labels[s];
    return l >= 0 && static_cast<uint64_t>(l) < c.n_clusters;
}

// Cosine over the positions where both values are finite; NaN for a near-zero norm.
inline double paired_cos(const double* x, const double* y, std::size_t n) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) { xy += x[i] * y[i]; xx += x[i] * x[i]; yy += y[i] * y[i]; }
    // With no usable pair the sums are still zero, so this test also covers empty input. For x =
    // (1, 2, NaN) and y = (2, 4, 5) the sums are 10, 5 and 20, and the cosine is 1.
    if (xx <= 1e-12 || yy <= 1e-12) return kNaN;
    return xy / (std::sqrt(xx) * std::sqrt(yy));
}

// Root of the summed squares over the finite pairs, NaN when there is none. It is not scaled by
// the number of pairs: differences 3 and 4 give 5, but 3 alone gives 3, so missing segments
// shorten the distance.
inline double paired_l2(const double* x, const double* y, std::size_t n) {
    double ss = 0.0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) { const double d = x[i] - y[i]; ss += d * d; ++m; }
    return m ? std::sqrt(ss) : kNaN;
}

// Unnormalised DCT-II of an 8-value path, first six coefficients, non-finite values skipped.
inline std::array<double, 6> dct6(const double* x) {
    std::array<double, 6> out{};
    for (int k = 0; k < 6; ++k) {
        double s = 0.0;
        for (int n = 0; n < 8; ++n)
            if (std::isfinite(x[n])) s += x[n] * std::cos(std::numbers::pi * k * (2 * n + 1) / 16.0);
        out[static_cast<std::size_t>(k)] = s;
    }
    return out;
}

// Natural-log entropy. Zero probabilities are skipped because log(0) is infinite, and a NaN fails
// the test too. Two themes at 0.5 each give about 0.693; full membership in one theme gives 0.
inline double entropy(const SoftMembership& m) {
    double e = 0.0;
    for (double p : m.probs)
        if (p > 0.0) e -= p * std::log(p);
    return e;
}

// How much farther the second nearest theme is than the nearest: distances 0.8 and 1.1 give 0.3. A
// value near 0 marks a stock on the border between two themes.
inline double margin(const SoftMembership& m) { return m.nearest_dists[1] - m.nearest_dists[0]; }

// Returns no zero: +0.0 counts as 1 and -0.0 as -1, so a product with it keeps its size. NaN is
// tested first because signbit would give it a sign.
inline double signum(double x) {
    if (std::isnan(x)) return kNaN;
    return std::signbit(x) ? -1.0 : 1.0;
}

// Mean of the finite values among four, used for each half of an eight-segment path; NaN when none
// is finite.
inline double finite_mean4(const double* x) {
    double s = 0.0;
    int n = 0;
    for (int i = 0; i < 4; ++i)
        if (std::isfinite(x[i])) { s += x[i]; ++n; }
    return n ? s / n : kNaN;
}

// Distances are stored stock by stock with n_clusters values per row, so s must be a stock the
// clustering covers. The callers check valid_label first.
inline SoftMembership soft_of(const ThemeClustering& c, std::size_t s) {
    return soft_membership(c.distances.data() + s * c.n_clusters, static_cast<std::size_t>(c.n_clusters));
}

}  // namespace expansion_detail

// The 16 blocks (n_stocks x width) and the 52 features (n_stocks each), NaN where not computed,
// with their names in result order.
struct ThemeExpansion {
    std::vector<Matrix<double>> blocks;
    std::vector<std::vector<double>> features;
    std::vector<std::string> block_names, feature_names;
};

// `x` is (n_days, n_minutes, n_stocks, n_fields) in the 34-field layout; only the last two days
// are read.
inline Result<ThemeExpansion> theme_feature_expansion(const ArrayViewN<double>& x, uint64_t k, uint64_t summary_dim,
                                                      uint64_t n_threads) {
    using namespace expansion_detail;
    if (x.ndim() != 4) return value_error("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)");
    if (x.shape[3] < static_cast<std::ptrdiff_t>(kExpansionFields)) return value_error("minute_data字段数不足，至少需要34列");
    if (summary_dim != 3 && summary_dim != 7 && summary_dim != 17) return value_error("summary_dim必须是3、7或17");
    // Without a day, nd would be 0 and the later nd - 1 would wrap around.
    if (x.shape[0] == 0) return value_error("minute_data至少需要1天数据");
    const std::size_t T = static_cast<std::size_t>(x.shape[1]), S = static_cast<std::size_t>(x.shape[2]);
    // Five days give d0 = 3 and nd = 2; a single day gives d0 = 0 and nd = 1, and then there is no
    // yesterday.
    const std::ptrdiff_t d1 = x.shape[0], d0 = std::max<std::ptrdiff_t>(d1 - 2, 0);
    const std::size_t nd = static_cast<std::size_t>(d1 - d0);
    // The sizes are multiplied with overflow checks before anything is allocated, since a wrapped
    // product would pass as a small buffer.
    auto per_min = common::mul_size(S, kExpansionFields);
    auto per_day = per_min ? common::mul_size(T, *per_min) : per_min;
    if (!per_day) return value_error("minute_data过大");
    ZB_CHECK(common::checked_elements(nd, *per_day, sizeof(double)));
    ZB_CHECK(common::checked_elements(S, 52 + 8 * 8, sizeof(double)));
    // Zero threads means one, and requests above ten are cut to ten.
    const std::size_t threads = n_threads == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(n_threads, 10));
    auto pool = common::build_pool(threads, common::kPoolBuildFailedPrefix);
    if (!pool.ok()) return std::move(pool.error());

    // Day 0 of the buffer is day d0 of the input. The context below keeps a bare pointer into it,
    // so the buffer must live until the unit calls are done.
    const std::vector<double> buf = theme::copy_minute_days(x, d0, d1, kExpansionFields);
    // The last value starts the closing window: 210 for 240 minutes. With 30 minutes or fewer it
    // is 0, and the close covers the whole day.
    DayExpansionContext ctx{buf.data(), T, S, kExpansionFields, static_cast<std::size_t>(summary_dim),
                            T > 30 ? T - 30 : 0};
    // Sized before the parallel steps so that each task writes only its own element d and needs no
    // lock.
    std::vector<StockDayFeatures> full(nd), late(nd), open(nd);
    std::vector<ThemeClustering> tfull(nd), tlate(nd), topen(nd);
    // A stopped call (Ctrl-C) ends between two steps and returns before anything reads them.
    const common::StopToken stop = common::current_stop_token();
    pool->run([&] {
        common::parallel_for_index(0, nd, [&](std::size_t d) { full[d] = day_expansion_full_unit(ctx, d); });
        // This return leaves only the lambda. The test after the pool run ends the function, and
        // it also catches a stop during the last step.
        if (stop.stop_requested()) return;
        common::parallel_for_index(0, nd, [&](std::size_t d) { late[d] = day_expansion_late_unit(ctx, d); });
        if (stop.stop_requested()) return;
        common::parallel_for_index(0, nd, [&](std::size_t d) { open[d] = day_expansion_open_unit(ctx, d); });
        if (stop.stop_requested()) return;
        common::parallel_for_index(0, nd, [&](std::size_t d) { tfull[d] = cluster_day_themes(full[d], k); });
        if (stop.stop_requested()) return;
        common::parallel_for_index(0, nd, [&](std::size_t d) { topen[d] = cluster_day_themes(open[d], k); });
        if (stop.stop_requested()) return;
        common::parallel_for_index(0, nd, [&](std::size_t d) { tlate[d] = cluster_day_themes(late[d], k); });
    });
    if (stop.stop_requested()) return common::stopped();

    const std::size_t td = nd - 1;
    const StockDayFeatures &W = full[td], &O = open[td], &C = late[td];
    const ThemeClustering &TW = tfull[td], &TO = topen[td], &TC = tlate[td];
    // Yesterday is represented by its closing themes alone; null when there is only one day.
    const ThemeClustering* TY = nd >= 2 ? &tlate[0] : nullptr;

    // The NaN fill stands for values that are not computed; each `continue` in the stock loop
    // relies on it.
    std::vector<std::vector<double>> blocks(16), feats(52, std::vector<double>(S, kNaN));
    for (std::size_t b = 0; b < 16; ++b) blocks[b].assign(S * kExpansionBlockWidths[b], kNaN);
    // Row-major cell of block b: in block 9, of width 3, stock 4 and column 1 is element 4*3 + 1 =
    // 13.
    auto B = [&](std::size_t b, std::size_t s, std::size_t j) -> double& { return blocks[b][s * kExpansionBlockWidths[b] + j]; };

    for (std::size_t s = 0; s < S; ++s) {
        // A stop here drops the partly filled results. Testing every 64 stocks keeps the cost low.
        if (s % 64 == 0 && stop.stop_requested()) return common::stopped();
        // A stock without a whole-day theme is skipped completely, even if it has opening and
        // closing themes.
        if (!valid_label(TW, s)) continue;
        const std::size_t a = static_cast<std::size_t>(TW.labels[s]);
        const double* sr = &W.seg_ret[s * 8];
        const double* sf = &W.seg_net_flow[s * 8];
        const double* sd = &W.seg_depth_imbalance[s * 8];
        for (std::size_t g = 0; g < 8; ++g) {
            B(0, s, g) = sr[g] - TW.theme_seg_ret[a * 8 + g];
            B(1, s, g) = sf[g] - TW.theme_seg_net_flow[a * 8 + g];
            B(2, s, g) = W.seg_amt_share[s * 8 + g] - TW.theme_seg_amt_share[a * 8 + g];
            B(3, s, g) = sd[g] - TW.theme_seg_depth[a * 8 + g];
        }
        const auto xr = dct6(sr), xf = dct6(sf), xd = dct6(sd);
        for (std::size_t j = 0; j < 6; ++j) { B(4, s, j) = xr[j]; B(5, s, j) = xf[j]; }
        // The two lowest coefficients of return, flow and depth. The depth transform is used only
        // here, while the other two also appear in full in blocks 4 and 5.
        const double lat[6] = {xr[0], xr[1], xf[0], xf[1], xd[0], xd[1]};
        for (std::size_t j = 0; j < 6; ++j) B(6, s, j) = lat[j];
        const SoftMembership SW = soft_of(TW, s);
        for (std::size_t j = 0; j < 5; ++j) { B(7, s, j) = SW.nearest_dists[j]; B(8, s, j) = SW.top_probs[j]; }
        // Keeps the second theme inside the arrays. With a single theme both indices are 0, so the
        // three gaps compare the theme with itself and come out as 0 for finite means.
        const std::size_t bb = static_cast<std::size_t>(std::min<uint64_t>(SW.second_index, TW.n_clusters - 1));
        B(9, s, 0) = TW.theme_ret_mean[a] - TW.theme_ret_mean[bb];
        B(9, s, 1) = TW.theme_buy_ratio[a] - TW.theme_buy_ratio[bb];
        B(9, s, 2) = TW.theme_amt_share[a] - TW.theme_amt_share[bb];

        auto F = [&](std::size_t i) -> double& { return feats[i][s]; };
        F(0) = W.ret[s] - TW.theme_ret_mean[a];
        F(1) = W.log_amt[s] - TW.theme_log_amt[a];
        F(2) = W.intraday_vol[s] - TW.theme_vol[a];
        F(3) = W.range[s] - TW.theme_range[a];
        F(4) = W.close_location[s] - TW.theme_close_location[a];
        F(5) = W.flow_efficiency[s] - TW.theme_flow_efficiency[a];
        F(6) = W.book_pressure[s] - TW.theme_book_pressure[a];
        F(7) = TW.buy_ratio_rank[s];
        F(8) = TW.flow_rank[s];
        // The small term avoids division by zero; an amount of 20 against a theme amount of 100
        // gives about 0.2.
        F(9) = W.amount[s] / (TW.theme_amount[a] + 1e-6);
        // Yesterday's label comes from a separate clustering, so ay may index only TY; the same
        // number in today's themes need not be the same theme.
        const bool y = TY && valid_label(*TY, s);
        std::size_t ay = 0;
        if (y) {
            ay = static_cast<std::size_t>(TY->labels[s]);
            F(10) = TY->theme_buy_ratio[ay];
            F(11) = TY->theme_dispersion[ay];
            F(12) = TY->theme_breadth[ay];
            F(13) = TY->theme_amount[ay];
            F(14) = TY->theme_flow_efficiency[ay];
            F(15) = TY->theme_leader_gap[ay];
            F(16) = TY->theme_skewness[ay];
        }
        F(17) = paired_cos(sr, &TW.theme_seg_ret[a * 8], 8);
        F(18) = paired_l2(sr, &TW.theme_seg_ret[a * 8], 8);
        {
            // Reads the return deviations just stored in block 0, so that block must be filled
            // first. The feature is the mean of the first four segments minus the mean of the last
            // four.
            const double* b0 = &blocks[0][s * 8];
            const double e = finite_mean4(b0), l = finite_mean4(b0 + 4);
            F(19) = (std::isnan(e) || std::isnan(l)) ? kNaN : e - l;
        }
        // Slow movement against fast movement: the size of coefficients 0 to 2 over that of 3 to
        // 5. The small term keeps a path with no fast part from dividing by zero.
        F(20) = (std::fabs(xr[0]) + std::fabs(xr[1]) + std::fabs(xr[2])) /
                (std::fabs(xr[3]) + std::fabs(xr[4]) + std::fabs(xr[5]) + 1e-6);
        F(21) = margin(SW);
        // The margin relative to the nearest distance: 0.8 and 1.1 give 0.3 / 0.8 = 0.375, apart
        // from the small term.
        F(22) = (SW.nearest_dists[1] - SW.nearest_dists[0]) / (SW.nearest_dists[0] + 1e-6);
        F(23) = entropy(SW);
        F(24) = B(9, s, 0);
        F(25) = B(9, s, 1);

        // The rest needs both an opening and a closing theme. What was written above stays, so
        // such a stock has whole-day and yesterday values but NaN in blocks 10 to 15 and from
        // feature 26 on.
        if (!valid_label(TO, s) || !valid_label(TC, s)) continue;
        const std::size_t ao = static_cast<std::size_t>(TO.labels[s]), ac = static_cast<std::size_t>(TC.labels[s]);
        const SoftMembership SO = soft_of(TO, s), SC = soft_of(TC, s);
        const double open_ret_dev = O.ret[s] - TO.theme_ret_mean[ao];
        const double open_flow_dev = O.net_flow[s] - TO.theme_net_flow[ao];
        const double open_buy_dev = O.buy_ratio[s] - TO.theme_buy_ratio[ao];
        const double open_depth_dev = O.depth_imbalance[s] - TO.theme_book_pressure[ao];
        const double close_ret_dev = C.ret[s] - TC.theme_ret_mean[ac];
        const double close_flow_dev = C.net_flow[s] - TC.theme_net_flow[ac];
        const double close_theme_ret = TC.theme_ret_mean[ac];
        const double open_margin = margin(SO), close_margin = margin(SC);
        const double open_entropy = entropy(SO), close_entropy = entropy(SC);
        // The opening and closing paths have six segments, not eight, so both the stride and the
        // length are 6 here.
        const double open_path_cos = paired_cos(&O.seg_ret[s * 6], &TO.theme_seg_ret[ao * 6], 6);
        const double open_path_l2 = paired_l2(&O.seg_ret[s * 6], &TO.theme_seg_ret[ao * 6], 6);
        const double close_path_cos = paired_cos(&C.seg_ret[s * 6], &TC.theme_seg_ret[ac * 6], 6);
        const double close_path_l2 = paired_l2(&C.seg_ret[s * 6], &TC.theme_seg_ret[ac * 6], 6);
        const double open_flow_rank = TO.flow_rank[s];
        const double close_ret_rank = TC.ret_rank[s], close_flow_rank = TC.flow_rank[s];
        // u holds the opening signals and v the closing responses, paired by position: flow with
        // return, buying with theme return, depth with margin, margin with path cosine. Changing
        // the order of one array alone would change features 43 and 44.
        const double u[4] = {open_flow_dev, open_buy_dev, open_depth_dev, open_margin};
        const double v[4] = {close_ret_dev, close_theme_ret, close_margin, close_path_cos};
        const double uv_cos = paired_cos(u, v, 4);

        const double b10[4] = {open_ret_dev, open_flow_dev, close_ret_dev, close_flow_dev};
        const double b11[6] = {open_path_cos, open_path_l2, close_path_cos, close_path_l2,
                               close_path_cos - open_path_cos, close_path_l2 - open_path_l2};
        // The last two entries point the same way: both are positive when the stock belongs more
        // clearly to its theme at the close than at the opening.
        const double b12[4] = {open_margin, close_margin, close_margin - open_margin, open_entropy - close_entropy};
        const double b13[6] = {open_flow_dev, open_ret_dev, close_flow_dev, close_ret_dev,
                               close_ret_dev - open_flow_dev, close_theme_ret - open_flow_dev};
        const double b14[4] = {open_buy_dev, close_theme_ret, close_ret_dev, close_ret_dev * open_buy_dev};
        const double b15[8] = {u[0], u[1], u[2], u[3], close_ret_dev, close_theme_ret, close_margin, uv_cos};
        // The blocks are written in groups of equal width: four columns, then six, then eight.
        for (std::size_t j = 0; j < 4; ++j) { B(10, s, j) = b10[j]; B(12, s, j) = b12[j]; B(14, s, j) = b14[j]; }
        for (std::size_t j = 0; j < 6; ++j) { B(11, s, j) = b11[j]; B(13, s, j) = b13[j]; }
        for (std::size_t j = 0; j < 8; ++j) B(15, s, j) = b15[j];

        F(26) = open_flow_dev * close_ret_dev;
        F(27) = open_buy_dev * close_theme_ret;
        F(28) = open_flow_dev * close_margin;
        F(29) = open_ret_dev * close_ret_dev;
        F(30) = open_flow_rank * close_ret_rank;
        // Comparisons with NaN are false, so missing input gives 0 here and in feature 41, not
        // NaN.
        F(31) = (open_flow_dev > 0.0 && close_ret_dev < 0.0) ? 1.0 : 0.0;
        F(32) = open_ret_dev - close_ret_dev;
        F(33) = open_flow_dev - close_ret_dev;
        F(34) = TO.theme_amt_share[ao] - TC.theme_amt_share[ac];
        F(35) = close_ret_dev - open_ret_dev;
        F(36) = close_flow_dev - open_flow_dev;
        // Positive when the closing return deviation follows the direction of the opening flow: a
        // flow deviation of -0.2 and a return deviation of -0.01 give +0.01.
        F(37) = signum(open_flow_dev) * close_ret_dev;
        F(38) = close_flow_rank - open_flow_rank;
        F(39) = close_margin - open_margin;
        F(40) = open_entropy - close_entropy;
        F(41) = (open_margin < close_margin && close_entropy < open_entropy) ? 1.0 : 0.0;
        F(42) = close_theme_ret - TO.theme_ret_mean[ao];
        F(43) = uv_cos;
        F(44) = paired_l2(u, v, 4);
        int n_true = 0;
        n_true += close_path_cos > open_path_cos;
        n_true += close_margin > open_margin;
        n_true += (open_buy_dev > 0.0 && close_theme_ret > 0.0);
        n_true += (open_flow_dev > 0.0 && close_ret_dev > 0.0);
        // Share of the four conditions that hold: three give 0.75. A NaN input makes its condition
        // false, so the score is lowered and not lost.
        F(45) = 0.25 * n_true;
        // Highest when the opening flow rank equals the closing return rank: 0.9 and 0.7 give 0.8.
        F(46) = 1.0 - std::fabs(open_flow_rank - close_ret_rank);
        // These products cross today's opening or closing signals with yesterday's closing theme;
        // without one they stay NaN.
        if (y) {
            F(47) = open_buy_dev * TY->theme_ret_mean[ay];
            F(48) = open_flow_dev * TY->theme_buy_ratio[ay];
            F(49) = open_margin * TY->theme_ret_mean[ay];
            F(50) = open_entropy * TY->theme_dispersion[ay];
            F(51) = close_ret_dev * TY->theme_ret_mean[ay];
        }
    }

    ThemeExpansion out;
    for (std::size_t b = 0; b < 16; ++b) {
        Matrix<double> m(S, kExpansionBlockWidths[b]);
        // The moved vector has S times the width elements, the same size as the matrix it
        // replaces, so the shape still holds. The blocks are empty afterwards, so nothing may read
        // them through B from here on.
        m.data = std::move(blocks[b]);
        out.blocks.push_back(std::move(m));
        out.block_names.emplace_back(kExpansionBlockNames[b]);
    }
    for (std::size_t i = 0; i < 52; ++i) out.feature_names.emplace_back(kExpansionFeatureNames[i]);
    out.features = std::move(feats);
    return out;
}

}  // namespace zb::themex
