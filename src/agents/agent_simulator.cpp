// Python entries of the agent simulations: one per agent kind and the mixed flow-kind run.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/simulator.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;
using namespace zb::agents;

namespace {

// The four market columns as taken from Python, kept together so that each entry passes one object
// on to market_ticks. Index i in all four describes the same market trade, which holds only once
// the lengths have been compared, so nothing should index across them before market_ticks has
// succeeded.
struct MarketArgs {
    ArrayRef<int64_t, 1> ts;
    ArrayRef<double, 1> prices, volumes;
    ArrayRef<int32_t, 1> flags;
};

// Reads positions 0 to 4, which all seven entries share, so an entry's own lists start at position
// 5. On false the callers return nullptr without raising anything themselves, so they rely on the
// failed conversion having set the Python exception.
bool convert_market(Call& call, MarketArgs& m, std::vector<std::string>& names) {
    // The && chain stops at the first argument that does not convert, so the reported error
    // belongs to the leftmost bad argument and later ones are not touched while an exception is
    // pending.
    return call.arg<kind::I64Arr1>(0, m.ts) && call.arg<kind::F64Arr1>(1, m.prices) &&
           call.arg<kind::F64Arr1>(2, m.volumes) && call.arg<kind::I32Arr1>(3, m.flags) &&
           call.arg<kind::List<kind::Str>>(4, names);
}

// Contiguity, then the ticks (emptiness and lengths), then the agent names.
zb::Result<std::vector<MarketTick>> market_ticks(const MarketArgs& m, const std::vector<std::string>& names) {
    // Must come before the view1() calls below, so that the builder is only given views of
    // contiguous arrays. A strided slice such as prices[::2] ends here with a TypeError, while the
    // later checks give a ValueError.
    if (!m.ts.contiguous() || !m.prices.contiguous() || !m.volumes.contiguous() || !m.flags.contiguous())
        return zb::type_error("The given array is not contiguous");
    // Turns each array size into the std::size_t that is passed to the builder next to its view.
    auto sz = [](const auto& a) { return static_cast<std::size_t>(a.size()); };
    // All four lengths are passed, not just one, because the builder is where a mismatch between
    // the columns gets reported. A failure leaves the function here, so a bad market is reported
    // before an empty name list.
    ZB_TRY(auto ticks, build_market_ticks(m.ts.view1(), sz(m.ts), m.prices.view1(), sz(m.prices), m.volumes.view1(),
                                          sz(m.volumes), m.flags.view1(), sz(m.flags)));
    // Without this check an empty name list with equally empty settings would pass same_lengths,
    // since 0 equals 0 everywhere, and the call would go on to a run with no agents.
    if (names.empty()) return zb::value_error("agent_names 不能为空");
    return ticks;
}

// Compares any number of lists, whatever their element types, with one expected size by folding
// over &&. With n = 2 and sizes 2, 2, 1 the result is false. It tells only that some list differs,
// not which one, so the callers' message is a general one.
template <class... L>
bool same_lengths(std::size_t n, const L&... lists) {
    return ((lists.size() == n) && ...);
}

// Returns the error for the first negative value, or nullopt when there is none; zero and an empty
// list pass. It does not raise: the caller hands the result to raise(). The name argument must be
// the Python parameter name, as it becomes the start of the message.
std::optional<zb::PendingPyError> non_negative(const std::vector<int64_t>& v, const char* name) {
    for (int64_t x : v)
        if (x < 0) return zb::value_error(std::string(name) + " 不能为负数");
    return std::nullopt;
}
// The counterpart of non_negative for floating-point amounts. The parameter name is fixed in the
// message, so this fits only lists that Python callers know as amount_thresholds. A threshold of
// exactly 0 is accepted.
std::optional<zb::PendingPyError> thresholds_non_negative(const std::vector<double>& v) {
    for (double x : v)
        if (x < 0) return zb::value_error("amount_thresholds 不能为负数");
    return std::nullopt;
}

// Collects the market index of each trade into a fresh 64-bit column, in trade order. It reads the
// trades, so results_to_py has to call it before it clears them. No trades gives an array of
// length 0 rather than None.
PyObject* owned_array_u64(const std::vector<AgentTrade>& t) {
    std::vector<uint64_t> v(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) v[k] = t[k].market_index;
    return array(std::move(v));
}

// Consumes the results and returns a new reference to a list with one dict per agent in the same
// order, or nullptr after a failed Python call. It creates Python objects throughout, so the GIL
// must be held.
PyObject* results_to_py(std::vector<AgentResult>&& results) {
    // A new list of this size starts with NULL slots, and its deallocation tolerates them. That is
    // why the error paths below can drop a half-filled list with a single Py_DECREF.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(results.size()));
    if (!out) return nullptr;
    for (std::size_t j = 0; j < results.size(); ++j) {
        AgentResult& r = results[j];
        const std::size_t n = r.trades.size();
        // The trades are records, but Python gets one array per field, so each record is split
        // across parallel columns. Element k of every column, market_indices included, belongs to
        // the same trade.
        std::vector<int32_t> dirs(n);
        std::vector<double> vols(n), prices(n);
        for (std::size_t k = 0; k < n; ++k) {
            dirs[k] = r.trades[k].direction;
            vols[k] = r.trades[k].volume;
            prices[k] = r.trades[k].price;
        }
        PyObject* d = PyDict_New();
        if (!d) {
            Py_DECREF(out);
            return nullptr;
        }
        // PyList_SET_ITEM steals the reference, so from here the list owns the dict and d is only
        // borrowed. Storing the dict before filling it means that releasing the list also releases
        // the dict when a later step fails.
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(j), d);
        // Every value is created up front as a new reference that this function must release, and
        // some may be nullptr. Elements of a braced list are evaluated from left to right, and the
        // dict keeps insertion order, so the order of these rows is the key order Python sees.
        const std::pair<const char*, PyObject*> items[] = {
            {"name", to_py(r.name)},
            {"n_trades", to_py(r.n_trades)},
            {"total_buy_volume", to_py(r.total_buy_volume)},
            {"total_sell_volume", to_py(r.total_sell_volume)},
            {"final_position", to_py(r.final_position)},
            {"market_indices", owned_array_u64(r.trades)},
            {"directions", array(std::move(dirs))},
            {"volumes", array(std::move(vols))},
            {"prices", array(std::move(prices))},
        };
        bool ok = true;
        // The loop runs through all items even after a failure, because each value still holds a
        // reference to give back. Leaving with break would leak the rest.
        for (const auto& [key, value] : items) {
            // Once ok is false the short circuit skips further dict calls, so the first exception
            // stays the one reported. A nullptr value counts as a failure of its own and is not
            // passed to the dict.
            if (ok && (value == nullptr || PyDict_SetItemString(d, key, value) < 0)) ok = false;
            // PyDict_SetItemString takes its own reference instead of stealing ours, so ours is
            // dropped on success as well as on failure. The X form is needed because the value may
            // be nullptr.
            Py_XDECREF(value);
        }
        // Dropping the list frees this dict and those of all earlier agents, so the caller gets
        // either the complete result or nothing.
        if (!ok) {
            Py_DECREF(out);
            return nullptr;
        }
        // This agent's records are now in arrays, so their memory can go before the next agent is
        // converted. Otherwise both forms of every agent's trades would exist at once at the end.
        // clear() alone keeps the capacity, hence the shrink request after it. Nothing may read
        // r.trades beyond this point.
        r.trades.clear();
        r.trades.shrink_to_fit();
    }
    return out;
}

