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

// Element i of each of the seven arrays describes the same market tick. That holds only after
// check_market has confirmed equal lengths, so nothing should index across the arrays before then.
struct MarketArgs {
    ArrayRef<int64_t, 1> ts;
    ArrayRef<double, 1> prices, volumes, turnovers;
    ArrayRef<int32_t, 1> flags;
    ArrayRef<int64_t, 1> bids, asks;
};

// Reads positions 0 to 6, so both compute entries must keep these seven parameters first and in
// this order. The && chain stops at the first argument that fails to convert. Callers answer false
// with a plain nullptr, which in Python's C API means an exception has to be set already.
bool convert_market(Call& call, MarketArgs& m) {
    return call.arg<kind::I64Arr1>(0, m.ts) && call.arg<kind::F64Arr1>(1, m.prices) &&
           call.arg<kind::F64Arr1>(2, m.volumes) && call.arg<kind::F64Arr1>(3, m.turnovers) &&
           call.arg<kind::I32Arr1>(4, m.flags) && call.arg<kind::I64Arr1>(5, m.bids) &&
           call.arg<kind::I64Arr1>(6, m.asks);
}

// Contiguity, emptiness, lengths and the two windows, in that order.
std::optional<zb::PendingPyError> check_market(const MarketArgs& m, int64_t window_ns, int64_t grid_ns) {
    // Tested before anything else, so a strided array gives the TypeError even when it is also
    // empty or of the wrong length.
    const bool contiguous = m.ts.contiguous() && m.prices.contiguous() && m.volumes.contiguous() &&
                            m.turnovers.contiguous() && m.flags.contiguous() && m.bids.contiguous() &&
                            m.asks.contiguous();
    if (!contiguous) return zb::type_error("The given array is not contiguous");
    const auto n = m.ts.size();
    // Comes before the length comparison: empty timestamps beside non-empty prices are reported as
    // missing market data, not as a length mismatch.
    if (n == 0) return zb::value_error("市场数据为空");
    if (m.prices.size() != n || m.volumes.size() != n || m.turnovers.size() != n || m.flags.size() != n ||
        m.bids.size() != n || m.asks.size() != n)
        return zb::value_error(
            "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长");
    // The windows arrive here in nanoseconds although the messages name the millisecond arguments.
    // ms_to_ns saturates instead of wrapping, so the sign survives: 0 and negative values are
    // rejected here, while a huge positive window becomes kI64Max and passes.
    if (window_ns <= 0) return zb::value_error("window_ms 必须为正数");
    if (grid_ns <= 0) return zb::value_error("grid_ms 必须为正数");
    return std::nullopt;
}

// Takes the element count from the timestamps alone, so check_market has to run first to guarantee
// that the other six columns are just as long.
std::vector<FeatureTick> make_ticks(const MarketArgs& m) {
    // From here on tick times are nanoseconds whatever unit the caller used. For timestamps 0,
    // 1000, ..., 5000 the range is 5000 and the smallest step 1000, both under the nanosecond
    // thresholds, so they count as milliseconds and 1000 becomes 1,000,000,000.
    const auto ts = normalize_timestamps_to_ns(m.ts.view1(), static_cast<std::size_t>(m.ts.size()));
    return build_feature_ticks<zb::ArrayView1<int64_t>>(ts, m.prices.view1(), m.volumes.view1(),
                                                        m.turnovers.view1(), m.flags.view1(), m.bids.view1(),
                                                        m.asks.view1());
}

// Parallel arrays for a single agent: entry i of each describes the same trade. The multi-agent
// entry keeps three lists of arrays instead and does not use this type.
struct AgentArrays {
    ArrayRef<uint64_t, 1> idx;
    ArrayRef<int32_t, 1> dirs;
    ArrayRef<double, 1> vols;
};

// Errors come back in the Result and are not raised here, so the caller decides when to turn them
// into a Python exception. The name is handed on so that error messages can say which agent is
// meant.
zb::Result<std::vector<AgentTrade>> agent_trades(const AgentArrays& a, const std::vector<FeatureTick>& ticks,
                                                 const std::string& name) {
    if (!a.idx.contiguous() || !a.dirs.contiguous() || !a.vols.contiguous())
        return zb::type_error("The given array is not contiguous");
    return build_agent_trades(a.idx.view1(), a.dirs.view1(), a.vols.view1(), ticks, name);
}

// Filled in two steps: events_and_grid sets events and grid, then the calling entry sets axis, and
// axis_names where there are axis columns.
struct FeatureResult {
    zb::Matrix<double> events, grid, axis;
    std::vector<std::string> axis_names;
};

