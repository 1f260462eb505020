// Python entries of the follow-trade functions and the large-order time gap.
#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/follow_trades/follow_trades.hpp"
#include "tick/follow_trades/large_order_gap.hpp"

using namespace zb::py;
using zb::follow::Trades;

namespace {

// A column shorter than the times is refused: nothing is read past an array's end.
bool check_column(const char* name, std::ptrdiff_t len, std::size_t n) {
    // A longer column passes and its tail is ignored, since build sets the row count from times
    // alone: with 5 times and 7 prices, prices 5 and 6 take no part.
    if (static_cast<std::size_t>(len) >= n) return true;
    raise(zb::value_error(std::string(name) + " 的长度 (" + std::to_string(len) + ") 小于 times 的长度 (" +
                          std::to_string(n) + ")"));
    // The error is already raised here, so false only has to travel up through build for the entry
    // to return nullptr.
    return false;
}

// The columns of one call. The arrays stay borrowed for the call.
struct TradeArgs {
    ArrayRef<double, 1> times, prices, volumes;
    ArrayRef<int64_t, 1> flags;
    // Trades keeps a pointer to this view, so it lives in the struct and not in build's own scope.
    // A TradeArgs must stay in place and outlive the kernel run once build has set that pointer.
    zb::ArrayView1<int64_t> flag_view;
    // Set by parse and read by build, so parse has to run first; otherwise build would leave the
    // flags out.
    bool with_flag = false;

    // Reads the leading columns by fixed position. With a flag column at position 3, time_window
    // moves from position 3 to 4, which is why the entries read it at different indexes.
    bool parse(Call& call, bool flag) {
        with_flag = flag;
        if (!call.arg<kind::F64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, prices) ||
            !call.arg<kind::F64Arr1>(2, volumes))
            return false;
        if (flag && !call.arg<kind::I64Arr1>(3, flags)) return false;
        return true;
    }
    // Length checks (follow_result turns the times into seconds).
    bool build(Trades& tr) {
        // The times alone decide the row count, so the other columns are measured against them.
        const std::size_t n = times.view().size();
        if (!check_column("prices", prices.view().len, n) || !check_column("volumes", volumes.view().len, n))
            return false;
        if (with_flag) {
            flag_view = flags.view();
            if (!check_column("flags", flag_view.len, n)) return false;
            // Without a flag column this pointer stays null. MatchRule dereferences it whenever
            // its flag member is true, so only an entry that parsed with true may use a rule or
            // kernel that compares flags.
            tr.flags = &flag_view;
        }
        // Set only after the checks, because the kernels loop up to n and index the columns by the
        // same row number.
        tr.n = n;
        tr.prices = prices.view();
        tr.volumes = volumes.view();
        return true;
    }
};

// The kernel runs watched for Ctrl-C (the times turned into seconds there too); the list is
// built here.
template <class F>
PyObject* follow_result(const TradeArgs& a, Trades& tr, F&& kernel) {
    // The second callback is generic because the group kernels deliver int64 labels and the sum
    // kernels deliver doubles.
    return ret_interruptible(
        [&] {
            // Must come before kernel(): the window scan reads tr.seconds, which is still empty
            // after build. The kernel lambda holds the same Trades by reference, so it sees the
            // filled vector.
            tr.seconds = zb::follow::to_seconds(a.times.view());
            return kernel();
        },
        [](auto&& v) { return list(v); });
}

}  // namespace