// Shared last stage of the entries that run a single agent kind: it builds the market, simulates,
// and converts the results. The agents sit by value in a vector of their concrete type. The mixed
// entry cannot use this, since its agents differ in type, and repeats the same steps with
// simulate_agents.
template <class Agent>
PyObject* run_kind(const std::vector<MarketTick>& ticks, std::vector<Agent>& agents, unsigned need) {
    // Building the market is inside the interruptible call together with the simulation, so both
    // long steps are covered by it. The lambda captures by reference, so ticks and agents must
    // stay alive until the call returns, which the entries ensure by holding them as locals.
    auto r = run_interruptible([&] {
        // The need value tells the market which optional data the agent kind reads: 0 for
        // momentum, kVolume for buy ratio, kFlow for the flow kinds. A new kind has to pass what
        // its rule uses.
        const Market m(ticks, need);
        return simulate_kind(m, agents);
    });
    // No result means the run did not finish, for example after Ctrl-C. Returning nullptr relies
    // on the exception already being set.
    if (!r) return nullptr;
    return results_to_py(std::move(*r));
}

// Unicode White_Space code points.
bool is_white_space(uint32_t c) {
    // Expects decoded code points, not bytes. 0x85 and 0xA0 also occur as continuation bytes
    // inside UTF-8 characters: 加 is E5 8A A0, so a byte-wise test would find a space in it. The
    // full-width space 0x3000 counts, so names typed with a Chinese input method still trim
    // properly.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of valid UTF-8 text with their byte offsets.
std::vector<std::pair<uint32_t, std::size_t>> code_points(const std::string& s) {
    std::vector<std::pair<uint32_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: below 0x80 is ASCII, below 0xE0 starts two
        // bytes, below 0xF0 three, and the rest four. This holds only for lead bytes, so i must
        // always stand at the start of a character.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Keeps the reads below within the string if the last sequence is cut short. The loop
        // still advances by at least one byte, so it ends.
        if (i + len > s.size()) len = s.size() - i;
        // Keeps only the payload bits of the lead byte: all 7 for ASCII, then 5, 4 or 3 as the
        // sequence gets longer.
        uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte adds its low six bits. For E3 80 80 the lead gives 3, the next
        // byte makes it 0xC0, and the last one 0x3000, the full-width space.
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // The offset is kept beside the code point so that the trimming in parse_agent_type can
        // cut the original bytes without encoding anything again.
        out.emplace_back(c, i);
        i += len;
    }
    return out;
}

// The flow kinds the mixed entry can build. None is not a kind but the answer for text that
// matches no alias, and the entry turns it into an error.
enum class FlowKind { None, BottomFishing, FollowFlow, Acceleration, Exhaustion };

