// Python entries of the order-level time-gap and price-percentile statistics.
#include "binding/binding.hpp"
#include "order_records_ultra_sorted/order_gap_percentile.hpp"

using namespace zb::py;

namespace {

// Converts (volume, exchtime, price, flag, ask_order, bid_order, min_count, use_flag) and checks
// the contiguity of the six arrays in that order. Returns false with the exception set.
struct OrderArgs {
    ArrayRef<double, 1> volume, exchtime, price;
    ArrayRef<int32_t, 1> flag;
    ArrayRef<int64_t, 1> ask_order, bid_order;
    // Arguments 6 and 7 are optional, so this 100 and the "ignore" below apply when a call leaves
    // them out.
    uint64_t min_count = 100;
    std::string use_flag = "ignore";

    // The indices 0 to 7 follow the name lists of both entries below, so reordering names there
    // means changing them here too. The || chain stops at the first failed conversion, leaving
    // that argument's exception as the one raised.
    bool read(Call& call) {
        if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::F64Arr1>(1, exchtime) ||
            !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
            !call.arg<kind::I64Arr1>(4, ask_order) || !call.arg<kind::I64Arr1>(5, bid_order) ||
            !call.opt<kind::U64>(6, min_count, NoneIs::Value) || !call.opt<kind::Str>(7, use_flag, NoneIs::Value))
            return false;
        // Runs after all eight conversions, so a use_flag that fails to convert is reported ahead
        // of a strided volume.
        if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous() ||
            !ask_order.contiguous() || !bid_order.contiguous()) {
            not_contiguous();
            return false;
        }
        return true;
    }
    // The braces fill OrderInputs by position; volume, exchtime and price share one type, so
    // swapping them would still compile. Lengths are not compared here.
    zb::gap::OrderInputs inputs() const {
        return {volume.view(), exchtime.view(), price.view(), flag.view(), ask_order.view(), bid_order.view()};
    }
};

// Takes over r and moves its matrix into the Python conversion, so callers must not read r
// afterwards.
PyObject* to_result(zb::Result<zb::NamedMatrix>&& r) {
    return ret(std::move(r), [](auto&& v) { return named_matrix(std::move(v)); });
}

}  // namespace

ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted, 6, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    return to_result(zb::gap::order_gap_percentile_by_flag(a.inputs(), a.min_count, a.use_flag));
}

// Differs from the entry above only in its docstring and in calling the by_column kernel.
ZB_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v6, 6,
            "V6版本：大数据优化的订单时间间隔和价格分位数计算\n"
            "核心优化：\n"
            "1. 使用预排序时间索引进行二分查找\n"
            "2. 线性搜索价格分位数避免排序开销\n"
            "3. 内存预分配减少动态分配\n"
            "4. 算法复杂度从O(n² log n)降低到O(n log n)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", "min_count", "use_flag") {
    OrderArgs a;
    if (!a.read(call)) return nullptr;
    return to_result(zb::gap::order_gap_percentile_by_column(a.inputs(), a.min_count, a.use_flag));
}
