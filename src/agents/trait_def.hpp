// The six agent kinds and the interface of the four flow kinds. Python-free.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/simulator_utils.hpp"

namespace zb::agents {

// Settings and trade history common to the six kinds. MomentumAgent and BuyRatioAgent use it
// directly, while the flow kinds also put the TradingAgent interface on top.
struct AgentBase {
    std::string name;
    int64_t window = 0;
    int64_t trade_size = 0;
    int64_t cooldown = 0;
    bool allow_short = true;
    std::vector<AgentTrade> trades;
    // The start value takes part in the cooldown check like a real trade at -1. With a cooldown of
    // 5 the first trade is possible from time 4.
    int64_t last_trade_time = -1;
    WindowState state;

    AgentBase(std::string_view n, int64_t w, int64_t size, int64_t cd, bool shorts)
        : name(n), window(w), trade_size(size), cooldown(cd), allow_short(shorts) {}

    // The gap saturates, so a tick at the int64 limit is never mistaken for an early one.
    bool can_trade(int64_t t) const { return cooldown <= 0 || sat_sub(t, last_trade_time) >= cooldown; }
    // Appends and restarts the cooldown in one step. It does not consult can_trade, so the caller
    // has to ask first.
    void record(int64_t t, std::size_t index, int32_t direction, double price) {
        trades.push_back(AgentTrade{t, static_cast<uint64_t>(index), static_cast<double>(trade_size), price, direction});
        last_trade_time = t;
    }
};

// Virtual interface through which the flow kinds can be driven without knowing the concrete type.
// Deciding and recording are separate: decide does not add a trade, and the cooldown starts only
// when record_trade is called.
class TradingAgent {
public:
    virtual ~TradingAgent() = default;
    virtual std::string_view name() const = 0;
    virtual int32_t decide(const Market& m, std::size_t index, int64_t timestamp) = 0;
    virtual int64_t trade_size() const = 0;
    virtual bool can_trade(int64_t timestamp) const = 0;
    // Written once on top of the virtual accessors, so an implementer supplies storage and size
    // but no recording logic. It builds the same record as AgentBase::record.
    void record_trade(int64_t timestamp, std::size_t index, int32_t direction, double price) {
        trades_mut().push_back(
            AgentTrade{timestamp, static_cast<uint64_t>(index), static_cast<double>(trade_size()), price, direction});
        set_last_trade_time(timestamp);
    }
    virtual const std::vector<AgentTrade>& trades() const = 0;
    virtual std::vector<AgentTrade>& trades_mut() = 0;
    virtual int64_t last_trade_time() const = 0;
    virtual void set_last_trade_time(int64_t t) = 0;
};

// Compares the current price with a reference price from the lookback window, either as a
// difference or as a fraction of the reference.
struct MomentumAgent : AgentBase {
    double threshold;
    bool is_percentage;
    MomentumAgent(std::string_view n, int64_t lookback, double thr, bool pct, int64_t size, int64_t cd, bool shorts)
        : AgentBase(n, lookback, size, cd, shorts), threshold(thr), is_percentage(pct) {}
    // The index is not checked here, so it must be below m.size().
    int32_t rule(const Market& m, std::size_t index) {
        const double p = m.ticks()[index].price;
        const double ref = reference_price(m, state, index, window);
        double change = p - ref;
        if (is_percentage) {
            // A fraction of a reference near zero would be meaningless, so no signal is given.
            if (std::fabs(ref) < 1e-10) return 0;
            change = change / ref;
        }
        // Strict comparisons: a change equal to the threshold does nothing, and NaN fails both
        // tests and ends at 0. As a fraction, price 102 against 100 is 0.02 and buys at a
        // threshold of 0.01.
        if (change > threshold) return kBuy;
        if (change < -threshold && allow_short) return kSell;
        return 0;
    }
};

struct BuyRatioAgent : AgentBase {
    double threshold;
    BuyRatioAgent(std::string_view n, int64_t lookback, double thr, int64_t size, int64_t cd, bool shorts)
        : AgentBase(n, lookback, size, cd, shorts), threshold(thr) {}
    // Tries the rule first on volume figures evaluated with IntervalOps, and accepts that answer
    // unless the arithmetic reports it as unsure. Otherwise the volumes are summed again by
    // volume_linear and the same rule decides with ExactOps.
    int32_t rule(const Market& m, std::size_t index) {
        const std::size_t s0 = m.lower(state.recent, sat_sub(m.ts(index), window));
        // The range [s, e) includes the current tick, and the min keeps the start from passing the
        // end.
        const std::size_t e = index + 1, s = std::min(s0, e);
        const auto b = m.buy_volume(s, e), t = m.all_volume(s, e);
        if (b && t) {
            IntervalOps o;
            const int32_t r = buy_ratio_rule(o, *b, *t, threshold, allow_short);
            if (!o.unsure) return r;
        }
        // Left uninitialized because volume_linear fills both through its reference parameters.
        double bv, tv;
        m.volume_linear(s, e, bv, tv);
        ExactOps x;
        return buy_ratio_rule(x, bv, tv, threshold, allow_short);
    }
};

// Common part of the flow kinds: trade size 100, shorts allowed, their own trend window.
template <class Self>
struct FlowAgent : AgentBase, TradingAgent {
    // The base receives the trend window as its `window`, so the same value is held twice. The
    // rules read trend_window, and changing only one of them would leave the two out of step.
    int64_t short_window, trend_window;
    FlowAgent(std::string_view n, int64_t sw, int64_t tw, int64_t cd)
        : AgentBase(n, tw, 100, cd, true), short_window(sw), trend_window(tw) {}
    double change(const Market& m, std::size_t index) {
        return m.ticks()[index].price - reference_price(m, state, index, trend_window);
    }
    // The bounds check for every flow rule sits here, so a rule called directly must get a valid
    // index. The cast picks the derived rule at compile time, which requires Self to be the class
    // that inherits from this template.
    int32_t decide(const Market& m, std::size_t index, int64_t) final {
        if (index >= m.size()) return 0;
        return static_cast<Self*>(this)->rule(m, index);
    }
    // Every flow rule acts only on a strictly rising or falling price, so a flat (or NaN) change
    // needs no window sums.
    static bool flat(double c) { return !(c < 0 || c > 0); }
    // These overrides join the two bases, which share several member names. The AgentBase:: prefix
    // is required: without it the name would mean the override itself.
    std::string_view name() const final { return AgentBase::name; }
    int64_t trade_size() const final { return AgentBase::trade_size; }
    bool can_trade(int64_t t) const final { return AgentBase::can_trade(t); }
    const std::vector<AgentTrade>& trades() const final { return AgentBase::trades; }
    std::vector<AgentTrade>& trades_mut() final { return AgentBase::trades; }
    int64_t last_trade_time() const final { return AgentBase::last_trade_time; }
    void set_last_trade_time(int64_t t) final { AgentBase::last_trade_time = t; }
};

// Needs the price change over the trend window and the flows of one short window. The cheap flat
// test comes first, so decide_one_window is not called when the price did not move.
struct BottomFishingAgent : FlowAgent<BottomFishingAgent> {
    BottomFishingAgent(std::string_view n, int64_t sw, int64_t tw, int64_t cd) : FlowAgent(n, sw, tw, cd) {}
    int32_t rule(const Market& m, std::size_t index) {
        const double c = change(m, index);
        if (flat(c)) return 0;
        return decide_one_window(m, state, index, short_window, [c](auto& o, const auto& b, const auto& s) {
            return bottom_fishing_rule(o, c, b, s);
        });
    }
};

// Same path as BottomFishingAgent, with an amount threshold passed on to the rule.
struct FollowFlowAgent : FlowAgent<FollowFlowAgent> {
    double amount_threshold;
    FollowFlowAgent(std::string_view n, int64_t sw, int64_t tw, double thr, int64_t cd)
        : FlowAgent(n, sw, tw, cd), amount_threshold(thr) {}
    int32_t rule(const Market& m, std::size_t index) {
        // The threshold is copied to a local so the lambda holds plain values and does not capture
        // the agent.
        const double c = change(m, index), thr = amount_threshold;
        if (flat(c)) return 0;
        return decide_one_window(m, state, index, short_window, [c, thr](auto& o, const auto& b, const auto& s) {
            return follow_flow_rule(o, c, b, s, thr);
        });
    }
};

// Looks at two windows, so its rule receives two pairs of flows in the order decide_two_windows
// supplies them. The threshold and the factor are both doubles, so swapping them in the
// constructor or the rule call would compile unnoticed.
struct AccelerationFollowAgent : FlowAgent<AccelerationFollowAgent> {
    double amount_threshold, acceleration_factor;
    AccelerationFollowAgent(std::string_view n, int64_t sw, int64_t tw, double thr, double f, int64_t cd)
        : FlowAgent(n, sw, tw, cd), amount_threshold(thr), acceleration_factor(f) {}
    int32_t rule(const Market& m, std::size_t index) {
        const double c = change(m, index), thr = amount_threshold, f = acceleration_factor;
        if (flat(c)) return 0;
        return decide_two_windows(m, state, index, short_window,
                                  [c, thr, f](auto& o, const auto& rb, const auto& rs, const auto& pb, const auto& ps) {
                                      return acceleration_rule(o, c, rb, rs, pb, ps, thr, f);
                                  });
    }
};

// Same structure as AccelerationFollowAgent but with a decay factor and exhaustion_rule.
struct ExhaustionReversalAgent : FlowAgent<ExhaustionReversalAgent> {
    double amount_threshold, decay_factor;
    ExhaustionReversalAgent(std::string_view n, int64_t sw, int64_t tw, double thr, double d, int64_t cd)
        : FlowAgent(n, sw, tw, cd), amount_threshold(thr), decay_factor(d) {}
    int32_t rule(const Market& m, std::size_t index) {
        const double c = change(m, index), thr = amount_threshold, d = decay_factor;
        if (flat(c)) return 0;
        return decide_two_windows(m, state, index, short_window,
                                  [c, thr, d](auto& o, const auto& rb, const auto& rs, const auto& pb, const auto& ps) {
                                      return exhaustion_rule(o, c, rb, rs, pb, ps, thr, d);
                                  });
    }
};

}  // namespace zb::agents
