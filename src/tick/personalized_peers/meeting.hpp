// Minute series on the trading grid, the per-minute peer meeting under one personality and the
// personality's scalar and vector features. Python-free; the arithmetic keeps the written order
// (ranks, heats and quantiles are compared for exact ties).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tick/personalized_peers/tick_files.hpp"

namespace zb::peers {

// Turns per-stock minute bars into features of one anchor stock measured against its most similar
// stocks. build_meeting_context lays the bars on a fixed grid of minutes and derives the series
// once; the result does not depend on a personality and can be reused for all of them. run_meeting
// then ranks the stocks within each minute, picks the anchor's peers and scores heat into a
// MeetingTrace. compute_personality_features calls run_meeting itself and reduces context and
// trace to 20 minute vectors and 30 scalars. Both phases must use the same context, since peer ids
// are its row numbers.
constexpr std::size_t kGridMinutes = 239;

// The grid has a gap: t = 120 gives 690 and t = 121 gives 780, while the last index, 238, gives
// 897. Neighbouring grid indices are treated as adjacent minutes everywhere below, across the gap
// too.
inline int32_t grid_minute(std::size_t t) {
    return t <= 120 ? static_cast<int32_t>(570 + t) : static_cast<int32_t>(659 + t);
}

// Parameters of one run. A burst_window has to be one of kBurstWindows to get its own series;
// lag_window is the number of minutes looked at before and after a minute.
struct Personality {
    const char* name;
    std::size_t top_k;
    std::size_t burst_window;
    double heat_quantile;
    double lonely_threshold;
    std::size_t lag_window;
};
inline constexpr Personality kPersonalities[4] = {
    {"base", 8, 5, 0.90, 0.25, 3},
    {"sensitive", 6, 3, 0.85, 0.35, 2},
    {"smooth", 12, 8, 0.95, 0.20, 5},
    {"crowded", 16, 5, 0.85, 0.40, 4},
};
// Indexes the turnover_burst and count_burst arrays, so position k here is the window of matrix k
// there.
inline constexpr std::size_t kBurstWindows[3] = {3, 5, 8};

// n × T matrix, one row per stock.
struct StockMatrix {
    std::size_t n = 0;
    std::vector<double> v;
    // Zeroes every cell, dropping earlier contents, and may move the storage, so row pointers
    // taken before are no longer valid.
    void init(std::size_t rows) {
        n = rows;
        v.assign(rows * kGridMinutes, 0.0);
    }
    double* row(std::size_t i) { return v.data() + i * kGridMinutes; }
    const double* row(std::size_t i) const { return v.data() + i * kGridMinutes; }
    // Row-major: minutes of one stock are contiguous, so reading one minute across stocks strides
    // by kGridMinutes.
    double at(std::size_t i, std::size_t t) const { return v[i * kGridMinutes + t]; }
};

struct MeetingContext {
    std::size_t n_stocks = 0, anchor_index = 0;
    StockMatrix volume;  // the minute series that the features read directly
    StockMatrix returns, amplitude, buy_share, tick_bias, book_imbalance_l1, book_tilt_l10;
    StockMatrix turnover_burst[3], count_burst[3];
    // A window that is not in the table falls back to entry 1, the 5-minute series.
    const StockMatrix& turnover_burst_of(std::size_t w) const {
        for (int k = 0; k < 3; ++k)
            if (kBurstWindows[k] == w) return turnover_burst[k];
        return turnover_burst[1];
    }
    const StockMatrix& count_burst_of(std::size_t w) const {
        for (int k = 0; k < 3; ++k)
            if (kBurstWindows[k] == w) return count_burst[k];
        return count_burst[1];
    }
};

// The forward pass carries the last number over later gaps; what is still NaN is the leading gap,
// which the backward pass fills from the first number. {NaN, 2, NaN, 3} becomes {2, 2, 2, 3}. A
// series with no number at all stays NaN.
inline void fill_forward_backward(double* x, std::size_t n) {
    double last = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t t = 0; t < n; ++t) {
        if (std::isnan(x[t])) x[t] = last;
        else last = x[t];
    }
    last = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t t = n; t-- > 0;) {
        if (std::isnan(x[t])) x[t] = last;
        else last = x[t];
    }
}

