// Event-level features of agent trades: ticks, trade lists, window statistics, the per-trade
// running book (FIFO tranches, profit, drawdown, risk ratios) and the sync rate. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <deque>
#include <algorithm>

#include "agents/agent_types.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::agents {

// Codes 66 and 83 are the same pair that compute_event_features treats as buy and sell. Another
// code gives 0 instead of an error, so a caller multiplying by the sign drops that trade.
inline double direction_sign_int(int32_t d) { return d == 66 ? 1.0 : (d == 83 ? -1.0 : 0.0); }

// build_feature_ticks fills this by position, so the field order is part of its contract. Swapping
// two neighbours of one type, such as the order ids, would still compile and silently exchange the
// columns.
struct FeatureTick {
    int64_t timestamp = 0;
    double price = 0.0;
    double volume = 0.0;
    double turnover = 0.0;
    int64_t bid_order_id = 0;
    int64_t ask_order_id = 0;
    int32_t flag = 0;
};

// One output row. The fields stand in the same order as base_event_feature_names, and the two must
// change together. The zero defaults matter: a feature with nothing to measure yet, such as
// profit_concentration before the first gain, is simply left unset.
struct AgentEventFeatures {
    int64_t timestamp = 0;
    double post_trade_price_trend = 0;
    int64_t order_id_diff = 0;
    uint64_t pre_trade_count = 0;
    uint64_t post_trade_count = 0;
    double price_deviation = 0;
    double pre_trade_volatility = 0;
    double post_trade_volatility = 0;
    double sync_rate_same_direction = 0;
    double max_drawdown = 0;
    int64_t max_drawdown_duration = 0;
    double profit_concentration = 0;
    double gain_loss_ratio = 0;
    double avg_holding_duration = 0;
    double exposure_utilization = 0;
    double trading_density = 0;
    double sharpe_ratio = 0;
    double sortino_ratio = 0;
    double calmar_ratio = 0;
    double cumulative_return = 0;
    double excess_return = 0;
    double current_position = 0;
    double cumulative_volume = 0;
};

// An empty window leaves all three at zero. A window of one tick sets just the count, because
// volatility and trend need at least two ticks.
struct WindowStats {
    uint64_t count = 0;
    double volatility = 0;
    double price_trend = 0;
};

// LookBack takes ticks before the trade's tick and LookAhead those after it, so that tick itself
// belongs to neither window.
enum class WindowSide { LookBack, LookAhead };

// Column names for AgentEventFeatures, position by position. A field added there needs its name at
// the same place here.
inline std::vector<std::string> base_event_feature_names() {
    return {"timestamp", "post_trade_price_trend", "order_id_diff", "pre_trade_count", "post_trade_count",
            "price_deviation", "pre_trade_volatility", "post_trade_volatility", "sync_rate_same_direction",
            "max_drawdown", "max_drawdown_duration", "profit_concentration", "gain_loss_ratio",
            "avg_holding_duration", "exposure_utilization", "trading_density", "sharpe_ratio", "sortino_ratio",
            "calmar_ratio", "cumulative_return", "excess_return", "current_position", "cumulative_volume"};
}

// Element i of every array becomes tick i; the caller has checked lengths.
template <class VI64, class VF64, class VI32>
std::vector<FeatureTick> build_feature_ticks(const std::vector<int64_t>& ts, const VF64& prices, const VF64& volumes,
                                             const VF64& turnovers, const VI32& flags, const VI64& bids,
                                             const VI64& asks) {
    std::vector<FeatureTick> out(ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const auto j = static_cast<std::ptrdiff_t>(i);
        // The flags come before the order ids in the parameter list but last in FeatureTick, so
        // this positional list deliberately differs from the parameter order.
        out[i] = {ts[i], prices[j], volumes[j], turnovers[j], bids[j], asks[j], flags[j]};
    }
    return out;
}

