// Python entries of the order-distribution entropy functions.
#include <optional>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/sequence/order_entropy.hpp"

using namespace zb::py;

namespace {

// Turns Python arrays into typed views, checks that they agree in length, runs the entropy
// functions of zb::seq on them and hands back a float or an array. Four entries share two helpers:
// indexed_entropy gives one number for one row, entropy_change gives one slot per row, and a bool
// picks the variant. Both helpers parse first, then check lengths, then compute inside
// run_interruptible, and any failed step ends the call with an error result. The length checks
// must come before the computation, because the loops there take their row count from order alone.
// Nothing is kept between calls.
struct EntropyArgs {
    ArrayRef<double, 1> exchtime, volume, price;
    ArrayRef<int64_t, 1> order;
};

PyObject* lengths_differ() { return raise(zb::value_error("所有输入数组长度必须相同")); }

// The base and window functions: arrays, index and (for the window) window_seconds.
PyObject* indexed_entropy(Call& call, bool windowed) {
    EntropyArgs a;
    uint64_t index = 0;
    // Stays 0 for the base variant, which is harmless because base_entropy never looks at the
    // window.
    double window_seconds = 0.0;
    // The chain stops at the first argument that fails to convert. Position 4 is touched only when
    // windowed, since the base entry declares just four parameters.
    if (!call.arg<kind::F64Arr1>(0, a.exchtime) || !call.arg<kind::I64Arr1>(1, a.order) ||
        !call.arg<kind::F64Arr1>(2, a.volume) || !call.arg<kind::U64>(3, index) ||
        (windowed && !call.arg<kind::Float>(4, window_seconds)))
        return nullptr;
    const std::ptrdiff_t n = a.exchtime.shape(0);
    if (a.order.shape(0) != n || a.volume.shape(0) != n) return lengths_differ();
    // Compared as unsigned before the cast below, so an index too large for ptrdiff_t is rejected
    // here instead of turning negative. Empty arrays reject every index; with n = 5, index 4
    // passes and 5 does not.
    if (index >= static_cast<uint64_t>(n)) return raise(zb::value_error("索引超出数组范围"));
    const auto i = static_cast<std::ptrdiff_t>(index);
    // The rows are built inside the lambda as well, because numbering the order ids walks the
    // whole input and polls the same stop token as the summing.
    auto r = run_interruptible([&] {
        // rows keeps only a view of volume, so the arrays in a must outlive it. The last argument
        // skips the conversion of times to seconds for the base variant; window_end must not be
        // called on such rows, as sec is then empty.
        const zb::seq::EntropyRows rows(a.exchtime.view(), a.order.view(), a.volume.view(), window_seconds, windowed);
        return windowed ? zb::seq::window_entropy(rows, i) : zb::seq::base_entropy(rows, i);
    });
    if (!r) return nullptr;
    return to_py(*r);
}

PyObject* entropy_change(Call& call, bool highs) {
    EntropyArgs a;
    double window_seconds = 0.0;
    // Without a value, each new extreme gets a result during the single forward pass. A value of 0
    // selects no extreme and gives an array of NaN only.
    std::optional<uint64_t> k;
    if (!call.arg<kind::F64Arr1>(0, a.exchtime) || !call.arg<kind::I64Arr1>(1, a.order) ||
        !call.arg<kind::F64Arr1>(2, a.volume) || !call.arg<kind::F64Arr1>(3, a.price) ||
        !call.arg<kind::Float>(4, window_seconds) || !call.maybe<kind::U64>(5, k))
        return nullptr;
    const std::ptrdiff_t n = a.exchtime.shape(0);
    if (a.order.shape(0) != n || a.volume.shape(0) != n || a.price.shape(0) != n) return lengths_differ();
    auto r = run_interruptible([&] {
        // Times are always converted here, since each extreme needs a window end. Rows should be
        // in time order: the scan stops at the first row past the bound, and without k it resumes
        // from the previous window's end.
        const zb::seq::EntropyRows rows(a.exchtime.view(), a.order.view(), a.volume.view(), window_seconds);
        // With k set, each chosen extreme is summed again from row 0, so the cost grows with k
        // times the rows. In the example of calculate_shannon_entropy_change, k = 1 picks row 5,
        // which has no later row and stays NaN; k = 2 adds row 3, whose window reaches row 5 and
        // gives 0.1106.
        return zb::seq::entropy_change(rows, a.price.view(), highs, k);
    });
    if (!r) return nullptr;
    return array(std::move(*r));
}

}  // namespace

