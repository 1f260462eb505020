// Parameter-axis features of a target agent's trades among several agents: per-agent prefix sums
// of signed volume, forward-only window cursors and the axis statistics per target trade.
// Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/trading_features.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"

namespace zb::agents {

// Builds one 13-column feature row per target trade, describing how all the agents behaved in a
// time window centred on that trade. Agents are first ordered by parameter and their signed
// volumes turned into prefix sums. Each row then moves two cursors per agent, takes counts and net
// flows from them, and derives crowding, dispersion, slope, curvature and rank. The cursors only
// move forward and are kept between rows, so target trades and every agent's list must be in
// ascending timestamp order. The column names returned here must stay in the order in which the
// row is filled.
inline std::vector<std::string> param_axis_feature_names() {
    return {"timestamp", "crowding_index_same_direction", "active_agent_ratio", "param_dispersion_trade_count",
            "param_dispersion_signed_flow", "minority_score", "lead_lag_score", "param_slope_signed_flow",
            "param_curvature_signed_flow", "param_monotonicity_signed_flow", "param_turning_points_signed_flow",
            "response_nonlinearity", "target_flow_rank"};
}

// Must equal the number of names above and the highest row index written below plus one.
inline constexpr std::size_t kAxisColumns = 13;

// Every trade list except the target's, in agent order.
inline std::vector<const std::vector<AgentTrade>*> collect_other_agent_trades(
    const std::vector<std::vector<AgentTrade>>& all, std::size_t target) {
    // The pointers refer into `all`, so they hold only while that vector lives and is not resized.
    std::vector<const std::vector<AgentTrade>*> out;
    for (std::size_t k = 0; k < all.size(); ++k)
        if (k != target) out.push_back(&all[k]);
    return out;
}

// Divides by n, not n - 1, so a single value gives 0; an empty vector would give 0/0, and the
// caller asks only with two or more agents.
inline double population_sd(const std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double s = 0.0;
    for (double x : v) s += x;
    const double mean = s / n;
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / n);
}

