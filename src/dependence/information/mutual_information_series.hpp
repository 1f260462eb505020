// KSG mutual information (in nats) of two equally long series read as paired samples: Euclidean
// joint radius with closed-interval marginal counts, or Chebyshev joint radius with strict
// marginal counts. Python-free. Once the call's stop token is set an estimate returns stopped().
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"
#include "dependence/information/mutual_information_knn.hpp"

namespace zb::info {

// Argument checks shared by both series estimators, after the contiguity checks. Returns the
// number of samples, or the result for empty input (0.0) through `empty`.
inline Result<std::size_t> check_series(std::size_t nx, std::size_t ny, uint64_t k) {
    if (nx != ny) return value_error("x and y must have the same length");
    if (nx == 0) return std::size_t{0};
    if (k == 0) return value_error("k must be positive");
    if (k >= nx) return value_error("k must be less than the length of the arrays");
    return nx;
}

inline bool all_finite(const double* x, const double* y, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return false;
    return true;
}

inline std::vector<Point> make_points(const double* x, const double* y, std::size_t n) {
    std::vector<Point> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = {x[i], y[i]};
    return pts;
}

// Euclidean joint radius; marginal counts x[i] - eps <= x[j] <= x[i] + eps, sample i included.
inline Result<double> mutual_information_knn(const double* x, std::size_t nx, const double* y, std::size_t ny,
                                             uint64_t k) {
    ZB_TRY(const std::size_t n, check_series(nx, ny, k));
    if (n == 0) return 0.0;
    if (!all_finite(x, y, n)) return std::numeric_limits<double>::quiet_NaN();
    const auto pts = make_points(x, y, n);
    const common::StopToken stop = common::current_stop_token();
    const PointKdTree tree = build_point_kd_tree(pts, TreeOrder::FullSort);
    if (stop.stop_requested()) return common::stopped();
    std::vector<double> eps(n);
    ListStore store;
    SearchWatch watch(stop);
    // Queries run in the tree's slot order (neighbouring queries touch the same nodes); each
    // radius is stored at its sample's position.
    for (const auto& node : tree.nodes) {
        const auto& c =
            k_nearest_candidates(tree, node.point, static_cast<std::size_t>(k), Metric::Euclidean, store, watch);
        if (watch.stopped()) return common::stopped();
        // k candidates: the k-th distance; fewer but some: the largest found; none: 0.
        double e = c.empty() ? 0.0 : c.back().distance;
        eps[node.index] = e > 1e-10 ? e : 1e-10;
    }
    std::vector<double> sx(x, x + n), sy(y, y + n);
    common::sort_or_stop(sx.begin(), sx.end());
    common::sort_or_stop(sy.begin(), sy.end());
    if (stop.stop_requested()) return common::stopped();
    const double head = approx_digamma(n) + approx_digamma(k);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 65535) == 0 && stop.stop_requested()) return common::stopped();
        const uint64_t cx = closed_interval_count(sx, x[i] - eps[i], x[i] + eps[i]);
        const uint64_t cy = closed_interval_count(sy, y[i] - eps[i], y[i] + eps[i]);
        sum += (head - approx_digamma(cx)) - approx_digamma(cy);
    }
    return sum / static_cast<double>(n);
}

// Number of values v of the ascending list with |c - v| < eps, the difference taken as c - v.
// c - v falls as v grows, so both bounds are bisections on the exact strict test.
inline uint64_t strict_count(const std::vector<double>& sorted, double c, double eps) noexcept {
    const auto first = std::partition_point(sorted.begin(), sorted.end(), [&](double v) { return !(c - v < eps); });
    const auto last = std::partition_point(first, sorted.end(), [&](double v) { return c - v > -eps; });
    return static_cast<uint64_t>(last - first);
}

// Chebyshev joint radius; marginal counts |x[i] - x[j]| < eps over j != i, then + 1.
inline Result<double> mutual_information_knn_chebyshev(const double* x, std::size_t nx, const double* y,
                                                       std::size_t ny, uint64_t k) {
    ZB_TRY(const std::size_t n, check_series(nx, ny, k));
    if (n == 0) return 0.0;
    if (!all_finite(x, y, n)) return std::numeric_limits<double>::quiet_NaN();
    const auto pts = make_points(x, y, n);
    const common::StopToken stop = common::current_stop_token();
    const PointKdTree tree = build_point_kd_tree(pts, TreeOrder::FullSort);
    if (stop.stop_requested()) return common::stopped();
    std::vector<double> eps(n);
    ListStore store;
    SearchWatch watch(stop);
    std::vector<double> all;
    for (const auto& node : tree.nodes) {
        const std::size_t i = node.index;
        const auto& c =
            k_nearest_candidates(tree, pts[i], static_cast<std::size_t>(k), Metric::Chebyshev, store, watch);
        if (watch.stopped()) return common::stopped();
        double e;
        if (c.size() == k) {
            e = c.back().distance;
        } else {
            // Fewer than k points at positive distance: the k-th smallest distance to every other
            // sample, zero distances included (k < n, so it exists).
            all.clear();
            for (std::size_t lo = 0; lo < n; lo += common::kStopEveryWork) {
                const std::size_t hi = n - lo > common::kStopEveryWork ? lo + common::kStopEveryWork : n;
                for (std::size_t j = lo; j < hi; ++j) {
                    if (j == i) continue;
                    const double ax = std::fabs(pts[i].x - pts[j].x), ay = std::fabs(pts[i].y - pts[j].y);
                    all.push_back(ax > ay ? ax : ay);
                }
                if (watch.after(hi - lo)) return common::stopped();
            }
            const auto kth = all.begin() + static_cast<std::ptrdiff_t>(k - 1);
            common::nth_element_or_stop(all.begin(), kth, all.end(), std::less<double>());
            if (watch.after(n)) return common::stopped();
            e = *kth;
        }
        eps[i] = e > 1e-10 ? e : 1e-10;
    }
    std::vector<double> sx(x, x + n), sy(y, y + n);
    common::sort_or_stop(sx.begin(), sx.end());
    common::sort_or_stop(sy.begin(), sy.end());
    if (stop.stop_requested()) return common::stopped();
    const double head = approx_digamma(n) + approx_digamma(k);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 65535) == 0 && stop.stop_requested()) return common::stopped();
        // The sample itself passes the strict test (eps > 0) and is not one of the others.
        const uint64_t cx = strict_count(sx, x[i], eps[i]) - 1;
        const uint64_t cy = strict_count(sy, y[i], eps[i]) - 1;
        sum += (head - approx_digamma(cx + 1)) - approx_digamma(cy + 1);
    }
    return sum / static_cast<double>(n);
}

}  // namespace zb::info