// The names at the end are listed in the order of the positions that indexed_entropy reads, so the
// two must change together.
ZB_FUNCTION(calculate_base_entropy, 4,
            "计算基准熵 - 基于到当前时间点为止的订单分布计算香农熵\n"
            "\n"
            "参数:\n"
            "  exchtime: 一维 float64 时间戳（纳秒）\n"
            "  order: 一维 int64 订单（机构）编号\n"
            "  volume: 一维 float64 成交量\n"
            "  index: 当前行号（非负整数）\n"
            "\n"
            "返回:\n"
            "  float: 第 0..=index 行各订单成交量占比的香农熵（自然对数）；总量不为正时为 0\n"
            "\n"
            "同族函数的区别:\n"
            "  calculate_base_entropy：只看到 index 为止的订单分布（一个数）\n"
            "  calculate_window_entropy：到 index 之后 window_seconds 秒窗口末尾为止的全部订单分布（一个数；窗口内没有后续成交时与基准熵相同）\n"
            "  calculate_shannon_entropy_change / calculate_shannon_entropy_change_at_low：在每个创新高 / 新低的位置给出这两种熵之差（数组）\n"
            "\n"
            "错误:\n"
            "  ValueError \"所有输入数组长度必须相同\"（order、volume 与 exchtime 比较）；\"索引超出数组范围\"（index ≥ n，长度检查在前）\n"
            "  TypeError：数组 dtype 不符；OverflowError：index 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.0, 1.0, 2.0, 3.0, 4.0]) * 1e9\n"
            "  >>> order = np.array([1, 2, 1, 3, 2], dtype=np.int64)\n"
            "  >>> vol = np.array([100.0, 200.0, 100.0, 300.0, 100.0])\n"
            "  >>> round(calculate_base_entropy(t, order, vol, 1), 6)      # 订单 1、2 各占 1/3、2/3\n"
            "  0.636514",
            "exchtime", "order", "volume", "index") {
    return indexed_entropy(call, false);
}

// Times and window are both cut to whole seconds before they are compared. In the example row 1
// has bound 1 + 2 = 3, so row 3 is included and row 4 is not; orders 1, 2 and 3 then hold 200, 200
// and 300 of 700, which gives 1.078992.
ZB_FUNCTION(calculate_window_entropy, 5,
            "计算窗口熵 - 基于从当前时间点到未来指定时间窗口内的订单分布计算香农熵\n"
            "\n"
            "参数:\n"
            "  exchtime: 一维 float64 时间戳（纳秒）\n"
            "  order: 一维 int64 订单（机构）编号\n"
            "  volume: 一维 float64 成交量\n"
            "  index: 当前行号（非负整数）\n"
            "  window_seconds: 窗口长度（秒，取整数部分）\n"
            "\n"
            "返回:\n"
            "  float: 从第 0 行到窗口末行的订单分布的香农熵；窗口内没有后续行时等于基准熵\n"
            "\n"
            "同族函数的区别:\n"
            "  calculate_base_entropy：只看到 index 为止的订单分布（一个数）\n"
            "  calculate_window_entropy：到 index 之后 window_seconds 秒窗口末尾为止的全部订单分布（一个数；窗口内没有后续成交时与基准熵相同）\n"
            "  calculate_shannon_entropy_change / calculate_shannon_entropy_change_at_low：在每个创新高 / 新低的位置给出这两种熵之差（数组）\n"
            "\n"
            "错误:\n"
            "  ValueError \"所有输入数组长度必须相同\"（order、volume 与 exchtime 比较）；\"索引超出数组范围\"（index ≥ n，长度检查在前）\n"
            "  TypeError：数组 dtype 不符；OverflowError：index 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.0, 1.0, 2.0, 3.0, 4.0]) * 1e9\n"
            "  >>> order = np.array([1, 2, 1, 3, 2], dtype=np.int64)\n"
            "  >>> vol = np.array([100.0, 200.0, 100.0, 300.0, 100.0])\n"
            "  >>> round(calculate_window_entropy(t, order, vol, 1, 2.0), 6)   # 第 0 行到 3 秒时刻的订单分布\n"
            "  1.078992",
            "exchtime", "order", "volume", "index", "window_seconds") {
    return indexed_entropy(call, true);
}

