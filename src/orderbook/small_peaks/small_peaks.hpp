// Integer small-peak features: 91 columns per book snapshot on small peaks and troughs of the last
// price, the shape of the ten-level book, the trade mix after each snapshot and the closeness of
// the price to round multiples of a step. Python-free. The passes look at the call's stop token
// per block of rows and between columns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "core/views.hpp"

namespace zb::small_peaks {

using Series = std::vector<double>;
// Computes the features as whole columns, one Series of length n per feature, and copies them into
// a matrix at the end. Trades are first summed onto snapshots, then each book row is reduced to
// totals and shares, then peaks and troughs are scored from the last price, and the columns
// combine these series. NaN marks a missing value throughout: smoothing carries the last value
// across it, and only the final copy turns it into 0.0. The order in which columns are pushed must
// match column_names. Each pass returns early with the stopped error when the stop token is set.
constexpr std::size_t kColumns = 91;
inline constexpr std::size_t kRowsPerStopCheck = 65536;
inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

struct Inputs {
    // The five trade columns share one length, the market columns have n rows and the book
    // matrices n by 10; nothing here checks that. Both time columns must ascend, as the trade
    // alignment never steps backwards.
    ArrayView1<int64_t> trade_time;
    ArrayView1<double> trade_price, trade_volume, trade_turnover;
    ArrayView1<int32_t> trade_flag;
    ArrayView1<int64_t> market_time;
    ArrayView1<double> last;
    ArrayView2<double> ask_prc, ask_vol, bid_prc, bid_vol;
};

// The order must match the steps array in small_peak_features, since labels and steps are paired
// by position only.
inline std::vector<std::string> step_labels() {
    return {"tick_2", "tick_3", "tick_4", "tick_5", "range_8", "range_6"};
}

// Lists 43 fixed names, then 6 step labels times 8 suffixes, which makes 91. The label changes
// slowest, so tick_2 takes columns 43 to 50 and range_6 takes 83 to 90. Any change here needs the
// same change in the push order of small_peak_features.
inline std::vector<std::string> column_names() {
    std::vector<std::string> names = {
        "peak_context_smooth", "trough_context_smooth", "peak_event_smooth", "peak_strength_short_smooth",
        "peak_strength_long_smooth", "trough_event_smooth", "trough_strength_short_smooth",
        "trough_strength_long_smooth", "peak_ask1_touch_smooth", "peak_ask2_touch_smooth", "trough_bid1_touch_smooth",
        "trough_bid2_touch_smooth", "ask_near_ratio", "ask_mid_ratio", "ask_deep_ratio", "bid_near_ratio",
        "bid_mid_ratio", "bid_deep_ratio", "ask_max_level_smooth", "bid_max_level_smooth", "ask_max_ratio",
        "bid_max_ratio", "ask_weighted_tick_distance", "bid_weighted_tick_distance", "book_imbalance_near",
        "book_imbalance_all", "ask_exact_ratio_smooth", "ask_touch_ratio", "bid_exact_ratio_smooth", "bid_touch_ratio",
        "trade_buy_ratio_smooth", "trade_sell_ratio_smooth", "trade_signed_volume_ratio_smooth",
        "trade_signed_turnover_ratio_smooth", "trade_vwap_gap_tick_smooth", "peak_trade_sell_pressure_smooth",
        "trough_trade_buy_support_smooth", "peak_deep_wall_smooth", "trough_deep_support_smooth", "near_vs_deep_ask",
        "near_vs_deep_bid", "peak_depth_gap_smooth", "trough_depth_gap_smooth"};
    static const char* suffix[8] = {"_roundness", "_peak_round_signal_smooth", "_peak_round_wall_smooth",
                                    "_peak_nonround_wall_smooth", "_trough_round_signal_smooth",
                                    "_trough_round_support_smooth", "_trough_nonround_support_smooth",
                                    "_round_near_event_bias_smooth"};
    for (const auto& l : step_labels())
        for (const char* s : suffix) names.push_back(l + s);
    return names;
}

// ---- primitives

inline double safe_ratio(double a, double b) {
    // A zero or missing denominator yields NaN, not 0, so that a later smoothing skips the row
    // instead of averaging in a false zero.
    return std::isfinite(a) && std::isfinite(b) && b != 0 ? a / b : nan();
}
// Difference over sum: 300 against 100 gives 200 / 400 = 0.5. Two zero volumes give NaN.
inline double safe_imbalance(double a, double b) {
    const double d = a - b, s = a + b;
    return std::isfinite(d) && std::isfinite(s) && s != 0 ? d / s : nan();
}
// Extreme of the next w values, leaving out x[i] itself. The window shrinks at the end and skips
// non-finite entries; with nothing left, as in the last row, the result is NaN. For 5, 3, 4 with w
// = 2 the minima are 3, 4, NaN.
inline Series forward_extreme(const Series& x, std::size_t w, bool want_max) {
    const std::size_t n = x.size();
    Series out(n, nan());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = std::min(i + w, n - 1);
        double best = nan();
        for (std::size_t j = i + 1; j <= end; ++j) {
            if (!std::isfinite(x[j])) continue;
            if (std::isnan(best) || (want_max ? x[j] > best : x[j] < best)) best = x[j];
        }
        out[i] = best;
    }
    return out;
}
// Extreme of the five values around i, itself included. Unlike forward_extreme, one non-finite
// value voids the whole window, and the first and last two rows stay NaN.
inline Series centered_extreme5(const Series& x, bool want_max) {
    const std::size_t n = x.size();
    Series out(n, nan());
    // Written as i + 2 < n because n - 2 would wrap around for a series shorter than two.
    for (std::size_t i = 2; i + 2 < n; ++i) {
        double best = x[i - 2];
        bool ok = true;
        for (std::size_t j = i - 2; j <= i + 2; ++j) {
            if (!std::isfinite(x[j])) {
                ok = false;
                break;
            }
            if (want_max ? x[j] > best : x[j] < best) best = x[j];
        }
        if (ok) out[i] = best;
    }
    return out;
}
// Exponential smoothing with weight 0.2 for a new value. Rows before the first finite value stay
// NaN, and later missing rows repeat the last smoothed value. The series 0, 1, 0 becomes 0, 0.2,
// 0.16.
inline Series smooth_series(const Series& x) {
    Series out(x.size(), nan());
    bool has = false;
    double s = nan();
    int64_t gap = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) {
            if (has) {
                out[i] = s;
                ++gap;
            }
            continue;
        }
        if (!has) {
            s = x[i];
            has = true;
        } else {
            // The old average fades by 0.8 for each step since the last finite value, so a longer
            // gap gives the new value more weight: 0.2 / (0.8 + 0.2) = 0.2 without a gap, 0.2 /
            // (0.64 + 0.2) = 0.238 after one missing row.
            const double w = 0.2 / (std::pow(0.8, static_cast<double>(gap + 1)) + 0.2);
            s = s + (x[i] - s) * w;
        }
        out[i] = s;
        gap = 0;
    }
    return out;
}

