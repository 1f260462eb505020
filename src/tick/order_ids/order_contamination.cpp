// Python entries of the three order contamination functions.
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>

#include <mutex>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/thread_pool.hpp"
#include "tick/order_ids/order_contamination.hpp"

using namespace zb::py;
namespace zc = zb::contamination;

namespace {

// Binds three functions that relabel small orders' trades with the order id of a nearby big
// order's trade. The single-threaded and bilateral entries check their arguments and pass views to
// routines in zc, while the parallel one runs contaminate_parallel from here. That routine totals
// volume per order, derives a threshold from the sorted totals, marks the trades of orders
// reaching it, and then looks up the closest marked trade for each other trade. The steps depend
// on each other and run in that order; only the totals, the sort and the lookup are split across
// threads.
bool read_options(Call& call, std::size_t first, double& pct, double& seconds) {
    return call.opt<kind::Float>(first, pct, NoneIs::Value) && call.opt<kind::Float>(first + 1, seconds, NoneIs::Value);
}

PyObject* lengths_differ() { return raise(zb::value_error("输入数组长度不一致")); }

// The parallel form on its own 5-thread pool: totals by map-reduce, a parallel descending sort,
// the big-order set, and the contamination split over positions.
zb::Result<std::vector<int64_t>> contaminate_parallel(zb::ArrayView1<int64_t> time, zb::ArrayView1<int64_t> ids,
                                                      zb::ArrayView1<int64_t> volume, double pct, int64_t w) {
    // The pool is built for this call alone, and a failure to build it is returned as an error
    // before any work starts.
    auto pool = zb::common::build_pool(5);
    if (!pool) return pool.error();
    const std::size_t n = static_cast<std::size_t>(time.len);
    // Starting from a copy of the ids means that big trades, and trades with no big trade in
    // reach, keep their own id without further code.
    std::vector<int64_t> out = ids.to_vector();
    const zb::common::StopToken stop = zb::common::current_stop_token();
    // The early returns below leave only this lambda, so `return out` is still reached after a
    // stop, possibly with no id replaced.
    pool->run([&] {
        // totals: per-range maps merged into one
        const std::size_t chunks = std::min<std::size_t>(n == 0 ? 1 : n, 64);
        std::vector<zc::Totals> parts(chunks);
        zb::common::parallel_for_index(0, chunks, [&](std::size_t c) {
            // Neighbouring chunks share a bound, so no trade is missed or counted twice: with n =
            // 100, chunk 0 covers 0 to 1 and chunk 1 covers 1 to 3, end excluded. Each task writes
            // only its own map, so no lock is needed.
            parts[c] = zc::order_totals(ids, volume, n * c / chunks, n * (c + 1) / chunks);
        });
        zc::Totals totals = std::move(parts[0]);
        for (std::size_t c = 1; c < chunks; ++c) {
            if (stop.stop_requested()) return;  // a stopped call's result is dropped
            // An order whose trades fall in several chunks has only partial totals until here; 300
            // in one chunk and 200 in another become 500.
            for (const auto& [id, t] : parts[c]) {
                auto& v = totals[id];
                v = zc::sat_add(v, t);
            }
        }
        std::vector<int64_t> sorted;
        sorted.reserve(totals.size());
        for (const auto& [id, t] : totals) sorted.push_back(t);
        // Equal totals are interchangeable integers, so both sorts give the same sequence although
        // neither is stable.
        if (zb::common::scheduler_usable()) tbb::parallel_sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
        else std::sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
        const uint64_t x = sorted.size();
        const uint64_t k = x == 0 ? 0 : zc::big_order_count(pct, x);
        // k is a count and idx a position, so k = 2 picks the second largest total. A count of 0
        // falls back to the largest total, which leaves at least one big order whenever there are
        // orders.
        const std::size_t idx = k == 0 ? 0 : static_cast<std::size_t>(k - 1);
        // A count beyond the number of orders gives a threshold of 0, which every order with a
        // non-negative total reaches.
        const int64_t thr = idx < sorted.size() ? sorted[idx] : 0;
        if (stop.stop_requested()) return;
        std::unordered_set<int64_t> big_ids;
        // Ties at the threshold are all included: totals 50, 40, 40, 10 with k = 2 give a
        // threshold of 40 and three big orders.
        for (const auto& [id, t] : totals)
            if (t >= thr) big_ids.insert(id);
        std::vector<unsigned char> flag(n, 0);
        std::vector<int64_t> big_time;
        std::vector<std::size_t> big_pos;
        // This pass is serial because big_pos and big_time must grow together in trade order:
        // entry j of both describes the same trade.
        for (std::size_t i = 0; i < n; ++i)
            if (big_ids.count(ids[static_cast<std::ptrdiff_t>(i)])) {
                flag[i] = 1;
                big_pos.push_back(i);
                big_time.push_back(time[static_cast<std::ptrdiff_t>(i)]);
            }
        if (stop.stop_requested()) return;
        // With non-decreasing big times a binary search gives the walk's start; otherwise the
        // walk starts at the first big trade, as written.
        const bool ascending = std::is_sorted(big_time.begin(), big_time.end());
        // Each iteration writes only out[i] and reads data that no longer changes, so the order of
        // iterations does not matter. Ids are read from the input and not from out, so a replaced
        // id is never passed on to another trade.
        zb::common::parallel_for_index_or_stop(0, n, [&](std::size_t i) {
            if (flag[i]) return;
            const int64_t t = time[static_cast<std::ptrdiff_t>(i)];
            const std::ptrdiff_t j = ascending ? zc::nearest(big_time, t, w) : zc::nearest_from(big_time, 0, t, w);
            // j counts big trades, so big_pos turns it back into a trade position. With a 1 s
            // window and big trades at 0 s and 2 s, a trade at 0.3 s takes the id of the first,
            // while one at 5 s gets a negative j and keeps its own.
            if (j >= 0) out[i] = ids[static_cast<std::ptrdiff_t>(big_pos[static_cast<std::size_t>(j)])];
        });
    });
    return out;
}

}  // namespace