inline MeetingContext build_meeting_context(const std::vector<StockMinuteData>& stocks, const std::string& anchor_code) {
    constexpr std::size_t T = kGridMinutes;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MeetingContext ctx;
    const std::size_t n = stocks.size();
    ctx.n_stocks = n;
    // The first matching code wins; without a match the anchor stays at row 0.
    for (std::size_t i = 0; i < n; ++i)
        if (stocks[i].code == anchor_code) {
            ctx.anchor_index = i;
            break;
        }
    ctx.volume.init(n);
    for (StockMatrix* m : {&ctx.returns, &ctx.amplitude, &ctx.buy_share, &ctx.tick_bias, &ctx.book_imbalance_l1,
                           &ctx.book_tilt_l10})
        m->init(n);
    for (int k = 0; k < 3; ++k) {
        ctx.turnover_burst[k].init(n);
        ctx.count_burst[k].init(n);
    }
    // Scratch shared by all stocks, so the minute loop must reset every slot before it can skip a
    // minute, or values of the previous stock would leak in.
    std::array<double, T> open, high, low, close, turnover, count, buy, sell, up, down, b1, a1, b10, a10;
    for (std::size_t i = 0; i < n; ++i) {
        const StockMinuteData& s = stocks[i];
        double* vol = ctx.volume.row(i);
        for (std::size_t t = 0; t < T; ++t) {
            const int32_t m = grid_minute(t);
            auto bk = s.book.find(m);
            // A gap in prices and book depth is NaN, to be filled later, whereas a gap in trading
            // is a true zero and stays so.
            open[t] = high[t] = low[t] = close[t] = nan;
            turnover[t] = vol[t] = count[t] = buy[t] = sell[t] = up[t] = down[t] = 0.0;
            b1[t] = a1[t] = b10[t] = a10[t] = nan;
            // The book bar decides whether a minute exists: without one, a trade bar of the same
            // minute is not used either.
            if (bk == s.book.end()) continue;
            const BookMinuteBar& b = bk->second;
            auto tr = s.trades.find(m);
            if (tr != s.trades.end()) {
                const TradeMinuteBar& x = tr->second;
                open[t] = x.open;
                high[t] = x.high;
                low[t] = x.low;
                close[t] = x.close;
                turnover[t] = x.turnover;
                vol[t] = x.volume;
                count[t] = x.trade_count;
                buy[t] = x.buy_turnover;
                sell[t] = x.sell_turnover;
                up[t] = x.up_ticks;
                down[t] = x.down_ticks;
            } else {
                // A quoted minute without trades takes its prices from the book and keeps zero
                // flows.
                open[t] = b.open;
                high[t] = b.high;
                low[t] = b.low;
                close[t] = b.last;
            }
            // The book sums become averages per snapshot; the floor of 1 avoids dividing by zero.
            const double c = double(std::max<uint64_t>(b.snapshot_count, 1));
            b1[t] = b.bid_vol1_sum / c;
            a1[t] = b.ask_vol1_sum / c;
            b10[t] = b.bid_vol10_sum / c;
            a10[t] = b.ask_vol10_sum / c;
        }
        // Must come before the open, high and low are patched, because those copy the filled
        // close. A missing minute thus turns into a flat bar at the carried price, with zero
        // return and zero range when that price is not near zero.
        fill_forward_backward(close.data(), T);
        fill_forward_backward(b1.data(), T);
        fill_forward_backward(a1.data(), T);
        fill_forward_backward(b10.data(), T);
        fill_forward_backward(a10.data(), T);
        for (std::size_t t = 0; t < T; ++t) {
            if (std::isnan(open[t])) open[t] = close[t];
            if (std::isnan(high[t])) high[t] = close[t];
            if (std::isnan(low[t])) low[t] = close[t];
        }
        double* r = ctx.returns.row(i);
        double* am = ctx.amplitude.row(i);
        double* bs = ctx.buy_share.row(i);
        double* tb = ctx.tick_bias.row(i);
        double* l1 = ctx.book_imbalance_l1.row(i);
        double* l10 = ctx.book_tilt_l10.row(i);
        for (std::size_t t = 0; t < T; ++t) {
            // The first minute has no predecessor and uses its own close.
            const double prev = t == 0 ? close[0] : close[t - 1];
            // The return runs from the minute's open to its close; the previous close, floored at
            // 1e-6, is the base only when the open is practically zero or NaN.
            if (std::fabs(open[t]) > 1e-12) r[t] = close[t] / open[t] - 1.0;
            else r[t] = close[t] / (std::isnan(prev) ? 1e-6 : std::max(prev, 1e-6)) - 1.0;
            am[t] = (high[t] - low[t]) / (std::fabs(prev) + 1e-6);
            // With no trades this is 0 / 1e-6 = 0, not NaN.
            bs[t] = buy[t] / (sell[t] + buy[t] + 1e-6);
            // The added 1 damps minutes with few ticks: 3 up and 1 down give 2 / 5 = 0.4 instead
            // of 0.5.
            tb[t] = (up[t] - down[t]) / (up[t] + down[t] + 1.0);
            l1[t] = (b1[t] - a1[t]) / (b1[t] + a1[t] + 1e-6);
            l10[t] = (b10[t] - a10[t]) / (b10[t] + a10[t] + 1e-6);
        }
        for (int k = 0; k < 3; ++k) {
            const std::size_t w = kBurstWindows[k];
            double* tob = ctx.turnover_burst[k].row(i);
            double* cb = ctx.count_burst[k].row(i);
            double st = 0.0, sc = 0.0;
            for (std::size_t t = 0; t < T; ++t) {
                // Running sums over the last w minutes including t: the new minute is added first,
                // then minute t - w drops out.
                st += turnover[t];
                sc += count[t];
                if (t >= w) {
                    st -= turnover[t - w];
                    sc -= count[t - w];
                }
                // Early minutes average over the t + 1 values available. With w = 3 and turnover
                // 10, 20, 60 the third mean is 30, so the burst is about 2.
                const double div = double(std::min(w, t + 1));
                tob[t] = turnover[t] / (st / div + 1e-6);
                cb[t] = count[t] / (sc / div + 1e-6);
            }
        }
    }
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// Quantiles and ranks
// ---------------------------------------------------------------------------------------------
inline int64_t total_key(double v) {
    int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b < 0 ? b ^ INT64_MAX : b;
}
inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Quantile of the finite values with linear interpolation; `buf` is scratch space.
inline double finite_quantile(const double* v, std::size_t n, double q, std::vector<double>& buf) {
    // The scratch is overwritten, so `v` must not point into it. With no finite value the result
    // is 0.
    buf.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(v[i])) buf.push_back(v[i]);
    const std::size_t m = buf.size();
    if (m == 0) return 0.0;
    std::sort(buf.begin(), buf.end(), total_less);
    // Written negated so that a NaN q also becomes 0.
    if (!(q >= 0.0)) q = 0.0;
    if (q > 1.0) q = 1.0;
    // Fractional position in the sorted values: for {1, 2, 3, 4} and q = 0.9 it is 2.7, giving 0.7
    // * 4 + 0.3 * 3 = 3.7.
    const double p = double(m - 1) * q;
    const double lo = std::floor(p), hi = std::ceil(p);
    const std::size_t ilo = static_cast<std::size_t>(lo), ihi = static_cast<std::size_t>(hi);
    if (ilo == ihi) return buf[ilo];
    const double f = p - lo;
    return f * buf[ihi] + (1.0 - f) * buf[ilo];
}
inline double finite_quantile(const std::vector<double>& v, double q) {
    std::vector<double> buf;
    return finite_quantile(v.data(), v.size(), q, buf);
}