// Rows are compared with the trade that opened the group, not with the previous member, so groups
// do not chain. With equal trades at 0, 0.08 and 0.15 s and a 0.1 s window, the third is 0.15 s
// from the opener and starts group 2, though only 0.07 s after the second.
ZB_FUNCTION(mark_follow_groups, 3,
            "跟随成交分组：每笔尚未分组的成交开启一组，其后 time_window 秒内（含恰好 time_window 秒，从该笔起算，遇到第一笔超出窗口的成交即停止）价格与成交量都相差小于 1e-10 的成交归入同组。\n"
            "\n"
            "参数:\n"
            "  times: float64 数组，纳秒时间戳（除以 1e9 换算为秒）\n"
            "  prices: float64 数组，成交价格\n"
            "  volumes: float64 数组，成交量\n"
            "  time_window: 跟随窗口（秒），默认 0.1\n"
            "\n"
            "返回:\n"
            "  int 列表，组号从 1 开始；价格或成交量为 NaN 的成交为 0\n"
            "\n"
            "同族四个函数的区别：mark_follow_groups / mark_follow_groups_with_flag 给成交分组编号，find_follow_volume_sum_same_price /\n"
            "find_follow_volume_sum_same_price_and_flag 给每笔成交加上其跟随成交的量；带 _with_flag / _and_flag 的另要求买卖标志相同。\n"
            "find_follow_volume_sum_same_price 对没有跟随成交的行给 NaN、可过滤高频成交量并设时间上限；_and_flag 版本对没有跟随\n"
            "成交的行给本笔成交量，不过滤、不设时限。\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（flags 须为 int64 数组；check_price 须为 bool）\n"
            "  ValueError \"<列> 的长度 (<m>) 小于 times 的长度 (<n>)\"：prices、volumes（带标志的形式还有 flags）比 times 短\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.00, 0.05, 0.08, 0.30, 0.35]) * 1e9          # 纳秒\n"
            "  >>> p = np.array([10.0, 10.0, 10.0, 10.1, 10.1])\n"
            "  >>> v = np.array([100.0, 100.0, 200.0, 300.0, 300.0])\n"
            "  >>> f = np.array([66, 83, 66, 83, 83], dtype=np.int64)\n"
            "  >>> mark_follow_groups(t, p, v)\n"
            "  [1, 1, 2, 3, 3]",
            "times", "prices", "volumes", "time_window") {
    TradeArgs a;
    // In seconds, because it is compared directly with differences of the converted times. The
    // value is not range-checked: 0 still joins trades with equal timestamps, while a NaN window
    // never ends a scan, as no difference compares greater than NaN.
    double window = 0.1;
    if (!a.parse(call, false) || !call.opt<kind::Float>(3, window, NoneIs::Value)) return nullptr;
    Trades tr;
    if (!a.build(tr)) return nullptr;
    // The braces fill a MatchRule in the order price, flag: price is compared, flags are not,
    // which fits the null flags pointer left by parse(call, false).
    return follow_result(a, tr, [&] { return zb::follow::mark_groups(tr, window, {true, false}); });
}

// The flag is one more condition against the opener. In the example, rows 0 and 1 agree in price
// and volume but carry 66 and 83, so row 1 opens group 2; row 2 differs in volume and opens group
// 3; rows 3 and 4 both carry 83 and share group 4.
ZB_FUNCTION(mark_follow_groups_with_flag, 4,
            "带买卖标志的跟随成交分组：与 mark_follow_groups 相同，另要求 flags 完全相同（如 66 主动买、83 主动卖）。\n"
            "\n"
            "参数:\n"
            "  times: float64 数组，纳秒时间戳\n"
            "  prices: float64 数组\n"
            "  volumes: float64 数组\n"
            "  flags: int64 数组，成交方向标志\n"
            "  time_window: 跟随窗口（秒），默认 0.1\n"
            "\n"
            "返回:\n"
            "  int 列表，组号从 1 开始；价格或成交量为 NaN 的成交为 0\n"
            "\n"
            "同族四个函数的区别：mark_follow_groups / mark_follow_groups_with_flag 给成交分组编号，find_follow_volume_sum_same_price /\n"
            "find_follow_volume_sum_same_price_and_flag 给每笔成交加上其跟随成交的量；带 _with_flag / _and_flag 的另要求买卖标志相同。\n"
            "find_follow_volume_sum_same_price 对没有跟随成交的行给 NaN、可过滤高频成交量并设时间上限；_and_flag 版本对没有跟随\n"
            "成交的行给本笔成交量，不过滤、不设时限。\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（flags 须为 int64 数组；check_price 须为 bool）\n"
            "  ValueError \"<列> 的长度 (<m>) 小于 times 的长度 (<n>)\"：prices、volumes（带标志的形式还有 flags）比 times 短\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.00, 0.05, 0.08, 0.30, 0.35]) * 1e9          # 纳秒\n"
            "  >>> p = np.array([10.0, 10.0, 10.0, 10.1, 10.1])\n"
            "  >>> v = np.array([100.0, 100.0, 200.0, 300.0, 300.0])\n"
            "  >>> f = np.array([66, 83, 66, 83, 83], dtype=np.int64)\n"
            "  >>> mark_follow_groups_with_flag(t, p, v, f)\n"
            "  [1, 2, 3, 4, 4]",
            "times", "prices", "volumes", "flags", "time_window") {
    TradeArgs a;
    double window = 0.1;
    if (!a.parse(call, true) || !call.opt<kind::Float>(4, window, NoneIs::Value)) return nullptr;
    Trades tr;
    if (!a.build(tr)) return nullptr;
    // The second true makes the rule read tr.flags, so it depends on the true passed to parse
    // above.
    return follow_result(a, tr, [&] { return zb::follow::mark_groups(tr, window, {true, true}); });
}

