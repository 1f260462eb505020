// Building blocks of the k-nearest-neighbour mutual-information estimators: the point k-d tree,
// its nearest-neighbour search with two candidate stores, the digamma approximation with its
// per-call table cache, and the closed-interval marginal count. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::info {

// D(m) for an integer m >= 0: the digamma approximation every estimate of this family uses.
// It lies about 0.0619 below the exact digamma function for m <= 8 (log of t - 0.5, the 1/t^2
// term added), and the grouping below is the one the estimates are defined with.
inline double approx_digamma(uint64_t m) noexcept {
    if (m == 0) return 0.0;
    double s = 0.0;
    double t;
    if (m <= 7) {
        for (uint64_t j = m; j <= 7; ++j) s -= 1.0 / static_cast<double>(j);
        t = 8.0;
    } else {
        t = static_cast<double>(m);
    }
    return s + ((std::log(t - 0.5) - 0.5 / t) + ((1.0 / t) * (1.0 / t)) * 0.08333333333333333);
}

// Sample point of the estimators.
struct Point {
    double x;
    double y;
};

// Two-dimensional k-d tree over m >= 1 points. The node of a list of positions [lo, hi) at depth
// d sits at slot lo + (hi - lo) / 2 of `nodes`; its left subtree is the list [lo, mid) and its
// right subtree [mid + 1, hi), both at depth d + 1, and it splits on axis d mod 2 (0: x, 1: y).
// Storing the lists in place keeps the tree in one buffer without changing its shape.
struct PointKdTree {
    struct Node {
        Point point;
        uint64_t index;  // position of the point in the list the tree was built from
    };
    std::vector<Node> nodes;
};

enum class TreeOrder { FullSort, Select };

namespace detail {
inline double coord(const Point& p, int axis) noexcept { return axis == 0 ? p.x : p.y; }

inline void build_range(std::vector<PointKdTree::Node>& nodes, std::size_t lo, std::size_t hi, int depth,
                        TreeOrder order, const common::StopToken& stop) {
    while (hi > lo) {
        if (hi - lo >= 4096 && stop.stop_requested()) return;
        const int axis = depth % 2;
        const std::size_t mid = lo + (hi - lo) / 2;
        auto before = [axis](const PointKdTree::Node& a, const PointKdTree::Node& b) {
            return coord(a.point, axis) < coord(b.point, axis);
        };
        // The searches find the same distances whatever the order of equal coordinates, so the
        // sort that answers the stop token may order them its own way.
        if (order == TreeOrder::FullSort)
            common::sort_or_stop(nodes.begin() + static_cast<std::ptrdiff_t>(lo),
                                 nodes.begin() + static_cast<std::ptrdiff_t>(hi), before);
        else
            std::nth_element(nodes.begin() + static_cast<std::ptrdiff_t>(lo),
                             nodes.begin() + static_cast<std::ptrdiff_t>(mid),
                             nodes.begin() + static_cast<std::ptrdiff_t>(hi), before);
        if (mid > lo) build_range(nodes, lo, mid, depth + 1, order, stop);
        // The right sub-list continues in the loop (one recursion per level at most).
        lo = mid + 1;
        ++depth;
    }
}
}  // namespace detail

// Builds the tree over a non-empty list of finite points: each list is ordered on the node's
// axis by a full sort, or only split around its element of rank L/2 by partial selection. Once
// the call's stop token is set the build ends early and leaves the nodes in no useful order.
inline PointKdTree build_point_kd_tree(const std::vector<Point>& points, TreeOrder order) {
    PointKdTree t;
    t.nodes.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) t.nodes[i] = {points[i], static_cast<uint64_t>(i)};
    if (!points.empty()) detail::build_range(t.nodes, 0, points.size(), 0, order, common::current_stop_token());
    return t;
}

struct Candidate {
    uint64_t index;
    double distance;
};

enum class Metric { Euclidean, Chebyshev };

// Unordered list of at most k candidates: when full, a strictly nearer point replaces the first
// candidate of largest distance in list order.
class ListStore {
public:
    void reset(std::size_t k) {
        k_ = k;
        items_.clear();
        if (items_.capacity() < k) items_.reserve(k);
        worst_ = 0;
    }
    bool full() const noexcept { return items_.size() >= k_; }
    double worst() const noexcept { return items_[worst_].distance; }
    void offer(uint64_t index, double d) {
        if (!full()) {
            items_.push_back({index, d});
            if (items_.size() == 1 || d > items_[worst_].distance) worst_ = items_.size() - 1;
            return;
        }
        if (!(d < items_[worst_].distance)) return;
        items_[worst_] = {index, d};
        worst_ = 0;
        for (std::size_t i = 1; i < items_.size(); ++i)
            if (items_[i].distance > items_[worst_].distance) worst_ = i;
    }
    std::vector<Candidate>& items() noexcept { return items_; }

private:
    std::vector<Candidate> items_;
    std::size_t k_ = 0;
    std::size_t worst_ = 0;
};

// Bounded max-heap of at most k candidates ordered by distance: when full, a strictly nearer
// point replaces the top.
class HeapStore {
public:
    void reset(std::size_t k) {
        k_ = k;
        items_.clear();
        if (items_.capacity() < k) items_.reserve(k);
    }
    bool full() const noexcept { return items_.size() >= k_; }
    double worst() const noexcept { return items_.front().distance; }
    void offer(uint64_t index, double d) {
        if (!full()) {
            items_.push_back({index, d});
            std::push_heap(items_.begin(), items_.end(), less);
            return;
        }
        if (!(d < items_.front().distance)) return;
        std::pop_heap(items_.begin(), items_.end(), less);
        items_.back() = {index, d};
        std::push_heap(items_.begin(), items_.end(), less);
    }
    std::vector<Candidate>& items() noexcept { return items_; }

private:
    static bool less(const Candidate& a, const Candidate& b) noexcept { return a.distance < b.distance; }
    std::vector<Candidate> items_;
    std::size_t k_ = 0;
};

