// Python entry of the indexed resting-order event features.
#include <cstdint>
#include <vector>

#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/inputs_py.hpp"
#include "orderbook/resting_orders/detect_v3.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;
namespace al = zb::allo;

namespace {

// Computes the price-anchored features with a faster selection of snapshots and trades by time.
// Events are detected first, then the timestamps are copied out and tested for order, and that
// test decides which selector feeds the shared grouping step. Equal neighbouring timestamps count
// as ordered, and so do empty or one-element columns.
bool non_decreasing(const std::vector<int64_t>& x) {
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i] < x[i - 1]) return false;
    return true;
}

// Templated on the selector so that both branches run the same Gen::Indexed computation.
template <class Sel>
std::vector<std::vector<al::FeatureRow>> grouped(const std::vector<al::AnchoredEvent>& events,
                                                 const al::pyin::Records& r, const Sel& sel) {
    return al::anchored_groups<al::Gen::Indexed>(events, r.snaps, r.trades, sel);
}

}  // namespace

ZB_FUNCTION(compute_allo_microstructure_features_tris_expanded_v3, 46,
            "计算非对称大挂单微观结构特征 v3 - 性能优化版本\n\n"
            "按时间二分查找选取快照与成交；若 snap_exchtime 或 trade_exchtime 不是非递减顺序，"
            "则改用逐条扫描选取（与 v2 相同，对任意顺序都正确），结果保持正确。",
            ZB_ALLO_ARRAY_PARAMS, "k1_horizontal", "k2_vertical", "window_size", "decay_threshold") {
    al::pyin::Records r;
    al::pyin::Scalars sc;
    if (!al::pyin::read_arrays_and_scalars(call, r, sc)) return nullptr;
    auto ran = run_interruptible([&] {
        auto events = al::detect_indexed_events(r.snaps, sc.k1, sc.k2, sc.window, sc.decay);
        std::vector<int64_t> st(r.snaps.size()), tt(r.trades.size());
        for (std::size_t j = 0; j < st.size(); ++j) st[j] = r.snaps[j].exchtime;
        for (std::size_t i = 0; i < tt.size(); ++i) tt[i] = r.trades[i].exchtime;
        // Binary search needs both columns sorted; one backward step in either sends the whole
        // call to the scan.
        if (non_decreasing(st) && non_decreasing(tt)) {
            // The time columns are moved into the selector, so the order test has to come first.
            al::RangeSelect sel(r.trades, std::move(st), std::move(tt));
            return al::expanded_result(grouped(events, r, sel));
        }
        al::ScanSelect sel(r.snaps, r.trades);
        return al::expanded_result(grouped(events, r, sel));
    });
    if (!ran) return nullptr;
    return al::pyin::expanded_to_py(std::move(*ran));
}