// Joins the agent's own columns with the market: timestamp and price are copied from the tick at
// the given index, while volume and direction come from the caller. The first bad row ends the
// call with an error, so a partial list is never returned.
template <class VU64, class VI32, class VF64>
Result<std::vector<AgentTrade>> build_agent_trades(const VU64& idx, const VI32& dirs, const VF64& vols,
                                                   const std::vector<FeatureTick>& ticks, const std::string& name) {
    const std::size_t n = idx.size();
    if (n == 0) return value_error(name + "交易数据为空");
    if (dirs.size() != n || vols.size() != n) return value_error(name + "的 market_indices/directions/volumes 长度必须一致");
    std::vector<AgentTrade> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::ptrdiff_t>(i);
        const uint64_t m = idx[j];
        // Has to come before the read of ticks[m] below. With an empty tick list every index fails
        // here.
        if (m >= ticks.size()) return value_error(name + "交易索引 " + std::to_string(m) + " 超出市场数据范围");
        // Equal neighbours pass, since several trades may hit one tick: 3, 3, 5 is accepted and 3,
        // 5, 4 is refused at the 4.
        if (i > 0 && m < idx[j - 1]) return value_error(name + "的 market_indices 必须按升序排列");
        out[i] = {ticks[m].timestamp, m, vols[j], ticks[m].price, dirs[j]};
    }
    return out;
}

// First position whose timestamp is >= key (or > key when `upper`), by binary search over all ticks.
inline std::size_t tick_bound(const std::vector<FeatureTick>& ticks, int64_t key, bool upper) {
    // Ticks before lo are known to lie left of the bound and ticks from hi on are not, which holds
    // only if timestamps ascend. For 10, 20, 20, 30 and key 20 the result is 1, or 3 with `upper`.
    // A key beyond the last tick returns ticks.size(), so the result may not be a valid index.
    std::size_t lo = 0, hi = ticks.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const bool go_right = upper ? ticks[mid].timestamp <= key : ticks[mid].timestamp < key;
        if (go_right) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The two passes over the window run in pieces of kStopEveryWork ticks with a look at `stop`
// after each (a window can hold the whole day); once it is set the statistics are left unfinished
// and `stop.token()` tells the caller to stop.
inline WindowStats compute_window_stats(const std::vector<FeatureTick>& ticks, std::size_t index, int64_t window_ns,
                                        WindowSide side, common::StopEvery& stop) {
    WindowStats st;
    const std::size_t n = ticks.size();
    if (index >= n) return st;
    std::size_t first = 0, last = 0;  // [first, last)
    if (side == WindowSide::LookBack) {
        if (index == 0) return st;
        // The far edge is inclusive, and the own tick is left out by position, not by time. With
        // timestamps 0, 50, 100, 100, index 3 and a window of 50, the range is [1, 3): the earlier
        // tick at 100 counts.
        first = tick_bound(ticks, sat_sub(ticks[index].timestamp, window_ns), false);
        last = index;
        if (first >= last) return st;
    } else {
        if (index + 1 >= n) return st;
        // The upper bound returns one past the last tick at or before the far edge, so a tick
        // exactly window_ns later is included.
        last = tick_bound(ticks, sat_add(ticks[index].timestamp, window_ns), true);
        first = index + 1;
        if (last <= first) return st;
    }
    // Set before any stop check, so the count is complete even when the statistics below are cut
    // short.
    st.count = last - first;
    if (st.count >= 2) {
        // Log returns over pairs of positive prices (a pair ending at a price <= 0 has no finite
        // return and is skipped like one starting there), then their population standard deviation.
        thread_local std::vector<double> rets;
        // The buffer outlives the call to keep its capacity, so returns of the previous window
        // must be cleared first.
        rets.clear();
        double sum = 0.0;
        constexpr std::size_t kPiece = common::kStopEveryWork;
        for (std::size_t j0 = first; j0 + 1 < last;) {
            // Each j stands for the pair (j, j + 1), so the last usable start is last - 2. For [2,
            // 6) the pairs start at 2, 3 and 4. The loop condition keeps last - 1 - j0 above zero,
            // so the unsigned subtraction cannot wrap.
            const std::size_t j1 = last - 1 - j0 > kPiece ? j0 + kPiece : last - 1;
            for (std::size_t j = j0; j < j1; ++j)
                if (ticks[j].price > 0 && ticks[j + 1].price > 0) {
                    const double r = std::log(ticks[j + 1].price / ticks[j].price);
                    rets.push_back(r);
                    sum += r;
                }
            if (stop.after(j1 - j0)) return st;
            j0 = j1;
        }
        // Ticks alone are not enough: prices 100, 0, 101 make two pairs, both skipped, and
        // volatility stays 0.
        if (rets.size() >= 2) {
            const double mean = sum / static_cast<double>(rets.size());
            double ss = 0.0;
            for (std::size_t r0 = 0; r0 < rets.size();) {
                const std::size_t r1 = rets.size() - r0 > kPiece ? r0 + kPiece : rets.size();
                for (std::size_t r = r0; r < r1; ++r) ss += (rets[r] - mean) * (rets[r] - mean);
                if (stop.after(r1 - r0)) return st;
                r0 = r1;
            }
            st.volatility = std::sqrt(ss / static_cast<double>(rets.size()));
        }
        const double p0 = ticks[first].price;
        // Relative move between the window's own first and last tick, not from the trade's tick:
        // 100 to 103 gives 0.03. A first price near zero leaves the trend at 0.
        if (std::fabs(p0) > 1e-12) st.price_trend = (ticks[last - 1].price - p0) / p0;
    }
    return st;
}

// The other agents' trades indexed for the sync rate: per agent, its trades grouped by direction,
// each group's timestamps in list order.
struct SyncIndex {
    // sync_rate runs a binary search on ts, so each trade list given to build_sync_index must be
    // in ascending time order.
    struct Group {
        int32_t direction;
        std::vector<int64_t> ts;
    };
    std::vector<std::vector<Group>> agents;
};

// Timestamps are copied, so the lists behind the pointers need to live only for this call. An
// agent without trades keeps an empty entry.
inline SyncIndex build_sync_index(const std::vector<const std::vector<AgentTrade>*>& others) {
    SyncIndex ix;
    ix.agents.resize(others.size());
    for (std::size_t a = 0; a < others.size(); ++a) {
        auto& groups = ix.agents[a];
        for (const auto& tr : *others[a]) {
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const SyncIndex::Group& g) { return g.direction == tr.direction; });
            if (it == groups.end()) {
                groups.push_back({tr.direction, {}});
                // push_back may have moved the groups, so the iterator is taken again before it is
                // used.
                it = groups.end() - 1;
            }
            it->ts.push_back(tr.timestamp);
        }
    }
    return ix;
}