ZB_FUNCTION(order_contamination, 3,
            "优化版订单浸染函数 - 高性能单线程版本\n"
            "\n"
            "# 参数\n"
            "- exchtime: 成交时间数组（纳秒）\n"
            "- order: 订单编号数组\n"
            "- volume: 成交量数组  \n"
            "- top_percentile: 大单百分比阈值 (1-100)，表示前x%，默认10表示前10%\n"
            "- time_window_seconds: 时间窗口（秒），默认1秒\n"
            "\n"
            "# 返回\n"
            "浸染后的订单编号数组（一维 int64，长度与输入相同）\n"
            "\n"
            "规则：按订单编号汇总成交量，总量排在前 top_percentile% 的订单为大单（与门槛相等的都算）；其他订单的每笔成交改用时间上\n"
            "最近、且相距不超过 time_window_seconds 的大单成交的订单编号（前后距离相等时取前面的），窗口内没有大单成交则保留原编号。\n"
            "成交应按时间升序传入（不检查）。\n"
            "\n"
            "同族三个函数的区别：order_contamination 单线程；order_contamination_parallel 在 5 个线程的专用线程池上计算，按时间升序的\n"
            "输入结果与前者相同，适合大数据量；order_contamination_bilateral 对买单与卖单两列分别浸染，返回两列。\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不一致\"\n"
            "  TypeError：数组不是一维 int64 或参数类型不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = (np.array([0.0, 0.3, 0.5, 2.0, 2.2, 5.0]) * 1e9).astype(np.int64)\n"
            "  >>> order = np.array([1, 2, 3, 1, 4, 5], dtype=np.int64)\n"
            "  >>> volume = np.array([500, 10, 20, 600, 30, 40], dtype=np.int64)       # 订单 1 为大单\n"
            "  >>> order_contamination(t, order, volume, 20.0, 1.0)        # 5 秒处的成交离大单超过 1 秒，保留原编号\n"
            "  array([1, 1, 1, 1, 1, 5])",
            "exchtime", "order", "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, o, v;
    // These defaults apply when the caller leaves the options out, and they must agree with the
    // docstring.
    double pct = 10.0, seconds = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, o) || !call.arg<kind::I64Arr1>(2, v) ||
        !read_options(call, 3, pct, seconds))
        return nullptr;
    // The lengths must match exactly here, unlike a check that merely rejects short arrays,
    // because the three columns describe the same trades row by row.
    if (o.shape(0) != t.shape(0) || v.shape(0) != t.shape(0)) return lengths_differ();
    // The conversion of seconds to the window is inside the lambda too, so it runs as part of the
    // interruptible call.
    auto r = run_interruptible([&] { return zc::contaminate(t.view(), o.view(), v.view(), pct, zc::window_ns(seconds)); });
    if (!r) return nullptr;
    return array(std::move(*r));
}