// Trims white space on both sides, lowers ASCII letters and then looks for an exact alias. So "
// Bottom " gives BottomFishing, while a mere prefix such as "accel" gives None.
FlowKind parse_agent_type(const std::string& item) {
    const auto cps = code_points(item);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_white_space(cps[a].first)) ++a;
    while (b > a && is_white_space(cps[b - 1].first)) --b;
    // Empty or all-blank text ends here. The check is also needed for the next line, because
    // cps[a] would lie past the end when nothing is left.
    if (a == b) return FlowKind::None;
    // Converts code point positions back to byte offsets; b is one past the last kept character,
    // so its offset is the end of the kept text. For a full-width space, "follow" and one ordinary
    // space, a = 1 and b = 7, which gives bytes 3 to 9 and the six letters between them.
    const std::size_t from = cps[a].second, to = b < cps.size() ? cps[b].second : item.size();
    std::string s = item.substr(from, to - from);
    // Only A to Z change. Bytes of multi-byte characters are 0x80 or above and fall outside that
    // range, so Chinese aliases pass through intact, and the result does not depend on the locale.
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The comparison is byte by byte, so the Chinese literals must be compiled as UTF-8 to equal
    // text coming from Python. Aliases have to be written in lower case here, because the input
    // has already been lowered.
    for (const char* t : {"bottom", "chaodi", "抄底", "bottom_fishing", "bottom_fishing_agent"})
        if (s == t) return FlowKind::BottomFishing;
    for (const char* t : {"follow", "gensui", "跟随", "follow_flow", "follow_flow_agent"})
        if (s == t) return FlowKind::FollowFlow;
    // These contain the follow-flow aliases as parts, such as 跟随 within 加速跟随. Whole-string
    // equality keeps the kinds apart, so the order of the four loops does not matter; it would
    // with substring matching.
    for (const char* t : {"accel_follow", "jiasu_gensui", "加速跟随", "acceleration_follow", "acceleration_follow_agent"})
        if (s == t) return FlowKind::Acceleration;
    // 衰竭抄底 belongs here although 抄底 alone means bottom fishing.
    for (const char* t : {"exhaustion", "shuaijie_fanzhuan", "衰竭抄底", "衰竭反转", "exhaustion_reversal",
                          "exhaustion_reversal_agent"})
        if (s == t) return FlowKind::Exhaustion;
    // Unknown text is not an error at this level, because only the caller knows the list index
    // that its message needs.
    return FlowKind::None;
}

// A bool item held in a byte, so that a list of them converts item by item.
struct BoolItem {
    using type = unsigned char;
    // std::vector<bool> packs its elements and cannot hand out a bool& to one of them, hence the
    // byte. The value goes through a local bool and out is written only on success, as exactly 0
    // or 1. What counts as a bool is decided by kind::Bool alone.
    static bool convert(PyObject* o, unsigned char& out) {
        bool b = false;
        if (!kind::Bool::convert(o, b)) return false;
        out = b ? 1 : 0;
        return true;
    }
};

using I64List = kind::List<kind::I64>;
using FList = kind::List<kind::Float>;
using BList = kind::List<BoolItem>;
using SList = kind::List<kind::Str>;

}  // namespace

// Follows the sequence the other entries use too: convert, check the market and names, compare
// list lengths, check values, build the agents, run. The count 11, the parameter names at the end
// and the positions given to call.arg describe the same argument list, so adding or moving a
// parameter means changing all three together.
ZB_FUNCTION(simulate_momentum_agents_py, 11, "Python可调用的动量型Agent模拟函数\n"
            "\n"
            "动量型 Agent：价格变化 = 当前价 - 回看窗口起点处的价格（is_percentage 时除以该参考价，参考价绝对值小于 1e-10\n"
            "时不交易）；变化大于 threshold 时买入，小于 -threshold 且允许做空时卖出。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  lookback_ms_list: int 序列，回看窗口（毫秒，不能为负）\n"
            "  thresholds: float 序列，价格变化阈值（绝对值；is_percentages 为 True 时为比例，0.01 即 1%）\n"
            "  is_percentages: bool 序列，阈值是否按比例（只接受 bool）\n"
            "  fixed_trade_sizes: int 序列，每笔交易量（不能为负）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "  allow_shorts: bool 序列，是否允许卖出（只接受 bool）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_momentum_agents_py(ts, px, vol, fl, [\"m1\"], [1000], [0.05], [False], [100], [0], [True])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"final_position\"], r[0][\"directions\"]\n"
            "  (5, 100, array([66, 66, 83, 83, 66], dtype=int32))", "timestamps", "prices", "volumes",
            "flags", "agent_names", "lookback_ms_list", "thresholds", "is_percentages", "fixed_trade_sizes",
            "cooldown_ms_list", "allow_shorts") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> lookback, sizes, cooldown;
    std::vector<double> thr;
    // Byte vectors rather than vectors of bool, to match the element type of BoolItem.
    std::vector<unsigned char> pct, shorts;
    // The positions follow the Python signature and not the order of the declarations above: the
    // trade sizes are number 8, between the percentage switches and the cooldowns.
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, lookback) || !call.arg<FList>(6, thr) ||
        !call.arg<BList>(7, pct) || !call.arg<I64List>(8, sizes) || !call.arg<I64List>(9, cooldown) ||
        !call.arg<BList>(10, shorts))
        return nullptr;
    // The result owns the ticks and stays a local until the run is over, because run_kind receives
    // them by reference.
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    // The loop that builds the agents indexes every list up to names.size(), so equal lengths are
    // a precondition for it and not only a courtesy to the caller.
    if (!same_lengths(names.size(), lookback, thr, pct, sizes, cooldown, shorts))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    // The braced list runs all three checks before the loop looks at the first answer. With
    // several bad lists the order here decides which is reported: a negative lookback comes before
    // a negative cooldown, and that before a negative size.
    for (auto e : {non_negative(lookback, "lookback_ms_list"), non_negative(cooldown, "cooldown_ms_list"),
                   non_negative(sizes, "fixed_trade_sizes")})
        if (e) return raise(*e);
    std::vector<MomentumAgent> agents;
    agents.reserve(names.size());
    // Windows and cooldowns arrive in milliseconds while the ticks use nanoseconds, so both are
    // converted here; 1000 ms becomes 1,000,000,000 ns. The trade size is a quantity and is passed
    // as it is.
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(lookback[i]), thr[i], pct[i] != 0, sizes[i], ms_to_ns(cooldown[i]),
                            shorts[i] != 0);
    // Passes 0 because the momentum rule needs only times and prices. In the documented example
    // the changes after the first tick are +0.1, +0.1, -0.1, -0.1 and +0.2, all beyond 0.05, so
    // three buys and two sells of 100 leave a position of 100.
    return run_kind(ticks.value(), agents, 0);
}