// An agent that never trades in direction d is left out of the denominator instead of counting as
// a miss. With three agents, two of them having trades in d and one of those near t, the rate is
// 0.5.
inline double sync_rate(const SyncIndex& ix, int32_t d, int64_t t, int64_t window_ns) {
    if (ix.agents.empty()) return 0.0;
    // Integer half, so a window of 5 reaches 2 to each side. Both ends are inclusive.
    const int64_t h = window_ns / 2;
    const int64_t lo = sat_sub(t, h), hi = sat_add(t, h);
    std::size_t eligible = 0, in_sync = 0;
    for (const auto& groups : ix.agents) {
        for (const auto& g : groups) {
            if (g.direction != d) continue;
            ++eligible;
            auto it = std::lower_bound(g.ts.begin(), g.ts.end(), lo);
            // The search yields the earliest trade not before lo. If that one lies beyond hi, so
            // do the later ones, and a single comparison settles the agent.
            if (it != g.ts.end() && *it >= lo && *it <= hi) ++in_sync;
            break;
        }
    }
    return eligible == 0 ? 0.0 : static_cast<double>(in_sync) / static_cast<double>(eligible);
}

// Sum of the c largest of a growing multiset of positive values, kept as the multiset split into
// the top c and the rest, with a compensated running sum of the top part.
class TopShare {
public:
    // Places x on one side, then moves elements until top_ again holds target() values, none
    // smaller than any in rest_. The first value goes to rest_ and is lifted by the second loop.
    // Each insertion or removal in top_ must be paired with acc, or the sum drifts from the set.
    void add(double x) {
        if (!top_.empty() && x > *top_.begin()) {
            top_.insert(x);
            acc(x);
        } else {
            rest_.insert(x);
        }
        ++n_;
        const std::size_t c = target();
        while (top_.size() > c) {
            auto it = top_.begin();
            acc(-*it);
            // Insert before erase, because erasing invalidates the iterator being read.
            rest_.insert(*it);
            top_.erase(it);
        }
        while (top_.size() < c && !rest_.empty()) {
            auto it = std::prev(rest_.end());
            acc(*it);
            top_.insert(*it);
            rest_.erase(it);
        }
    }
    double top_sum() const { return sum_ + comp_; }
    std::size_t size() const { return n_; }

private:
    // A tenth of the values rounded up, at least one and never more than n_: 10 values give 1, and
    // 11 give 2.
    std::size_t target() const {
        double c = std::ceil(static_cast<double>(n_) * 0.1);
        if (c < 1.0) c = 1.0;
        const double nn = static_cast<double>(n_);
        return static_cast<std::size_t>(c < nn ? c : nn);
    }
    void acc(double x) {  // Neumaier summation
        const double t = sum_ + x;
        // Rounding loses low digits of the smaller operand, so the correction starts from the
        // larger one. With sum_ at 1e16 and x at 1, t stays 1e16 and comp_ gains the lost 1.
        if (std::fabs(sum_) >= std::fabs(x)) comp_ += (sum_ - t) + x;
        else comp_ += (x - t) + sum_;
        sum_ = t;
    }
    std::multiset<double> top_, rest_;
    std::size_t n_ = 0;
    double sum_ = 0.0, comp_ = 0.0;
};