// Event matrix and time grid of one agent's trades.
zb::Result<FeatureResult> events_and_grid(const std::vector<FeatureTick>& ticks,
                                          const std::vector<AgentTrade>& trades, int64_t window_ns,
                                          int64_t grid_ns,
                                          const std::optional<std::vector<const std::vector<AgentTrade>*>>& others) {
    // An absent others is not the same as an empty list. The single-agent entry passes nullopt and
    // documents a sync rate of 1.0, whereas the multi-agent entry always passes a collection and
    // documents 0 when the target is the only agent.
    const auto ev = compute_event_features(ticks, trades, window_ns, others);
    // The event features come back as a plain vector with no way to signal an interruption, so the
    // stop token is checked here before ev is used any further.
    if (zb::common::current_stop_token().stop_requested()) return zb::common::stopped();
    // Must precede the grid, which reuses the signed volumes, flips and impacts computed here
    // instead of deriving them again.
    ZB_TRY(auto em, build_event_matrix(ev, trades, ticks));
    ZB_TRY(auto grid, compute_time_grid_features(trades, ev, em.signed_volume, em.direction_flip, em.impact_1s,
                                                 em.impact_5s, grid_ns));
    FeatureResult r;
    // Only the matrix is moved out, and only once the grid is finished. The side vectors in em
    // have served their purpose and go away with it.
    r.events = std::move(em.matrix);
    r.grid = std::move(grid);
    return r;
}

// Fixes the public order of the six results: each matrix is followed by its column names. The
// matrices are moved out, so the caller must not read them from r afterwards. The event and grid
// names come from the same functions that the name-list entries return.
PyObject* result_tuple(FeatureResult&& r) {
    return tuple_steal({array(std::move(r.events)), list(event_feature_names()), array(std::move(r.grid)),
                        list(time_grid_feature_names()), array(std::move(r.axis)), list(r.axis_names)});
}

}  // namespace