// Same sequence as the momentum entry without the percentage switch, since a ratio has no absolute
// form. Every position after the thresholds is therefore one lower than there, which matters when
// code is carried over between the two.
ZB_FUNCTION(simulate_buy_ratio_agents_py, 10, "Python可调用的主买占比型Agent模拟函数\n"
            "\n"
            "主买占比型 Agent：回看窗口内（含当前笔）主动买成交量占全部成交量的比例（总量小于 1e-10 时为 0）大于 threshold\n"
            "时买入，小于 1 - threshold 且允许做空时卖出。按成交量而非成交额计算。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  lookback_ms_list: int 序列，回看窗口（毫秒，不能为负）\n"
            "  thresholds: float 序列，主买占比阈值\n"
            "  fixed_trade_sizes: int 序列，每笔交易量（不能为负）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "  allow_shorts: bool 序列，是否允许卖出（只接受 bool）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_buy_ratio_agents_py(ts, px, vol, fl, [\"b1\"], [2000], [0.6], [100], [0], [True])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"directions\"]\n"
            "  (6, array([66, 66, 66, 83, 83, 83], dtype=int32))", "timestamps", "prices",
            "volumes", "flags", "agent_names", "lookback_ms_list", "thresholds", "fixed_trade_sizes",
            "cooldown_ms_list", "allow_shorts") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> lookback, sizes, cooldown;
    std::vector<double> thr;
    std::vector<unsigned char> shorts;
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, lookback) || !call.arg<FList>(6, thr) ||
        !call.arg<I64List>(7, sizes) || !call.arg<I64List>(8, cooldown) || !call.arg<BList>(9, shorts))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), lookback, thr, sizes, cooldown, shorts))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    // Sizes are checked here because this kind and momentum let the caller choose them; the flow
    // kinds take no size argument.
    for (auto e : {non_negative(lookback, "lookback_ms_list"), non_negative(cooldown, "cooldown_ms_list"),
                   non_negative(sizes, "fixed_trade_sizes")})
        if (e) return raise(*e);
    std::vector<BuyRatioAgent> agents;
    agents.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(lookback[i]), thr[i], sizes[i], ms_to_ns(cooldown[i]), shorts[i] != 0);
    // kVolume asks for the volume data that the ratio is computed from. In the documented example
    // the third tick sees 200 bought of 300, or 0.67, above 0.6, and buys. The fourth sees 100 of
    // 300, or 0.33, below 1 - 0.6 = 0.4, and sells.
    return run_kind(ticks.value(), agents, Market::kVolume);
}

