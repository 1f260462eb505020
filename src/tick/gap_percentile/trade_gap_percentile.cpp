// Python entry of the per-trade time-gap and price-percentile statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/gap_percentile/trade_gap_percentile.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_trade_time_gap_and_price_percentile_ultra_sorted, 4, "", "volume", "exchtime", "price",
            "flag", "min_count", "use_flag") {
    ArrayRef<double, 1> volume, exchtime, price;
    ArrayRef<int32_t, 1> flag;
    uint64_t min_count = 100;
    std::string use_flag = "ignore";
    if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::F64Arr1>(1, exchtime) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
        !call.opt<kind::U64>(4, min_count, NoneIs::Value) || !call.opt<kind::Str>(5, use_flag, NoneIs::Value))
        return nullptr;
    if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous())
        return not_contiguous();
    return ret_interruptible(
        [&] {
            return zb::gap::trade_gap_percentile(volume.view(), exchtime.view(), price.view(), flag.view(), min_count,
                                                 use_flag);
        },
        [](auto&& v) { return named_matrix(std::move(v)); });
}
