// Daily stock features from one day of one-minute bars (layout: minute-major, then stock, then
// field; fields 0..33 are read). One call turns a window of minutes into the twenty daily features,
// the clustering summary rows and twelve features per intraday segment. Python-free and reentrant.
//
// Field layout: 0 open, 1 close, 2 high, 3 low, 4 amount, 6 active-buy amount, 7 active-sell
// amount, 10+11 trade counts, 12/13 pair (window sums), 14/15 depth pair, 16/17, 18/19 and 28/29
// pairs (per-minute imbalance), 20-21 difference, 25-22 / 26-23 / 27-24 shifts, 30/31 and 32/33
// pairs joining 28/29 in the pressure composite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zb::themex {

// Turns a window of one-minute bars into per-stock numbers, with one pass over the minutes for
// whole-window sums and lists and then one pass per segment. extract_stock_day_features sizes the
// vectors of StockDayFeatures, fills them stock by stock and copies chosen daily values into the
// summary rows. The detail helpers settle how bad input counts: non-finite values are skipped, and
// an empty list yields NaN. Daily values come before segment values, because segments divide by
// the window's total and open and reuse its scratch lists. kNaN marks a value that could not be
// computed.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stock has the same index in every daily vector, the stock order of the input block, so entries
// must not be dropped or reordered in one vector alone.
struct StockDayFeatures {
    std::vector<double> ret, intraday_vol, amount, log_amt, buy_ratio, net_flow, log_avg_trade_amt,
        range, close_location, imbalance_12_13, depth_imbalance, imbalance_16_17, imbalance_18_19,
        diff_20_21, shift_22_27, imbalance_28_29, pressure_28_33, flow_efficiency, top_amount_share,
        book_pressure;
    std::vector<double> summary;  // n_stocks x summary_dim, row-major
    // Stock s and zero-based segment g sit at s * n_segments + g.
    std::vector<double> seg_ret, seg_cum_ret, seg_vol, seg_amt_share, seg_net_flow, seg_buy_ratio,
        seg_log_avg_trade_amt, seg_imbalance_12_13, seg_depth_imbalance, seg_imbalance_16_17,
        seg_imbalance_28_29, seg_diff_20_21;  // n_stocks x n_segments, row-major
    // summary_dim keeps the requested width, while the rows are 3, 7 or 17 wide; a reader has to
    // apply the same fallback to 17 before striding through summary.
    uint64_t n_segments = 0, n_stocks = 0, summary_dim = 0;
};

namespace detail {

inline bool fin(double x) noexcept { return std::isfinite(x); }
// NaN also gives 0, because a comparison with NaN is false.
inline double pos(double x) noexcept { return x > 0.0 ? x : 0.0; }
// For non-negative inputs the result lies between -1 and 1: 300 against 100 gives 200 / 400 = 0.5.
// The small term turns 0 against 0 into 0 instead of NaN.
inline double imb(double a, double b) noexcept { return (a - b) / (a + b + 1e-12); }

// Mean of the finite values, summed in order; NaN when there are none.
inline double finite_mean(const std::vector<double>& v) noexcept {
    double s = 0.0;
    std::size_t n = 0;
    for (double x : v)
        if (fin(x)) { s += x; ++n; }
    return n ? s / static_cast<double>(n) : kNaN;
}

// Population standard deviation of the finite values.
inline double finite_pstd(const std::vector<double>& v) noexcept {
    double s = 0.0;
    std::size_t n = 0;
    for (double x : v)
        if (fin(x)) { s += x; ++n; }
    if (n == 0) return kNaN;
    const double mean = s / static_cast<double>(n);
    // A sum of finite values can still overflow to infinity, which leaves no usable mean to
    // deviate from.
    if (!fin(mean)) return kNaN;
    // One value has no spread, so a single return gives 0, while no returns at all give NaN.
    if (n == 1) return 0.0;
    double ss = 0.0;
    for (double x : v)
        if (fin(x)) { const double d = x - mean; ss += d * d; }
    // Divides by n, not n - 1: 0.01 and 0.03 have mean 0.02 and give 0.01.
    return std::sqrt(ss / static_cast<double>(n));
}

}  // namespace detail