// The only entry whose agents may differ in kind within one call. Each agent supplies a value in
// every list, also for settings its kind does not use, so that index i means the same agent
// throughout. The type text picks the class, and the factors are then checked only where that
// class uses them.
ZB_FUNCTION(simulate_thematic_agents_py, 12, "Python可调用的统一主题Agent模拟函数（可在同一批次混合多种agent_type）\n"
            "\n"
            "在一次回放中混合四种资金流 Agent，结果与分别调用各自的单一类型函数相同。只用一种类型时可直接用\n"
            "simulate_bottom_fishing_agents_py 等单一类型函数，它们只需要该类型用到的参数。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "四种资金流 Agent（每笔交易量固定为 100，价格变化按趋势窗口计算，资金流为短窗口内的主动买/卖成交额）:\n"
            "  bottom_fishing（抄底型）：价格下跌且短窗口内主动卖额不超过 1e-9 时买入；上涨且主动买额不超过 1e-9 时卖出\n"
            "  follow_flow（跟随型）：下跌且主动卖额大于 amount_threshold 时卖出；上涨且主动买额大于阈值时买入\n"
            "  acceleration_follow（加速跟随型）：比较最近一个短窗口与前一个短窗口的同向成交额，下跌且最近卖额大于阈值、\n"
            "    并不低于前一窗口的 acceleration_factor 倍时卖出；上涨时对买额同理买入\n"
            "  exhaustion_reversal（衰竭抄底型）：前一窗口的同向成交额大于阈值、最近一窗口不超过它的 decay_factor 倍时反向\n"
            "    交易（下跌时买入，上涨时卖出）\n"
            "  短窗口为 0 时，两种分窗口的 Agent 从不交易。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  agent_types: str 序列，每个 Agent 的类型：bottom_fishing / follow_flow / acceleration_follow /\n"
            "    exhaustion_reversal（含中英文别名）\n"
            "  short_window_ms_list: int 序列，短窗口（毫秒，不能为负），统计主动买卖成交额\n"
            "  trend_window_ms_list: int 序列，趋势窗口（毫秒，不能为负）：价格变化 = 当前价 - 趋势窗口起点处（时间不晚于\n"
            "    t - 趋势窗口的最后一笔）的价格\n"
            "  amount_thresholds: float 序列，成交额阈值（不能为负；抄底型不使用但同样检查）\n"
            "  acceleration_factors: float 序列，加速倍数（只对加速跟随型使用，须 >= 1.0）\n"
            "  decay_factors: float 序列，衰减比例（只对衰竭抄底型使用，须在 [0, 1] 内）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  ValueError \"agent_types[i] 无效: <给定值>，可选: bottom_fishing/follow_flow/acceleration_follow/exhaustion_reversal（含中英文别名）\"\n"
            "  ValueError \"acceleration_factors[i] 必须 >= 1.0\"；\"decay_factors[i] 必须在 [0, 1] 区间内\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_thematic_agents_py(ts, px, vol, fl, [\"a\", \"b\"], [\"follow_flow\", \"bottom_fishing\"],\n"
            "  ...                                 [1000, 1000], [2000, 2000], [500.0, 0.0], [1.0, 1.0], [0.5, 0.5], [0, 0])\n"
            "  >>> [(d[\"name\"], d[\"n_trades\"], d[\"final_position\"]) for d in r]\n"
            "  [('a', 4, 200), ('b', 0, 0)]",
            "timestamps", "prices", "volumes", "flags", "agent_names", "agent_types", "short_window_ms_list",
            "trend_window_ms_list", "amount_thresholds", "acceleration_factors", "decay_factors",
            "cooldown_ms_list") {
    MarketArgs m;
    std::vector<std::string> names, types;
    std::vector<int64_t> sw, tw, cooldown;
    std::vector<double> thr, acc, decay;
    if (!convert_market(call, m, names) || !call.arg<SList>(5, types) || !call.arg<I64List>(6, sw) ||
        !call.arg<I64List>(7, tw) || !call.arg<FList>(8, thr) || !call.arg<FList>(9, acc) ||
        !call.arg<FList>(10, decay) || !call.arg<I64List>(11, cooldown))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), types, sw, tw, thr, acc, decay, cooldown))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    // Thresholds are checked for all agents before any type is parsed, so a negative one is
    // refused even for a bottom-fishing agent that ignores it, and it is reported ahead of an
    // invalid type.
    for (auto e : {non_negative(sw, "short_window_ms_list"), non_negative(tw, "trend_window_ms_list"),
                   non_negative(cooldown, "cooldown_ms_list"), thresholds_non_negative(thr)})
        if (e) return raise(*e);
    // The concrete classes differ, so the agents are held through pointers to their common base.
    // The vector owns them, and an early return from the loop below frees those already built.
    std::vector<std::unique_ptr<TradingAgent>> agents;
    agents.reserve(names.size());
    // Parsing, factor checks and construction happen in one pass, so with several bad agents the
    // one with the lowest index is reported, whichever of its settings is wrong.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Zero-based, as a Python caller would index the lists; it is used only in the error
        // messages.
        const std::string idx = std::to_string(i);
        const int64_t s = ms_to_ns(sw[i]), t = ms_to_ns(tw[i]), c = ms_to_ns(cooldown[i]);
        switch (parse_agent_type(types[i])) {
            // The message repeats the text as it was given, before trimming and lowering, so the
            // caller can find it in the input.
            case FlowKind::None:
                return raise(zb::value_error("agent_types[" + idx + "] 无效: " + types[i] +
                                             "，可选: bottom_fishing/follow_flow/acceleration_follow/"
                                             "exhaustion_reversal（含中英文别名）"));
            // Takes neither threshold nor factors; the values given for them at this index have no
            // effect.
            case FlowKind::BottomFishing:
                agents.push_back(std::make_unique<BottomFishingAgent>(names[i], s, t, c));
                break;
            case FlowKind::FollowFlow:
                agents.push_back(std::make_unique<FollowFlowAgent>(names[i], s, t, thr[i], c));
                break;
            case FlowKind::Acceleration:
                // Applies to this kind only: a factor of 0 at the index of a follow-flow agent is
                // accepted because it is never read. Exactly 1.0 is allowed and means that recent
                // flow must at least equal the earlier flow.
                if (acc[i] < 1.0) return raise(zb::value_error("acceleration_factors[" + idx + "] 必须 >= 1.0"));
                agents.push_back(std::make_unique<AccelerationFollowAgent>(names[i], s, t, thr[i], acc[i], c));
                break;
            case FlowKind::Exhaustion:
                // Both ends are allowed. Written as a negated range test, it also refuses NaN, for
                // which both comparisons are false.
                if (!(decay[i] >= 0.0 && decay[i] <= 1.0))
                    return raise(zb::value_error("decay_factors[" + idx + "] 必须在 [0, 1] 区间内"));
                agents.push_back(std::make_unique<ExhaustionReversalAgent>(names[i], s, t, thr[i], decay[i], c));
                break;
        }
    }
    // Same steps as run_kind, but simulate_agents works through the base pointers. In the
    // documented example the fifth tick is down 10.2 - 10.0 = 0.2 and its own sell amount of 10.0
    // * 100 = 1000 exceeds 500, so agent "a" sells; with its three buys that leaves 200.
    auto r = run_interruptible([&] {
        const Market market(ticks.value(), Market::kFlow);
        return simulate_agents(market, agents);
    });
    if (!r) return nullptr;
    return results_to_py(std::move(*r));
}

