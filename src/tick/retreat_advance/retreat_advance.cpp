// Python entries of the two retreat-advance generations.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/watched_floats.hpp"
#include "core/stoppable_copy.hpp"
#include "tick/retreat_advance/retreat_advance.hpp"

using namespace zb::py;
using zb::retreat::BookColumns;
using zb::retreat::TradeColumns;

namespace {

// The columns of the second generation: any sequences of numbers.
bool read_columns(Call& call, TradeColumns& tr, BookColumns& ob) {
    using K = WatchedFloats;
    // The && chain stops at the first column that fails to read, leaving the later vectors empty,
    // and the caller then returns nullptr. Positions 0 to 3 are the trades and 4 to 6 the book.
    // Column lengths are not compared here; analyze_v2 does that.
    return call.arg<K>(0, tr.times) && call.arg<K>(1, tr.prices) && call.arg<K>(2, tr.volumes) &&
           call.arg<K>(3, tr.flags) && call.arg<K>(4, ob.times) && call.arg<K>(5, ob.prices) && call.arg<K>(6, ob.volumes);
}

}  // namespace

ZB_FUNCTION(analyze_retreat_advance, 7,
            "以退为进分析：寻找价格局部高点（两侧最近的不同价格都更低，平顶的每一笔都算），"
            "若高点时间前后 1/60（与时间戳同单位）内、价格相差小于 0.1% 的盘口挂单量不低于 volume_percentile 分位数，"
            "则向后寻找价格超过高点 × 1.001 的突破成交（超过 1/15 时间仍未突破则放弃）。\n\n"
            "参数:\n  trade_times, trade_prices, trade_volumes, trade_flags: float64 数组，逐笔成交（flag > 0 为主动买）\n"
            "  orderbook_times, orderbook_prices, orderbook_volumes: float64 数组，盘口快照（每行一个价位）\n"
            "  volume_percentile: 大挂单分位数，默认 99.0\n  time_window_minutes: 保留参数，不影响结果\n\n"
            "返回:\n  六个 float64 数组的元组 (process_volumes, large_volumes, time_window_volumes, buy_ratios, "
            "price_counts, max_declines)，每个过程一个元素，按高点顺序：过程内（高点到突破成交，含两端）的成交量、"
            "过程内高点价位的盘口挂单量（没有则为 0）、高点后 1/60 时间内的成交量、主动买成交量占比、"
            "经过的不同价位数（价格 × 1000 取整）、相对高点的最大回撤比例；没有过程时为六个空数组\n\n"
            "与 analyze_retreat_advance_v2 的区别: 本函数时间单位任意（窗口固定为 1/60 与 1/15），只找高点，没有去重与区间模式，"
            "返回六个 NumPy 数组；v2 的时间为纳秒、窗口可调，可研究低点与回撤/反弹区间，返回九个列表。新的分析用 v2。\n\n"
            "错误:\n  ValueError \"逐笔成交数据各列长度不一致\"；\"盘口快照数据各列长度不一致\"\n"
            "  TypeError: 数组不是一维 float64，或可选参数不是数\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> tt = np.array([0.0, 0.01, 0.02, 0.03, 0.04]); tp = np.array([9.9, 10.0, 9.95, 9.9, 10.02])\n"
            "  >>> tv = np.full(5, 100.0); tf = np.array([66.0, 83, 83, 83, 66])\n"
            "  >>> ot = np.array([0.0, 0.01]); op = np.array([9.9, 10.0]); ov = np.array([100.0, 5000.0])   # 高点 10.0 上的大挂单\n"
            "  >>> process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, max_declines = \\\n"
            "  ...     analyze_retreat_advance(tt, tp, tv, tf, ot, op, ov)\n"
            "  >>> process_volumes, large_volumes, time_window_volumes, price_counts, max_declines\n"
            "  (array([400.]), array([5000.]), array([200.]), array([4.]), array([0.01]))",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", "volume_percentile", "time_window_minutes") {
    ArrayRef<double, 1> cols[7];
    // These values stand when the optional arguments are omitted. At 99.0, a book of up to 100
    // finite volumes has its largest volume as the threshold; 200 rows give index 198, the second
    // largest.
    double percentile = 99.0, minutes = 0.0;
    for (std::size_t i = 0; i < 7; ++i)
        if (!call.arg<kind::F64Arr1>(i, cols[i])) return nullptr;
    // The value in minutes is still read, so a wrong type is rejected, but it is never passed on:
    // analyze_v1 has fixed windows.
    if (!call.opt<kind::Float>(7, percentile) || !call.opt<kind::Float>(8, minutes)) return nullptr;
    // Returning a Result lets a stop during copying and an error from analyze_v1 leave by the same
    // route. The copied columns live only as long as this call, and the result owns its own
    // vectors.
    auto kernel = [&]() -> zb::Result<zb::retreat::ResultV1> {  // the arrays are copied watched too
        TradeColumns tr;
        BookColumns ob;
        // The order must match the argument positions, because cols[i] is copied into out[i].
        // Swapping two entries of equal length would pass the length check and silently give wrong
        // results.
        std::vector<double>* out[7] = {&tr.times, &tr.prices, &tr.volumes, &tr.flags, &ob.times, &ob.prices, &ob.volumes};
        // A copy that reports false ends the call as stopped, so the analysis never runs on partly
        // filled columns.
        for (std::size_t i = 0; i < 7; ++i)
            if (!zb::common::copy_or_stop(cols[i].view(), *out[i])) return zb::common::stopped();
        return zb::retreat::analyze_v1(tr, ob, percentile);
    };
    return ret_interruptible(kernel, [](zb::retreat::ResultV1&& r) {
        // Callers unpack by position, so this order is part of the interface. Element i of each
        // array belongs to the same episode.
        return tuple_steal({array(std::move(r.process_volumes)), array(std::move(r.large_volumes)),
                            array(std::move(r.time_window_volumes)), array(std::move(r.buy_ratios)),
                            array(std::move(r.price_counts)), array(std::move(r.max_declines))});
    });
}