// An open entry of the book. Partial closes shrink quantity, while timestamp and price stay those
// of the opening trade.
struct OpenTranche {
    int64_t timestamp;
    double price;
    double quantity;
};

// Running mean and population variance (Welford).
struct Welford {
    std::size_t n = 0;
    double mean = 0.0, m2 = 0.0, sum = 0.0;
    void add(double x) {
        ++n;
        sum += x;
        // d is the distance to the old mean, and the m2 step multiplies it by the distance to the
        // new one, so these three statements cannot be reordered.
        const double d = x - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (x - mean);
    }
    // Clamping m2 keeps a tiny negative rounding result from turning into NaN under the root.
    double sd() const { return n == 0 ? 0.0 : std::sqrt(std::max(m2, 0.0) / static_cast<double>(n)); }
};

// One record per trade. `others` absent: sync rate 1.0; present (possibly empty): the share of
// eligible other agents trading the same direction within window_ns / 2.
inline std::vector<AgentEventFeatures> compute_event_features(
    const std::vector<FeatureTick>& ticks, const std::vector<AgentTrade>& trades, int64_t window_ns,
    const std::optional<std::vector<const std::vector<AgentTrade>*>>& others) {
    std::vector<AgentEventFeatures> out;
    out.reserve(trades.size());
    if (ticks.empty()) return out;

    // The call's stop token, looked at every kStopEveryWork units: ticks summed, window ticks
    // scanned, open tranches valued and other agents searched for each trade. The caller drops
    // a stopped call's rows.
    common::StopEvery stop(common::current_stop_token());
    double sum_turnover = 0.0, sum_volume = 0.0, sum_price = 0.0;
    for (std::size_t i0 = 0; i0 < ticks.size();) {
        const std::size_t i1 = ticks.size() - i0 > common::kStopEveryWork ? i0 + common::kStopEveryWork : ticks.size();
        for (std::size_t i = i0; i < i1; ++i) {
            const auto& tk = ticks[i];
            sum_turnover += tk.turnover;
            sum_volume += tk.volume;
            sum_price += tk.price;
        }
        if (stop.after(i1 - i0)) return out;
        i0 = i1;
    }
    // Reference price over the whole tick list: turnover 1000 on volume 100 gives 10. With
    // practically no volume it falls back to the plain average price.
    const double ref = sum_volume < 1e-10 ? sum_price / static_cast<double>(ticks.size()) : sum_turnover / sum_volume;

    SyncIndex sync;
    // The test is for presence, not content. A present but empty list gives an empty index, for
    // which sync_rate returns 0.
    if (others) sync = build_sync_index(*others);

    // At most one of the two queues holds tranches at any time, because a new one is opened only
    // after the opposite queue is empty.
    std::deque<OpenTranche> longs, shorts;
    double realized_total = 0.0;
    double positive_sum = 0.0;  // G: positive realized amounts in realization order
    TopShare top;
    double gains_sum = 0.0, losses_sum = 0.0;
    std::size_t n_gains = 0, n_losses = 0;
    double peak = 0.0;
    int64_t peak_ts = 0;
    double max_dd = 0.0;
    int64_t max_dd_dur = 0;
    int64_t exposure = 0;
    double notional = 0.0, cum_volume = 0.0;
    Welford inc, neg;
    double prev_cum_return = 0.0;
    int64_t first_ts = 0, prev_ts = 0;
    double prev_position = 0.0, first_price = 0.0;
    // Counts trades that produced a row, so it can lag behind the position in `trades`.
    std::size_t k = 0;
    const std::size_t sync_agents = sync.agents.size();

    for (const auto& tr : trades) {
        if (stop.after(1 + longs.size() + shorts.size() + sync_agents)) return out;
        // Such a trade gets no row and leaves the running book untouched.
        if (tr.market_index >= ticks.size()) continue;
        const auto& tick = ticks[tr.market_index];
        AgentEventFeatures f;
        const int64_t t = tr.timestamp;
        const double P = tr.price, V = tr.volume;
        const int32_t d = tr.direction;
        if (k == 0) {
            first_ts = t;
            first_price = P;
        }
        f.timestamp = t;
        {
            // Two 64-bit ids can differ by more than 64 bits hold, so the difference is taken in
            // 128 bits and capped. Ids of the int64 maximum and -1 differ by 2^63, which is
            // reported as the maximum.
            const __int128 diff = static_cast<__int128>(tick.bid_order_id) - tick.ask_order_id;
            const __int128 a = diff < 0 ? -diff : diff;
            f.order_id_diff = a > kI64Max ? kI64Max : static_cast<int64_t>(a);
        }
        const auto pre = compute_window_stats(ticks, tr.market_index, window_ns, WindowSide::LookBack, stop);
        const auto post = compute_window_stats(ticks, tr.market_index, window_ns, WindowSide::LookAhead, stop);
        if (stop.token().stop_requested()) return out;
        f.pre_trade_count = pre.count;
        f.pre_trade_volatility = pre.volatility;
        f.post_trade_count = post.count;
        f.post_trade_volatility = post.volatility;
        f.post_trade_price_trend = post.price_trend;
        f.price_deviation = std::fabs(ref) > 1e-12 ? (P - ref) / ref : 0.0;

        // Must run before the book changes: the gap since the last trade was spent with the
        // position held then, not the one this trade creates.
        if (k > 0 && std::fabs(prev_position) > 1e-10) {
            const int64_t gap = sat_sub(t, prev_ts);
            if (gap > 0) exposure = sat_add(exposure, gap);
        }

        // FIFO tranches
        double pnl = 0.0;
        double q = (V > 0) ? V : 0.0;  // NaN counts as 0
        // A trade with another direction code leaves the tranches alone but still gets a row and
        // counts towards notional and volume.
        if (q > 1e-10 && (d == 66 || d == 83)) {
            const bool buy = d == 66;
            auto& other = buy ? shorts : longs;
            // Oldest entries close first. With longs of 100 at 10 and 50 at 11, selling 120 at 12
            // realizes 200 + 20 = 220 and leaves 30 at 11.
            while (q > 1e-10 && !other.empty()) {
                auto& tranche = other.front();
                if (q >= tranche.quantity) {
                    // Copied because pop_front ends the life of the tranche that the reference
                    // points to.
                    const double x = tranche.quantity;
                    pnl += buy ? (tranche.price - P) * x : (P - tranche.price) * x;
                    q -= x;
                    other.pop_front();
                } else {
                    pnl += buy ? (tranche.price - P) * q : (P - tranche.price) * q;
                    tranche.quantity -= q;
                    q = 0.0;
                }
            }
            // What is left after closing the opposite side flips the position. Selling 200 against
            // longs of 150 opens a short of 50.
            if (other.empty() && q > 1e-10) (buy ? longs : shorts).push_back({t, P, q});
        }
        realized_total += pnl;
        // Opening trades and break-even closes realize nothing and count as neither gain nor loss,
        // which keeps the averages below free of zeros.
        if (std::fabs(pnl) > 1e-10) {
            if (pnl > 0) {
                gains_sum += pnl;
                ++n_gains;
                positive_sum += pnl;
                top.add(pnl);
            } else {
                losses_sum += pnl;
                ++n_losses;
            }
        }

        // Open tranches are valued at this trade's price, after its own fills were applied.
        double unrealized = 0.0, qty_long = 0.0, qty_short = 0.0, age_q = 0.0;
        for (const auto& tranche : longs) {
            unrealized += (P - tranche.price) * tranche.quantity;
            qty_long += tranche.quantity;
        }
        for (const auto& tranche : shorts) {
            unrealized += (tranche.price - P) * tranche.quantity;
            qty_short += tranche.quantity;
        }
        // Age weighted by quantity. An entry opened by this very trade has age 0 and pulls the
        // average down: 100 held for 60 s plus 100 new ones give 30 s.
        auto age_of = [&](const OpenTranche& tranche) {
            const int64_t age = sat_sub(t, tranche.timestamp);
            return static_cast<double>(age > 0 ? age : 0) * tranche.quantity;
        };
        for (const auto& tranche : longs) age_q += age_of(tranche);
        for (const auto& tranche : shorts) age_q += age_of(tranche);
        const double total = unrealized + realized_total;
        f.current_position = qty_long - qty_short;

        // The comparison includes equality, so returning to the old peak restarts the duration
        // clock.
        if (k == 0 || total >= peak) {
            peak = total;
            peak_ts = t;
        } else {
            const double dd = peak - total;
            // The duration belongs to the deepest drawdown, not the longest. A peak of 500 at time
            // 10 and a total of 300 at time 30 give 200 and 20, and a later total of 350 changes
            // neither.
            if (dd > max_dd) {
                max_dd = dd;
                max_dd_dur = sat_sub(t, peak_ts);
            }
        }
        f.max_drawdown = max_dd;
        f.max_drawdown_duration = max_dd_dur;

        if (top.size() > 0 && positive_sum >= 1e-10) f.profit_concentration = top.top_sum() / positive_sum;

        // A neutral 1.0 stands until there is at least one gain and one loss. After gains of 30
        // and 10 and a loss of 10 the ratio is 20 / 10 = 2.
        if (n_gains == 0 || n_losses == 0) {
            f.gain_loss_ratio = 1.0;
        } else {
            const double mg = gains_sum / static_cast<double>(n_gains);
            const double ml = std::fabs(losses_sum) / static_cast<double>(n_losses);
            if (ml < 1e-10) f.gain_loss_ratio = mg > 0 ? INFINITY : 1.0;
            else f.gain_loss_ratio = mg / ml;
        }

        const double qty_all = qty_long + qty_short;
        f.avg_holding_duration = qty_all < 1e-10 ? 0.0 : age_q / qty_all;

        const int64_t elapsed = sat_sub(t, first_ts);
        // True for the first row and for further trades at the same timestamp. It also keeps the
        // divisions below away from zero.
        if (elapsed <= 0) {
            f.exposure_utilization = std::fabs(f.current_position) > 1e-10 ? 1.0 : 0.0;
            f.trading_density = 0.0;
        } else {
            f.exposure_utilization = static_cast<double>(exposure) / static_cast<double>(elapsed);
            const double minutes = static_cast<double>(elapsed) / 60'000'000'000.0;
            // k is still the count before this trade, hence the + 1. The third trade, two minutes
            // after the first, gives 1.5 per minute.
            f.trading_density = static_cast<double>(k + 1) / minutes;
        }

        // Closing trades add to the notional too, so the return is profit per amount traded.
        // Buying 100 at 10 and selling at 11 gives 100 / 2100, about 0.048.
        notional += std::fabs(P * V);
        f.cumulative_return = notional > 1e-10 ? total / notional : 0.0;
        // The ratios work on steps between consecutive cumulative returns. The first row has no
        // step, so Sharpe and Sortino stay 0 until the third.
        if (k > 0) {
            const double r = f.cumulative_return - prev_cum_return;
            inc.add(r);
            if (r < 0) neg.add(r);
        }
        if (inc.n >= 2) {
            const double mean = inc.sum / static_cast<double>(inc.n);
            const double sd = inc.sd();
            f.sharpe_ratio = sd >= 1e-10 ? mean / sd : 0.0;
            const double sdn = neg.sd();
            // Without two negative steps that differ noticeably there is no downside spread to
            // divide by, so a positive mean gives infinity. Consumers must accept non-finite
            // values here.
            if (neg.n >= 2 && sdn >= 1e-10) f.sortino_ratio = mean / sdn;
            else f.sortino_ratio = mean > 0 ? INFINITY : 0.0;
        }
        f.calmar_ratio = max_dd > 1e-10 ? total / max_dd : 0.0;
        // Subtracts the price move since the first trade. A return of 0.02 while the price went
        // from 10 to 10.1 leaves 0.01.
        f.excess_return = std::fabs(first_price) <= 1e-12
                              ? 0.0
                              : f.cumulative_return - (P - first_price) / first_price;
        cum_volume += V;
        f.cumulative_volume = cum_volume;

        if (!others) f.sync_rate_same_direction = 1.0;
        else f.sync_rate_same_direction = sync_rate(sync, d, t, window_ns);

        // Updated last, because the exposure and return steps above need the values of the
        // preceding row.
        prev_cum_return = f.cumulative_return;
        prev_ts = t;
        prev_position = f.current_position;
        ++k;
        out.push_back(f);
    }
    return out;
}

}  // namespace zb::agents
