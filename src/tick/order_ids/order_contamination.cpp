// Python entries of the three order contamination functions.
#include <oneapi/tbb/parallel_sort.h>

#include <mutex>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/thread_pool.hpp"
#include "tick/order_ids/order_contamination.hpp"

using namespace zb::py;
namespace zc = zb::contamination;

namespace {

bool read_options(Call& call, std::size_t first, double& pct, double& seconds) {
    return call.opt<kind::Float>(first, pct, NoneIs::Value) && call.opt<kind::Float>(first + 1, seconds, NoneIs::Value);
}

PyObject* lengths_differ() { return raise(zb::value_error("输入数组长度不一致")); }

// The parallel form on its own 5-thread pool: totals by map-reduce, a parallel descending sort,
// the big-order set, and the contamination split over positions.
zb::Result<std::vector<int64_t>> contaminate_parallel(zb::ArrayView1<int64_t> time, zb::ArrayView1<int64_t> ids,
                                                      zb::ArrayView1<int64_t> volume, double pct, int64_t w) {
    auto pool = zb::common::build_pool(5);
    if (!pool) return pool.error();
    const std::size_t n = static_cast<std::size_t>(time.len);
    std::vector<int64_t> out = ids.to_vector();
    const zb::common::StopToken stop = zb::common::current_stop_token();
    pool->run([&] {
        // totals: per-range maps merged into one
        const std::size_t chunks = std::min<std::size_t>(n == 0 ? 1 : n, 64);
        std::vector<zc::Totals> parts(chunks);
        zb::common::parallel_for_index(0, chunks, [&](std::size_t c) {
            parts[c] = zc::order_totals(ids, volume, n * c / chunks, n * (c + 1) / chunks);
        });
        zc::Totals totals = std::move(parts[0]);
        for (std::size_t c = 1; c < chunks; ++c) {
            if (stop.stop_requested()) return;  // a stopped call's result is dropped
            for (const auto& [id, t] : parts[c]) {
                auto& v = totals[id];
                v = zc::sat_add(v, t);
            }
        }
        std::vector<int64_t> sorted;
        sorted.reserve(totals.size());
        for (const auto& [id, t] : totals) sorted.push_back(t);
        tbb::parallel_sort(sorted.begin(), sorted.end(), std::greater<int64_t>());
        const uint64_t x = sorted.size();
        const uint64_t k = x == 0 ? 0 : zc::big_order_count(pct, x);
        const std::size_t idx = k == 0 ? 0 : static_cast<std::size_t>(k - 1);
        const int64_t thr = idx < sorted.size() ? sorted[idx] : 0;
        if (stop.stop_requested()) return;
        std::unordered_set<int64_t> big_ids;
        for (const auto& [id, t] : totals)
            if (t >= thr) big_ids.insert(id);
        std::vector<unsigned char> flag(n, 0);
        std::vector<int64_t> big_time;
        std::vector<std::size_t> big_pos;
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
        zb::common::parallel_for_index_or_stop(0, n, [&](std::size_t i) {
            if (flag[i]) return;
            const int64_t t = time[static_cast<std::ptrdiff_t>(i)];
            const std::ptrdiff_t j = ascending ? zc::nearest(big_time, t, w) : zc::nearest_from(big_time, 0, t, w);
            if (j >= 0) out[i] = ids[static_cast<std::ptrdiff_t>(big_pos[static_cast<std::size_t>(j)])];
        });
    });
    return out;
}

}  // namespace

ZB_FUNCTION(order_contamination, 3,
            "优化版订单浸染函数 - 高性能单线程版本\n\n# 参数\n- exchtime: 成交时间数组（纳秒）\n- order: 订单编号数组\n"
            "- volume: 成交量数组  \n- top_percentile: 大单百分比阈值 (1-100)，表示前x%，默认10表示前10%\n"
            "- time_window_seconds: 时间窗口（秒），默认1秒\n\n# 返回\n浸染后的订单编号数组"
            "（一维 int64，长度与输入相同；大单成交保留自己的编号，空输入返回空数组）\n"
            "\n# 规则\n按订单编号汇总成交量，总量排在前 top_percentile% 的订单（k = ⌈订单数 × 比例⌉，比例限制在 [0.01, 1]，NaN 按 1；与第 k 大总量相等的订单都算）为大单；其他订单的每笔成交改记为 time_window_seconds 内（含边界）时间最近的大单成交的编号，距离相同取位置在前的，窗口内没有大单成交则保留原编号。成交应按时间升序排列。\n"
            "\n# 错误\n- ValueError \"输入数组长度不一致\"\n- TypeError: 数组不是一维 int64，或 top_percentile、time_window_seconds 不是数（None 亦然）\n"
            "\n# 示例\n"
            "  >>> t = np.array([0, 500_000_000, 3_000_000_000, 3_200_000_000], dtype=np.int64)\n"
            "  >>> order = np.array([7, 8, 9, 7], dtype=np.int64)\n"
            "  >>> volume = np.array([1000, 10, 20, 500], dtype=np.int64)     # 订单 7 为大单\n"
            "  >>> order_contamination(t, order, volume)\n"
            "  array([7, 7, 7, 7])\n"
            "  >>> order_contamination(t, order, volume, time_window_seconds=0.1)\n"
            "  array([7, 8, 9, 7])",
            "exchtime", "order", "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, o, v;
    double pct = 10.0, seconds = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, o) || !call.arg<kind::I64Arr1>(2, v) ||
        !read_options(call, 3, pct, seconds))
        return nullptr;
    if (o.shape(0) != t.shape(0) || v.shape(0) != t.shape(0)) return lengths_differ();
    auto r = run_interruptible([&] { return zc::contaminate(t.view(), o.view(), v.view(), pct, zc::window_ns(seconds)); });
    if (!r) return nullptr;
    return array(std::move(*r));
}

