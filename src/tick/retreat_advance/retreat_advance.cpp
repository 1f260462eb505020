// Python entries of the two retreat-advance generations.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/watched_lists.hpp"
#include "core/stoppable_copy.hpp"
#include "tick/retreat_advance/retreat_advance.hpp"

using namespace zb::py;
using zb::retreat::BookColumns;
using zb::retreat::TradeColumns;

namespace {

// The columns of the second generation: any sequences of numbers.
bool read_columns(Call& call, TradeColumns& tr, BookColumns& ob) {
    using K = WatchedFloats;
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
            "price_counts, max_declines)，每个过程一个元素\n\n"
            "示例:\n  >>> process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, max_declines = \\\n"
            "  ...     analyze_retreat_advance(tt, tp, tv, tf, ot, op, ov)",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", "volume_percentile", "time_window_minutes") {
    ArrayRef<double, 1> cols[7];
    double percentile = 99.0, minutes = 0.0;
    for (std::size_t i = 0; i < 7; ++i)
        if (!call.arg<kind::F64Arr1>(i, cols[i])) return nullptr;
    if (!call.opt<kind::Float>(7, percentile) || !call.opt<kind::Float>(8, minutes)) return nullptr;
    auto kernel = [&]() -> zb::Result<zb::retreat::ResultV1> {  // the arrays are copied off the calling thread too
        TradeColumns tr;
        BookColumns ob;
        std::vector<double>* out[7] = {&tr.times, &tr.prices, &tr.volumes, &tr.flags, &ob.times, &ob.prices, &ob.volumes};
        for (std::size_t i = 0; i < 7; ++i)
            if (!zb::common::copy_or_stop(cols[i].view(), *out[i])) return zb::common::stopped();
        return zb::retreat::analyze_v1(tr, ob, percentile);
    };
    return ret_interruptible(kernel, [](zb::retreat::ResultV1&& r) {
        return tuple_steal({array(std::move(r.process_volumes)), array(std::move(r.large_volumes)),
                            array(std::move(r.time_window_volumes)), array(std::move(r.buy_ratios)),
                            array(std::move(r.price_counts)), array(std::move(r.max_declines))});
    });
}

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
            "max_changes, process_durations（秒）, process_start_times（纳秒）, extreme_prices)\n\n"
            "示例:\n  >>> (process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, max_changes,\n"
            "  ...  process_durations, process_start_times, extreme_prices) = analyze_retreat_advance_v2(\n"
            "  ...     tt, tp, tv, tf, ot, op, ov, interval_mode=\"retreat\")",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", "volume_percentile", "time_window_minutes", "breakthrough_threshold",
            "dedup_time_seconds", "find_local_lows", "interval_mode") {
    TradeColumns tr;
    BookColumns ob;
    zb::retreat::OptionsV2 o;
    if (!read_columns(call, tr, ob) || !call.opt<kind::Float>(7, o.volume_percentile) ||
        !call.opt<kind::Float>(8, o.time_window_minutes) || !call.opt<kind::Float>(9, o.breakthrough_threshold) ||
        !call.opt<kind::Float>(10, o.dedup_time_seconds) || !call.opt<kind::Bool>(11, o.find_local_lows) ||
        !call.opt<kind::Str>(12, o.interval_mode))
        return nullptr;
    return ret_interruptible([&] { return zb::retreat::analyze_v2(tr, ob, o); }, [](zb::retreat::ResultV2&& r) {
        return tuple_steal({list(r.process_volumes), list(r.large_volumes), list(r.time_window_volumes),
                            list(r.buy_ratios), list(r.price_counts), list(r.max_changes), list(r.process_durations),
                            list(r.process_start_times), list(r.extreme_prices)});
    });
}
