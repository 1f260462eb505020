// Python entry of the abnormal ask-interval analyzer.
#include "orderbook/abnormal_asks/abnormal_asks.hpp"
#include "binding/binding.hpp"

using namespace zb::py;

ZB_FUNCTION(analyze_asks, 4,
            "异常挂单区间特征提取器\n"
            "\n"
            "输入参数：\n"
            "- exchtime: 交易时间戳数组(纳秒)\n"
            "- number: 档位编号数组(1-10)\n"
            "- price: 挂单价格数组\n"
            "- volume: 挂单量数组\n"
            "- volume_percentile: 异常阈值分位数，默认0.9\n"
            "- min_duration: 最小持续行数，默认1\n"
            "\n"
            "返回：\n"
            "- 特征矩阵(N×24)和特征名称列表",
            "exchtime", "number", "price", "volume", "volume_percentile", "min_duration", "ratio_mode") {
    ArrayRef<double, 1> exchtime, price, volume;
    ArrayRef<int32_t, 1> number;
    double volume_percentile = 0.9;
    uint64_t min_duration = 1;
    bool ratio_mode = false;
    if (!call.arg<kind::F64Arr1>(0, exchtime) || !call.arg<kind::I32Arr1>(1, number) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::F64Arr1>(3, volume) ||
        !call.opt<kind::Float>(4, volume_percentile, NoneIs::Value) ||
        !call.opt<kind::U64>(5, min_duration, NoneIs::Value) || !call.opt<kind::Bool>(6, ratio_mode, NoneIs::Value))
        return nullptr;
    const zb::asks::AskBook book{exchtime.view(), number.view(), price.view(), volume.view()};
    return ret(zb::asks::analyze_asks(book, volume_percentile, min_duration, ratio_mode),
               [](auto&& v) { return named_matrix(std::move(v)); });
}