// The stop token of a run of searches, looked at every kStopEveryWork nodes visited (a query among
// many equal points visits every node of the tree). A search carries the count of visits left
// before the next look in a local (below 0 once stopped: the search under way then unwinds at
// once) and hands it back; stopped() stays true.
class SearchWatch {
public:
    explicit SearchWatch(common::StopToken token) noexcept : token_(token) {}
    // The visits left before the next look, for the next search.
    std::ptrdiff_t left() const noexcept { return left_; }
    void set_left(std::ptrdiff_t left) noexcept {
        left_ = left;
        if (left < 0) stopped_ = true;
    }
    // At a count of 0: kStopEveryWork more visits, or -1 once the token is set.
    __attribute__((noinline)) std::ptrdiff_t look() noexcept {
        if (!stopped_ && token_.stop_requested()) stopped_ = true;
        return stopped_ ? -1 : static_cast<std::ptrdiff_t>(common::kStopEveryWork);
    }
    // Counts `units` of other work (distances computed outside the tree); true once stopped.
    bool after(std::size_t units) noexcept {
        done_ += units;
        if (done_ >= common::kStopEveryWork) {
            done_ = 0;
            set_left(look());
        }
        return stopped_;
    }
    bool stopped() const noexcept { return stopped_; }

private:
    common::StopToken token_;
    std::ptrdiff_t left_ = static_cast<std::ptrdiff_t>(common::kStopEveryWork);
    std::size_t done_ = 0;
    bool stopped_ = false;
};

namespace detail {
// Returns the visits left before the next look (below 0 once stopped).
template <class Store>
std::ptrdiff_t search_range(const PointKdTree& t, std::size_t lo, std::size_t hi, int depth, const Point& q,
                            Metric metric, Store& store, SearchWatch& watch, std::ptrdiff_t left) {
    while (hi > lo) {
        if (__builtin_expect(--left <= 0, 0) && (left = watch.look()) < 0) return left;
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto& node = t.nodes[mid];
        const double dx = node.point.x - q.x;
        const double dy = node.point.y - q.y;
        if (metric == Metric::Euclidean) {
            const double ss = dx * dx + dy * dy;
            if (ss > 0.0) store.offer(node.index, std::sqrt(ss));
        } else {
            const double ax = std::fabs(dx), ay = std::fabs(dy);
            const double d = ax > ay ? ax : ay;
            if (d > 0.0) store.offer(node.index, d);
        }
        const int axis = depth % 2;
        const double c = coord(node.point, axis);
        const double cq = coord(q, axis);
        const bool near_left = c > cq;
        const std::size_t near_lo = near_left ? lo : mid + 1, near_hi = near_left ? mid : hi;
        const std::size_t far_lo = near_left ? mid + 1 : lo, far_hi = near_left ? hi : mid;
        if (near_hi > near_lo) {
            left = search_range(t, near_lo, near_hi, depth + 1, q, metric, store, watch, left);
            if (left < 0) return left;
        }
        if (far_hi <= far_lo) return left;
        if (store.full() && !(store.worst() > std::fabs(cq - c))) return left;
        // The far subtree continues in the loop.
        lo = far_lo;
        hi = far_hi;
        ++depth;
    }
    return left;
}
}  // namespace detail

// The up to k points of the tree nearest to q among those at positive distance from q, sorted by
// ascending distance (the store's contents). k >= 1. The candidate distances are the smallest
// positive distances from q whatever the tree's shape. Once `watch` stops, the candidates are
// incomplete (to be dropped).
template <class Store>
std::vector<Candidate>& k_nearest_candidates(const PointKdTree& t, const Point& q, std::size_t k, Metric metric,
                                             Store& store, SearchWatch& watch) {
    store.reset(k);
    if (!t.nodes.empty()) {
        watch.set_left(detail::search_range(t, 0, t.nodes.size(), 0, q, metric, store, watch, watch.left()));
    }
    auto& c = store.items();
    std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    return c;
}

// Number of values v of the ascending list with lo <= v <= hi (two bisections).
inline uint64_t closed_interval_count(const std::vector<double>& sorted, double lo, double hi) noexcept {
    const auto upper = std::upper_bound(sorted.begin(), sorted.end(), hi);
    const auto lower = std::lower_bound(sorted.begin(), sorted.end(), lo);
    return upper > lower ? static_cast<uint64_t>(upper - lower) : 0;
}

// D(m) for m = 0 ... Q + 1 with D(Q) and D(k), computed once per distinct Q of a call.
struct DigammaTable {
    std::vector<double> table;
    double digamma_q = 0.0;
    double digamma_k = 0.0;
};

class DigammaTableCache {
public:
    explicit DigammaTableCache(uint64_t k) : k_(k) {}
    const DigammaTable& get(uint64_t q) {
        auto it = entries_.find(q);
        if (it != entries_.end()) return it->second;
        DigammaTable e;
        e.table.resize(static_cast<std::size_t>(q) + 2);
        for (uint64_t m = 0; m <= q + 1; ++m) e.table[m] = approx_digamma(m);
        e.digamma_q = approx_digamma(q);
        e.digamma_k = approx_digamma(k_);
        return entries_.emplace(q, std::move(e)).first->second;
    }

private:
    uint64_t k_;
    std::unordered_map<uint64_t, DigammaTable> entries_;
};

}  // namespace zb::info