// Every row with a later row opens its own window, so one trade can count in several sums: three
// equal trades of 100 inside one window give 300, 200 and NaN. The filter removes at least one
// volume for a positive ratio. In the example, a ratio of 0.1 sees the volumes 100 and 300 once
// each, takes ceil(0.2) = 1 of them, and the tie goes to 100, so row 0 turns NaN and 600 stays.
ZB_FUNCTION(find_follow_volume_sum_same_price, 3,
            "跟随成交量之和：对每笔成交，把其后 time_window 秒内成交量（check_price 为 True 时还有价格）相差小于 1e-10 的成交的成交量加到本笔成交量上；没有跟随成交的行与最后一行为 NaN。\n"
            "filter_ratio > 0 时，在有跟随成交的行中按出现次数从多到少（次数相同取较小的成交量）取前 ceil(filter_ratio × 不同成交量个数) 个成交量，成交量与之相差小于 1e-10 的行置为 NaN。\n"
            "timeout_seconds 为单调时钟上的时间上限（每 100 行检查一次），超时返回全 NaN 列表，不报错。\n"
            "\n"
            "参数:\n"
            "  times: float64 数组，纳秒时间戳\n"
            "  prices: float64 数组\n"
            "  volumes: float64 数组\n"
            "  time_window: 跟随窗口（秒），默认 0.1\n"
            "  check_price: 是否要求价格相同（bool），默认 True\n"
            "  filter_ratio: 高频成交量过滤比例，默认 0.0（不过滤）\n"
            "  timeout_seconds: 时间上限（秒），默认 None（不限）\n"
            "\n"
            "返回:\n"
            "  float 列表，长度与 times 相同\n"
            "\n"
            "同族四个函数的区别：mark_follow_groups / mark_follow_groups_with_flag 给成交分组编号，find_follow_volume_sum_same_price /\n"
            "find_follow_volume_sum_same_price_and_flag 给每笔成交加上其跟随成交的量；带 _with_flag / _and_flag 的另要求买卖标志相同。\n"
            "find_follow_volume_sum_same_price 对没有跟随成交的行给 NaN、可过滤高频成交量并设时间上限；_and_flag 版本对没有跟随\n"
            "成交的行给本笔成交量，不过滤、不设时限。\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（flags 须为 int64 数组；check_price 须为 bool）\n"
            "  ValueError \"<列> 的长度 (<m>) 小于 times 的长度 (<n>)\"：prices、volumes（带标志的形式还有 flags）比 times 短\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.00, 0.05, 0.08, 0.30, 0.35]) * 1e9          # 纳秒\n"
            "  >>> p = np.array([10.0, 10.0, 10.0, 10.1, 10.1])\n"
            "  >>> v = np.array([100.0, 100.0, 200.0, 300.0, 300.0])\n"
            "  >>> f = np.array([66, 83, 66, 83, 83], dtype=np.int64)\n"
            "  >>> find_follow_volume_sum_same_price(t, p, v)\n"
            "  [200.0, nan, nan, 600.0, nan]",
            "times", "prices", "volumes", "time_window", "check_price", "filter_ratio", "timeout_seconds") {
    TradeArgs a;
    // The kernel filters only when filter_ratio > 0, so zero, negative and NaN ratios all leave
    // the sums as they are. A ratio above 1 is capped at the number of distinct volumes.
    double window = 0.1, filter_ratio = 0.0;
    // When false, prices are left out of the self-match test as well, so a row with a NaN price
    // can still have followers and be one.
    bool check_price = true;
    std::optional<double> timeout;
    if (!a.parse(call, false) || !call.opt<kind::Float>(3, window, NoneIs::Value) ||
        !call.opt<kind::Bool>(4, check_price, NoneIs::Value) || !call.opt<kind::Float>(5, filter_ratio, NoneIs::Value) ||
        !call.maybe<kind::Float>(6, timeout))
        return nullptr;
    // Converting the times therefore counts against the limit. The kernel tests it again after its
    // main loop and discards partial sums, so a late finish also yields only NaN.
    const zb::common::Deadline deadline(timeout);  // the start instant comes before the conversion
    Trades tr;
    if (!a.build(tr)) return nullptr;
    return follow_result(a, tr,
                         [&] { return zb::follow::follow_volume_sums(tr, window, check_price, filter_ratio, deadline); });
}

