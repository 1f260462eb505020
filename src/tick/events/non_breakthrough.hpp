// Per-minute statistics of the trades that repeat a price traded in the preceding minute with
// trades. Python-free. The grouping and every pass over a minute's trades look at the call's stop
// token per block of rows: one minute may hold most of the day's trades.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/views.hpp"

namespace zb::breakthrough {

// Computes 25 figures for each minute that has trades, comparing it with the nearest earlier
// minute that has trades. Row numbers are first grouped by minute in an ordered map; then
// neighbouring minutes are walked in pairs, the rows whose price also occurred in the earlier
// minute are collected, and their volumes, times and flags fill one matrix row. Cells start as NaN
// and stay so when a figure has too few trades or no usable divisor. The helpers that loop over
// rows return false once the stop token is set, and the caller then drops its partial sums and
// returns stopped().
constexpr std::size_t kColumns = 25;
constexpr int64_t kMinuteNs = 60000000000LL;

// The order must match the row[] indexes written in non_breakthrough_stats: index 6 is the last
// trade's second and index 7 the first's. The list must keep kColumns entries.
inline const std::vector<std::string>& column_names() {
    static const std::vector<std::string> names = {
        "未突破成交量总和", "未突破成交量占本分钟比例", "未突破成交量占上分钟比例", "未突破交易笔数",
        "未突破笔数占本分钟比例", "未突破笔数占上分钟比例", "未突破最后一笔秒数", "未突破第一笔秒数",
        "未突破时间跨度秒数", "未突破时间段内总成交量", "未突破时间段成交量占本分钟比例", "未突破时间段内总交易笔数",
        "未突破时间段笔数占本分钟比例", "未突破主买笔数", "未突破主买笔数比例", "未突破主买成交量",
        "未突破主买成交量比例", "平均未突破时间跨度", "未突破成交量与序号相关性", "未突破标志与序号相关性",
        "未突破秒数均值", "未突破秒数标准差", "未突破秒数偏度", "未突破秒数峰度", "分钟时间标记"};
    return names;
}

// Parallel columns: index i is the same trade in all four vectors, and the row count is taken from
// time.
struct Trades {
    std::vector<int64_t> time;
    std::vector<double> volume, price;
    std::vector<int64_t> flag;
};

// A record comes into being only when a row is pushed into it, so rows[0] exists for every minute
// in the table.
struct MinuteRecord {
    std::vector<std::size_t> rows;  // positions of the minute's trades, in input order
};

// Start of the minute in nanoseconds. 34261 s is 571 whole minutes, which gives 34260 s.
inline int64_t minute_key(int64_t t) { return (t / kMinuteNs) * kMinuteNs; }
// Whole seconds only: 61.9 s after a minute-aligned origin gives 1.
inline int64_t second_of_minute(int64_t t) { return (t % kMinuteNs) / 1000000000LL; }

// Prices hashed by bit pattern (-0.0 folded onto 0.0, so that hashing agrees with equality).
struct PriceHash {
    std::size_t operator()(double p) const noexcept {
        if (p == 0.0) p = 0.0;
        // Doubles such as 10.0 and 10.5 differ only in their high bits; the shifts and the
        // multiplication spread that difference over the whole word.
        uint64_t h = std::bit_cast<uint64_t>(p);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
};

// Rows between two looks at the call's stop token.
inline constexpr std::size_t kRowsPerStopCheck = common::kStopEveryWork;

// f(xs[i]) for every i in order, in blocks between looks at the call's stop token; false once it
// was set.
template <class V, class F>
bool each_or_stop(const V& xs, const common::StopToken& stop, F&& f) {
    // Elements are visited in index order, so a sum built by f does not depend on the block size.
    // After false, whatever f accumulated covers only part of xs.
    return common::blocks_or_stop(
        xs.size(), stop,
        [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) f(xs[i]);
        },
        kRowsPerStopCheck);
}

// Correlation of x with 1..k; NaN when the product under the root is exactly 0. False once the
// call's stop token was set.
inline bool correlation_with_order(const std::vector<double>& x, const common::StopToken& stop, double& out) {
    // The means need a pass of their own before the deviations can be summed. An empty x would
    // divide 0 by 0; the caller passes at least two values. For x = 100, 300 the means are 200 and
    // 1.5, sxy is 100, sxx 20000 and sii 0.5, so the result is 100 / sqrt(10000) = 1.
    const std::size_t k = x.size();
    double sx = 0.0, si = 0.0;
    if (!common::blocks_or_stop(k, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                sx += x[i];
                si += static_cast<double>(i + 1);
            }
        }, kRowsPerStopCheck))
        return false;
    const double mx = sx / static_cast<double>(k), mi = si / static_cast<double>(k);
    double sxy = 0.0, sxx = 0.0, sii = 0.0;
    if (!common::blocks_or_stop(k, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                const double dx = x[i] - mx, di = static_cast<double>(i + 1) - mi;
                sxy += dx * di;
                sxx += dx * dx;
                sii += di * di;
            }
        }, kRowsPerStopCheck))
        return false;
    // A constant x has sxx 0, for instance when every collected trade is a buy and the indicator
    // is 1.0 throughout; that yields NaN, not a division by zero.
    const double prod = sxx * sii;
    out = prod == 0.0 ? std::numeric_limits<double>::quiet_NaN() : sxy / std::sqrt(prod);
    return true;
}

