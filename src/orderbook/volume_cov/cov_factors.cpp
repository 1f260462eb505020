// Python entry of the order-book volume covariance factors.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "orderbook/volume_cov/cov_factors.hpp"

using namespace zb::py;

ZB_FUNCTION(orderbook_volume_cov_factors, 3,
            "盘口量协方差因子计算\n"
            "\n"
            "对盘口10档买卖量差分数据，通过滑动窗口计算协方差矩阵，\n"
            "然后对协方差矩阵做不同方式的分割/掩码，得到15个基础因子和8个衍生因子。\n"
            "\n"
            "使用增量协方差优化，每个窗口的更新仅需 O(D²) 而非 O(T·D²)。",
            "bid_volumes", "ask_volumes", "window_size") {
    ArrayRef<double, 2> bid, ask;
    uint64_t window = 0;
    if (!call.arg<kind::F64Arr2>(0, bid) || !call.arg<kind::F64Arr2>(1, ask) || !call.arg<kind::U64>(2, window))
        return nullptr;
    const auto b = bid.view2(), a = ask.view2();
    auto ran = run_interruptible([&] { return zb::bookcov::orderbook_volume_cov_factors(b, a, window); });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    PyObject* names = list(r.value().names);
    PyObject* values = array(std::move(r.value().values));
    return tuple_steal({names, values});
}