// The count 10 covers the required arguments at positions 0 to 9; window_ms and grid_ms follow as
// optional ones. The body converts, validates, builds ticks and then trades, computes inside
// run_interruptible, and only then creates Python results.
ZB_FUNCTION(compute_agent_trading_features, 10,
            "Python可调用的特征计算函数（单Agent版本）\n"
            "\n"
            "返回值：\n"
            "1) 事件级特征矩阵 + 列名\n"
            "2) 时间栅格特征矩阵 + 列名\n"
            "3) 参数轴特征矩阵 + 列名（单Agent版本为空矩阵）\n"
            "\n"
            "描述一个 Agent 在逐笔成交流上的交易：每笔 Agent 交易一行事件特征（交易前后窗口内的市场、该笔成交的订单号、\n"
            "先进先出持仓的盈亏、回撤与风险比率等 23 个基础特征加 9 个扩展特征），以及按 grid_ms 切分的时间栅格统计。\n"
            "多个 Agent 之间的同步率和参数轴特征用 compute_agent_trading_features_multi。\n"
            "\n"
            "参数:\n"
            "  market_timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断，规则同 Agent 模拟函数），须非递减\n"
            "  market_prices: 一维 float64 数组 (n,)，成交价\n"
            "  market_volumes: 一维 float64 数组 (n,)，成交量\n"
            "  market_turnovers: 一维 float64 数组 (n,)，成交额\n"
            "  market_flags: 一维 int32 数组 (n,)，66 主动买、83 主动卖\n"
            "  bid_order_ids: 一维 int64 数组 (n,)，买方订单号\n"
            "  ask_order_ids: 一维 int64 数组 (n,)，卖方订单号\n"
            "  agent_market_indices: 一维 uint64 数组，每笔 Agent 交易所在的成交下标（升序，可相等；int64 数组不被接受）\n"
            "  agent_directions: 一维 int32 数组，66 买、83 卖\n"
            "  agent_volumes: 一维 float64 数组，每笔交易量\n"
            "  window_ms: int，事件特征的回看与前看窗口（毫秒，须为正），默认 10000（省略时；None 为 TypeError）\n"
            "  grid_ms: int，时间栅格的格宽（毫秒，须为正），默认 1000\n"
            "\n"
            "返回:\n"
            "  6 元组 (事件矩阵, 事件列名, 栅格矩阵, 栅格列名, 参数轴矩阵, 参数轴列名)：\n"
            "    事件矩阵 float64 (交易笔数, 32)，列名同 get_agent_feature_names()；单 Agent 时 sync_rate_same_direction 恒为 1.0\n"
            "    栅格矩阵 float64 (格数, 11)，从第一笔到最后一笔交易所在的格（含空格），列名同 get_agent_time_grid_feature_names()\n"
            "    参数轴矩阵 float64 (交易笔数, 0)，列名为空列表\n"
            "  无定义的值为 0 而非 NaN。Agent 模拟函数结果中的 market_indices、directions、volumes 可直接传入。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个数组不连续；dtype 不符（如 agent 下标给 int64）为 TypeError\n"
            "  ValueError \"市场数据为空\"；\"市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长\"\n"
            "  ValueError \"window_ms 必须为正数\"；\"grid_ms 必须为正数\"\n"
            "  ValueError \"Agent交易数据为空\"；\"Agent的 market_indices/directions/volumes 长度必须一致\"；\n"
            "    \"Agent交易索引 <i> 超出市场数据范围\"；\"Agent的 market_indices 必须按升序排列\"\n"
            "  ValueError \"交易时间戳不是非递减的：最后一笔交易早于第一个栅格（市场时间戳须按升序排列）\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.arange(0, 6000, 1000, dtype=np.int64)            # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> bid, ask = np.arange(1, 7, dtype=np.int64), np.arange(101, 107, dtype=np.int64)\n"
            "  >>> r = simulate_momentum_agents_py(ts, px, vol, fl, [\"m1\"], [1000], [0.05], [False], [100], [0], [True])[0]\n"
            "  >>> ev, ev_names, grid, grid_names, axis, axis_names = compute_agent_trading_features(\n"
            "  ...     ts, px, vol, px * vol, fl, bid, ask, r[\"market_indices\"], r[\"directions\"], r[\"volumes\"])\n"
            "  >>> ev.shape, grid.shape, axis.shape\n"
            "  ((5, 32), (5, 11), (5, 0))\n"
            "  >>> ev[:, ev_names.index(\"current_position\")]\n"
            "  array([100., 200., 100.,   0., 100.])",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "agent_market_indices", "agent_directions", "agent_volumes",
            "window_ms", "grid_ms") {
    MarketArgs m;
    AgentArrays a;
    // These values stay in place when the argument is omitted. An explicit None is not treated as
    // omitted, because NoneIs::Value sends it through the integer conversion, documented to end in
    // a TypeError.
    int64_t window_ms = 10000, grid_ms = 1000;
    // The positions must agree with the order of the parameter names at the end of the macro
    // arguments; inserting a parameter shifts every index after it.
    if (!convert_market(call, m) || !call.arg<U64Arr1>(7, a.idx) || !call.arg<kind::I32Arr1>(8, a.dirs) ||
        !call.arg<kind::F64Arr1>(9, a.vols) || !call.opt<kind::I64>(10, window_ms, NoneIs::Value) ||
        !call.opt<kind::I64>(11, grid_ms, NoneIs::Value))
        return nullptr;
    // Converted before validation because check_market and the feature code both work in
    // nanoseconds: the default 10000 becomes 10,000,000,000.
    const int64_t window_ns = ms_to_ns(window_ms), grid_ns = ms_to_ns(grid_ms);
    if (auto e = check_market(m, window_ns, grid_ns)) return raise(*e);
    const auto ticks = make_ticks(m);
    // Trades are built against the finished ticks, so the market data is validated before any
    // agent error can be reported.
    auto trades = agent_trades(a, ticks, "Agent");
    if (!trades.ok()) return raise(trades.error());
    // The lambda touches only C++ data and captures by reference, so ticks and trades must outlive
    // the call, as they do on this frame. There are two layers of failure: an empty ran means the
    // run itself was broken off and nullptr is returned at once, while a failed Result inside it
    // carries an error that still has to be raised.
    auto ran = run_interruptible([&] { return events_and_grid(ticks, trades.value(), window_ns, grid_ns, std::nullopt); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    // Zero columns but one row per trade, so five trades give shape (5, 0) and the row count still
    // matches the event matrix. axis_names stays empty to match.
    r.value().axis = zb::Matrix<double>(trades.value().size(), 0);
    return result_tuple(std::move(r.value()));
}

// Follows the same path as the single-agent entry, with 11 required arguments because
// target_agent_idx is added. Trade lists are built for all agents, but event and grid features
// only for the target. The others feed the sync rate, and the full set feeds the parameter axis.
ZB_FUNCTION(compute_agent_trading_features_multi, 11, "Python可调用的多Agent特征计算（含同步率、参数轴特征）\n"
            "\n"
            "与 compute_agent_trading_features 相同地计算目标 Agent（target_agent_idx）的事件特征和时间栅格，另外以其他 Agent\n"
            "的交易计算同步率 sync_rate_same_direction，并给出参数轴特征：每笔目标交易前后 param_window_ms 内各 Agent 的活跃\n"
            "程度、净成交量、拥挤度、领先滞后，以及净流量沿参数轴（按 all_agent_params 排序的 Agent）的斜率、曲率、单调性和\n"
            "拐点。只有一个 Agent 时用单 Agent 版本（那里同步率为 1.0，这里为 0）。\n"
            "\n"
            "参数:\n"
            "  market_timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断，规则同 Agent 模拟函数），须非递减\n"
            "  market_prices: 一维 float64 数组 (n,)，成交价\n"
            "  market_volumes: 一维 float64 数组 (n,)，成交量\n"
            "  market_turnovers: 一维 float64 数组 (n,)，成交额\n"
            "  market_flags: 一维 int32 数组 (n,)，66 主动买、83 主动卖\n"
            "  bid_order_ids: 一维 int64 数组 (n,)，买方订单号\n"
            "  ask_order_ids: 一维 int64 数组 (n,)，卖方订单号\n"
            "  all_agent_market_indices: 一维 uint64 数组的序列，每个 Agent 一个（规则同 agent_market_indices）\n"
            "  all_agent_directions: 一维 int32 数组的序列（66 买、83 卖）\n"
            "  all_agent_volumes: 一维 float64 数组的序列\n"
            "  target_agent_idx: 非负 int，目标 Agent 在列表中的位置\n"
            "  window_ms: int，事件特征的回看与前看窗口（毫秒，须为正），默认 10000（省略时；None 为 TypeError）\n"
            "  grid_ms: int，时间栅格的格宽（毫秒，须为正），默认 1000\n"
            "  param_window_ms: int，参数轴特征的窗口（毫秒，须为正），默认 2000\n"
            "  all_agent_params: float 序列（每个 Agent 一个）或 None（默认，以 Agent 在列表中的位置作参数）\n"
            "\n"
            "返回:\n"
            "  6 元组 (事件矩阵 (目标交易笔数, 32), 事件列名, 栅格矩阵 (格数, 11), 栅格列名, 参数轴矩阵 (目标交易笔数, 13),\n"
            "  参数轴列名（同 get_agent_param_axis_feature_names()）)，均为 float64，无定义的值为 0\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个数组不连续；dtype 不符（如 agent 下标给 int64）为 TypeError\n"
            "  ValueError \"市场数据为空\"；\"市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长\"\n"
            "  ValueError \"window_ms 必须为正数\"；\"grid_ms 必须为正数\"\n"
            "  ValueError \"param_window_ms 必须为正数\"；\"没有Agent数据\"；\n"
            "    \"all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致\"；\"目标Agent索引 <i> 超出范围\"\n"
            "  ValueError \"Agent k交易数据为空\" 等（同单 Agent 版本，名称为 \"Agent k\"）；\"all_agent_params 长度必须与Agent数量一致\"\n"
            "  OverflowError：target_agent_idx 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.arange(0, 6000, 1000, dtype=np.int64)            # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> bid, ask = np.arange(1, 7, dtype=np.int64), np.arange(101, 107, dtype=np.int64)\n"
            "  >>> agents = simulate_follow_flow_agents_py(ts, px, vol, fl, [\"a\", \"b\"], [1000, 1000], [2000, 1000],\n"
            "  ...                                         [500.0, 500.0], [0, 0])\n"
            "  >>> out = compute_agent_trading_features_multi(ts, px, vol, px * vol, fl, bid, ask,\n"
            "  ...     [a[\"market_indices\"] for a in agents], [a[\"directions\"] for a in agents],\n"
            "  ...     [a[\"volumes\"] for a in agents], 0)\n"
            "  >>> out[0].shape, out[2].shape, out[4].shape\n"
            "  ((4, 32), (5, 11), (4, 13))\n"
            "  >>> out[4][:, out[5].index(\"active_agent_ratio\")]\n"
            "  array([1., 1., 1., 1.])",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "all_agent_market_indices", "all_agent_directions",
            "all_agent_volumes", "target_agent_idx", "window_ms", "grid_ms", "param_window_ms", "all_agent_params") {
    MarketArgs m;
    // One array per agent in each list, with the position in the list as the agent's number. The
    // three lists are converted independently, so their lengths can still differ at this point.
    std::vector<ArrayRef<uint64_t, 1>> all_idx;
    std::vector<ArrayRef<int32_t, 1>> all_dirs;
    std::vector<ArrayRef<double, 1>> all_vols;
    // Unsigned, so a negative index already fails during conversion, documented as an
    // OverflowError, and only the upper bound needs a check below.
    uint64_t target = 0;
    int64_t window_ms = 10000, grid_ms = 1000, param_window_ms = 2000;
    // Remains disengaged when the caller gives None or nothing; the documented fallback is then
    // the agent's list position as its parameter.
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
    // Tested after check_market, so bad market data or a bad window_ms is reported ahead of a bad
    // param_window_ms.
    if (param_window_ns <= 0) return raise(zb::value_error("param_window_ms 必须为正数"));
    // Built once and shared by all agents, since their trades refer to the same market by index.
    const auto ticks = make_ticks(m);
    const std::size_t n = all_idx.size();
    if (n == 0) return raise(zb::value_error("没有Agent数据"));
    // The loop below indexes all three lists with the same k, so their lengths must agree before
    // it starts.
    if (all_dirs.size() != n || all_vols.size() != n)
        return raise(zb::value_error("all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致"));
    // n is at least 1 here, which leaves 0 to n - 1 as valid targets. The later casts to size_t
    // and the lists[target] accesses rely on this check.
    if (target >= n) return raise(zb::value_error("目标Agent索引 " + std::to_string(target) + " 超出范围"));
    // Sized once and filled in place, so lists[k] is always agent k, in the order of the caller's
    // arguments.
    std::vector<std::vector<AgentTrade>> lists(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Checked agent by agent inside the loop, so a trade error of agent 0 is raised before a
        // strided array of agent 1 is noticed.
        if (!all_idx[k].contiguous() || !all_dirs[k].contiguous() || !all_vols[k].contiguous())
            return not_contiguous();
        auto tr = build_agent_trades(all_idx[k].view1(), all_dirs[k].view1(), all_vols[k].view1(), ticks,
                                     "Agent " + std::to_string(k));
        if (!tr.ok()) return raise(tr.error());
        lists[k] = std::move(tr.value());
    }
    // The event features take the other agents as pointers to trade lists, not as copies. lists
    // must therefore be complete before this call and must not be resized or changed until the
    // computation has ended.
    const auto others = collect_other_agent_trades(lists, static_cast<std::size_t>(target));
    // The return type is spelled out because the body returns both errors, through ZB_TRY, and a
    // plain FeatureResult; both have to convert to one Result.
    auto ran = run_interruptible([&]() -> zb::Result<FeatureResult> {
        ZB_TRY(auto r, events_and_grid(ticks, lists[target], window_ns, grid_ns, others));
        // Receives every list including the target's own, unlike the event features, which see the
        // target and the others separately. An error here discards the events and grid already
        // computed.
        ZB_TRY(r.axis, compute_param_axis_features(lists[target], static_cast<std::size_t>(target), lists,
                                                   param_window_ns, params));
        return r;
    });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    // Set only after success; the names must stay in step with the columns
    // compute_param_axis_features writes.
    r.value().axis_names = param_axis_feature_names();
    return result_tuple(std::move(r.value()));
}

ZB_FUNCTION_NOARGS(get_agent_feature_names, "获取事件级特征列名（Base + 快速扩展）\n"
            "\n"
            "返回:\n"
            "  list[str]，32 个列名：23 个基础特征后接 9 个扩展特征，即 compute_agent_trading_features 事件矩阵的列\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回同一组列名\n"
            "\n"
            "示例:\n"
            "  >>> names = get_agent_feature_names()\n"
            "  >>> len(names), names[0], names[-1]\n"
            "  (32, 'timestamp', 'burstiness_running')") {
    // The same function labels the event matrix in result_tuple, so this list and the returned
    // names cannot drift apart.
    return list(event_feature_names());
}

ZB_FUNCTION_NOARGS(get_agent_time_grid_feature_names, "获取时间栅格特征列名\n"
            "\n"
            "返回:\n"
            "  list[str]，11 个列名，即 compute_agent_trading_features 栅格矩阵的列（grid_timestamp 为格起点，纳秒）\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回同一组列名\n"
            "\n"
            "示例:\n"
            "  >>> names = get_agent_time_grid_feature_names()\n"
            "  >>> len(names), names[:3]\n"
            "  (11, ['grid_timestamp', 'trade_count', 'trade_density'])") {
    return list(time_grid_feature_names());
}

ZB_FUNCTION_NOARGS(get_agent_param_axis_feature_names, "获取参数轴特征列名\n"
            "\n"
            "返回:\n"
            "  list[str]，13 个列名，即 compute_agent_trading_features_multi 参数轴矩阵的列\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回同一组列名\n"
            "\n"
            "示例:\n"
            "  >>> names = get_agent_param_axis_feature_names()\n"
            "  >>> len(names), names[:2]\n"
            "  (13, ['timestamp', 'crowding_index_same_direction'])") {
    return list(param_axis_feature_names());
}
