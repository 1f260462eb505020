// Python entry of the order neighbourhood analysis.
#include "binding/binding.hpp"
#include "tick/order_ids/order_neighborhood_py.hpp"

using namespace zb::py;

ZB_FUNCTION(order_neighborhood_analysis, 4,
            "超级高速订单邻域分析函数 - 为13万数据优化\n\n激进优化策略：\n1. 预计算邻域索引表\n2. 批量SIMD计算\n"
            "3. 内存预分配避免动态分配\n4. 分层并行处理\n5. 零拷贝数据传递",
            "ask_order", "bid_order", "volume", "exchtime", "neighborhood_type", "fixed_range", "percentage_range",
            "num_threads", "timeout_ms") {
    return zb::neighborhood::pyin::order_neighborhood_call(call, false);
}
