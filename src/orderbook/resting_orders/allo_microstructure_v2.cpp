// Python entry of the price-anchored resting-order event features.
#include <vector>

#include "binding/interrupt.hpp"

#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/inputs_py.hpp"
#include "orderbook/resting_orders/detect_v2.hpp"

using namespace zb::py;
namespace al = zb::allo;

ZB_FUNCTION(compute_allo_microstructure_features_tris_expanded_v2, 46,
            "计算非对称大挂单微观结构特征 v2 - 价格锚定版本",
            ZB_ALLO_ARRAY_PARAMS, "k1_horizontal", "k2_vertical", "window_size", "decay_threshold") {
    al::pyin::Records r;
    al::pyin::Scalars sc;
    if (!al::pyin::read_arrays_and_scalars(call, r, sc)) return nullptr;
    auto ran = run_interruptible([&] {
        auto events = al::detect_anchored_events(r.snaps, sc.k1, sc.k2, sc.window, sc.decay);
        al::ScanSelect sel(r.snaps, r.trades);
        return al::expanded_result(al::anchored_groups<al::Gen::Price>(events, r.snaps, r.trades, sel));
    });
    if (!ran) return nullptr;
    return al::pyin::expanded_to_py(std::move(*ran));
}