// Single-kind form of the bottom-fishing case in the mixed entry, with the arguments that kind
// ignores left out of the signature. It has no amount threshold, so the only value checks are
// those on the integer lists.
ZB_FUNCTION(simulate_bottom_fishing_agents_py, 8, "Python可调用的抄底型Agent模拟函数\n"
            "\n"
            "抄底型 Agent（每笔 100）：价格变化（当前价减趋势窗口起点价）为负且短窗口内主动卖成交额不超过 1e-9（卖盘已停）时买入；为正且主动买额不超过 1e-9 时卖出。与 simulate_thematic_agents_py 中同类型的 Agent 结果相同；要在一次回放中混合几种类型时用后者。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  short_window_ms_list: int 序列，短窗口（毫秒，不能为负），统计主动买卖成交额\n"
            "  trend_window_ms_list: int 序列，趋势窗口（毫秒，不能为负）：价格变化 = 当前价 - 趋势窗口起点处（时间不晚于\n"
            "    t - 趋势窗口的最后一笔）的价格\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_bottom_fishing_agents_py(ts, px, vol, fl, [\"bf\"], [1000], [2000], [0])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"final_position\"]\n"
            "  (0, 0)", "timestamps", "prices",
            "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list", "cooldown_ms_list") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> sw, tw, cooldown;
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, sw) || !call.arg<I64List>(6, tw) ||
        !call.arg<I64List>(7, cooldown))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), sw, tw, cooldown)) return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    // A window or cooldown of 0 passes. Only negative values are refused, and they must be refused
    // before ms_to_ns is applied.
    for (auto e : {non_negative(sw, "short_window_ms_list"), non_negative(tw, "trend_window_ms_list"),
                   non_negative(cooldown, "cooldown_ms_list")})
        if (e) return raise(*e);
    // One concrete type, so the agents are stored directly in the vector and need no pointers,
    // unlike in the mixed entry.
    std::vector<BottomFishingAgent> agents;
    agents.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(sw[i]), ms_to_ns(tw[i]), ms_to_ns(cooldown[i]));
    // kFlow asks for the active buy and sell amounts. The documented example makes no trades: at
    // the fifth tick the price is down, but that tick is itself an active sell of 1000, far above
    // 1e-9, so selling has not stopped.
    return run_kind(ticks.value(), agents, Market::kFlow);
}