// Average 1-based ranks over n, ties within 1e-12 of the group's first value; `order` is scratch.
inline void percentile_ranks(const double* v, std::size_t n, double* out, std::vector<std::size_t>& order) {
    // Ranks are divided by n and so lie in (0, 1]. `out` must not overlap `v`, which is still read
    // while ranks are written.
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return total_less(v[a], v[b]); });
    std::size_t s = 0;
    while (s < n) {
        // Ties are measured from the group's first value, not from neighbour to neighbour, so a
        // chain of tiny steps cannot grow into one group. A NaN ties with nothing and forms its
        // own group.
        const double first = v[order[s]];
        std::size_t e = s + 1;
        while (e < n && std::fabs(v[order[e]] - first) < 1e-12) ++e;
        // Mean of the 1-based positions s + 1 to e. For {5, 7, 7, 9} the two sevens hold positions
        // 2 and 3, so each gets 2.5 / 4 = 0.625.
        const double r = (double(s + 1 + e) * 0.5) / double(n);
        for (std::size_t k = s; k < e; ++k) out[order[k]] = r;
        s = e;
    }
}
inline std::vector<double> percentile_ranks(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    std::vector<std::size_t> order;
    percentile_ranks(v.data(), v.size(), out.data(), order);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Meeting phase
// ---------------------------------------------------------------------------------------------
struct MeetingTrace {
    // k_max is the row stride of peer_ids and peer_sims; only the first peer_count[t] entries of a
    // row are meaningful.
    std::size_t n = 0, k_max = 0;
    std::vector<std::size_t> peer_count;  // T
    std::vector<std::size_t> peer_ids;    // T × k_max
    std::vector<double> peer_sims;        // T × k_max
    std::vector<double> peer_strength, heat_threshold, anchor_heat, peer_heat, anchor_tilt_rank,
        anchor_turnover_burst_rank, anchor_tick_bias_rank, self_heat_rank, market_heat;
    std::vector<double> heat;  // T × n
    std::vector<unsigned char> hot;  // T × n
    // Quantiles of heat over all minutes and stocks, unlike heat_threshold, which is set per
    // minute.
    double heat_hi = 0, heat_lo = 0;
    const std::size_t* peers(std::size_t t) const { return peer_ids.data() + t * k_max; }
    const double* sims(std::size_t t) const { return peer_sims.data() + t * k_max; }
};

inline MeetingTrace run_meeting(const MeetingContext& ctx, const Personality& p) {
    constexpr std::size_t T = kGridMinutes;
    const std::size_t n = ctx.n_stocks, a = ctx.anchor_index;
    MeetingTrace tr;
    tr.n = n;
    // The anchor is never its own peer, hence n - 1; the test on n keeps the unsigned subtraction
    // from wrapping.
    tr.k_max = std::min(p.top_k, n > 0 ? n - 1 : 0);
    tr.peer_count.assign(T, 0);
    tr.peer_ids.assign(T * tr.k_max, 0);
    tr.peer_sims.assign(T * tr.k_max, 0.0);
    for (auto* v : {&tr.peer_strength, &tr.heat_threshold, &tr.anchor_heat, &tr.peer_heat, &tr.anchor_tilt_rank,
                    &tr.anchor_turnover_burst_rank, &tr.anchor_tick_bias_rank, &tr.self_heat_rank, &tr.market_heat})
        v->assign(T, 0.0);
    tr.heat.assign(T * n, 0.0);
    tr.hot.assign(T * n, 0);
    // Returning here leaves correctly sized, zero-filled series and avoids reading an anchor row
    // that does not exist.
    if (n == 0) return tr;
    // The order is relied on below: heat uses entries 2 to 5, and the anchor ranks read 2, 5 and 7
    // by number.
    const StockMatrix* dims[8] = {&ctx.returns,   &ctx.amplitude, &ctx.turnover_burst_of(p.burst_window),
                                  &ctx.buy_share, &ctx.count_burst_of(p.burst_window), &ctx.tick_bias,
                                  &ctx.book_imbalance_l1, &ctx.book_tilt_l10};
    std::vector<double> col(n), rank(8 * n), scratch, hrank(n);
    std::vector<std::size_t> order;
    std::vector<std::pair<std::size_t, double>> cand;
    cand.reserve(n);
    scratch.reserve(T * n);
    for (std::size_t t = 0; t < T; ++t) {
        for (int d = 0; d < 8; ++d) {
            for (std::size_t i = 0; i < n; ++i) col[i] = dims[d]->at(i, t);
            // Both bounds are taken before the column is changed. Outliers are pulled to the 1%
            // and 99% quantiles, and a non-finite value becomes their midpoint, so a stock without
            // data ranks near neither end by default.
            const double lo = finite_quantile(col.data(), n, 0.01, scratch);
            const double hi = finite_quantile(col.data(), n, 0.99, scratch);
            for (double& x : col) {
                if (!std::isfinite(x)) x = (lo + hi) * 0.5;
                else if (x < lo) x = lo;
                else if (x > hi) x = hi;
            }
            percentile_ranks(col.data(), n, rank.data() + d * n, order);
        }
        auto r = [&](int d, std::size_t i) { return rank[d * n + i]; };
        // Similarity is the cosine between the two stocks' vectors of eight ranks. The ranks are
        // not centred and are all positive, so similarities are positive too; the 1e-8 floors
        // guard the division.
        double na = 0.0;
        for (int d = 0; d < 8; ++d) na += r(d, a) * r(d, a);
        na = std::max(std::sqrt(na), 1e-8);
        cand.clear();
        for (std::size_t j = 0; j < n; ++j) {
            if (j == a) continue;
            double dot = 0.0, nj = 0.0;
            for (int d = 0; d < 8; ++d) {
                dot += r(d, a) * r(d, j);
                nj += r(d, j) * r(d, j);
            }
            cand.emplace_back(j, dot / (std::max(std::sqrt(nj), 1e-8) * na));
        }
        // Descending by similarity; the stable sort leaves equal similarities in row order, which
        // keeps the choice of peers at the cut-off deterministic.
        std::stable_sort(cand.begin(), cand.end(),
                         [](const auto& x, const auto& y) { return total_key(x.second) > total_key(y.second); });
        const std::size_t k = std::min(tr.k_max, cand.size());
        tr.peer_count[t] = k;
        double ssum = 0.0;
        for (std::size_t q = 0; q < k; ++q) {
            tr.peer_ids[t * tr.k_max + q] = cand[q].first;
            tr.peer_sims[t * tr.k_max + q] = cand[q].second;
            ssum += cand[q].second;
        }
        tr.peer_strength[t] = k == 0 ? 0.0 : ssum / double(k);
        double* h = tr.heat.data() + t * n;
        // Equal-weight mean of four ranks: both bursts, buy share and tick bias. It therefore lies
        // in (0, 1].
        for (std::size_t i = 0; i < n; ++i) h[i] = 0.25 * (r(2, i) + r(4, i) + r(3, i) + r(5, i));
        const double thr = finite_quantile(h, n, p.heat_quantile, scratch);
        tr.heat_threshold[t] = thr;
        // A stock exactly at the threshold is hot, so tied stocks are hot or not together.
        for (std::size_t i = 0; i < n; ++i) tr.hot[t * n + i] = h[i] >= thr ? 1 : 0;
        tr.anchor_heat[t] = h[a];
        double ph = 0.0;
        for (std::size_t q = 0; q < k; ++q) ph += h[cand[q].first];
        tr.peer_heat[t] = k == 0 ? 0.0 : ph / double(k);
        tr.anchor_tilt_rank[t] = r(7, a);
        tr.anchor_turnover_burst_rank[t] = r(2, a);
        tr.anchor_tick_bias_rank[t] = r(5, a);
        percentile_ranks(h, n, hrank.data(), order);
        tr.self_heat_rank[t] = hrank[a];
    }
    for (std::size_t t = 0; t < T; ++t) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += tr.heat[t * n + i];
        tr.market_heat[t] = s / double(n);
    }
    // Needs the complete heat table, so it runs after the minute loop. Events judged against these
    // levels in one minute therefore depend on the whole grid, later minutes included.
    tr.heat_hi = finite_quantile(tr.heat.data(), tr.heat.size(), 0.8, scratch);
    tr.heat_lo = finite_quantile(tr.heat.data(), tr.heat.size(), 0.4, scratch);
    return tr;
}

