// Python entry of the order neighbourhood analysis.
#include "binding/binding.hpp"
#include "tick/order_ids/order_neighborhood_py.hpp"

using namespace zb::py;

// Exposes the neighbourhood analysis to Python and leaves all the work to the shared call helper.
// The helper reads arguments by position, 0 to 8, so the name list here must keep that order. It
// then checks that the four lengths agree, copies the arrays into vectors and runs the analysis
// interruptibly. Empty input returns before any deadline exists, so it gives a (0, 18) matrix even
// with timeout_ms=0.
ZB_FUNCTION(order_neighborhood_analysis, 4,
            "超级高速订单邻域分析函数 - 为13万数据优化\n\n激进优化策略：\n1. 预计算邻域索引表\n2. 批量SIMD计算\n"
            "3. 内存预分配避免动态分配\n4. 分层并行处理\n5. 零拷贝数据传递\n\n"
            "按订单编号（ask_order、bid_order 中非 0 的编号）汇总成交量与最后成交时间，先在卖方列出现的订单为卖单、否则为买单；"
            "对每个订单取编号在 [编号 − r, 编号 + r] 内的其他订单为邻居（只看编号，不看时间与成交量），分成同向与异向两组，"
            "计算 18 个统计量。\n\n"
            "参数:\n  ask_order: 一维 int64 卖方订单编号，0 为无\n  bid_order: 一维 int64 买方订单编号，0 为无\n"
            "  volume: 一维 float64 成交量\n  exchtime: 一维 int64 成交时间（纳秒）\n"
            "  neighborhood_type: str，\"fixed\"（r = fixed_range）或 \"percentage\"（r = |编号 × percentage_range / 100|，至少 1）；"
            "其他值时所有订单都没有邻居，默认 \"fixed\"\n"
            "  fixed_range: int，固定的编号半宽，默认 1000（负数时没有邻居）\n"
            "  percentage_range: float，编号半宽占编号的百分比，默认 10.0\n"
            "  num_threads: 非负 int，线程数，默认 8；0 或 1 在调用线程上计算\n"
            "  timeout_ms: 非负 int 或 None，时间上限（毫秒），默认 None 不限\n\n"
            "返回:\n  超时时返回 None；否则 tuple (matrix, names): float64 矩阵 (订单数, 18)，每个订单一行、按编号升序，和 18 个列名。"
            "列为 订单编号、订单类型（1 卖，0 买）、同向/异向/总的成交量比与均量比（相对本订单成交量；本订单成交量不大于 0 时为 0）、"
            "同向/异向邻居数、同向/异向时差总和与均值（秒）、同向/异向时差量相关、同向/异向时间量相关；没有邻居或不足 2 个邻居的统计量为 0。"
            "空输入得到 (0, 18)\n\n"
            "错误:\n  ValueError \"输入数组长度不一致\"\n"
            "  TypeError: 数组 dtype 或维数不符，标量类型不符（除 timeout_ms 外传 None 亦然）；OverflowError: num_threads 或 timeout_ms 为负\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> ask = np.array([101, 103, 0], dtype=np.int64)\n"
            "  >>> bid = np.array([0, 102, 104], dtype=np.int64)\n"
            "  >>> vol = np.array([100.0, 200.0, 50.0])\n"
            "  >>> t = np.array([0, 1_000_000_000, 3_000_000_000], dtype=np.int64)\n"
            "  >>> m, names = order_neighborhood_analysis(ask, bid, vol, t, fixed_range=2)\n"
            "  >>> names[8:10], m[:, [0, 1, 8, 9]]      # 编号、类型、同向与异向邻居数\n"
            "  (['同向邻居数', '异向邻居数'], array([[101.,   1.,   1.,   1.],\n"
            "         [102.,   0.,   1.,   2.],\n"
            "         [103.,   1.,   1.,   2.],\n"
            "         [104.,   0.,   1.,   1.]]))\n"
            "  >>> order_neighborhood_analysis(ask, bid, vol, t, timeout_ms=0) is None\n"
            "  True",
            "ask_order", "bid_order", "volume", "exchtime", "neighborhood_type", "fixed_range", "percentage_range",
            "num_threads", "timeout_ms") {
    // False picks the open-addressing table and the direct row pass; true would take the slower
    // reference path, meant to give the same bits. In the docstring example, id 102 with
    // fixed_range=2 spans [100, 104]: skipping itself leaves 104 on its own side and 101 and 103
    // opposite, hence counts 1 and 2. A null result means a Python error is already set, while a
    // passed time limit yields None.
    return zb::neighborhood::pyin::order_neighborhood_call(call, false);
}
