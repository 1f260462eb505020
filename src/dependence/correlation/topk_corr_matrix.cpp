// Python entry of the top-k correlation statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/correlation/topk_corr_matrix.hpp"

using namespace zb::py;

// Converts the seven Python arguments into two array views, four unsigned integers and a flag,
// runs the Python-free kernel on them and hands its three matrices back as a tuple. Control can
// leave early in three places: a failed argument conversion, an interrupted run and an error
// returned by the kernel itself. The indices passed to call.arg follow the order of the names
// listed at the end of the macro, so the two must change together.
ZB_FUNCTION(topk_corr_matrix, 7,
            "Top-k 相关性统计：每分钟按 select_matrix 的值给股票排名，保留排名在 [rank_start, rank_end) 内的股票，"
            "再对每只股票计算它与这些股票在 corr_matrix 上过去 window 分钟（含当前分钟）的相关系数，"
            "并给出三个统计量。单线程计算。\n\n"
            "参数:\n  select_matrix: 二维 float64 数组 (n_minutes, n_stocks)，用于排名的值（如分钟收益率），NaN 不参与排名\n"
            "  corr_matrix: 二维 float64 数组，形状与 select_matrix 相同，用于计算相关系数的值\n"
            "  rank_start: 起始名次（从 0 开始，含），0 表示第 1 名\n"
            "  rank_end: 结束名次（不含），100 表示取第 1 到第 100 名\n"
            "  window: 相关系数窗口的分钟数，必须 >= 2\n"
            "  top_n: 第二个统计量取最大的几个相关系数\n"
            "  select_largest: True 按值从大到小排名，False 按值从小到大排名\n\n"
            "返回:\n  三个 (n_minutes, n_stocks) float64 数组的元组:\n"
            "  corr_mean: 与所选股票相关系数的均值\n  corr_top_n_mean: 最大 top_n 个相关系数的均值\n"
            "  corr_skew: 相关系数的偏度（总体偏度）\n  前 window-1 行及数据不足处为 NaN\n\n"
            "错误:\n"
            "  ValueError \"select_matrix和corr_matrix的shape必须相同\"；\"需要rank_start < rank_end，且window必须>=2\"\n"
            "  MemoryError \"所需内存过大，无法分配 T x S 的结果\"\n"
            "  TypeError：select_matrix、corr_matrix 不是二维 float64 数组，rank_start、rank_end、window、top_n 不是整数，select_largest 不是 bool；OverflowError：整数参数为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> import numpy as np\n  >>> import zembra\n"
            "  >>> ret = np.random.default_rng(0).standard_normal((240, 5000)) * 0.001\n"
            "  >>> m1, t1, s1 = zembra.topk_corr_matrix(ret, ret, 0, 100, 10, 10, True)    # 第 1-100 名\n"
            "  >>> m2, t2, s2 = zembra.topk_corr_matrix(ret, ret, 100, 200, 10, 10, True)  # 第 101-200 名",
            "select_matrix", "corr_matrix", "rank_start", "rank_end", "window", "top_n", "select_largest") {
    ArrayRef<double, 2> sel, cor;
    uint64_t rank_start = 0, rank_end = 0, window = 0, top_n = 0;
    bool largest = true;
    // The chain stops at the first conversion that fails, so the kernel runs only once all seven
    // values are filled in.
    if (!call.arg<kind::F64Arr2>(0, sel) || !call.arg<kind::F64Arr2>(1, cor) || !call.arg<kind::U64>(2, rank_start) ||
        !call.arg<kind::U64>(3, rank_end) || !call.arg<kind::U64>(4, window) || !call.arg<kind::U64>(5, top_n) ||
        !call.arg<kind::Bool>(6, largest))
        return nullptr;
    // The lambda holds the locals by reference, so it must finish before this function returns.
    auto done = run_interruptible(
        [&] { return zb::topk::topk_corr_matrix(sel.view(), cor.view(), rank_start, rank_end, window, top_n, largest); });
    // An empty outer result means the run did not complete; only past this check may the kernel's
    // own result be read.
    if (!done) return nullptr;
    auto& r = *done;
    if (!r) return raise(r.error());
    // The order mean, top-n mean, skew is what callers unpack; r is moved from here and must not
    // be read again.
    return tuple_steal({array(std::move(r->mean)), array(std::move(r->top_n_mean)), array(std::move(r->skew))});
}
