// Python entries of the agent trading features: one agent, or a target agent among several with
// the sync rate and the parameter axis; and the three column-name lists.
#include <optional>
#include <string>
#include <vector>

#include "agents/event_matrix.hpp"
#include "agents/param_axis.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"

using namespace zb::py;
using namespace zb::agents;

namespace {

using U64Arr1 = kind::Array<uint64_t, 1>;

struct MarketArgs {
    ArrayRef<int64_t, 1> ts;
    ArrayRef<double, 1> prices, volumes, turnovers;
    ArrayRef<int32_t, 1> flags;
    ArrayRef<int64_t, 1> bids, asks;
};

bool convert_market(Call& call, MarketArgs& m) {
    return call.arg<kind::I64Arr1>(0, m.ts) && call.arg<kind::F64Arr1>(1, m.prices) &&
           call.arg<kind::F64Arr1>(2, m.volumes) && call.arg<kind::F64Arr1>(3, m.turnovers) &&
           call.arg<kind::I32Arr1>(4, m.flags) && call.arg<kind::I64Arr1>(5, m.bids) &&
           call.arg<kind::I64Arr1>(6, m.asks);
}

// Contiguity, emptiness, lengths and the two windows, in that order.
std::optional<zb::PendingPyError> check_market(const MarketArgs& m, int64_t window_ns, int64_t grid_ns) {
    const bool contiguous = m.ts.contiguous() && m.prices.contiguous() && m.volumes.contiguous() &&
                            m.turnovers.contiguous() && m.flags.contiguous() && m.bids.contiguous() &&
                            m.asks.contiguous();
    if (!contiguous) return zb::type_error("The given array is not contiguous");
    const auto n = m.ts.size();
    if (n == 0) return zb::value_error("市场数据为空");
    if (m.prices.size() != n || m.volumes.size() != n || m.turnovers.size() != n || m.flags.size() != n ||
        m.bids.size() != n || m.asks.size() != n)
        return zb::value_error(
            "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长");
    if (window_ns <= 0) return zb::value_error("window_ms 必须为正数");
    if (grid_ns <= 0) return zb::value_error("grid_ms 必须为正数");
    return std::nullopt;
}

std::vector<FeatureTick> make_ticks(const MarketArgs& m) {
    const auto ts = normalize_timestamps_to_ns(m.ts.view1(), static_cast<std::size_t>(m.ts.size()));
    return build_feature_ticks<zb::ArrayView1<int64_t>>(ts, m.prices.view1(), m.volumes.view1(),
                                                        m.turnovers.view1(), m.flags.view1(), m.bids.view1(),
                                                        m.asks.view1());
}

struct AgentArrays {
    ArrayRef<uint64_t, 1> idx;
    ArrayRef<int32_t, 1> dirs;
    ArrayRef<double, 1> vols;
};

zb::Result<std::vector<AgentTrade>> agent_trades(const AgentArrays& a, const std::vector<FeatureTick>& ticks,
                                                 const std::string& name) {
    if (!a.idx.contiguous() || !a.dirs.contiguous() || !a.vols.contiguous())
        return zb::type_error("The given array is not contiguous");
    return build_agent_trades(a.idx.view1(), a.dirs.view1(), a.vols.view1(), ticks, name);
}

struct FeatureResult {
    zb::Matrix<double> events, grid, axis;
    std::vector<std::string> axis_names;
};

// Event matrix and time grid of one agent's trades.
zb::Result<FeatureResult> events_and_grid(const std::vector<FeatureTick>& ticks,
                                          const std::vector<AgentTrade>& trades, int64_t window_ns,
                                          int64_t grid_ns,
                                          const std::optional<std::vector<const std::vector<AgentTrade>*>>& others) {
    const auto ev = compute_event_features(ticks, trades, window_ns, others);
    if (zb::common::current_stop_token().stop_requested()) return zb::common::stopped();
    ZB_TRY(auto em, build_event_matrix(ev, trades, ticks));
    ZB_TRY(auto grid, compute_time_grid_features(trades, ev, em.signed_volume, em.direction_flip, em.impact_1s,
                                                 em.impact_5s, grid_ns));
    FeatureResult r;
    r.events = std::move(em.matrix);
    r.grid = std::move(grid);
    return r;
}

PyObject* result_tuple(FeatureResult&& r) {
    return tuple_steal({array(std::move(r.events)), list(event_feature_names()), array(std::move(r.grid)),
                        list(time_grid_feature_names()), array(std::move(r.axis)), list(r.axis_names)});
}

}  // namespace