// Adds amount_thresholds between the trend windows and the cooldowns, which moves the cooldowns to
// position 8.
ZB_FUNCTION(simulate_follow_flow_agents_py, 9, "Python可调用的跟随型Agent模拟函数\n"
            "\n"
            "跟随型 Agent（每笔 100）：价格变化为负且短窗口内主动卖成交额大于 amount_threshold 时卖出；为正且主动买额大于阈值时买入。与 simulate_thematic_agents_py 中同类型的 Agent 结果相同；要在一次回放中混合几种类型时用后者。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  short_window_ms_list: int 序列，短窗口（毫秒，不能为负），统计主动买卖成交额\n"
            "  trend_window_ms_list: int 序列，趋势窗口（毫秒，不能为负）：价格变化 = 当前价 - 趋势窗口起点处（时间不晚于\n"
            "    t - 趋势窗口的最后一笔）的价格\n"
            "  amount_thresholds: float 序列，成交额阈值（不能为负）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  ValueError \"amount_thresholds 不能为负数\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_follow_flow_agents_py(ts, px, vol, fl, [\"ff\"], [1000], [2000], [500.0], [0])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"final_position\"]\n"
            "  (4, 200)", "timestamps", "prices", "volumes",
            "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list", "amount_thresholds",
            "cooldown_ms_list") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> sw, tw, cooldown;
    std::vector<double> thr;
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, sw) || !call.arg<I64List>(6, tw) ||
        !call.arg<FList>(7, thr) || !call.arg<I64List>(8, cooldown))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), sw, tw, thr, cooldown))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    // The threshold check returns the same optional error type as the integer checks, which is
    // what lets it share this braced list. It stands last, so negative windows and cooldowns are
    // reported first.
    for (auto e : {non_negative(sw, "short_window_ms_list"), non_negative(tw, "trend_window_ms_list"),
                   non_negative(cooldown, "cooldown_ms_list"), thresholds_non_negative(thr)})
        if (e) return raise(*e);
    std::vector<FollowFlowAgent> agents;
    agents.reserve(names.size());
    // The constructor takes the short window before the trend window, both as plain nanosecond
    // integers. Swapping them would still compile and would change the results silently.
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(sw[i]), ms_to_ns(tw[i]), thr[i], ms_to_ns(cooldown[i]));
    return run_kind(ticks.value(), agents, Market::kFlow);
}

// The mixed entry's acceleration case for a whole batch. As every agent here uses its factor, the
// factors can be checked as a list before any agent is built, while the mixed entry has to wait
// until it knows each type.
ZB_FUNCTION(simulate_acceleration_follow_agents_py, 10, "Python可调用的加速跟随型Agent模拟函数\n"
            "\n"
            "加速跟随型 Agent（每笔 100）：把短窗口分成最近一段 (t - w, t] 与前一段 (t - 2w, t - w]；价格下跌、最近卖额大于 amount_threshold 且不低于前一段卖额（须大于 1e-9）的 acceleration_factor 倍时卖出；上涨时对买额同理买入。与 simulate_thematic_agents_py 中同类型的 Agent 结果相同；要在一次回放中混合几种类型时用后者。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  short_window_ms_list: int 序列，短窗口（毫秒，不能为负），统计主动买卖成交额\n"
            "  trend_window_ms_list: int 序列，趋势窗口（毫秒，不能为负）：价格变化 = 当前价 - 趋势窗口起点处（时间不晚于\n"
            "    t - 趋势窗口的最后一笔）的价格\n"
            "  amount_thresholds: float 序列，成交额阈值（不能为负）\n"
            "  acceleration_factors: float 序列，加速倍数（每个值须 >= 1）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  ValueError \"amount_thresholds 不能为负数\"；\"acceleration_factors 的每个值都必须 >= 1\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_acceleration_follow_agents_py(ts, px, vol, fl, [\"af\"], [1000], [2000], [500.0], [1.5], [0])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"final_position\"]\n"
            "  (1, -100)", "timestamps",
            "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "acceleration_factors", "cooldown_ms_list") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> sw, tw, cooldown;
    std::vector<double> thr, acc;
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, sw) || !call.arg<I64List>(6, tw) ||
        !call.arg<FList>(7, thr) || !call.arg<FList>(8, acc) || !call.arg<I64List>(9, cooldown))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), sw, tw, thr, acc, cooldown))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    for (auto e : {non_negative(sw, "short_window_ms_list"), non_negative(tw, "trend_window_ms_list"),
                   non_negative(cooldown, "cooldown_ms_list"), thresholds_non_negative(thr)})
        if (e) return raise(*e);
    // Runs after the shared checks, so a bad window or threshold is reported first. The message
    // covers the list as a whole and names no index, unlike the one in the mixed entry; 1.0 passes
    // and 0.99 does not.
    for (double f : acc)
        if (f < 1.0) return raise(zb::value_error("acceleration_factors 的每个值都必须 >= 1"));
    std::vector<AccelerationFollowAgent> agents;
    agents.reserve(names.size());
    // Threshold and factor are neighbouring doubles in the constructor call, so their order is not
    // protected by the type system and must stay threshold first.
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(sw[i]), ms_to_ns(tw[i]), thr[i], acc[i], ms_to_ns(cooldown[i]));
    return run_kind(ticks.value(), agents, Market::kFlow);
}

