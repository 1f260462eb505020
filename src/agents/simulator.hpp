// The simulation loop over the ticks, one routine per agent kind plus the mixed one. Python-free.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "agents/trait_def.hpp"
#include "core/stop_token.hpp"

namespace zb::agents {

// Replays the market ticks in order and collects, per agent, the trades its decisions produce with
// running volumes and position. On each tick every agent is asked first whether it may trade, then
// for a direction, and a non-zero direction is recorded in the agent before it is added to its
// result. Result j belongs to agent j throughout. One template serves the vectors of a single
// agent kind, while the mixed routine goes through the TradingAgent interface with the same steps.
struct AgentResult {
    std::string name;
    std::vector<AgentTrade> trades;
    uint64_t n_trades = 0;
    double total_buy_volume = 0.0;
    double total_sell_volume = 0.0;
    int64_t final_position = 0;
};

// Float to int64, saturating: NaN gives 0, out-of-range values the nearest limit.
inline int64_t saturating_i64(double v) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, one past the largest int64, so >= is needed to keep
    // that value from the cast.
    if (v >= 9223372036854775807.0) return kI64Max;
    if (v <= -9223372036854775808.0) return kI64Min;
    return static_cast<int64_t>(v);
}

// Any direction other than kBuy is booked as a sell, so callers must filter out 0 first. The
// position moves by the truncated volume: 2.7 adds 2.7 to the total but 2 to the position.
inline void add_trade(AgentResult& r, int64_t t, std::size_t i, double v, double price, int32_t dir) {
    if (dir == kBuy) {
        r.total_buy_volume += v;
        r.final_position = sat_add(r.final_position, saturating_i64(v));
    } else {
        r.total_sell_volume += v;
        r.final_position = sat_sub(r.final_position, saturating_i64(v));
    }
    r.trades.push_back(AgentTrade{t, static_cast<uint64_t>(i), v, price, dir});
    ++r.n_trades;
}

template <class Agent>
std::vector<AgentResult> simulate_kind(const Market& m, std::vector<Agent>& agents) {
    std::vector<AgentResult> out(agents.size());
    // Names are set before any return, so agents without trades are still identified.
    for (std::size_t j = 0; j < agents.size(); ++j) out[j].name = agents[j].AgentBase::name;
    if (agents.empty()) return out;
    const auto& ticks = m.ticks();
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // Also passes on the cursor steps made since the previous tick, so it must run once per
        // tick.
        if (m.tick_done()) return out;  // a stopped call's trades are dropped
        const int64_t t = ticks[i].timestamp;
        for (std::size_t j = 0; j < agents.size(); ++j) {
            Agent& a = agents[j];
            // The qualified call is bound at compile time, without virtual dispatch.
            if (!a.AgentBase::can_trade(t)) continue;
            const int32_t dir = a.rule(m, i);
            if (dir == 0) continue;
            a.record(t, i, dir, ticks[i].price);
            add_trade(out[j], t, i, static_cast<double>(a.AgentBase::trade_size), ticks[i].price, dir);
        }
    }
    return out;
}

inline std::vector<AgentResult> simulate_momentum_agents(const Market& m, std::vector<MomentumAgent>& a) {
    return simulate_kind(m, a);
}
inline std::vector<AgentResult> simulate_buy_ratio_agents(const Market& m, std::vector<BuyRatioAgent>& a) {
    return simulate_kind(m, a);
}
inline std::vector<AgentResult> simulate_bottom_fishing_agents(const Market& m, std::vector<BottomFishingAgent>& a) {
    return simulate_kind(m, a);
}
inline std::vector<AgentResult> simulate_follow_flow_agents(const Market& m, std::vector<FollowFlowAgent>& a) {
    return simulate_kind(m, a);
}
inline std::vector<AgentResult> simulate_acceleration_follow_agents(const Market& m,
                                                                    std::vector<AccelerationFollowAgent>& a) {
    return simulate_kind(m, a);
}
inline std::vector<AgentResult> simulate_exhaustion_reversal_agents(const Market& m,
                                                                    std::vector<ExhaustionReversalAgent>& a) {
    return simulate_kind(m, a);
}

// Each pointer must be non-null, since it is dereferenced without a test, the first time for its
// name.
inline std::vector<AgentResult> simulate_agents(const Market& m, std::vector<std::unique_ptr<TradingAgent>>& agents) {
    std::vector<AgentResult> out(agents.size());
    for (std::size_t j = 0; j < agents.size(); ++j) out[j].name = std::string(agents[j]->name());
    if (agents.empty()) return out;
    const auto& ticks = m.ticks();
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        if (m.tick_done()) return out;  // a stopped call's trades are dropped
        const int64_t t = ticks[i].timestamp;
        for (std::size_t j = 0; j < agents.size(); ++j) {
            TradingAgent& a = *agents[j];
            // Asked before decide, so an agent that may not trade does no window work on this
            // tick.
            if (!a.can_trade(t)) continue;
            const int32_t dir = a.decide(m, i, t);
            if (dir == 0) continue;
            a.record_trade(t, i, dir, ticks[i].price);
            add_trade(out[j], t, i, static_cast<double>(a.trade_size()), ticks[i].price, dir);
        }
    }
    return out;
}

}  // namespace zb::agents