// ---------------------------------------------------------------------------------------------
// Feature phase
// ---------------------------------------------------------------------------------------------
struct PersonalityFeatures {
    std::vector<double> scalars;               // 30
    std::vector<std::vector<double>> vectors;  // 20 × T
};

// Mean over the minutes that were added, which need not be all of them; with none added it is 0,
// not NaN.
struct MeanList {
    double sum = 0.0;
    std::size_t n = 0;
    void add(double v) { sum += v, ++n; }
    double mean() const { return n == 0 ? 0.0 : sum / double(n); }
};

inline double range_mean(const std::vector<double>& v, std::size_t b, std::size_t e) {
    if (e <= b) return 0.0;
    double s = 0.0;
    for (std::size_t t = b; t < e; ++t) s += v[t];
    return s / double(e - b);
}

// Counts the entries of x found in y. With ids unique within each list, as peer lists are, this is
// the size of the intersection.
inline std::size_t count_common(const std::size_t* x, std::size_t nx, const std::size_t* y, std::size_t ny) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j)
            if (x[i] == y[j]) {
                ++c;
                break;
            }
    return c;
}

inline PersonalityFeatures compute_personality_features(const MeetingContext& ctx, const Personality& p) {
    constexpr std::size_t T = kGridMinutes;
    const MeetingTrace tr = run_meeting(ctx, p);
    // With T = 239, h is 119: the first half has 119 minutes and the second 120.
    const std::size_t n = ctx.n_stocks, a = ctx.anchor_index, c = p.lag_window, h = T / 2;
    PersonalityFeatures out;
    out.vectors.assign(20, std::vector<double>(T, 0.0));
    auto& V = out.vectors;
    const StockMatrix& cb = ctx.count_burst_of(p.burst_window);
    auto hot = [&](std::size_t u, std::size_t j) { return tr.hot[u * n + j] != 0; };
    // Fraction of the peers of minute t that are hot at minute u.
    auto frac_hot = [&](std::size_t t, std::size_t u) {
        // The peers come from minute t and their state from minute u, so a later minute is judged
        // by the earlier list.
        const std::size_t k = tr.peer_count[t];
        if (k == 0) return 0.0;
        std::size_t s = 0;
        const std::size_t* P = tr.peers(t);
        for (std::size_t q = 0; q < k; ++q) s += hot(u, P[q]) ? 1 : 0;
        return double(s) / double(k);
    };
    // The same share pooled over minutes [b, e); an empty window or no peers gives 0.
    auto window_hot = [&](std::size_t t, std::size_t b, std::size_t e) {
        const std::size_t k = tr.peer_count[t];
        if (k == 0 || e <= b) return 0.0;
        std::size_t s = 0;
        const std::size_t* P = tr.peers(t);
        for (std::size_t u = b; u < e; ++u)
            for (std::size_t q = 0; q < k; ++q) s += hot(u, P[q]) ? 1 : 0;
        return double(s) / double((e - b) * k);
    };
    // With no peers the mean is 0, so the gap features reduce to the anchor's own value.
    auto mean_p = [&](const StockMatrix& m, std::size_t t) {
        const std::size_t k = tr.peer_count[t];
        if (k == 0) return 0.0;
        const std::size_t* P = tr.peers(t);
        double s = 0.0;
        for (std::size_t q = 0; q < k; ++q) s += m.at(P[q], t);
        return s / double(k);
    };

    MeanList jacc, crowd, disp, contra, latent, solo, reverse, half1, half2, leader, follower, false_start, relay,
        echo, conviction, remorse, fs_amp, late;
    std::size_t lonely = 0, streak = 0, best_streak = 0;
    double relay_max = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
        const std::size_t k = tr.peer_count[t];
        const std::size_t* P = tr.peers(t);
        const double* S = tr.sims(t);
        V[0][t] = tr.peer_strength[t];
        V[1][t] = tr.anchor_heat[t];
        V[2][t] = tr.peer_heat[t];
        V[3][t] = 1.0 - tr.peer_strength[t];
        V[4][t] = tr.anchor_heat[t] - tr.heat_threshold[t];
        V[5][t] = tr.anchor_tilt_rank[t];
        V[6][t] = ctx.returns.at(a, t) - mean_p(ctx.returns, t);
        double vs = 0.0;
        for (std::size_t q = 0; q < k; ++q) vs += ctx.volume.at(P[q], t);
        V[7][t] = ctx.volume.at(a, t) / (vs + 1e-6);
        if (t == 0) {
            // There is no earlier list to compare with; this placeholder is kept out of the
            // stability mean further down.
            V[8][t] = 1.0;
        } else {
            const std::size_t kp = tr.peer_count[t - 1];
            const std::size_t inter = count_common(tr.peers(t - 1), kp, P, k);
            // Shared peers over the union of both lists: {1, 2, 3} followed by {2, 3, 4} gives 2 /
            // 4 = 0.5.
            V[8][t] = double(inter) / double(std::max<std::size_t>(kp + k - inter, 1));
        }
        V[9][t] = ctx.buy_share.at(a, t) - mean_p(ctx.buy_share, t);
        V[10][t] = cb.at(a, t) - mean_p(cb, t);
        V[11][t] = ctx.amplitude.at(a, t) / (mean_p(ctx.amplitude, t) + 1e-6);
        V[12][t] = tr.anchor_turnover_burst_rank[t];
        V[13][t] = tr.anchor_tick_bias_rank[t];
        V[14][t] = tr.self_heat_rank[t];
        V[15][t] = double(k);
        // Half-open windows on either side of t, which itself belongs to neither: c = 3 and t = 10
        // give minutes 11 to 13 and 7 to 9. They shorten at the ends of the grid and may be empty.
        const std::size_t fb = t + 1, fe = std::min(T, t + c + 1);
        const std::size_t bb = t >= c ? t - c : 0, be = t;
        const double F = window_hot(t, fb, fe), B = window_hot(t, bb, be);
        V[16][t] = F - B;
        // Sample deviation, divided by k - 1; with fewer than two peers the entry keeps its
        // initial 0.
        if (k >= 2) {
            const double m = mean_p(ctx.returns, t);
            double q2 = 0.0;
            for (std::size_t q = 0; q < k; ++q) {
                const double d = ctx.returns.at(P[q], t) - m;
                q2 += d * d;
            }
            V[17][t] = std::sqrt(q2 / double(k - 1));
        }
        V[18][t] = ctx.book_tilt_l10.at(a, t) - mean_p(ctx.book_tilt_l10, t);
        double ws = 0.0, wsum = 0.0;
        for (std::size_t q = 0; q < k; ++q) {
            const double w = nan_max(ctx.volume.at(P[q], t), 0.0);
            ws += w * S[q];
            wsum += w;
        }
        // Falls back to the unweighted mean similarity when no usable volume weight exists; the
        // negated test also catches a NaN sum.
        V[19][t] = (k == 0 || !(wsum > 0.0)) ? tr.peer_strength[t] : ws / wsum;

        // Events of the minute.
        const bool hot_a = hot(t, a);
        const double ph = tr.peer_heat[t], ah = tr.anchor_heat[t], hi = tr.heat_hi, lo = tr.heat_lo;
        if (tr.peer_strength[t] < p.lonely_threshold) {
            ++lonely;
            // The streak is extended before it is compared, so a run that lasts to the final
            // minute is counted in full.
            best_streak = std::max(best_streak, ++streak);
        } else {
            streak = 0;
        }
        if (t >= 1) jacc.add(V[8][t]);
        crowd.add(frac_hot(t, t));
        if (n >= 2) {
            const double* hh = tr.heat.data() + t * n;
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += hh[i];
            const double m = s / double(n);
            double q2 = 0.0;
            for (std::size_t i = 0; i < n; ++i) q2 += (hh[i] - m) * (hh[i] - m);
            disp.add(std::sqrt(q2 / double(n - 1)));
        } else {
            disp.add(0.0);
        }
        // Joins the two opposite cases counted separately below: a hot anchor among cool peers,
        // and hot peers around a cool anchor.
        contra.add(((hot_a && ph <= lo) || (ph >= hi && ah <= lo)) ? 1.0 : 0.0);
        latent.add((ph >= hi && !hot_a) ? 1.0 : 0.0);
        solo.add((hot_a && ph <= lo) ? 1.0 : 0.0);
        reverse.add((ph >= hi && ah <= lo) ? 1.0 : 0.0);
        (t < h ? half1 : half2).add(tr.self_heat_rank[t]);
        auto future_return_mean = [&](bool& empty) {
            empty = fe <= fb;
            double s = 0.0;
            for (std::size_t u = fb; u < fe; ++u) s += ctx.returns.at(a, u);
            return empty ? 0.0 : s / double(fe - fb);
        };
        // These lists grow only in minutes when the anchor is hot, so their means are shares of
        // hot minutes, not of all minutes.
        if (hot_a) {
            // F above B means the peers heat up after the anchor, B above F that they were hot
            // before it. Equal shares make it neither, and F < 0.15 can hold together with the
            // follower case.
            const bool is_leader = B < F && F >= 0.3, is_follower = F < B && B >= 0.3, is_false = F < 0.15;
            leader.add(is_leader ? 1.0 : 0.0);
            follower.add(is_follower ? 1.0 : 0.0);
            false_start.add(is_false ? 1.0 : 0.0);
            // Counts the unbroken run of following minutes in which at least 30% of the peers of t
            // are hot, capped at c. Shares of 0.5, 0.4, 0.2 give 2. `first` stays -1 if no next
            // minute is examined, so the echo then counts as 0.
            double len = 0.0, first = -1.0;
            if (c > 0) {
                for (std::size_t s = 1; t + s < T; ++s) {
                    const double f = frac_hot(t, t + s);
                    if (s == 1) first = f;
                    if (f < 0.3) break;
                    len += 1.0;
                    if (s >= c) break;
                }
            }
            relay.add(len);
            relay_max = std::max(relay_max, len);
            echo.add(first >= 0.3 ? 1.0 : 0.0);
            bool empty = false;
            const double fr = future_return_mean(empty);
            if (is_leader) conviction.add(fr);
            // An empty window yields a mean of 0 and is recorded as no loss.
            if (is_follower) remorse.add((!empty && fr < 0.0) ? 1.0 : 0.0);
            if (is_false) fs_amp.add(std::fabs(ah - tr.market_heat[t]));
        } else if (ph >= hi) {
            double s = 0.0;
            for (std::size_t u = fb; u < fe; ++u) s += hot(u, a) ? 1.0 : 0.0;
            // The anchor confirms late when it is hot in at least half of the following minutes:
            // with a full window of 3 that takes 2.
            late.add((fe > fb && s / double(fe - fb) >= 0.5) ? 1.0 : 0.0);
        }
    }

    // Theme sets of the two halves, the open and the close.
    std::vector<unsigned char> in1(n, 0), in2(n, 0);
    // Marks every stock that was a peer at least once in a half, however often it was chosen.
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t q = 0; q < tr.peer_count[t]; ++q) (t < h ? in1 : in2)[tr.peers(t)[q]] = 1;
    std::size_t inter = 0, uni = 0;
    for (std::size_t i = 0; i < n; ++i) {
        inter += (in1[i] && in2[i]) ? 1 : 0;
        uni += (in1[i] || in2[i]) ? 1 : 0;
    }
    const std::size_t k0 = tr.peer_count[0], kl = tr.peer_count[T - 1];
    const std::size_t oc = count_common(tr.peers(0), k0, tr.peers(T - 1), kl);

    // The maximum starts at 0 and skips NaN.
    const double herd = [&] {
        double m = 0.0;
        for (double v : tr.peer_strength)
            if (!std::isnan(v) && v > m) m = v;
        return m;
    }();
    double ps_std = 0.0;
    {
        const double m = range_mean(tr.peer_strength, 0, T);
        double q2 = 0.0;
        for (double v : tr.peer_strength) q2 += (v - m) * (v - m);
        ps_std = std::sqrt(q2 / double(T - 1));
    }
    // Keeps the opening and closing ranges inside the grid when the lag is longer than it.
    const std::size_t tail = std::min(T, c);
    std::vector<double>& S = out.scalars;
    S.assign(30, 0.0);
    // The indices follow kBaseScalarNames, so a new scalar needs its name at the same position and
    // a larger size here.
    S[0] = jacc.mean();
    S[1] = range_mean(tr.peer_strength, 0, T);
    S[2] = herd;
    S[3] = double(lonely) / double(T);
    S[4] = leader.mean();
    S[5] = follower.mean();
    S[6] = false_start.mean();
    S[7] = relay.mean();
    // One minus the overlap of the two halves' peer sets; the floor of 1 covers an empty union,
    // which gives 1.
    S[8] = 1.0 - double(inter) / double(std::max<std::size_t>(uni, 1));
    S[9] = double(oc) / double(std::max<std::size_t>(k0 + kl - oc, 1));
    S[10] = latent.mean();
    S[11] = solo.mean();
    S[12] = reverse.mean();
    S[13] = late.mean();
    S[14] = range_mean(tr.market_heat, 0, T);
    S[15] = c == 0 ? 0.0 : range_mean(tr.market_heat, T - tail, T);
    S[16] = ps_std;
    S[17] = double(best_streak);
    S[18] = crowd.mean();
    S[19] = conviction.mean();
    S[20] = remorse.mean();
    S[21] = fs_amp.mean();
    S[22] = relay_max;
    // Second half minus first half, so a positive value means the peers grew hotter.
    S[23] = range_mean(tr.peer_heat, h, T) - range_mean(tr.peer_heat, 0, h);
    S[24] = contra.mean();
    S[25] = echo.mean();
    // Same direction as above, using the anchor's own heat rank.
    S[26] = half2.mean() - half1.mean();
    S[27] = range_mean(V[17], 0, T);
    S[28] = disp.mean();
    // Mean peer heat of the last `tail` minutes minus that of the first `tail`.
    S[29] = c == 0 ? 0.0 : range_mean(tr.peer_heat, T - tail, T) - range_mean(tr.peer_heat, 0, tail);
    return out;
}

}  // namespace zb::peers
