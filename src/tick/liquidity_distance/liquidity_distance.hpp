// Liquidity distance factors: each trade's (log price deviation from a volume-weighted price,
// log volume, log gap) against the preceding window of trades, in four groups of eight. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/views.hpp"
#include "tick/liquidity_distance/moment_distances.hpp"

namespace zb::liquidity {

// Turns raw trades into a matrix of 32 columns, one per factor name. Each trade is reduced to
// three logs: its price against a reference made of earlier trades only, its volume, and the gap
// since the previous trade. Trades with a non-finite log are dropped, separately for the
// cumulative and the rolling reference, and moment_distances scores the rest in four groups. The
// groups yield series of different lengths, so the matrix keeps the shortest length and aligns
// them at their ends. A stop request gives a matrix with no rows.
inline const std::vector<std::string>& factor_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        const char* groups[4] = {"cum_T", "cum_F", "rol_T", "rol_F"};
        // The prefix is the outer loop, so the 16 plain names come first and the log names sit 16
        // places later; the row writes in liquidity_distance_factors rely on this order.
        for (const char* prefix : {"", "log_"})
            for (const char* g : groups) {
                out.push_back(std::string(prefix) + "factor_" + g + "_m2");
                out.push_back(std::string(prefix) + "full_" + g + "_m2");
                out.push_back(std::string(prefix) + "factor_" + g + "_m3");
                out.push_back(std::string(prefix) + "full_" + g + "_m3");
            }
        return out;
    }();
    return names;
}

struct TradeArrays {
    ArrayView1<double> price, volume, turnover;
    ArrayView1<int64_t> time;
};

// Trades between two looks at the call's stop token.
inline constexpr std::ptrdiff_t kStopPollTrades = 1024;

inline Matrix<double> liquidity_distance_factors(const TradeArrays& a, uint64_t w) {
    const std::ptrdiff_t n = a.price.len;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> lv(static_cast<std::size_t>(n)), lg(static_cast<std::size_t>(n)), dc(static_cast<std::size_t>(n)),
        dr(static_cast<std::size_t>(n));
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        double g = 1e-9;
        if (k > 0) {
            // The difference of two int64 times can overflow 64 bits, so it is taken in 128.
            const __int128 diff = static_cast<__int128>(a.time[k]) - static_cast<__int128>(a.time[k - 1]);
            g = static_cast<double>(diff) / 1e9;
            // Equal or decreasing times are raised to the floor, which keeps the log finite at
            // about -20.7.
            if (!(g > 1e-9)) g = 1e-9;
        }
        lg[static_cast<std::size_t>(k)] = std::log(g);
        // Zero volume gives minus infinity and negative volume NaN; the isfinite filter below
        // drops both.
        lv[static_cast<std::size_t>(k)] = std::log(a.volume[k]);
    }
    auto deviation = [&](double price, double ref) {
        return std::isfinite(ref) && ref > 0 && price > 0 ? std::log(price / ref) : nan;
    };
    double cum_t = 0.0, cum_v = 0.0;
    const common::StopToken stop = common::current_stop_token();
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        if (k % kStopPollTrades == 0 && stop.stop_requested()) return Matrix<double>(0, 32, nan);
        double c = nan, r = nan;
        if (k >= 1) {
            // Trade k - 1 is added just before trade k is priced, so a trade never enters its own
            // reference.
            cum_t += a.turnover[k - 1];
            cum_v += a.volume[k - 1];
            if (cum_v > 0) c = cum_t / cum_v;
            // Comparing before the cast keeps a huge w from overflowing. With w = 3, k = 5 sums
            // trades 2 to 4 and k = 2 sums trades 0 and 1.
            const std::ptrdiff_t from = w >= static_cast<uint64_t>(k) ? 0 : k - static_cast<std::ptrdiff_t>(w);
            if (w > 0) {
                double st = 0.0, sv = 0.0;
                for (std::ptrdiff_t j = from; j < k; ++j) {
                    st += a.turnover[j];
                    sv += a.volume[j];
                }
                if (sv > 0) r = st / sv;
            }
        }
        dc[static_cast<std::size_t>(k)] = deviation(a.price[k], c);
        dr[static_cast<std::size_t>(k)] = deviation(a.price[k], r);
    }
    DistanceSeries series[4];
    const bool standardised[4] = {true, false, true, false};
    for (int g = 0; g < 4; ++g) {
        const std::vector<double>& dev = g < 2 ? dc : dr;
        std::vector<double> x, y, z;
        for (std::ptrdiff_t k = 0; k < n; ++k) {
            const auto kk = static_cast<std::size_t>(k);
            // After this filter the window w counts kept trades, not raw ones.
            if (std::isfinite(dev[kk]) && std::isfinite(lv[kk]) && std::isfinite(lg[kk])) {
                x.push_back(dev[kk]);
                y.push_back(lv[kk]);
                z.push_back(lg[kk]);
            }
        }
        series[g] = moment_distances(x, y, z, w, standardised[g]);
        // A stopped moment_distances may return partly filled series, so they are discarded before
        // their sizes are used.
        if (stop.stop_requested()) return Matrix<double>(0, 32, nan);
    }
    std::size_t R = std::numeric_limits<std::size_t>::max();
    // With 299 kept trades and w = 20, standardised groups have 259 m2 and 239 m3 values, raw
    // groups 279 and 259, so R = 239.
    for (const auto& s : series) R = std::min({R, s.factor_m2.size(), s.factor_m3.size()});
    Matrix<double> out(R, 32, nan);
    for (int g = 0; g < 4; ++g) {
        const auto& s = series[g];
        // Skipping the surplus at the front puts the newest value of each series in the last row.
        const std::size_t o2 = s.factor_m2.size() - R, o3 = s.factor_m3.size() - R;
        for (std::size_t i = 0; i < R; ++i) {
            double* row = out.row_ptr(i);
            const std::size_t c = 4 * static_cast<std::size_t>(g);
            row[c] = s.factor_m2[o2 + i];
            row[c + 1] = s.full_m2[o2 + i];
            row[c + 2] = s.factor_m3[o3 + i];
            row[c + 3] = s.full_m3[o3 + i];
            row[16 + c] = s.log_factor_m2[o2 + i];
            row[16 + c + 1] = s.log_full_m2[o2 + i];
            row[16 + c + 2] = s.log_factor_m3[o3 + i];
            row[16 + c + 3] = s.log_full_m3[o3 + i];
        }
    }
    return out;
}

}  // namespace zb::liquidity