// day_values must hold n_minutes x n_stocks x n_fields doubles, with n_fields at least 34 because
// field 33 is read. The window is half-open, from start_minute up to but without end_minute.
inline StockDayFeatures extract_stock_day_features(const double* day_values, std::size_t n_minutes,
                                                   std::size_t n_stocks, std::size_t n_fields,
                                                   std::size_t start_minute, std::size_t end_minute,
                                                   std::size_t n_segments, std::size_t summary_dim) {
    using namespace detail;
    StockDayFeatures r;
    r.n_segments = n_segments;
    r.n_stocks = n_stocks;
    r.summary_dim = summary_dim;
    std::vector<double>* daily[] = {&r.ret, &r.intraday_vol, &r.amount, &r.log_amt, &r.buy_ratio,
                                    &r.net_flow, &r.log_avg_trade_amt, &r.range, &r.close_location,
                                    &r.imbalance_12_13, &r.depth_imbalance, &r.imbalance_16_17,
                                    &r.imbalance_18_19, &r.diff_20_21, &r.shift_22_27,
                                    &r.imbalance_28_29, &r.pressure_28_33, &r.flow_efficiency,
                                    &r.top_amount_share, &r.book_pressure};
    // The NaN fill matters for top_amount_share, which is written below under a condition; the
    // other daily values are assigned for each stock.
    for (auto* v : daily) v->assign(n_stocks, kNaN);
    const std::size_t sd = (summary_dim == 3 || summary_dim == 7) ? summary_dim : 17;
    r.summary.assign(n_stocks * sd, kNaN);
    std::vector<double>* segs[] = {&r.seg_ret, &r.seg_cum_ret, &r.seg_vol, &r.seg_amt_share,
                                   &r.seg_net_flow, &r.seg_buy_ratio, &r.seg_log_avg_trade_amt,
                                   &r.seg_imbalance_12_13, &r.seg_depth_imbalance,
                                   &r.seg_imbalance_16_17, &r.seg_imbalance_28_29,
                                   &r.seg_diff_20_21};
    for (auto* v : segs) v->assign(n_stocks * n_segments, kNaN);

    // Clipping the end first and then the start against it keeps t_begin <= t_end, so the unsigned
    // difference below cannot wrap, even for a start past the last minute.
    const std::size_t t_end = std::min(end_minute, n_minutes);
    const std::size_t t_begin = std::min(start_minute, t_end);
    const std::size_t win = t_end - t_begin;
    // Segment bounds are cut from the requested length, not the clipped one, so a short day leaves
    // its last segments short or empty instead of moving all the bounds.
    const std::size_t L = end_minute > start_minute ? end_minute - start_minute : 0;
    const std::size_t row = n_stocks * n_fields;
    const double inf = std::numeric_limits<double>::infinity();

    // Scratch lists live outside the stock loop so that clear() can keep their capacity from one
    // stock to the next.
    std::vector<double> amts, rets, l1415, l1617, l1819, l2829, l2021, l2227, l2833;
    for (std::size_t s = 0; s < n_stocks; ++s) {
        for (auto* v : {&amts, &rets, &l1415, &l1617, &l1819, &l2829, &l2021, &l2227, &l2833}) {
            v->clear();
            v->reserve(win);
        }
        double open = kNaN, close = kNaN, hi = -inf, lo = inf, total = 0.0;
        double buy = 0.0, sell = 0.0, s10 = 0.0, s11 = 0.0, s12 = 0.0, s13 = 0.0, ref = kNaN;
        for (std::size_t t = t_begin; t < t_end; ++t) {
            const double* f = day_values + t * row + s * n_fields;
            // Takes the first finite positive open; bars before it with zero or NaN are passed
            // over.
            if (!fin(open) && f[0] > 0.0) open = f[0];
            if (f[1] > 0.0) {
                close = f[1];
                // ref is the previous positive close in this window. It starts as NaN, so the
                // first close adds no return, and a bar without a valid close is bridged: closes
                // 10, 0, 11 give one return, log(1.1).
                if (ref > 0.0) rets.push_back(std::log(f[1] / ref));
                ref = f[1];
            }
            if (fin(f[2]) && f[2] > hi) hi = f[2];
            if (fin(f[3]) && f[3] < lo) lo = f[3];
            // A negative amount enters as 0 in both places, so it adds nothing to the total but
            // still shifts the median taken from amts.
            if (fin(f[4])) { total += pos(f[4]); amts.push_back(pos(f[4])); }
            if (fin(f[6])) buy += pos(f[6]);
            if (fin(f[7])) sell += pos(f[7]);
            if (fin(f[10])) s10 += pos(f[10]);
            if (fin(f[11])) s11 += pos(f[11]);
            if (fin(f[12])) s12 += pos(f[12]);
            if (fin(f[13])) s13 += pos(f[13]);
            if (fin(f[14]) && fin(f[15])) l1415.push_back(imb(f[14], f[15]));
            if (fin(f[16]) && fin(f[17])) l1617.push_back(imb(f[16], f[17]));
            if (fin(f[18]) && fin(f[19])) l1819.push_back(imb(f[18], f[19]));
            if (fin(f[28]) && fin(f[29])) l2829.push_back(imb(f[28], f[29]));
            if (fin(f[20]) && fin(f[21])) l2021.push_back(f[20] - f[21]);
            {
                // Averages whichever of the three differences are finite, so one missing field
                // does not lose the minute.
                const double d[3] = {f[25] - f[22], f[26] - f[23], f[27] - f[24]};
                double a = 0.0;
                int n = 0;
                for (double x : d)
                    if (fin(x)) { a += x; ++n; }
                if (n) l2227.push_back(a / n);
            }
            {
                // Averaging within the minute first gives each minute the same weight in the
                // window mean, whether one or three pairs were finite.
                const double d[3] = {imb(f[28], f[29]), imb(f[30], f[31]), imb(f[32], f[33])};
                double a = 0.0;
                int n = 0;
                for (double x : d)
                    if (fin(x)) { a += x; ++n; }
                if (n) l2833.push_back(a / n);
            }
        }
        const double ret = (close > 0.0 && open > 0.0) ? close / open - 1.0 : kNaN;
        r.ret[s] = ret;
        r.intraday_vol[s] = finite_pstd(rets);
        // A window without trading reports 0 here, while the logs and ratios that need a positive
        // total become NaN.
        r.amount[s] = fin(total) ? total : kNaN;
        const bool has_amt = total > 0.0;
        r.log_amt[s] = has_amt ? std::log(total) : kNaN;
        r.buy_ratio[s] = has_amt ? buy / total : kNaN;
        const double nf = has_amt ? (buy - sell) / total : kNaN;
        r.net_flow[s] = nf;
        r.log_avg_trade_amt[s] = (has_amt && s10 + s11 > 0.0) ? std::log(total / (s10 + s11)) : kNaN;
        // hi and lo keep their infinite start values when no finite bar was seen, and this test
        // catches that.
        const bool ext = fin(hi) && fin(lo);
        r.range[s] = (open > 0.0 && ext) ? (hi - lo) / open : kNaN;
        // 0 is the low and 1 the high: low 10, high 12 and close 11.5 give 0.75. The small term
        // avoids 0 / 0 when high equals low.
        r.close_location[s] = (fin(close) && ext) ? (close - lo) / (hi - lo + 1e-12) : kNaN;
        // Built from window sums, so large minutes weigh more, unlike the per-minute means that
        // follow. With no data it is 0, not NaN.
        r.imbalance_12_13[s] = imb(s12, s13);
        r.depth_imbalance[s] = finite_mean(l1415);
        r.imbalance_16_17[s] = finite_mean(l1617);
        r.imbalance_18_19[s] = finite_mean(l1819);
        r.diff_20_21[s] = finite_mean(l2021);
        r.shift_22_27[s] = finite_mean(l2227);
        r.imbalance_28_29[s] = finite_mean(l2829);
        r.pressure_28_33[s] = finite_mean(l2833);
        // The 1e-6 keeps the quotient finite when buying and selling balance; a NaN ret passes
        // through.
        r.flow_efficiency[s] = fin(nf) ? ret / (std::fabs(nf) + 1e-6) : kNaN;
        if (has_amt && !amts.empty()) {
            std::vector<double> sorted(amts);
            std::sort(sorted.begin(), sorted.end());  // values are finite and >= 0
            // For an even count this is the upper of the two middle values. Amounts 1, 2, 3, 4
            // give 3, and the strict comparison below leaves 4 alone, a share of 4 / 10 = 0.4.
            // Equal amounts give a share of zero.
            const double thr = sorted[sorted.size() / 2];
            double top = -0.0;
            for (double a : amts)
                if (a > thr) top += a;
            r.top_amount_share[s] = top / total;
        }
        {
            const double c[4] = {r.depth_imbalance[s], r.imbalance_16_17[s], r.imbalance_18_19[s],
                                 r.pressure_28_33[s]};
            double a = 0.0;
            int n = 0;
            for (double x : c)
                if (fin(x)) { a += x; ++n; }
            r.book_pressure[s] = n ? a / n : kNaN;
        }

        // Segments.
        for (std::size_t g = 1; g <= n_segments; ++g) {
            // Multiplying before dividing spreads the remainder and makes each end the next start,
            // without gaps or overlaps. A length of 10 in 4 segments from minute 0 has the bounds
            // 0, 2, 5, 7, 10.
            const std::size_t a = start_minute + (g - 1) * L / n_segments;
            const std::size_t b = std::min(n_minutes, start_minute + g * L / n_segments);
            // These lists may be overwritten only because the daily means and intraday_vol have
            // already been taken from them.
            for (auto* v : {&rets, &l1415, &l1617, &l2829, &l2021}) v->clear();
            // The reference close restarts too, so the move from the last bar of one segment to
            // the first of the next is in no segment's volatility.
            double so = kNaN, sc = kNaN, sref = kNaN, samt = 0.0, s6 = 0.0, s7 = 0.0, strd = 0.0,
                   g12 = 0.0, g13 = 0.0;
            for (std::size_t t = a; t < b; ++t) {
                const double* f = day_values + t * row + s * n_fields;
                if (!fin(so) && f[0] > 0.0) so = f[0];
                if (f[1] > 0.0) {
                    sc = f[1];
                    if (sref > 0.0) rets.push_back(std::log(f[1] / sref));
                    sref = f[1];
                }
                if (fin(f[4])) samt += pos(f[4]);
                if (fin(f[6])) s6 += pos(f[6]);
                if (fin(f[7])) s7 += pos(f[7]);
                if (fin(f[10])) strd += pos(f[10]);
                if (fin(f[11])) strd += pos(f[11]);
                if (fin(f[12])) g12 += pos(f[12]);
                if (fin(f[13])) g13 += pos(f[13]);
                if (fin(f[14]) && fin(f[15])) l1415.push_back(imb(f[14], f[15]));
                if (fin(f[16]) && fin(f[17])) l1617.push_back(imb(f[16], f[17]));
                if (fin(f[28]) && fin(f[29])) l2829.push_back(imb(f[28], f[29]));
                if (fin(f[20]) && fin(f[21])) l2021.push_back(f[20] - f[21]);
            }
            const std::size_t k = s * n_segments + g - 1;
            r.seg_ret[k] = (sc > 0.0 && so > 0.0) ? sc / so - 1.0 : kNaN;
            // Measured from the window's open rather than the segment's, so it runs on across
            // segments: open 10 and a segment close of 10.5 give 0.05.
            r.seg_cum_ret[k] = (sc > 0.0 && open > 0.0) ? sc / open - 1.0 : kNaN;
            r.seg_vol[k] = finite_pstd(rets);
            // The divisor is the window total, so a segment without trading has share 0, whereas
            // its own ratios below are NaN.
            r.seg_amt_share[k] = has_amt ? samt / total : kNaN;
            r.seg_net_flow[k] = samt > 0.0 ? (s6 - s7) / samt : kNaN;
            r.seg_buy_ratio[k] = samt > 0.0 ? s6 / samt : kNaN;
            r.seg_log_avg_trade_amt[k] = (samt > 0.0 && strd > 0.0) ? std::log(samt / strd) : kNaN;
            r.seg_imbalance_12_13[k] = imb(g12, g13);
            r.seg_depth_imbalance[k] = finite_mean(l1415);
            r.seg_imbalance_16_17[k] = finite_mean(l1617);
            r.seg_imbalance_28_29[k] = finite_mean(l2829);
            r.seg_diff_20_21[k] = finite_mean(l2021);
        }

        double* out = r.summary.data() + s * sd;
        if (sd == 3) {
            const double c[3] = {r.ret[s], r.log_amt[s], r.net_flow[s]};
            std::copy(c, c + 3, out);
        } else if (sd == 7) {
            // Not a prefix of the 17-column layout: column 4 is range here and net_flow there.
            // Clustering reads columns by position, so a row cannot be cut down to get the
            // narrower one.
            const double c[7] = {r.ret[s], r.intraday_vol[s], r.log_amt[s], r.buy_ratio[s],
                                 r.range[s], r.close_location[s], r.depth_imbalance[s]};
            std::copy(c, c + 7, out);
        } else {
            const double c[17] = {r.ret[s], r.intraday_vol[s], r.log_amt[s], r.buy_ratio[s],
                                  r.net_flow[s], r.log_avg_trade_amt[s], r.range[s],
                                  r.close_location[s], r.imbalance_12_13[s], r.depth_imbalance[s],
                                  r.imbalance_16_17[s], r.imbalance_18_19[s], r.diff_20_21[s],
                                  r.shift_22_27[s], r.pressure_28_33[s], r.flow_efficiency[s],
                                  r.top_amount_share[s]};
            std::copy(c, c + 17, out);
        }
    }
    return r;
}

}  // namespace zb::themex