ZB_FUNCTION(order_contamination_parallel, 3, "并行版本的订单浸染函数（使用5核心，适用于大数据量）\n"
            "\n"
            "与 order_contamination 相同的浸染：按订单编号汇总成交量，总量排在前 top_percentile% 的订单为大单（与门槛相等的都算）；其他订单的每笔成交改用时间上\n"
            "最近、且相距不超过 time_window_seconds 的大单成交的订单编号（前后距离相等时取前面的），窗口内没有大单成交则保留原编号。\n"
            "成交应按时间升序传入（不检查）。\n"
            "\n"
            "# 参数\n"
            "- exchtime: 成交时间数组（纳秒，int64）\n"
            "- order: 订单编号数组（int64）\n"
            "- volume: 成交量数组（int64）\n"
            "- top_percentile: 大单百分比阈值 (1-100)，表示前x%，默认10\n"
            "- time_window_seconds: 时间窗口（秒），默认1秒\n"
            "\n"
            "# 返回\n"
            "浸染后的订单编号数组（一维 int64，长度与输入相同）\n"
            "\n"
            "同族三个函数的区别：order_contamination 单线程；order_contamination_parallel 在 5 个线程的专用线程池上计算，按时间升序的\n"
            "输入结果与前者相同，适合大数据量；order_contamination_bilateral 对买单与卖单两列分别浸染，返回两列。\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不一致\"\n"
            "  TypeError：数组不是一维 int64 或参数类型不符\n"
            "  RuntimeError \"创建线程池失败: <原因>\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = (np.array([0.0, 0.3, 0.5, 2.0, 2.2, 5.0]) * 1e9).astype(np.int64)\n"
            "  >>> order = np.array([1, 2, 3, 1, 4, 5], dtype=np.int64)\n"
            "  >>> volume = np.array([500, 10, 20, 600, 30, 40], dtype=np.int64)       # 订单 1 为大单\n"
            "  >>> order_contamination_parallel(t, order, volume, 20.0, 1.0)\n"
            "  array([1, 1, 1, 1, 1, 5])\n"
            "  >>> bool((order_contamination_parallel(t, order, volume) == order_contamination(t, order, volume)).all())\n"
            "  True", "exchtime", "order",
            "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, o, v;
    double pct = 10.0, seconds = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, o) || !call.arg<kind::I64Arr1>(2, v) ||
        !read_options(call, 3, pct, seconds))
        return nullptr;
    // contaminate_parallel takes n from the time view and indexes ids and volume with it, so it
    // relies on this check.
    if (o.shape(0) != t.shape(0) || v.shape(0) != t.shape(0)) return lengths_differ();
    // contaminate_parallel returns a Result that may hold the pool error, so this entry uses
    // ret_interruptible and supplies only the conversion of a successful vector to an array.
    return ret_interruptible([&] { return contaminate_parallel(t.view(), o.view(), v.view(), pct, zc::window_ns(seconds)); },
                             [](auto&& r) { return array(std::move(r)); });
}

ZB_FUNCTION(order_contamination_bilateral, 4,
            "双边订单浸染函数 - 分别处理买单和卖单的浸染\n"
            "\n"
            "# 参数\n"
            "- exchtime: 成交时间数组（纳秒）\n"
            "- bid_order: 买单编号数组\n"
            "- ask_order: 卖单编号数组  \n"
            "- volume: 成交量数组\n"
            "- top_percentile: 大单百分比阈值 (1-100)，表示前x%，默认10表示前10%\n"
            "- time_window_seconds: 时间窗口（秒），默认1秒\n"
            "\n"
            "# 返回\n"
            "(浸染后的买单编号数组, 浸染后的卖单编号数组)（两个一维 int64 数组）\n"
            "\n"
            "规则：按订单编号汇总成交量，总量排在前 top_percentile% 的订单为大单（与门槛相等的都算）；其他订单的每笔成交改用时间上\n"
            "最近、且相距不超过 time_window_seconds 的大单成交的订单编号（前后距离相等时取前面的），窗口内没有大单成交则保留原编号。\n"
            "成交应按时间升序传入（不检查）。\n"
            "\n"
            "同族三个函数的区别：order_contamination 单线程；order_contamination_parallel 在 5 个线程的专用线程池上计算，按时间升序的\n"
            "输入结果与前者相同，适合大数据量；order_contamination_bilateral 对买单与卖单两列分别浸染，返回两列。\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不一致\"\n"
            "  TypeError：数组不是一维 int64 或参数类型不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = (np.array([0.0, 0.3, 0.5, 2.0, 2.2, 5.0]) * 1e9).astype(np.int64)\n"
            "  >>> order = np.array([1, 2, 3, 1, 4, 5], dtype=np.int64)\n"
            "  >>> volume = np.array([500, 10, 20, 600, 30, 40], dtype=np.int64)       # 订单 1 为大单\n"
            "  >>> order_contamination_bilateral(t, order, order + 100, volume, 20.0, 1.0)\n"
            "  (array([  1, 101, 101,   1, 101,   5]), array([101,   1,   1, 101,   1, 105]))",
            "exchtime", "bid_order", "ask_order", "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, b, a, v;
    double pct = 10.0, seconds = 1.0;
    // The second id column moves the options to positions 4 and 5, hence the 4 passed to
    // read_options.
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, b) || !call.arg<kind::I64Arr1>(2, a) ||
        !call.arg<kind::I64Arr1>(3, v) || !read_options(call, 4, pct, seconds))
        return nullptr;
    const auto n = t.shape(0);
    // All three columns are compared with the time array, so passing this line makes the four
    // lengths equal.
    if (b.shape(0) != n || a.shape(0) != n || v.shape(0) != n) return lengths_differ();
    auto r = run_interruptible(
        [&] { return zc::contaminate_bilateral(t.view(), b.view(), a.view(), v.view(), pct, zc::window_ns(seconds)); });
    if (!r) return nullptr;
    // The bid ids come first, matching the argument order, and both vectors are moved out of the
    // result, which is not used again.
    return tuple_steal({array(std::move(r->bid)), array(std::move(r->ask))});
}
