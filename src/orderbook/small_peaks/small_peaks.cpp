// Python entry of the integer small-peak features.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "orderbook/small_peaks/small_peaks.hpp"

using namespace zb::py;

ZB_FUNCTION(compute_integer_small_peak_features, 11, "", "trade_exchtime", "trade_price", "trade_volume",
            "trade_turnover", "trade_flag", "market_exchtime", "market_last_prc", "ask_prc", "ask_vol", "bid_prc",
            "bid_vol") {
    ArrayRef<int64_t, 1> tt, mt;
    ArrayRef<double, 1> tp, tv, tu, lp;
    ArrayRef<int32_t, 1> tf;
    ArrayRef<double, 2> ap, av, bp, bv;
    if (!call.arg<kind::I64Arr1>(0, tt) || !call.arg<kind::F64Arr1>(1, tp) || !call.arg<kind::F64Arr1>(2, tv) ||
        !call.arg<kind::F64Arr1>(3, tu) || !call.arg<kind::I32Arr1>(4, tf) || !call.arg<kind::I64Arr1>(5, mt) ||
        !call.arg<kind::F64Arr1>(6, lp) || !call.arg<kind::F64Arr2>(7, ap) || !call.arg<kind::F64Arr2>(8, av) ||
        !call.arg<kind::F64Arr2>(9, bp) || !call.arg<kind::F64Arr2>(10, bv))
        return nullptr;
    const auto names = zb::small_peaks::column_names();
    const auto m = tt.shape(0), n = mt.shape(0);
    if (m == 0) return raise(zb::value_error("trade 数据不能为空"));
    if (n == 0) return tuple_steal({array(zb::Matrix<double>(0, zb::small_peaks::kColumns)), list(names)});
    if (tp.shape(0) != m || tv.shape(0) != m || tu.shape(0) != m || tf.shape(0) != m)
        return raise(zb::value_error("trade 输入数组长度不一致"));
    if (lp.shape(0) != n) return raise(zb::value_error("market 输入数组长度不一致"));
    for (const auto* a : {&ap, &av, &bp, &bv})
        if (a->shape(0) != n || a->shape(1) != 10) return raise(zb::value_error("盘口矩阵形状必须是 (n_snapshots, 10)"));
    const zb::small_peaks::Inputs in{tt.view(), tp.view(), tv.view(), tu.view(), tf.view(), mt.view(),
                                     lp.view(), ap.view(), av.view(), bp.view(), bv.view()};
    // The tick size and the features, off the calling thread.
    auto done = run_interruptible([&]() -> zb::Result<zb::Matrix<double>> {
        auto tick = zb::small_peaks::infer_tick(in.trade_price);
        if (!tick) return tick.error();
        return zb::small_peaks::small_peak_features(in, *tick);
    });
    if (!done) return nullptr;
    if (!*done) return raise(done->error());
    auto& out = done->value();
    if (out.cols != names.size())
        return raise({zb::ErrKind::RuntimeError, "特征列数量不匹配: names=" + std::to_string(names.size()) +
                                                     ", values=" + std::to_string(out.cols)});
    return tuple_steal({array(std::move(out)), list(names)});
}