inline Result<Matrix<double>> non_breakthrough_stats(const Trades& tr) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const common::StopToken stop = common::current_stop_token();
    // The ordered map yields ascending minutes even if the input times are not sorted. Minutes
    // without trades get no entry, so the neighbour of a minute may lie several minutes back.
    std::map<int64_t, MinuteRecord> table;
    for (std::size_t i = 0; i < tr.time.size(); ++i) {
        if (i % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        table[minute_key(tr.time[i])].rows.push_back(i);
    }
    // Pointers into the map stay valid because nothing is inserted or erased after this point.
    std::vector<const MinuteRecord*> minutes;
    std::vector<int64_t> keys;
    for (const auto& [key, rec] : table) {
        minutes.push_back(&rec);
        keys.push_back(key);
    }
    const std::size_t M = minutes.size();
    Matrix<double> out(M, kColumns, nan);
    // The time mark is written for every minute up front, so the first minute and those skipped
    // below still carry it. The cast to double is exact: a multiple of 60000000000 is divisible by
    // 2048, which leaves at most 52 significant bits of an int64.
    for (std::size_t m = 0; m < M; ++m) out(m, 24) = static_cast<double>(minute_key(tr.time[minutes[m]->rows[0]]));
    std::unordered_set<double, PriceHash> prev_prices;
    // Starts at 1 because the first minute has nothing to be compared with.
    for (std::size_t m = 1; m < M; ++m) {
        if (stop.stop_requested()) return common::stopped();
        const auto& prev = minutes[m - 1]->rows;
        const auto& cur = minutes[m]->rows;
        prev_prices.clear();
        if (!each_or_stop(prev, stop, [&](std::size_t r) { prev_prices.insert(tr.price[r]); })) return common::stopped();
        // Keeps input order, on which the first and last trade and the two order correlations
        // depend.
        std::vector<std::size_t> q;
        if (!each_or_stop(cur, stop, [&](std::size_t r) {
                const double p = tr.price[r];
                if (!std::isnan(p) && prev_prices.count(p)) q.push_back(r);
            }))
            return common::stopped();
        const std::size_t k = q.size();
        // The row keeps NaN everywhere but in the time mark.
        if (k == 0) continue;
        double* row = out.row_ptr(m);
        const double kd = static_cast<double>(k);
        double vq = 0.0, vcur = 0.0, vprev = 0.0;
        if (!each_or_stop(q, stop, [&](std::size_t r) { vq += tr.volume[r]; }) ||
            !each_or_stop(cur, stop, [&](std::size_t r) { vcur += tr.volume[r]; }) ||
            !each_or_stop(prev, stop, [&](std::size_t r) { vprev += tr.volume[r]; }))
            return common::stopped();
        row[0] = vq;
        // A total that is zero, negative or NaN fails the test, and the ratio stays NaN.
        if (vcur > 0) row[1] = vq / vcur;
        if (vprev > 0) row[2] = vq / vprev;
        row[3] = kd;
        row[4] = kd / static_cast<double>(cur.size());
        row[5] = kd / static_cast<double>(prev.size());
        // Stays 0 for a single trade and is used again for row[17].
        int64_t span = 0;
        // With one trade the period is that trade alone, so its totals are copied from the figures
        // above; row[10] is NaN whenever row[1] is.
        if (k == 1) {
            const double s = static_cast<double>(second_of_minute(tr.time[q[0]]));
            row[6] = s;
            row[7] = s;
            row[8] = 0.0;
            row[9] = vq;
            row[10] = row[1];
            row[11] = 1.0;
            row[12] = row[4];
        } else {
            const int64_t t_first = tr.time[q.front()], t_last = tr.time[q.back()];
            // With matches at 61 s and 80 s the seconds are 1 and 20 and the span is 19.
            const int64_t s_first = second_of_minute(t_first), s_last = second_of_minute(t_last);
            span = s_last - s_first;
            row[6] = static_cast<double>(s_last);
            row[7] = static_cast<double>(s_first);
            row[8] = static_cast<double>(span);
            double vin = 0.0;
            std::size_t nin = 0;
            // Counts all trades of the minute inside the period, matching or not, with both ends
            // included. The comparison uses full nanosecond times, not the rounded seconds.
            if (!each_or_stop(cur, stop, [&](std::size_t r) {
                    if (tr.time[r] >= t_first && tr.time[r] <= t_last) {
                        vin += tr.volume[r];
                        ++nin;
                    }
                }))
                return common::stopped();
            row[9] = vin;
            if (vcur > 0) row[10] = vin / vcur;
            row[11] = static_cast<double>(nin);
            row[12] = static_cast<double>(nin) / static_cast<double>(cur.size());
        }
        std::size_t buys = 0;
        double buy_volume = 0.0;
        if (!each_or_stop(q, stop, [&](std::size_t r) {
                // Any flag other than 66 counts as not a buy.
                if (tr.flag[r] == 66) {
                    ++buys;
                    buy_volume += tr.volume[r];
                }
            }))
            return common::stopped();
        row[13] = static_cast<double>(buys);
        row[14] = static_cast<double>(buys) / kd;
        row[15] = buy_volume;
        if (vq > 0) row[16] = buy_volume / vq;
        // The divisor is the number of trades, not of gaps: a span of 19 over two trades gives
        // 9.5.
        row[17] = static_cast<double>(span) / kd;
        if (k >= 2) {
            std::vector<double> vols, ind;
            if (!each_or_stop(q, stop, [&](std::size_t r) {
                    vols.push_back(tr.volume[r]);
                    ind.push_back(tr.flag[r] == 66 ? 1.0 : 0.0);
                }))
                return common::stopped();
            // The results go straight into the matrix row through the reference parameter.
            if (!correlation_with_order(vols, stop, row[18]) || !correlation_with_order(ind, stop, row[19]))
                return common::stopped();
        }
        std::vector<double> s;
        double ss = 0.0;
        if (!each_or_stop(q, stop, [&](std::size_t r) { s.push_back(static_cast<double>(second_of_minute(tr.time[r]))); }) ||
            !each_or_stop(s, stop, [&](double v) { ss += v; }))
            return common::stopped();
        const double mean = ss / kd;
        row[20] = mean;
        if (k >= 2) {
            double d2 = 0.0;
            if (!each_or_stop(s, stop, [&](double v) { d2 += (v - mean) * (v - mean); })) return common::stopped();
            // Divides by k - 1, hence the test for two trades. Seconds 1 and 20 have mean 10.5 and
            // squared deviations summing to 180.5, so sd is about 13.44.
            const double var = d2 / (kd - 1);
            const double sd = std::sqrt(var);
            row[21] = sd;
            // When all trades fall in the same second, sd is 0 and the z values would be 0 / 0;
            // skewness and kurtosis then stay NaN.
            if (k >= 3 && var > 0) {
                double z3 = 0.0, z4 = 0.0;
                if (!each_or_stop(s, stop, [&](double v) {
                        const double z = (v - mean) / sd;
                        z3 += z * z * z;
                        z4 += z * z * z * z;
                    }))
                    return common::stopped();
                row[22] = z3 / kd;
                // Subtracting 3 puts a normal distribution near 0.
                if (k >= 4) row[23] = z4 / kd - 3;
            }
        }
        row[24] = static_cast<double>(minute_key(tr.time[cur[0]]));
    }
    return out;
}

}  // namespace zb::breakthrough
