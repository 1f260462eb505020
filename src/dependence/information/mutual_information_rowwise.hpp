// Row-wise KSG mutual information of two matrices: one estimate per row over the row's finite
// pairs, in four variants that differ in the joint metric, the radius narrowing and a final
// truncation at zero. Python-free. Once the call's stop token is set the estimate returns stopped()
// before the next row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "core/views.hpp"
#include "dependence/information/mutual_information_knn.hpp"

namespace zb::info {

enum class RowVariant {
    Euclidean,  // radius max(d, 1e-10), half-width radius - 1e-12
    Chebyshev,  // radius max(d, 1e-10), half-width radius - 1e-12
    Fixed,      // Chebyshev, radius max(d - 1e-12, 1e-10), half-width radius
    Final,      // as Fixed, negative row values set to 0
};

inline Result<std::vector<double>> mutual_information_rows(const ArrayView2<double>& a, const ArrayView2<double>& b,
                                                           uint64_t k, RowVariant variant) {
    if (a.rows != b.rows) return value_error("a and b must have the same number of rows");
    if (a.rows == 0) return value_error("arrays must not be empty");
    if (k == 0) return value_error("k must be positive");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t rows = static_cast<std::size_t>(a.rows);
    std::vector<double> out(rows, nan);
    if (a.cols == 0 || a.cols != b.cols) return out;

    const Metric metric = variant == RowVariant::Euclidean ? Metric::Euclidean : Metric::Chebyshev;
    const bool narrow_radius = variant == RowVariant::Fixed || variant == RowVariant::Final;
    DigammaTableCache cache(k);
    std::vector<Point> pts;
    std::vector<double> xs, ys, eps;
    HeapStore store;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t r = 0; r < rows; ++r) {
        if (stop.stop_requested()) return common::stopped();
        pts.clear();
        xs.clear();
        ys.clear();
        const auto ra = a.row(static_cast<std::ptrdiff_t>(r));
        const auto rb = b.row(static_cast<std::ptrdiff_t>(r));
        for (std::ptrdiff_t j = 0; j < ra.len; ++j) {
            const double x = ra[j], y = rb[j];
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            pts.push_back({x, y});
            xs.push_back(x);
            ys.push_back(y);
        }
        const uint64_t q = pts.size();
        if (q <= k) continue;
        const DigammaTable& dt = cache.get(q);
        const PointKdTree tree = build_point_kd_tree(pts, TreeOrder::Select);
        if (stop.stop_requested()) return common::stopped();  // the tree's build was cut short
        eps.resize(pts.size());
        // Within a row (which may hold the whole input) the token is looked at every
        // kStopEveryWork nodes the searches visit and every 2^16 counts, as in the one-series
        // estimate.
        SearchWatch watch(stop);
        for (const auto& node : tree.nodes) {  // in slot order, radii stored by pair position
            const std::size_t i = node.index;
            const auto& c = k_nearest_candidates(tree, pts[i], static_cast<std::size_t>(k), metric, store, watch);
            if (watch.stopped()) return common::stopped();
            double e;
            if (c.empty()) {
                e = 1e-10;
            } else {
                // The k-th distance, or the largest one found when fewer than k lie at positive distance.
                const double d = c.back().distance;
                const double base = narrow_radius ? d - 1e-12 : d;
                e = base > 1e-10 ? base : 1e-10;
            }
            eps[i] = narrow_radius ? e : e - 1e-12;  // the half-width of the marginal counts
        }
        common::sort_or_stop(xs.begin(), xs.end());
        common::sort_or_stop(ys.begin(), ys.end());
        if (stop.stop_requested()) return common::stopped();
        const double head = dt.digamma_k + dt.digamma_q;
        double sum = 0.0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if ((i & 65535) == 65535 && stop.stop_requested()) return common::stopped();
            const double h = eps[i];
            const uint64_t cx = closed_interval_count(xs, pts[i].x - h, pts[i].x + h);
            const uint64_t cy = closed_interval_count(ys, pts[i].y - h, pts[i].y + h);
            sum += (head - dt.table[cx]) - dt.table[cy];
        }
        const double mean = sum / static_cast<double>(q);
        out[r] = (variant == RowVariant::Final && mean < 0.0) ? 0.0 : mean;
    }
    return out;
}

}  // namespace zb::info