// On the docstring example the default breakthrough of 0 makes the bound 10.0, so "full" ends at
// trade 4, 3 seconds after the high. "retreat" ends at trade 3, where the low of 9.9 is reached,
// after 2 seconds. Only flag 66 counts as a buy, hence 100 / 400 = 0.25, where the first
// generation would count all four trades.
ZB_FUNCTION(analyze_retreat_advance_v2, 7,
            "以退为进分析（第二代）：时间戳为纳秒。寻找局部高点（find_local_lows 为 True 时为局部低点，即“以进为退”），"
            "同一价位（价格 × 1000 四舍五入）相隔不超过 dedup_time_seconds 秒的极值只保留最早的一个；"
            "极值时间前后 time_window_minutes 分钟内、价格相差小于 0.001（低点 0.0015）且挂单量不低于 "
            "volume_percentile 分位数的盘口触发分析。\n"
            "interval_mode: \"full\" 到突破极值 × (1 ± breakthrough_threshold%) 为止（最长 4 小时）；"
            "\"retreat\"（仅高点）到回撤最低点；\"advance\"（仅低点）到反弹最高点。\n\n"
            "参数:\n  trade_times, trade_prices, trade_volumes, trade_flags: 数值序列或数组（flag 截断为整数后等于 66 为主动买）\n"
            "  orderbook_times, orderbook_prices, orderbook_volumes: 数值序列或数组\n"
            "  volume_percentile: 默认 99.0\n  time_window_minutes: 默认 1.0\n  breakthrough_threshold: 百分比，默认 0.0\n"
            "  dedup_time_seconds: 默认 30.0\n  find_local_lows: bool，默认 False\n  interval_mode: 默认 \"full\"\n"
            "  以上可选参数为 None 时取默认值\n\n"
            "返回:\n  九个 float 列表的元组 (process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, "
            "max_changes, process_durations（秒）, process_start_times（纳秒）, extreme_prices)，每个过程一个元素，按极值顺序；"
            "large_volumes 为与极值价格相差小于 0.1% 的快照中时间最近者的挂单量（没有则为 0），max_changes 为相对极值的最大回撤"
            "（低点为最大反弹）比例；没有过程时为九个空列表。\"retreat\" 配 find_local_lows=True、\"advance\" 配 False 时没有过程\n\n"
            "与 analyze_retreat_advance 的区别见其说明；新的分析用本函数。\n\n"
            "错误:\n  ValueError \"interval_mode 必须是 'full', 'retreat', 或 'advance'\"（先于长度检查）\n"
            "  ValueError \"逐笔成交数据各列长度不一致\"；\"盘口快照数据各列长度不一致\"\n"
            "  TypeError: 列为 str 或不是数值序列，find_local_lows 不是 bool\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> tt = np.arange(5) * 1e9; tp = np.array([9.9, 10.0, 9.95, 9.9, 10.02])        # 每秒一笔\n"
            "  >>> tv = np.full(5, 100.0); tf = np.array([66.0, 83, 83, 83, 66])\n"
            "  >>> ot = np.array([0.0, 1e9]); op = np.array([9.9, 10.0]); ov = np.array([100.0, 5000.0])\n"
            "  >>> r = analyze_retreat_advance_v2(tt, tp, tv, tf, ot, op, ov)                # 到突破 10.0 为止\n"
            "  >>> r[0], r[3], r[6], r[8]          # 过程成交量、主动买占比、持续秒数、极值价格\n"
            "  ([400.0], [0.25], [3.0], [10.0])\n"
            "  >>> analyze_retreat_advance_v2(tt, tp, tv, tf, ot, op, ov, interval_mode=\"retreat\")[6]   # 到回撤最低点\n"
            "  [2.0]",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", "volume_percentile", "time_window_minutes", "breakthrough_threshold",
            "dedup_time_seconds", "find_local_lows", "interval_mode") {
    TradeColumns tr;
    BookColumns ob;
    // The member initialisers of OptionsV2 supply the defaults, so changing one there changes this
    // entry's behaviour and its docstring must follow.
    zb::retreat::OptionsV2 o;
    // Columns are read first, then the options by position, so the earliest bad argument decides
    // the failure. Any string is accepted for interval_mode at this point; analyze_v2 rejects
    // unknown modes before it checks lengths.
    if (!read_columns(call, tr, ob) || !call.opt<kind::Float>(7, o.volume_percentile) ||
        !call.opt<kind::Float>(8, o.time_window_minutes) || !call.opt<kind::Float>(9, o.breakthrough_threshold) ||
        !call.opt<kind::Float>(10, o.dedup_time_seconds) || !call.opt<kind::Bool>(11, o.find_local_lows) ||
        !call.opt<kind::Str>(12, o.interval_mode))
        return nullptr;
    // The lambda holds references to tr, ob and o, which must therefore stay alive until the
    // computation has ended.
    return ret_interruptible([&] { return zb::retreat::analyze_v2(tr, ob, o); }, [](zb::retreat::ResultV2&& r) {
        // The order again is what callers index by, for example 6 for durations and 8 for extreme
        // prices. analyze_v2 appends to all nine vectors once per episode, so the lists have equal
        // length.
        return tuple_steal({list(r.process_volumes), list(r.large_volumes), list(r.time_window_volumes),
                            list(r.buy_ratios), list(r.price_counts), list(r.max_changes), list(r.process_durations),
                            list(r.process_start_times), list(r.extreme_prices)});
    });
}