ZB_FUNCTION(order_contamination_parallel, 3, "并行版本的订单浸染函数（使用5核心，适用于大数据量）\n\n"
            "规则与 order_contamination 相同：总量排在前 top_percentile% 的订单为大单，其他订单的成交改记为 time_window_seconds 内"
            "时间最近的大单成交的编号。区别: 在本次调用自建的 5 线程池上计算（汇总、排序与浸染分块并行），每笔小单成交从第一笔大单成交"
            "起顺序查找而不做二分查找。成交按时间升序时结果与 order_contamination 完全相同；数据量大（数十万笔以上）时用本函数，"
            "否则用 order_contamination。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒），按时间升序\n  order: 一维 int64 订单编号\n  volume: 一维 int64 成交量\n"
            "  top_percentile: float，大单百分比阈值，表示前 x%，默认 10\n  time_window_seconds: float，时间窗口（秒，含边界），默认 1\n\n"
            "返回:\n  一维 int64 数组，长度与输入相同：浸染后的订单编号\n\n"
            "错误:\n  ValueError \"输入数组长度不一致\"\n  RuntimeError \"创建线程池失败: \" 加线程池的错误\n"
            "  TypeError: 数组不是一维 int64，或 top_percentile、time_window_seconds 不是数（None 亦然）\n\n"
            "示例:\n"
            "  >>> t = np.array([0, 500_000_000, 3_000_000_000, 3_200_000_000], dtype=np.int64)\n"
            "  >>> order = np.array([7, 8, 9, 7], dtype=np.int64)\n"
            "  >>> volume = np.array([1000, 10, 20, 500], dtype=np.int64)\n"
            "  >>> order_contamination_parallel(t, order, volume)\n"
            "  array([7, 7, 7, 7])", "exchtime", "order",
            "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, o, v;
    double pct = 10.0, seconds = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, o) || !call.arg<kind::I64Arr1>(2, v) ||
        !read_options(call, 3, pct, seconds))
        return nullptr;
    if (o.shape(0) != t.shape(0) || v.shape(0) != t.shape(0)) return lengths_differ();
    return ret_interruptible([&] { return contaminate_parallel(t.view(), o.view(), v.view(), pct, zc::window_ns(seconds)); },
                             [](auto&& r) { return array(std::move(r)); });
}

ZB_FUNCTION(order_contamination_bilateral, 4,
            "双边订单浸染函数 - 分别处理买单和卖单的浸染\n\n# 参数\n- exchtime: 成交时间数组（纳秒）\n- bid_order: 买单编号数组\n"
            "- ask_order: 卖单编号数组  \n- volume: 成交量数组\n- top_percentile: 大单百分比阈值 (1-100)，表示前x%，默认10表示前10%\n"
            "- time_window_seconds: 时间窗口（秒），默认1秒\n\n# 返回\n(浸染后的买单编号数组, 浸染后的卖单编号数组)"
            "（两个一维 int64 数组，长度与输入相同）\n\n"
            "# 规则\n买、卖两边各自按 order_contamination 的规则选出大单（两边的编号互不相关）。浸染交叉进行：买单编号为小单的成交，"
            "改记为 time_window_seconds 内最近的卖方大单成交的 ask_order；卖单编号为小单的成交，改记为最近的买方大单成交的 bid_order；"
            "一边从不用本边的大单浸染。只需单边时用 order_contamination。\n"
            "\n# 错误\n- ValueError \"输入数组长度不一致\"\n- TypeError: 数组不是一维 int64，或 top_percentile、time_window_seconds 不是数（None 亦然）\n"
            "\n# 示例\n"
            "  >>> t = np.array([0, 500_000_000, 3_000_000_000, 3_200_000_000], dtype=np.int64)\n"
            "  >>> bid = np.array([7, 8, 9, 8], dtype=np.int64)\n"
            "  >>> ask = np.array([20, 21, 22, 23], dtype=np.int64)\n"
            "  >>> volume = np.array([1000, 10, 20, 30], dtype=np.int64)     # 第一笔的买单 7 与卖单 20 为大单\n"
            "  >>> order_contamination_bilateral(t, bid, ask, volume)\n"
            "  (array([ 7, 20,  9,  8]), array([20,  7, 22, 23]))",
            "exchtime", "bid_order", "ask_order", "volume", "top_percentile", "time_window_seconds") {
    ArrayRef<int64_t, 1> t, b, a, v;
    double pct = 10.0, seconds = 1.0;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::I64Arr1>(1, b) || !call.arg<kind::I64Arr1>(2, a) ||
        !call.arg<kind::I64Arr1>(3, v) || !read_options(call, 4, pct, seconds))
        return nullptr;
    const auto n = t.shape(0);
    if (b.shape(0) != n || a.shape(0) != n || v.shape(0) != n) return lengths_differ();
    auto r = run_interruptible(
        [&] { return zc::contaminate_bilateral(t.view(), b.view(), a.view(), v.view(), pct, zc::window_ns(seconds)); });
    if (!r) return nullptr;
    return tuple_steal({array(std::move(r->bid)), array(std::move(r->ask))});
}