// Each sum starts from the row's own volume and is stored whether or not a follower turns up. A
// row with a NaN price thus returns its volume unchanged, and a NaN volume stays NaN. In the
// example row 3 gets 300 + 300 = 600, and row 4, with nothing after it, keeps 300.
ZB_FUNCTION(find_follow_volume_sum_same_price_and_flag, 4, "带买卖标志的跟随成交量之和：对每笔成交，把其后 time_window 秒内（含恰好 time_window 秒，从本笔起算，遇到第一笔超出\n"
            "窗口的成交即停）价格与成交量都相差小于 1e-10 且 flags 完全相同的成交的成交量加到本笔成交量上。没有跟随成交的行\n"
            "（含最后一行）给本笔成交量本身，不给 NaN。\n"
            "\n"
            "参数:\n"
            "  times: float64 数组，纳秒时间戳（先除以 1e9 换成秒）\n"
            "  prices: float64 数组，成交价（NaN 不与任何成交匹配）\n"
            "  volumes: float64 数组，成交量\n"
            "  flags: int64 数组，成交方向标志（如 66 主动买、83 主动卖），按整数精确比较\n"
            "  time_window: 跟随窗口（秒），默认 0.1\n"
            "\n"
            "返回:\n"
            "  float 列表，长度与 times 相同\n"
            "\n"
            "同族四个函数的区别：mark_follow_groups / mark_follow_groups_with_flag 给成交分组编号，find_follow_volume_sum_same_price /\n"
            "find_follow_volume_sum_same_price_and_flag 给每笔成交加上其跟随成交的量；带 _with_flag / _and_flag 的另要求买卖标志相同。\n"
            "find_follow_volume_sum_same_price 对没有跟随成交的行给 NaN、可过滤高频成交量并设时间上限；_and_flag 版本对没有跟随\n"
            "成交的行给本笔成交量，不过滤、不设时限。\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（flags 须为 int64 数组；check_price 须为 bool）\n"
            "  ValueError \"<列> 的长度 (<m>) 小于 times 的长度 (<n>)\"：prices、volumes（带标志的形式还有 flags）比 times 短\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.00, 0.05, 0.08, 0.30, 0.35]) * 1e9          # 纳秒\n"
            "  >>> p = np.array([10.0, 10.0, 10.0, 10.1, 10.1])\n"
            "  >>> v = np.array([100.0, 100.0, 200.0, 300.0, 300.0])\n"
            "  >>> f = np.array([66, 83, 66, 83, 83], dtype=np.int64)\n"
            "  >>> find_follow_volume_sum_same_price_and_flag(t, p, v, f)\n"
            "  [100.0, 100.0, 200.0, 600.0, 300.0]", "times", "prices", "volumes", "flags",
            "time_window") {
    TradeArgs a;
    double window = 0.1;
    if (!a.parse(call, true) || !call.opt<kind::Float>(4, window, NoneIs::Value)) return nullptr;
    Trades tr;
    if (!a.build(tr)) return nullptr;
    // This kernel fixes its own rule to price and flag, so no rule is passed; it still needs the
    // flags pointer set by build.
    return follow_result(a, tr, [&] { return zb::follow::follow_volume_sums_with_flag(tr, window); });
}