// The 5 counts the required arguments only; top_k is the sixth name and is read as optional.
ZB_FUNCTION(calculate_shannon_entropy_change, 5,
            "计算价格变化后的香农熵变\n"
            "\n"
            "在价格创新高（严格大于此前最高价）的行上，计算窗口熵减去基准熵。\n"
            "\n"
            "参数:\n"
            "  exchtime (numpy.ndarray[float64]): 时间戳（纳秒）\n"
            "  order (numpy.ndarray[int64]): 订单（机构）编号\n"
            "  volume (numpy.ndarray[float64]): 成交量\n"
            "  price (numpy.ndarray[float64]): 成交价\n"
            "  window_seconds (float): 窗口长度（秒，取整数部分）\n"
            "  top_k (int, 可选): 只计算价格最高的 top_k 个新高；None 表示全部\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray[float64]: 长度与输入相同，非新高或无法计算的位置为 NaN，第 0 行总为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"所有输入数组长度必须相同\"（order、volume、price 与 exchtime 比较）\n"
            "  TypeError：数组 dtype 不符；OverflowError：top_k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.arange(6) * 1e9\n"
            "  >>> order = np.array([1, 2, 1, 3, 3, 2], dtype=np.int64)\n"
            "  >>> vol = np.array([100.0, 100.0, 200.0, 100.0, 300.0, 100.0])\n"
            "  >>> price = np.array([10.0, 10.1, 10.05, 10.2, 10.1, 10.3])   # 第 1、3、5 行创新高\n"
            "  >>> np.round(calculate_shannon_entropy_change(t, order, vol, price, 2.0), 4)\n"
            "  array([   nan, 0.2571,    nan, 0.1106,    nan,    nan])",
            "exchtime", "order", "volume", "price", "window_seconds", "top_k") {
    return entropy_change(call, true);
}

// Shares the code path of the highs, with the comparison and the ranking reversed. In the example
// 9.95 in row 2 is not below the running low of 9.9, so that row stays NaN.
ZB_FUNCTION(calculate_shannon_entropy_change_at_low, 5,
            "在价格创新低时计算香农熵变\n"
            "\n"
            "在价格创新低（严格小于此前最低价）的行上，计算窗口熵减去基准熵。\n"
            "\n"
            "参数:\n"
            "  exchtime (numpy.ndarray[float64]): 时间戳（纳秒）\n"
            "  order (numpy.ndarray[int64]): 订单（机构）编号\n"
            "  volume (numpy.ndarray[float64]): 成交量\n"
            "  price (numpy.ndarray[float64]): 成交价\n"
            "  window_seconds (float): 窗口长度（秒，取整数部分）\n"
            "  bottom_k (int, 可选): 只计算价格最低的 bottom_k 个新低；None 表示全部\n"
            "\n"
            "返回:\n"
            "  numpy.ndarray[float64]: 长度与输入相同，非新低或无法计算的位置为 NaN，第 0 行总为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"所有输入数组长度必须相同\"（order、volume、price 与 exchtime 比较）\n"
            "  TypeError：数组 dtype 不符；OverflowError：bottom_k 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.arange(6) * 1e9\n"
            "  >>> order = np.array([1, 2, 1, 3, 3, 2], dtype=np.int64)\n"
            "  >>> vol = np.array([100.0, 100.0, 200.0, 100.0, 300.0, 100.0])\n"
            "  >>> price = np.array([10.0, 9.9, 9.95, 9.8, 9.9, 9.7])        # 第 1、3、5 行创新低\n"
            "  >>> np.round(calculate_shannon_entropy_change_at_low(t, order, vol, price, 2.0), 4)\n"
            "  array([   nan, 0.2571,    nan, 0.1106,    nan,    nan])",
            "exchtime", "order", "volume", "price", "window_seconds", "bottom_k") {
    return entropy_change(call, false);
}