ZB_FUNCTION(compute_agent_trading_features, 10,
            "Python可调用的特征计算函数（单Agent版本）\n\n返回值：\n1) 事件级特征矩阵 + 列名\n"
            "2) 时间栅格特征矩阵 + 列名\n3) 参数轴特征矩阵 + 列名（单Agent版本为空矩阵）",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "agent_market_indices", "agent_directions", "agent_volumes",
            "window_ms", "grid_ms") {
    MarketArgs m;
    AgentArrays a;
    int64_t window_ms = 10000, grid_ms = 1000;
    if (!convert_market(call, m) || !call.arg<U64Arr1>(7, a.idx) || !call.arg<kind::I32Arr1>(8, a.dirs) ||
        !call.arg<kind::F64Arr1>(9, a.vols) || !call.opt<kind::I64>(10, window_ms, NoneIs::Value) ||
        !call.opt<kind::I64>(11, grid_ms, NoneIs::Value))
        return nullptr;
    const int64_t window_ns = ms_to_ns(window_ms), grid_ns = ms_to_ns(grid_ms);
    if (auto e = check_market(m, window_ns, grid_ns)) return raise(*e);
    const auto ticks = make_ticks(m);
    auto trades = agent_trades(a, ticks, "Agent");
    if (!trades.ok()) return raise(trades.error());
    auto ran = run_interruptible([&] { return events_and_grid(ticks, trades.value(), window_ns, grid_ns, std::nullopt); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    r.value().axis = zb::Matrix<double>(trades.value().size(), 0);
    return result_tuple(std::move(r.value()));
}

ZB_FUNCTION(compute_agent_trading_features_multi, 11, "Python可调用的多Agent特征计算（含同步率、参数轴特征）",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "all_agent_market_indices", "all_agent_directions",
            "all_agent_volumes", "target_agent_idx", "window_ms", "grid_ms", "param_window_ms", "all_agent_params") {
    MarketArgs m;
    std::vector<ArrayRef<uint64_t, 1>> all_idx;
    std::vector<ArrayRef<int32_t, 1>> all_dirs;
    std::vector<ArrayRef<double, 1>> all_vols;
    uint64_t target = 0;
    int64_t window_ms = 10000, grid_ms = 1000, param_window_ms = 2000;
    std::optional<std::vector<double>> params;
    if (!convert_market(call, m) || !call.arg<kind::List<U64Arr1>>(7, all_idx) ||
        !call.arg<kind::List<kind::I32Arr1>>(8, all_dirs) || !call.arg<kind::List<kind::F64Arr1>>(9, all_vols) ||
        !call.arg<kind::U64>(10, target) || !call.opt<kind::I64>(11, window_ms, NoneIs::Value) ||
        !call.opt<kind::I64>(12, grid_ms, NoneIs::Value) || !call.opt<kind::I64>(13, param_window_ms, NoneIs::Value) ||
        !call.maybe<kind::List<kind::Float>>(14, params))
        return nullptr;
    const int64_t window_ns = ms_to_ns(window_ms), grid_ns = ms_to_ns(grid_ms);
    const int64_t param_window_ns = ms_to_ns(param_window_ms);
    if (auto e = check_market(m, window_ns, grid_ns)) return raise(*e);
    if (param_window_ns <= 0) return raise(zb::value_error("param_window_ms 必须为正数"));
    const auto ticks = make_ticks(m);
    const std::size_t n = all_idx.size();
    if (n == 0) return raise(zb::value_error("没有Agent数据"));
    if (all_dirs.size() != n || all_vols.size() != n)
        return raise(zb::value_error("all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致"));
    if (target >= n) return raise(zb::value_error("目标Agent索引 " + std::to_string(target) + " 超出范围"));
    std::vector<std::vector<AgentTrade>> lists(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (!all_idx[k].contiguous() || !all_dirs[k].contiguous() || !all_vols[k].contiguous())
            return not_contiguous();
        auto tr = build_agent_trades(all_idx[k].view1(), all_dirs[k].view1(), all_vols[k].view1(), ticks,
                                     "Agent " + std::to_string(k));
        if (!tr.ok()) return raise(tr.error());
        lists[k] = std::move(tr.value());
    }
    const auto others = collect_other_agent_trades(lists, static_cast<std::size_t>(target));
    auto ran = run_interruptible([&]() -> zb::Result<FeatureResult> {
        ZB_TRY(auto r, events_and_grid(ticks, lists[target], window_ns, grid_ns, others));
        ZB_TRY(r.axis, compute_param_axis_features(lists[target], static_cast<std::size_t>(target), lists,
                                                   param_window_ns, params));
        return r;
    });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    r.value().axis_names = param_axis_feature_names();
    return result_tuple(std::move(r.value()));
}

ZB_FUNCTION_NOARGS(get_agent_feature_names, "获取事件级特征列名（Base + 快速扩展）") {
    return list(event_feature_names());
}

ZB_FUNCTION_NOARGS(get_agent_time_grid_feature_names, "获取时间栅格特征列名") {
    return list(time_grid_feature_names());
}

ZB_FUNCTION_NOARGS(get_agent_param_axis_feature_names, "获取参数轴特征列名") {
    return list(param_axis_feature_names());
}