// Each side is walked for up to max(near_number, 1) gaps, as the nearest ones may all lie on one
// side; the merged gaps are then sorted and cut. In the example the sorted volumes are 10, 15, 20,
// 30, 500: index ceil(3.5) = 4 gives the large threshold 500, index floor(1.5) = 1 gives the small
// one, 15. Rows 0 and 3 are candidates, and (0.1 + 1.0) / 2 = 0.55. NaN volumes count in n but
// sort last, so a threshold index landing on one leaves no large orders. A near_number of 0 gives
// only NaN.
ZB_FUNCTION(calculate_large_order_nearby_small_order_time_gap, 5,
            "大单附近小单的时间间隔：成交量不低于 large_quantile 分位数（排序后下标 ceil(large_quantile × n)）的记录为大单；对每个大单按下标顺序向前（only_after 为 False 时）、向后各取至多 max(near_number, 1) 个候选记录，把时间间隔（秒）升序排列，取最近 near_number 个的均值。\n"
            "候选：order_type \"small\"（默认，成交量不高于 small_quantile 分位数，下标 floor(small_quantile × n)）、\"mid\"（介于两者之间）、\"full\"（非大单）；large_to_large 为 True 时为其他大单。\n"
            "flag_filter \"same\"/\"diff\" 只取与大单 flags 相同/不同的候选（flags 为 None 时都视为 0），\"ignore\" 不限。\n"
            "\n"
            "参数:\n"
            "  volumes: float64 数组\n"
            "  exchtimes: float64 数组，纳秒时间戳\n"
            "  large_quantile: 大单分位数 [0, 1]\n"
            "  small_quantile: 小单分位数 [0, 1]\n"
            "  near_number: 取最近的间隔个数（非负整数）\n"
            "  exclude_same_time: 跳过与大单同一时间戳的候选，默认 False\n"
            "  order_type: 默认 \"small\"\n"
            "  flags: int64 数组或 None\n"
            "  flag_filter: 默认 \"ignore\"\n"
            "  only_after: 只看大单之后的记录，默认 False\n"
            "  large_to_large: 候选为其他大单，默认 False\n"
            "\n"
            "返回:\n"
            "  float 列表，长度为 n；非大单或没有间隔的大单为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"volumes和exchtimes的长度必须一致\"；\"flags的长度必须与volumes和exchtimes一致\"（volumes 为空时不检查，返回空列表）\n"
            "  TypeError：volumes、exchtimes 不是一维 float64 数组，flags 不是一维 int64 数组，分位数不是实数，order_type、flag_filter 不是 str，布尔参数不是 bool；OverflowError：near_number 为负；未知的 order_type 按 \"small\"、未知的 flag_filter 按 \"ignore\" 处理，不报错\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> v = np.array([10.0, 20.0, 500.0, 15.0, 30.0])\n"
            "  >>> t = np.array([0.0, 0.9, 1.0, 1.1, 3.0]) * 1e9\n"
            "  >>> calculate_large_order_nearby_small_order_time_gap(v, t, 0.7, 0.3, 2)   # 下标 2 为大单：最近两个小单间隔 1.0 与 0.1 秒的均值\n"
            "  [nan, nan, 0.55, nan, nan]",
            "volumes", "exchtimes", "large_quantile", "small_quantile", "near_number", "exclude_same_time",
            "order_type", "flags", "flag_filter", "only_after", "large_to_large") {
    ArrayRef<double, 1> volumes, exchtimes;
    ArrayRef<int64_t, 1> flags;
    zb::follow::GapOptions o;
    std::string order_type = "small", filter = "ignore";
    bool large_to_large = false;
    if (!call.arg<kind::F64Arr1>(0, volumes) || !call.arg<kind::F64Arr1>(1, exchtimes) ||
        !call.arg<kind::Float>(2, o.large_quantile) || !call.arg<kind::Float>(3, o.small_quantile) ||
        !call.arg<kind::U64>(4, o.near_number) || !call.opt<kind::Bool>(5, o.exclude_same_time, NoneIs::Value) ||
        !call.opt<kind::Str>(6, order_type, NoneIs::Value))
        return nullptr;
    // Omitted and None take the same path, and the array is parsed only when there is one, so
    // flags is never viewed unfilled.
    const bool with_flags = call.given_not_none(7);
    if (with_flags && !call.arg<kind::I64Arr1>(7, flags)) return nullptr;
    if (!call.opt<kind::Str>(8, filter, NoneIs::Value) || !call.opt<kind::Bool>(9, o.only_after, NoneIs::Value) ||
        !call.opt<kind::Bool>(10, large_to_large, NoneIs::Value))
        return nullptr;
    // large_to_large wins over order_type: "mid" together with True still selects the other large
    // orders. Both texts are translated only after all arguments have parsed.
    o.mode = zb::follow::candidate_mode(order_type, large_to_large);
    // Without flags every record counts as flag 0, so "same" then keeps all candidates and "diff"
    // rejects them all, leaving only NaN.
    o.filter = zb::follow::flag_filter(filter);
    // Named here, outside the lambda, so that its address stays valid while the kernel runs.
    const auto flag_view = with_flags ? flags.view() : zb::ArrayView1<int64_t>{};
    // Absent flags go in as a null pointer, since an empty view would fail the kernel's length
    // check. That check wants equal lengths, so unlike the follow-trade entries a longer column is
    // refused too, and empty volumes return before it is reached.
    return ret_interruptible(
        [&] { return zb::follow::large_order_time_gaps(volumes.view(), exchtimes.view(), with_flags ? &flag_view : nullptr, o); },
        [](auto&& v) { return list(v); });
}