// `target` must be an index into `all`, because flow[target] is read for the rank; the target's
// own trades also count in the crowd, the active agents and the total flow.
inline Result<Matrix<double>> compute_param_axis_features(const std::vector<AgentTrade>& target_trades,
                                                          std::size_t target,
                                                          const std::vector<std::vector<AgentTrade>>& all,
                                                          int64_t param_window_ns,
                                                          const std::optional<std::vector<double>>& params) {
    const std::size_t N = all.size();
    if (target_trades.empty() || N == 0) return Matrix<double>(0, kAxisColumns);
    if (params && params->size() != N) return value_error("all_agent_params 长度必须与Agent数量一致");
    std::vector<double> param(N);
    // Without given parameters the agent's index serves as its parameter, giving evenly spaced x
    // values 0, 1, 2 and so on.
    for (std::size_t k = 0; k < N; ++k) param[k] = params ? (*params)[k] : static_cast<double>(k);
    // Stable order by parameter; NaN parameters go last, ties keep the agent order.
    std::vector<std::size_t> order(N);
    std::iota(order.begin(), order.end(), std::size_t{0});
    stable_sort_by_key(order.begin(), order.end(), [&](std::size_t k) { return param[k]; });
    std::vector<double> x(N);
    for (std::size_t i = 0; i < N; ++i) x[i] = param[order[i]];
    double xbar = 0.0;
    for (double v : x) xbar += v;
    xbar /= static_cast<double>(N);
    // Depends on the parameters alone, so it is computed once for all rows. It is 0 when all
    // parameters are equal and NaN when one is NaN; both make the slope 0 below.
    double sxx = 0.0;
    for (double v : x) sxx += (v - xbar) * (v - xbar);

    // Half the window lies on each side of the trade: 10 gives h = 5 and the closed range [E - 5,
    // E + 5]. Widths below 2, negative ones included, give h = 1.
    int64_t h = param_window_ns / 2;
    if (h < 1) h = 1;

    std::vector<std::vector<double>> F(N);
    for (std::size_t k = 0; k < N; ++k) {
        // One extra leading zero lets the flow of trades [s, e) be F[e] - F[s], even when s is 0.
        F[k].assign(all[k].size() + 1, 0.0);
        for (std::size_t j = 0; j < all[k].size(); ++j)
            F[k][j + 1] = F[k][j] + direction_sign_int(all[k][j].direction) * all[k][j].volume;
    }
    std::vector<std::size_t> start(N, 0), end(N, 0);

    ZB_CHECK(common::checked_elements(target_trades.size(), kAxisColumns, sizeof(double)));
    Matrix<double> m(target_trades.size(), kAxisColumns, 0.0);
    std::vector<double> cnt(N), flow(N), y(N);
    const double dn = static_cast<double>(N);
    // The call's stop token, looked at per row, counting the agents read and the window steps taken.
    common::StopEvery stop(common::current_stop_token());
    std::size_t moved = 0;
    for (std::size_t r = 0; r < target_trades.size(); ++r) {
        // The exchange hands over the cursor steps of the previous row and resets the counter, so
        // each step is counted once.
        if (stop.after(N + 1 + std::exchange(moved, 0))) return common::stopped();
        const int64_t E = target_trades[r].timestamp;
        const double G = direction_sign_int(target_trades[r].direction);
        const int64_t lo = sat_sub(E, h), hi = sat_add(E, h);
        std::size_t active = 0, others_active = 0, leaders = 0, crowd = 0;
        for (std::size_t k = 0; k < N; ++k) {
            const auto& tl = all[k];
            cnt[k] = 0.0;
            flow[k] = 0.0;
            // An agent without trades keeps count and flow 0 but still counts in the denominator
            // dn.
            if (tl.empty()) continue;
            std::size_t& s = start[k];
            std::size_t& e = end[k];
            const std::size_t s_was = s, e_was = e;
            while (s < tl.size() && tl[s].timestamp < lo) ++s;
            // When the window jumps over trades, s can pass the old e; without this the unsigned e
            // - s would wrap. With h = 5, going from E = 100 to E = 200 moves s past a trade at
            // 150 that e never reached.
            if (e < s) e = s;
            while (e < tl.size() && tl[e].timestamp <= hi) ++e;
            moved += (s - s_was) + (e - e_was);
            const std::size_t c = e - s;
            cnt[k] = static_cast<double>(c);
            flow[k] = F[k][e] - F[k][s];
            if (c > 0) {
                ++active;
                if (k != target) {
                    ++others_active;
                    if (tl[s].timestamp >= E) ++leaders;
                }
            }
            // Strictly positive only, so an agent with zero net flow joins neither side.
            if (flow[k] * G > 0) ++crowd;
        }
        double* row = m.row_ptr(r);
        row[0] = static_cast<double>(E);
        row[1] = static_cast<double>(crowd) / dn;
        row[2] = static_cast<double>(active) / dn;
        if (N >= 2) {
            row[3] = population_sd(cnt);
            row[4] = population_sd(flow);
        }
        double total = 0.0;
        for (double f : flow) total += f;
        // Totals within 1e-12 of zero count as balanced, so rounding residue does not pick a
        // majority side.
        const double sign = total > 1e-12 ? 1.0 : (total < -1e-12 ? -1.0 : 0.0);
        row[5] = (sign != 0.0 && sign != G) ? 1.0 : 0.0;
        row[6] = others_active == 0 ? 0.0 : static_cast<double>(leaders) / static_cast<double>(others_active);
        // Puts the flows into the same parameter order as x; slope, curvature and steps below rely
        // on this pairing.
        for (std::size_t i = 0; i < N; ++i) y[i] = flow[order[i]];
        double slope = 0.0;
        if (N >= 2 && std::fabs(sxx) >= 1e-12) {
            double ybar = 0.0;
            for (double v : y) ybar += v;
            ybar /= dn;
            double sxy = 0.0;
            for (std::size_t i = 0; i < N; ++i) sxy += (x[i] - xbar) * (y[i] - ybar);
            slope = sxy / sxx;
        }
        double curvature = 0.0;
        if (N >= 3) {
            double sum = 0.0;
            std::size_t used = 0;
            for (std::size_t i = 1; i + 1 < N; ++i) {
                const double dx1 = x[i] - x[i - 1], dx2 = x[i + 1] - x[i];
                // Written as a negated >= so that NaN gaps are skipped along with equal
                // parameters, which would divide by zero.
                if (!(std::fabs(dx1) >= 1e-12) || !(std::fabs(dx2) >= 1e-12)) continue;
                const double half = (x[i + 1] - x[i - 1]) * 0.5;
                if (!(std::fabs(half) >= 1e-12)) continue;
                // Second difference on uneven spacing: x = 0, 1, 2 with y = 0, 1, 4 has slopes 1
                // and 3 and half = 1, giving 2.
                sum += ((y[i + 1] - y[i]) / dx2 - (y[i] - y[i - 1]) / dx1) / half;
                ++used;
            }
            if (used) curvature = sum / static_cast<double>(used);
        }
        std::size_t ups = 0, downs = 0, turns = 0;
        int prev = 0;
        for (std::size_t i = 1; i < N; ++i) {
            const double dl = y[i] - y[i - 1];
            const int step = dl > 1e-12 ? 1 : (dl < -1e-12 ? -1 : 0);
            // Flat steps leave prev unchanged, so a rise, a plateau and a fall still make one
            // turn.
            if (step == 0) continue;
            if (step > 0) ++ups;
            else ++downs;
            if (prev != 0 && prev != step) ++turns;
            prev = step;
        }
        row[7] = slope;
        row[8] = curvature;
        if (ups + downs > 0) {
            // Share of the dominant direction: y = 1, 3, 2, 5 has two rises and one fall, giving
            // 2/3 here and 2 turns.
            row[9] = static_cast<double>(ups > downs ? ups : downs) / static_cast<double>(ups + downs);
            row[10] = static_cast<double>(turns);
        }
        // The small term keeps the division defined at slope 0, where a curvature of 2 gives 2e12.
        row[11] = std::fabs(curvature) / (std::fabs(slope) + 1e-12);
        std::size_t below = 0;
        // Ties and the target itself count, so flows 1, 3, 3, 5 with a target flow of 3 give 3/4.
        for (double f : flow)
            if (f <= flow[target]) ++below;
        row[12] = static_cast<double>(below) / dn;
    }
    return m;
}

}  // namespace zb::agents
