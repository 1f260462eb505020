// Daily features and micro metrics of one stock over one intraday segment of minute bars.
// A day block holds n_minutes x n_stocks x n_fields values, (minute, stock, field) at
// ((minute * n_stocks) + stock) * n_fields + field; callers guarantee start < end <= n_minutes
// and n_fields >= 20.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/sorting.hpp"

namespace zb::theme {

inline constexpr std::size_t kMinuteFieldCount = 20;
inline constexpr std::size_t kDayFeatureCount = 12;
inline constexpr std::size_t kMicroMetricCount = 8;

struct DayBlock {
    const double* data;
    std::size_t n_stocks;
    std::size_t n_fields;
    double at(std::size_t minute, std::size_t stock, std::size_t field) const noexcept {
        return data[(minute * n_stocks + stock) * n_fields + field];
    }
};

struct MinuteSegment {
    std::size_t start, end;
};

// Mean of the finite values of field f over the segment, in minute order; NaN when there is none.
inline double finite_field_mean(const DayBlock& b, MinuteSegment g, std::size_t s, std::size_t f) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t m = g.start; m < g.end; ++m) {
        const double x = b.at(m, s, f);
        if (std::isfinite(x)) {
            sum += x;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

namespace detail {
inline double finite_sum(const DayBlock& b, MinuteSegment g, std::size_t s, std::size_t f) {
    double sum = 0.0;
    for (std::size_t m = g.start; m < g.end; ++m) {
        const double x = b.at(m, s, f);
        if (std::isfinite(x)) sum += x;
    }
    return sum;
}
inline double plain_sum(const DayBlock& b, MinuteSegment g, std::size_t s, std::size_t f) {
    double sum = 0.0;
    for (std::size_t m = g.start; m < g.end; ++m) sum += b.at(m, s, f);
    return sum;
}
}  // namespace detail

// The 12 daily features of stock s: daily_return, intraday_vol, log_total_amt, act_buy_ratio,
// log_avg_trade_amt, min_ret_skew, up_tick_ratio, bid_size1_mean, ask_size1_mean, vwap_diff,
// last_bid_vol1, last_ask_vol1.
inline void segment_day_features(const DayBlock& b, MinuteSegment g, std::size_t s, double* out) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t s0 = g.start, e0 = g.end;
    std::fill_n(out, kDayFeatureCount, 0.0);
    double c = nan;
    for (std::size_t m = e0; m-- > s0;) {
        const double x = b.at(m, s, 1);
        if (std::isfinite(x)) {
            c = x;
            break;
        }
    }
    const double o = b.at(s0, s, 0);
    out[0] = (std::isfinite(c) && o > 0.0) ? c / o - 1.0 : nan;

    std::vector<double> r;
    if (e0 - s0 > 1) {
        r.reserve(e0 - s0 - 1);
        for (std::size_t m = s0; m + 1 < e0; ++m) {
            const double p0 = b.at(m, s, 1), p1 = b.at(m + 1, s, 1);
            if (p0 > 0.0 && p1 > 0.0) r.push_back(std::log(p1 / p0));
        }
    }
    double mean = 0.0, sd = 0.0;
    if (r.size() >= 2) {
        for (double x : r) mean += x;
        mean /= static_cast<double>(r.size());
        double ss = 0.0;
        for (double x : r) ss += (x - mean) * (x - mean);
        sd = std::sqrt(ss / static_cast<double>(r.size()));
        out[1] = sd;
    }
    const double A = detail::finite_sum(b, g, s, 2);
    out[2] = A > 0.0 ? std::log(A) : nan;
    out[3] = detail::finite_sum(b, g, s, 4) / (A + 1e-10);
    const double N = detail::finite_sum(b, g, s, 6) + detail::finite_sum(b, g, s, 7);
    out[4] = (A > 0.0 && N > 0.0) ? std::log(A / N) : nan;
    if (e0 - s0 > 2 && r.size() >= 3 && sd > 1e-10) {
        double acc = 0.0;
        for (double x : r) {
            const double z = (x - mean) / sd;
            acc += z * z * z;
        }
        out[5] = acc / static_cast<double>(r.size());
    }
    const double U = detail::finite_sum(b, g, s, 10), D = detail::finite_sum(b, g, s, 11);
    out[6] = U + D > 0.0 ? U / (U + D) : 0.5;
    out[7] = finite_field_mean(b, g, s, 12);
    out[8] = finite_field_mean(b, g, s, 13);
    out[9] = finite_field_mean(b, g, s, 16) - finite_field_mean(b, g, s, 17);
    std::size_t last = e0 - 1;
    for (std::size_t m = e0; m-- > s0;)
        if (std::isfinite(b.at(m, s, 18))) {
            last = m;
            break;
        }
    out[10] = b.at(last, s, 18);
    out[11] = b.at(last, s, 19);
}

// The 8 micro metrics of stock s: act_buy_ratio, bid_ask_imbalance, vol_per_trade, spread_ratio,
// depth_imbalance, vwap_deviation, act_buy_vol_ratio, big_order_ratio. Sums include non-finite values.
inline void segment_micro_metrics(const DayBlock& b, MinuteSegment g, std::size_t s, double* out) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double S[kMinuteFieldCount];
    for (std::size_t f = 0; f < kMinuteFieldCount; ++f) S[f] = detail::plain_sum(b, g, s, f);
    const double n = static_cast<double>(g.end - g.start);
    out[0] = S[4] / (S[2] + 1e-10);
    out[1] = (S[4] - S[5]) / (S[2] + 1e-10);
    out[2] = (S[8] + S[9] > 0.0 && S[6] + S[7] > 0.0) ? std::log((S[8] + S[9]) / (S[6] + S[7])) : nan;
    out[3] = (S[13] - S[12]) / (S[12] + S[13] + 1e-10);
    out[4] = (S[14] - S[15]) / (S[14] + S[15] + 1e-10);
    out[5] = S[16] / n - S[17] / n;
    out[6] = S[8] / (S[8] + S[9] + 1e-10);
    // Upper median of the amounts, sorted in total order with NaN last.
    std::vector<double> amt;
    amt.reserve(g.end - g.start);
    for (std::size_t m = g.start; m < g.end; ++m) amt.push_back(b.at(m, s, 2));
    std::vector<double> sorted = amt;
    std::sort(sorted.begin(), sorted.end(), zb::nan_last_less);
    const double t = sorted[sorted.size() / 2];
    double big = 0.0;
    for (double x : amt)
        if (x > t) big += x;
    out[7] = big / (S[2] + 1e-10);
}

}  // namespace zb::theme