// Has the same layout as the acceleration entry, with decay_factors at position 8 in place of the
// acceleration factors. The two signatures differ only in that name, but the allowed ranges meet
// only at 1.0.
ZB_FUNCTION(simulate_exhaustion_reversal_agents_py, 10, "Python可调用的衰竭抄底型Agent模拟函数\n"
            "\n"
            "衰竭抄底型 Agent（每笔 100）：分段同加速跟随型；价格下跌、前一段卖额大于 amount_threshold 而最近卖额不超过它的 decay_factor 倍（卖盘衰竭）时买入；上涨且买盘同样衰竭时卖出。与 simulate_thematic_agents_py 中同类型的 Agent 结果相同；要在一次回放中混合几种类型时用后者。每个 Agent 独立地逐笔回放成交（Agent 之间互不影响，也不影响市场）：冷却期已过且规则给出方向时按该笔成交价交易一次。\n"
            "\n"
            "参数:\n"
            "  timestamps: 一维 int64 数组 (n,)，逐笔成交时间，毫秒或纳秒（自动判断：只有一个值、或极差不超过 99,999,999,999\n"
            "    且前 20000 步中最小的正步长不超过 999,999 时视为毫秒并乘以 1,000,000），须非递减\n"
            "  prices: 一维 float64 数组 (n,)，成交价\n"
            "  volumes: 一维 float64 数组 (n,)，成交量\n"
            "  flags: 一维 int32 数组 (n,)，66 为主动买、83 为主动卖（其他值不计入任何一方的资金流）\n"
            "  agent_names: str 序列，每个 Agent 的名称；其后的每个配置列表与它等长，第 i 项属于第 i 个 Agent\n"
            "  short_window_ms_list: int 序列，短窗口（毫秒，不能为负），统计主动买卖成交额\n"
            "  trend_window_ms_list: int 序列，趋势窗口（毫秒，不能为负）：价格变化 = 当前价 - 趋势窗口起点处（时间不晚于\n"
            "    t - 趋势窗口的最后一笔）的价格\n"
            "  amount_thresholds: float 序列，成交额阈值（不能为负）\n"
            "  decay_factors: float 序列，衰减比例（每个值须在 [0, 1] 内）\n"
            "  cooldown_ms_list: int 序列，两次交易之间的最短间隔（毫秒，不能为负；0 表示不限）\n"
            "\n"
            "返回:\n"
            "  list，每个 Agent 一个 dict（按 agent_names 的顺序），键依次为:\n"
            "    \"name\" (str)、\"n_trades\" (int，交易笔数)、\"total_buy_volume\" / \"total_sell_volume\" (float，买入/卖出量之和)、\n"
            "    \"final_position\" (int，买入减卖出)、\"market_indices\" (uint64 数组，每笔交易所在的成交下标)、\n"
            "    \"directions\" (int32 数组，66 买 / 83 卖)、\"volumes\" (float64 数组，每笔交易量)、\"prices\" (float64 数组，成交价)\n"
            "  各数组长度为 n_trades，按成交顺序排列；没有交易时为空数组。market_indices、directions、volumes 可直接作为\n"
            "  compute_agent_trading_features 的 agent_market_indices、agent_directions、agent_volumes。\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：某个市场数组不连续\n"
            "  ValueError \"市场数据为空\" / \"市场数组长度不一致：timestamps/prices/volumes/flags 必须等长\"\n"
            "  ValueError \"agent_names 不能为空\"；\"所有配置参数列表的长度必须相同\"\n"
            "  ValueError \"<参数名> 不能为负数\"：整数列表中有负值\n"
            "  ValueError \"amount_thresholds 不能为负数\"；\"decay_factors 的每个值都必须在 [0, 1] 区间内\"\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> ts = np.array([0, 1000, 2000, 3000, 4000, 5000], dtype=np.int64)   # 毫秒\n"
            "  >>> px = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.2])\n"
            "  >>> vol = np.full(6, 100.0)\n"
            "  >>> fl = np.array([66, 66, 83, 83, 83, 66], dtype=np.int32)\n"
            "  >>> r = simulate_exhaustion_reversal_agents_py(ts, px, vol, fl, [\"er\"], [1000], [2000], [500.0], [0.5], [0])\n"
            "  >>> r[0][\"n_trades\"], r[0][\"final_position\"]\n"
            "  (0, 0)", "timestamps",
            "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "decay_factors", "cooldown_ms_list") {
    MarketArgs m;
    std::vector<std::string> names;
    std::vector<int64_t> sw, tw, cooldown;
    std::vector<double> thr, decay;
    if (!convert_market(call, m, names) || !call.arg<I64List>(5, sw) || !call.arg<I64List>(6, tw) ||
        !call.arg<FList>(7, thr) || !call.arg<FList>(8, decay) || !call.arg<I64List>(9, cooldown))
        return nullptr;
    auto ticks = market_ticks(m, names);
    if (!ticks.ok()) return raise(ticks.error());
    if (!same_lengths(names.size(), sw, tw, thr, decay, cooldown))
        return raise(zb::value_error("所有配置参数列表的长度必须相同"));
    for (auto e : {non_negative(sw, "short_window_ms_list"), non_negative(tw, "trend_window_ms_list"),
                   non_negative(cooldown, "cooldown_ms_list"), thresholds_non_negative(thr)})
        if (e) return raise(*e);
    // Both ends are allowed. By the documented rule, a factor of 0.5 after 2000 of earlier selling
    // needs recent selling of at most 1000, and a factor of 0 needs none at all.
    for (double d : decay)
        if (d < 0.0 || d > 1.0) return raise(zb::value_error("decay_factors 的每个值都必须在 [0, 1] 区间内"));
    std::vector<ExhaustionReversalAgent> agents;
    agents.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(sw[i]), ms_to_ns(tw[i]), thr[i], decay[i], ms_to_ns(cooldown[i]));
    // This rule also compares active buy and sell amounts, so it needs the same kFlow data as the
    // other flow kinds.
    return run_kind(ticks.value(), agents, Market::kFlow);
}
