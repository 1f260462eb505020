// The 32-column event matrix (base features plus the per-trade extension features and price
// impacts) and the per-interval time grid of one agent's trades. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/trading_features.hpp"
#include "core/checked.hpp"

namespace zb::agents {

// The order is that of columns 23 to 31 as build_event_matrix writes them; a new or moved name
// needs the same change there and in kEventColumns.
inline std::vector<std::string> extension_event_feature_names() {
    return {"inter_trade_dt_ns", "signed_volume", "direction_flip", "run_length_same_direction",
            "volume_participation", "impact_inst_1s", "impact_inst_5s", "impact_reversion_5s", "burstiness_running"};
}

// Base names come first because the base features fill columns 0 to 22. The strings can be moved
// because the loop iterates over a temporary that lives until the loop ends.
inline std::vector<std::string> event_feature_names() {
    auto names = base_event_feature_names();
    for (auto& n : extension_event_feature_names()) names.push_back(std::move(n));
    return names;
}

// Must match columns 0 to 10 of compute_time_grid_features, which addresses them by number.
inline std::vector<std::string> time_grid_feature_names() {
    return {"grid_timestamp", "trade_count", "trade_density", "signed_volume_sum", "buy_ratio", "flip_rate",
            "impact_inst_1s_mean", "impact_inst_5s_mean", "position_last", "cum_return_delta", "cum_volume_delta"};
}

// Codes other than 66 and 83 give 0, which also zeroes the signed volume and the impacts of such a
// trade.
inline double direction_sign(int32_t d) { return d == 66 ? 1.0 : (d == 83 ? -1.0 : 0.0); }

// Impact of each trade: signed relative change to the first tick after its own tick whose
// timestamp is at least horizon_ns later. One forward cursor over the ticks for all trades.
inline std::vector<double> compute_price_impacts(const std::vector<AgentTrade>& trades,
                                                 const std::vector<FeatureTick>& ticks, int64_t horizon_ns) {
    std::vector<double> out(trades.size(), 0.0);
    if (trades.empty() || ticks.empty()) return out;
    const std::size_t n = ticks.size();
    std::size_t c = 0;
    for (std::size_t i = 0; i < trades.size(); ++i) {
        const auto& tr = trades[i];
        const std::size_t next = tr.market_index >= n ? n : static_cast<std::size_t>(tr.market_index) + 1;
        // The cursor never moves back, which keeps the pass linear but requires trades in
        // ascending market order. Starting at the trade's own tick plus one keeps that tick from
        // serving as its own later price.
        if (c < next) c = next;
        // Saturating, because a wrapped sum would be negative and the very next tick would already
        // satisfy it.
        const int64_t target = sat_add(tr.timestamp, horizon_ns);
        while (c < n && ticks[c].timestamp < target) ++c;
        // A buy at 10.0 with 10.1 at the horizon gives 0.01 and a sell gives -0.01, so positive
        // means the price moved the trade's way. Trades too close to the end of the data, or with
        // a price near zero, keep 0.
        if (c < n && std::fabs(tr.price) >= 1e-12)
            out[i] = (ticks[c].price - tr.price) / tr.price * direction_sign(tr.direction);
    }
    return out;
}

// The vectors hold one value per trade and are kept beside the matrix so that the time grid can
// aggregate them without reading columns back.
struct EventMatrix {
    Matrix<double> matrix;
    std::vector<double> signed_volume, direction_flip, impact_1s, impact_5s;
};

inline constexpr std::size_t kEventColumns = 32;

// Row i combines ev[i] with trades[i], so both must describe the same trades in the same order,
// with no fewer trades than events.
inline Result<EventMatrix> build_event_matrix(const std::vector<AgentEventFeatures>& ev,
                                              const std::vector<AgentTrade>& trades,
                                              const std::vector<FeatureTick>& ticks) {
    const std::size_t rows = ev.size();
    // Checks the requested size before the allocation, so an excessive one comes back as an error
    // in the Result.
    ZB_CHECK(common::checked_elements(rows, kEventColumns, sizeof(double)));
    EventMatrix em;
    em.matrix = Matrix<double>(rows, kEventColumns, 0.0);
    em.signed_volume.assign(rows, 0.0);
    em.direction_flip.assign(rows, 0.0);
    em.impact_1s = compute_price_impacts(trades, ticks, 1'000'000'000);
    em.impact_5s = compute_price_impacts(trades, ticks, 5'000'000'000);
    // Running mean and sum of squared deviations of the gaps, updated per row, so each row sees
    // only the trades up to itself.
    double mu = 0.0, m2 = 0.0;
    std::size_t ngaps = 0;
    double run = 0.0;
    common::StopEvery stop(common::current_stop_token());  // per row of kEventColumns cells
    for (std::size_t i = 0; i < rows; ++i) {
        if (stop.after(kEventColumns)) return common::stopped();
        const auto& f = ev[i];
        const auto& tr = trades[i];
        double* r = em.matrix.row_ptr(i);
        const double base[23] = {static_cast<double>(f.timestamp), f.post_trade_price_trend,
                                 static_cast<double>(f.order_id_diff), static_cast<double>(f.pre_trade_count),
                                 static_cast<double>(f.post_trade_count), f.price_deviation, f.pre_trade_volatility,
                                 f.post_trade_volatility, f.sync_rate_same_direction, f.max_drawdown,
                                 static_cast<double>(f.max_drawdown_duration), f.profit_concentration,
                                 f.gain_loss_ratio, f.avg_holding_duration, f.exposure_utilization,
                                 f.trading_density, f.sharpe_ratio, f.sortino_ratio, f.calmar_ratio,
                                 f.cumulative_return, f.excess_return, f.current_position, f.cumulative_volume};
        // The array order must match base_event_feature_names, which supplies the labels of these
        // columns.
        for (int j = 0; j < 23; ++j) r[j] = base[j];

        double gap = 0.0;
        if (i > 0) {
            const int64_t g = sat_sub(tr.timestamp, trades[i - 1].timestamp);
            gap = static_cast<double>(g > 0 ? g : 0);
            ++ngaps;
            const double mu_new = mu + (gap - mu) / static_cast<double>(ngaps);
            // Needs both the old and the new mean, so mu is overwritten only afterwards. Gaps 1
            // and 3 give means 1 and 2 and m2 = (3 - 2) * (3 - 1) = 2, hence sigma = sqrt(2 / 2) =
            // 1.
            m2 += (gap - mu_new) * (gap - mu);
            mu = mu_new;
        }
        const double sigma = ngaps > 1 ? std::sqrt(m2 / static_cast<double>(ngaps)) : 0.0;
        // With sigma 1 and mean 2 this is -1/3. Perfectly even gaps give -1, and irregular ones
        // move it towards 1. The guard covers the first row and trades that all share one
        // timestamp.
        const double burst = std::fabs(sigma + mu) < 1e-12 ? 0.0 : (sigma - mu) / (sigma + mu);
        const double sv = direction_sign(tr.direction) * tr.volume;
        const bool same = i > 0 && tr.direction == trades[i - 1].direction;
        const double flip = (i > 0 && !same) ? 1.0 : 0.0;
        // Buy, buy, sell gives runs 1, 2, 1 and flips 0, 0, 1; the first trade never counts as a
        // flip.
        run = same ? run + 1.0 : 1.0;
        double participation = 0.0;
        if (tr.market_index < ticks.size()) {
            const double v = ticks[tr.market_index].volume;
            if (std::fabs(v) >= 1e-12) participation = tr.volume / v;
        }
        const double i1 = em.impact_1s[i], i5 = em.impact_5s[i];
        r[23] = gap;
        r[24] = sv;
        r[25] = flip;
        r[26] = run;
        r[27] = participation;
        r[28] = i1;
        r[29] = i5;
        // Share of the one-second impact that is gone after five seconds: 0.02 falling to 0.005
        // gives 0.75, and a negative value means the move went on growing.
        r[30] = std::fabs(i1) < 1e-12 ? 0.0 : (i1 - i5) / i1;
        r[31] = burst;
        em.signed_volume[i] = sv;
        em.direction_flip[i] = flip;
    }
    return em;
}

inline constexpr std::size_t kGridColumns = 11;
// At the limit the matrix takes 50,000,000 * 11 * 8 bytes, about 4.4 GB.
inline constexpr uint64_t kMaxGridCells = 50'000'000;

// Per-cell summary of the trades on a grid of grid_ns; cells from the first trade's cell to the
// last trade's cell. More than kMaxGridCells cells, or a trade outside the grid (timestamps that
// decrease), is a ValueError.
inline Result<Matrix<double>> compute_time_grid_features(const std::vector<AgentTrade>& trades,
                                                         const std::vector<AgentEventFeatures>& ev,
                                                         const std::vector<double>& signed_volume,
                                                         const std::vector<double>& flips,
                                                         const std::vector<double>& imp1,
                                                         const std::vector<double>& imp5, int64_t grid_ns) {
    if (trades.empty() || grid_ns <= 0) return Matrix<double>(0, kGridColumns);
    const int64_t g = grid_ns;
    const int64_t t0 = trades.front().timestamp;
    // The remainder takes the sign of t0, so it is shifted to round down for negative times too:
    // -1500 with a width of 1000 gives 500 and a start of -2000.
    int64_t rem = t0 % g;
    if (rem < 0) rem += g;
    // In 128 bits because the start can fall below the int64 minimum and the span can exceed its
    // maximum.
    const __int128 start = static_cast<__int128>(t0) - rem;
    const __int128 span = static_cast<__int128>(trades.back().timestamp) - start;
    if (span < 0)
        return value_error("交易时间戳不是非递减的：最后一笔交易早于第一个栅格（市场时间戳须按升序排列）");
    // The extra one is the cell holding the last trade: a span of 2500 with width 1000 needs 3
    // cells.
    const __int128 cells128 = span / g + 1;
    if (cells128 > static_cast<__int128>(kMaxGridCells))
        return value_error("grid_ms 过小：时间栅格需要 " + std::to_string(static_cast<unsigned long long>(
                                                                cells128 > (__int128)UINT64_MAX ? UINT64_MAX : (uint64_t)cells128)) +
                           " 个格子，超过上限 " + std::to_string(kMaxGridCells));
    const std::size_t cells = static_cast<std::size_t>(cells128);
    // The cells accumulate in the matrix itself: count, buys, the four sums and the last values of
    // the cell's last trade, in the columns they end up in; a second pass turns them into the row.
    ZB_CHECK(common::checked_elements(cells, kGridColumns, sizeof(double)));
    // The zero fill matters: the first pass adds into the cells, and the second recognises an
    // empty cell by its count of 0.
    Matrix<double> m(cells, kGridColumns, 0.0);
    common::StopEvery stop(common::current_stop_token());  // per trade and per cell, by cells written
    for (std::size_t i = 0; i < trades.size() && i < ev.size(); ++i) {
        if (stop.after(kGridColumns)) return common::stopped();
        const __int128 off = static_cast<__int128>(trades[i].timestamp) - start;
        // A negative offset has its own test because the division truncates towards zero: -500 /
        // 1000 is 0 and would land in the first cell.
        if (off < 0 || off / g >= static_cast<__int128>(cells))
            return value_error("交易时间戳不是非递减的：第 " + std::to_string(i) +
                               " 笔交易落在时间栅格之外（市场时间戳须按升序排列）");
        double* c = m.row_ptr(static_cast<std::size_t>(off / g));
        c[1] += 1.0;  // counts stay exact far beyond any trade count
        if (trades[i].direction == 66) c[4] += 1.0;
        c[3] += signed_volume[i];
        c[5] += flips[i];
        c[6] += imp1[i];
        c[7] += imp5[i];
        // Overwritten, not added, so the cell ends up with the values of its last trade in list
        // order.
        c[8] = ev[i].current_position;
        c[9] = ev[i].cumulative_return;
        c[10] = ev[i].cumulative_volume;
    }
    // State carried across cells, so they must be visited in time order.
    double pos = 0.0, prev_ret = 0.0, prev_vol = 0.0;
    for (std::size_t j = 0; j < cells; ++j) {
        if (stop.after(kGridColumns)) return common::stopped();
        double* r = m.row_ptr(j);
        const double n = r[1];
        const bool any = n > 0.0;
        r[0] = static_cast<double>(start + static_cast<__int128>(j) * g);
        // Trades per second whatever the cell width: 3 trades in a 500 ms cell give 6.
        r[2] = n * 1'000'000'000.0 / static_cast<double>(g);
        r[4] = any ? r[4] / n : 0.0;
        r[5] = n >= 2.0 ? r[5] / (n - 1.0) : 0.0;
        r[6] = any ? r[6] / n : 0.0;
        r[7] = any ? r[7] / n : 0.0;
        // An empty cell repeats the last known position, since holding continues without trades.
        if (any) pos = r[8];
        r[8] = pos;
        // Reads the cumulative value before the column is replaced by its change. Cumulative
        // returns of 0.01, an empty cell, then 0.03 give 0.01, 0 and 0.02; the first cell is
        // measured from 0.
        const double ret = any ? r[9] : prev_ret;
        r[9] = ret - prev_ret;
        prev_ret = ret;
        const double vol = any ? r[10] : prev_vol;
        r[10] = vol - prev_vol;
        prev_vol = vol;
    }
    return m;
}

}  // namespace zb::agents
