// Python entry of the optimized-generation trade-sequence pattern features.
#include "binding/interrupt.hpp"
#include "tick/pattern_features/optimized_features.hpp"
#include "tick/pattern_features/trade_arguments_py.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_microstructure_pattern_features_optimized, 6, "主函数：计算微观结构模式差异特征序列（优化版本）",
            ZB_PATTERN_PARAMS, "dtw_band_width") {
    zb::pattern::pyin::TradeArrays a;
    zb::pattern::PatternInputs in;
    uint64_t band = 0;  // accepted and converted; the lock-step distance has no band
    if (!zb::pattern::pyin::convert_arguments(call, a, in.window, in.bins, in.marginal) ||
        !call.opt<kind::U64>(9, band, NoneIs::Value) || !zb::pattern::pyin::spans_into(a, in))
        return nullptr;
    auto r = run_interruptible([&] { return zb::pattern::optimized_pattern_features(in); });
    if (!r) return nullptr;
    return zb::pattern::pyin::features_to_py(std::move(*r));
}