// ---- tick size

inline Result<double> infer_tick(ArrayView1<double> price) {
    // Non-finite prices are dropped first, because NaN has no place in a sort order and an
    // infinity would spoil the gaps.
    std::vector<double> v;
    for (std::ptrdiff_t i = 0; i < price.len; ++i)
        if (std::isfinite(price[i])) v.push_back(price[i]);
    const auto fail = value_error("无法从 trade_price 中推断有效 tick_size");
    if (v.size() < 2) return fail;
    common::sort_or_stop(v.begin(), v.end());  // equal prices are merged next: one order is all it needs
    // Checked right after the sort, because the merge below relies on fully sorted data.
    if (common::current_stop_token().stop_requested()) return common::stopped();
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() < 2) return fail;
    double tick = std::numeric_limits<double>::infinity();
    // In sorted order the closest pair is always adjacent, so one pass is enough.
    for (std::size_t i = 1; i < v.size(); ++i) tick = std::min(tick, v[i] - v[i - 1]);
    if (!std::isfinite(tick)) return fail;
    return tick;
}

// Elementwise helpers over series.
template <class F>
Series map(std::size_t n, F f) {
    // Calls f once per index in ascending order and stores the results at once, so later changes
    // to captured series have no effect on them.
    Series out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
}

inline Result<Matrix<double>> small_peak_features(const Inputs& in, double tick) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = static_cast<std::size_t>(in.market_time.len);
    Series p = in.last.to_vector();
    // steps
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (double v : p)
        if (std::isfinite(v)) {
            any = true;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // Without any finite price the range is 0, so infinities never reach the steps below.
    const double range = any ? hi - lo : 0.0;
    // Four fixed multiples of the tick, then an eighth and a sixth of the price range rounded to
    // whole ticks, with 2 ticks as the minimum. With tick 0.01 and range 0.40, these are 5 ticks
    // (0.05) and 6.67 rounded to 7 ticks (0.07). The minimum keeps a flat price from producing a
    // zero step, which is divided by later.
    const double steps[6] = {2 * tick, 3 * tick, 4 * tick, 5 * tick,
                             std::max(2 * tick, std::rint((range / 8) / tick) * tick),
                             std::max(2 * tick, std::rint((range / 6) / tick) * tick)};
    // trade alignment
    Series tv(n, 0.0), tt(n, 0.0), bv(n, 0.0), bt(n, 0.0), sv(n, 0.0), st(n, 0.0);
    // Moves forward only, so all trades are aligned in one pass over both time columns.
    std::size_t j = 0;
    for (std::ptrdiff_t k = 0; k < in.trade_time.len; ++k) {
        if (static_cast<std::size_t>(k) % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const int64_t t = in.trade_time[k];
        while (j + 1 < n && in.market_time[static_cast<std::ptrdiff_t>(j + 1)] <= t) ++j;
        // Now j is the latest snapshot not after the trade; a trade stamped exactly at a snapshot
        // belongs to that snapshot. This read needs n >= 1, which the caller ensures.
        const int64_t mt = in.market_time[static_cast<std::ptrdiff_t>(j)];
        // Drops trades that come before the first snapshot.
        if (!(mt <= t)) continue;
        int64_t diff;
        // A trade exactly 3 s after its snapshot still counts, a later one is dropped. With
        // snapshots at 0 s and 10 s, a trade at 5 s belongs to neither. An overflowing difference
        // is treated as too far away.
        if (__builtin_sub_overflow(t, mt, &diff) || diff > 3000000000LL) continue;
        const double vol = in.trade_volume[k], tur = in.trade_turnover[k];
        // Totals include every flag, so buys and sells together can be less than the total.
        tv[j] += vol;
        tt[j] += tur;
        if (in.trade_flag[k] == 66) {
            bv[j] += vol;
            bt[j] += tur;
        } else if (in.trade_flag[k] == 83) {
            sv[j] += vol;
            st[j] += tur;
        }
    }
    // Without traded volume the last price stands in, which makes the gap to the last price 0
    // instead of missing.
    Series vwap = map(n, [&](std::size_t i) { return tv[i] > 0 ? tt[i] / tv[i] : p[i]; });
    // order-book series
    Series ask_total(n, 0.0), bid_total(n, 0.0), ask_near(n, 0.0), ask_mid(n, 0.0), ask_deep(n, 0.0), bid_near(n, 0.0),
        bid_mid(n, 0.0), bid_deep(n, 0.0), ask_max_level(n, 1.0), bid_max_level(n, 1.0), ask_max_ratio(n),
        bid_max_ratio(n), ask_wdist(n), bid_wdist(n), ask_exact(n), bid_exact(n), ask_touch(n), bid_touch(n);
    std::vector<double> ask1(n, nan()), ask2(n, nan()), bid1(n, nan()), bid2(n, nan());
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const auto ii = static_cast<std::ptrdiff_t>(i);
        double ask_run = 0, bid_run = 0, aw = 0, bw = 0, ae = 0, be = 0, at = 0, btc = 0;
        for (int l = 1; l <= 10; ++l) {
            const double apr = in.ask_prc(ii, l - 1), bpr = in.bid_prc(ii, l - 1);
            // A price of 0 means a missing level. Its volume still enters the totals and the near,
            // mid and deep sums, but not the distance, exact and touch sums, which need a price.
            const double ac = apr == 0 ? nan() : apr, bc = bpr == 0 ? nan() : bpr;
            if (l == 1) {
                ask1[i] = ac;
                bid1[i] = bc;
            } else if (l == 2) {
                ask2[i] = ac;
                bid2[i] = bc;
            }
            const double av = in.ask_vol(ii, l - 1), bvv = in.bid_vol(ii, l - 1);
            const double a = std::isfinite(av) ? av : 0.0, b = std::isfinite(bvv) ? bvv : 0.0;
            ask_total[i] += a;
            bid_total[i] += b;
            if (l <= 3) {
                ask_near[i] += a;
                bid_near[i] += b;
            } else if (l <= 6) {
                ask_mid[i] += a;
                bid_mid[i] += b;
            } else {
                ask_deep[i] += a;
                bid_deep[i] += b;
            }
            // The strict comparison keeps the level nearest to the market when volumes tie, and an
            // empty side stays at level 1.
            if (a > ask_run) {
                ask_max_level[i] = l;
                ask_run = a;
            }
            if (b > bid_run) {
                bid_max_level[i] = l;
                bid_run = b;
            }
            if (std::isfinite(p[i]) && std::isfinite(ac)) {
                // Distance in ticks, positive when the ask lies above the last price; the bid side
                // below flips the sign so that positive again means away from it. With last 10.00
                // and tick 0.01, an ask at 10.01 has d of about 1 and counts as touch but not as
                // exact.
                const double d = (ac - p[i]) / tick;
                aw += d * a;
                if (std::fabs(d) <= 0.5) ae += a;
                if (0 <= d && d <= 2) at += a;
            }
            if (std::isfinite(p[i]) && std::isfinite(bc)) {
                const double d = (p[i] - bc) / tick;
                bw += d * b;
                if (std::fabs(d) <= 0.5) be += b;
                if (0 <= d && d <= 2) btc += b;
            }
        }
        // Divides by the whole side's volume, so volume at missing prices pulls the average
        // distance down. An empty side gives NaN.
        ask_wdist[i] = safe_ratio(aw, ask_total[i]);
        bid_wdist[i] = safe_ratio(bw, bid_total[i]);
        ask_max_ratio[i] = std::isfinite(ask_total[i]) && ask_total[i] != 0 ? ask_run / ask_total[i] : nan();
        bid_max_ratio[i] = std::isfinite(bid_total[i]) && bid_total[i] != 0 ? bid_run / bid_total[i] : nan();
        ask_exact[i] = safe_ratio(ae, ask_total[i]);
        bid_exact[i] = safe_ratio(be, bid_total[i]);
        ask_touch[i] = safe_ratio(at, ask_total[i]);
        bid_touch[i] = safe_ratio(btc, bid_total[i]);
    }
    // price-shape series
    if (stop.stop_requested()) return common::stopped();
    // These windows look ahead by 10 and 20 rows, so a row's features depend on later snapshots.
    const Series fmin10 = forward_extreme(p, 10, false), fmin20 = forward_extreme(p, 20, false),
                 fmax10 = forward_extreme(p, 10, true), fmax20 = forward_extreme(p, 20, true);
    const Series lmax5 = centered_extreme5(p, true), lmin5 = centered_extreme5(p, false);
    auto moves = [&](double diff) { return std::isfinite(diff) ? diff / tick : nan(); };
    // Clips negative moves to 0 but passes NaN through, so that a missing move is not taken for no
    // move.
    auto pos = [](double x) { return std::isnan(x) ? x : (x > 0 ? x : 0.0); };
    Series peak_event(n, 0.0), trough_event(n, 0.0), peak_ctx(n, 0.0), trough_ctx(n, 0.0), drop10_pos(n),
        drop20_pos(n), rise10_pos(n), rise20_pos(n), peak_ss(n), peak_sl(n), trough_ss(n), trough_sl(n), pa1(n), pa2(n),
        tb1(n), tb2(n);
    if (stop.stop_requested()) return common::stopped();
    for (std::size_t i = 0; i < n; ++i) {
        // NaN neighbours at both ends keep events from firing on the first and last row.
        const double prev = i == 0 ? nan() : p[i - 1], next = i + 1 == n ? nan() : p[i + 1];
        const double drop10 = moves(p[i] - fmin10[i]), drop20 = moves(p[i] - fmin20[i]);
        const double rise10 = moves(fmax10[i] - p[i]), rise20 = moves(fmax20[i] - p[i]);
        const bool finite4max = std::isfinite(p[i]) && std::isfinite(prev) && std::isfinite(next) && std::isfinite(lmax5[i]);
        const bool finite4min = std::isfinite(p[i]) && std::isfinite(prev) && std::isfinite(next) && std::isfinite(lmin5[i]);
        // Strict against the previous price but not against the next, so a flat top is marked only
        // at its first row. The exact equality works because lmax5 holds copies of values from p.
        // The price must also fall by at least 2 ticks within the next 10 rows.
        if (finite4max && p[i] >= next && p[i] > prev && p[i] == lmax5[i] && std::isfinite(drop10) && drop10 >= 2)
            peak_event[i] = 1.0;
        if (finite4min && p[i] <= next && p[i] < prev && p[i] == lmin5[i] && std::isfinite(rise10) && rise10 >= 2)
            trough_event[i] = 1.0;
        if (std::isfinite(p[i]) && std::isfinite(lmax5[i])) {
            const double d = (lmax5[i] - p[i]) / tick;
            // Closeness to the local high: 1 at the high itself, 0.607 one tick below and 0.368
            // two ticks below. Rows without a full five-row window keep 0.
            peak_ctx[i] = std::exp(-0.5 * (d > 0 ? d : 0.0));
        }
        if (std::isfinite(p[i]) && std::isfinite(lmin5[i])) {
            const double d = (p[i] - lmin5[i]) / tick;
            trough_ctx[i] = std::exp(-0.5 * (d > 0 ? d : 0.0));
        }
        drop10_pos[i] = pos(drop10);
        drop20_pos[i] = pos(drop20);
        rise10_pos[i] = pos(rise10);
        rise20_pos[i] = pos(rise20);
        // A NaN move stays NaN even when the context is 0, so the smoothing later treats that row
        // as missing.
        peak_ss[i] = peak_ctx[i] * drop10_pos[i];
        peak_sl[i] = peak_ctx[i] * drop20_pos[i];
        trough_ss[i] = trough_ctx[i] * rise10_pos[i];
        trough_sl[i] = trough_ctx[i] * rise20_pos[i];
        // Relative plus absolute tolerance, about 0.0001 at a price of 10, so that rounding noise
        // does not hide a quote equal to the last price.
        const double tol = std::fabs(p[i]) * 1e-5 + 1e-8;
        auto touch = [&](double x) { return std::isfinite(p[i]) && std::isfinite(x) && std::fabs(x - p[i]) <= tol ? 1.0 : 0.0; };
        pa1[i] = touch(ask1[i]) * peak_ctx[i];
        pa2[i] = touch(ask2[i]) * peak_ctx[i];
        tb1[i] = touch(bid1[i]) * trough_ctx[i];
        tb2[i] = touch(bid2[i]) * trough_ctx[i];
    }
    // trade ratio series
    if (stop.stop_requested()) return common::stopped();
    Series buy_ratio(n), sell_ratio(n), signed_vol(n), signed_tur(n), vwap_gap(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The constants pull thin trading towards one half: no trades give 1000 / 2000 = 0.5,
        // while 500 traded, all bought, gives 1500 / 2500 = 0.6 against 0.4 for sells.
        buy_ratio[i] = (bv[i] + 1000) / (tv[i] + 2000);
        sell_ratio[i] = (sv[i] + 1000) / (tv[i] + 2000);
        signed_vol[i] = buy_ratio[i] - sell_ratio[i];
        const double q = 1000 * p[i];
        // In exact arithmetic q cancels and leaves buy minus sell turnover over the padded total.
        // The bracketing fixes the floating-point result, so rearranging it can change the last
        // digits.
        signed_tur[i] = (((bt[i] + q) - st[i]) - q) / (2000 * p[i] + tt[i]);
        vwap_gap[i] = moves(vwap[i] - p[i]);
    }
    // columns
    std::vector<Series> cols;
    cols.reserve(kColumns);
    auto ratio = [&](const Series& a, const Series& b) { return map(n, [&](std::size_t i) { return safe_ratio(a[i], b[i]); }); };
    const Series ask_near_r = ratio(ask_near, ask_total), ask_deep_r = ratio(ask_deep, ask_total),
                 bid_near_r = ratio(bid_near, bid_total), bid_deep_r = ratio(bid_deep, bid_total);
    // The first twelve columns, in the order of the first twelve names; each is smoothed from its
    // raw series.
    for (const Series* s : {&peak_ctx, &trough_ctx, &peak_event, &peak_ss, &peak_sl, &trough_event, &trough_ss,
                            &trough_sl, &pa1, &pa2, &tb1, &tb2}) {
        if (stop.stop_requested()) return common::stopped();
        cols.push_back(smooth_series(*s));
    }
    cols.push_back(ask_near_r);
    cols.push_back(ratio(ask_mid, ask_total));
    cols.push_back(ask_deep_r);
    cols.push_back(bid_near_r);
    cols.push_back(ratio(bid_mid, bid_total));
    cols.push_back(bid_deep_r);
    // Maps levels 1 to 10 onto 0.1 to 1.0. The levels are stored as doubles, so this is not an
    // integer division.
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return ask_max_level[i] / 10; })));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return bid_max_level[i] / 10; })));
    cols.push_back(ask_max_ratio);
    cols.push_back(bid_max_ratio);
    if (stop.stop_requested()) return common::stopped();
    cols.push_back(ask_wdist);
    cols.push_back(bid_wdist);
    // Bid comes first, so a positive value means more volume on the bid side.
    cols.push_back(map(n, [&](std::size_t i) { return safe_imbalance(bid_near[i], ask_near[i]); }));
    cols.push_back(map(n, [&](std::size_t i) { return safe_imbalance(bid_total[i], ask_total[i]); }));
    cols.push_back(smooth_series(ask_exact));
    cols.push_back(ask_touch);
    cols.push_back(smooth_series(bid_exact));
    cols.push_back(bid_touch);
    if (stop.stop_requested()) return common::stopped();
    cols.push_back(smooth_series(buy_ratio));
    cols.push_back(smooth_series(sell_ratio));
    cols.push_back(smooth_series(signed_vol));
    cols.push_back(smooth_series(signed_tur));
    cols.push_back(smooth_series(vwap_gap));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return peak_ctx[i] * sell_ratio[i]; })));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return trough_ctx[i] * buy_ratio[i]; })));
    // The deep share and largest-level share are NaN when the ask side is empty, so the smoothed
    // wall repeats its last value there.
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return (ask_deep_r[i] * peak_ctx[i]) * ask_max_ratio[i]; })));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return (bid_deep_r[i] * trough_ctx[i]) * bid_max_ratio[i]; })));
    if (stop.stop_requested()) return common::stopped();
    // Not smoothed: a row with no deep volume has no ratio and ends up as 0.0 in the matrix.
    cols.push_back(ratio(ask_near, ask_deep));
    cols.push_back(ratio(bid_near, bid_deep));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return (ask_wdist[i] - bid_wdist[i]) * peak_ctx[i]; })));
    cols.push_back(smooth_series(map(n, [&](std::size_t i) { return (bid_wdist[i] - ask_wdist[i]) * trough_ctx[i]; })));
    // Adds eight columns per step, in the order of the suffix list.
    for (double s : steps) {
        if (stop.stop_requested()) return common::stopped();
        Series rd(n), round(n), nonround(n), near(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Distance to the nearest multiple of s. For s = 0.05 and a price of 10.03, 200.6
            // rounds to 201, the multiple is 10.05 and the distance 0.02.
            rd[i] = std::isfinite(p[i]) ? std::fabs(p[i] - std::rint(p[i] / s) * s) : nan();
            // Scores 1 on a multiple and falls to exp(-1) = 0.368 halfway between two. The
            // distance 0.02 with s = 0.05 gives exp(-0.8) = 0.449, leaving 0.551 for nonround.
            round[i] = std::isfinite(rd[i]) ? std::exp(-rd[i] / (0.5 * s)) : nan();
            nonround[i] = 1 - round[i];
            // A hard band of 8 % of the step: with s = 0.05 only prices within 0.004 of a multiple
            // count.
            near[i] = std::isfinite(rd[i]) && rd[i] <= 0.08 * s ? 1.0 : 0.0;
        }
        cols.push_back(round);
        cols.push_back(smooth_series(map(n, [&](std::size_t i) { return round[i] * peak_ss[i]; })));
        cols.push_back(smooth_series(map(n, [&](std::size_t i) {
            // Averages the near, exact and touch shares of ask volume, then scales by the peak
            // strength and the roundness. One share can hold the same volume as another, so these
            // are not separate parts of the book.
            return ((ask_near_r[i] + (ask_exact[i] + ask_touch[i])) * (peak_ss[i] * round[i])) / 3;
        })));
        cols.push_back(smooth_series(map(n, [&](std::size_t i) {
            return ((peak_ctx[i] * nonround[i]) * drop10_pos[i]) * ask_deep_r[i];
        })));
        if (stop.stop_requested()) return common::stopped();
        cols.push_back(smooth_series(map(n, [&](std::size_t i) { return round[i] * trough_ss[i]; })));
        cols.push_back(smooth_series(map(n, [&](std::size_t i) {
            return ((bid_near_r[i] + (bid_exact[i] + bid_touch[i])) * (trough_ss[i] * round[i])) / 3;
        })));
        cols.push_back(smooth_series(map(n, [&](std::size_t i) {
            return ((trough_ctx[i] * nonround[i]) * rise10_pos[i]) * bid_deep_r[i];
        })));
        // Positive near a local high and negative near a local low, but only inside the narrow
        // band around a multiple; elsewhere a finite context difference contributes 0.
        cols.push_back(smooth_series(map(n, [&](std::size_t i) { return (peak_ctx[i] - trough_ctx[i]) * near[i]; })));
    }
    Matrix<double> out(n, cols.size(), 0.0);
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (stop.stop_requested()) return common::stopped();
        // Only here does missing become 0.0. Doing it earlier would feed false zeros into the
        // smoothing, and in the result a missing value can no longer be told from a true zero.
        for (std::size_t i = 0; i < n; ++i) out(i, c) = std::isfinite(cols[c][i]) ? cols[c][i] : 0.0;
    }
    return out;
}

}  // namespace zb::small_peaks
