// Python entry of the second-generation trade-sequence pattern features.
#include "binding/interrupt.hpp"
#include "tick/pattern_features/pattern_features_v2.hpp"
#include "tick/pattern_features/trade_arguments_py.hpp"

using namespace zb::py;

ZB_FUNCTION(calculate_microstructure_pattern_features_v2, 6, "主函数：计算微观结构模式差异特征序列 V2", ZB_PATTERN_PARAMS) {
    zb::pattern::pyin::TradeArrays a;
    zb::pattern::v2::InputsV2 in;
    uint64_t bins = 0;  // accepted for the shared parameter list; no histogram is built here
    if (!zb::pattern::pyin::convert_arguments(call, a, in.window, bins, in.marginal) ||
        !zb::pattern::pyin::spans_into(a, in))
        return nullptr;
    auto r = run_interruptible([&] { return zb::pattern::v2::pattern_features_v2(in); });
    if (!r) return nullptr;
    return zb::pattern::pyin::features_to_py(std::move(*r));
}
