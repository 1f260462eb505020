// Python entry of the first-generation trade-sequence pattern features.
#include "binding/interrupt.hpp"
#include "tick/pattern_features/pattern_features.hpp"
#include "tick/pattern_features/trade_arguments_py.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_microstructure_pattern_features, 6, "主函数：计算微观结构模式差异特征序列", ZB_PATTERN_PARAMS) {
    zb::pattern::pyin::TradeArrays a;
    zb::pattern::PatternInputs in;
    if (!zb::pattern::pyin::convert_arguments(call, a, in.window, in.bins, in.marginal) ||
        !zb::pattern::pyin::spans_into(a, in))
        return nullptr;
    auto r = run_interruptible([&] { return zb::pattern::pattern_features(in); });
    if (!r) return nullptr;
    return zb::pattern::pyin::features_to_py(std::move(*r));
}
