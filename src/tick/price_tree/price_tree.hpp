// Price tree: a binary search tree keyed by price, one node per run of consecutive ticks at one
// price, with the statistics of its shape, volume, prices and times. Python-free.
//
// Nodes live in one vector and point at their children by index. A child is always created after
// its parent, so it always has the larger index: a pass over the indices from the back is a
// bottom-up pass, and releasing the tree is releasing one vector. Nothing here recurses, so a chain
// as deep as the day has price runs is as safe as a balanced tree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"
#include "tick/price_tree/number_text.hpp"

namespace zb::tree {

inline constexpr std::int64_t kNoChild = -1;

// Nodes (or ticks) handled between two looks at the call's stop token. A stopped walk leaves its
// result unfinished; the caller that asked it to stop drops it.
inline constexpr std::size_t kStopBlock = std::size_t{1} << 16;

struct TreeNode {
    double price = 0.0;
    double volume = 0.0;
    double probability = 0.0;
    std::int64_t time = 0;
    std::int64_t left = kNoChild;   // prices below `price`
    std::int64_t right = kNoChild;  // prices at or above `price`, and NaN prices
};

struct TreeStats {
    std::int64_t min_depth = 0;
    std::int64_t max_depth = 0;
    std::int64_t depth_sum = 0;
    std::int64_t total_nodes = 0;
    std::int64_t leaf_nodes = 0;
    std::int64_t internal_nodes = 0;
    std::int64_t degree_one_nodes = 0;
    std::int64_t degree_two_nodes = 0;
    std::int64_t max_balance_factor = 0;
    std::int64_t balance_sum = 0;
    std::int64_t path_length_sum = 0;
    std::int64_t max_path_length = 0;
    std::int64_t max_subtree_nodes = 0;
    std::int64_t subtree_nodes_sum = 0;
    double total_volume = 0.0;
    double min_price = std::numeric_limits<double>::max();
    double max_price = -std::numeric_limits<double>::max();
    std::int64_t earliest_time = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest_time = std::numeric_limits<std::int64_t>::min();
};

struct PriceTreeModel {
    std::vector<TreeNode> nodes;  // nodes[0] is the root; empty before the first build
    TreeStats stats;

    bool has_root() const noexcept { return !nodes.empty(); }
};

// Height, subtree size and diameter of every node, from one pass over the indices from the back.
struct TreeShape {
    std::vector<std::int64_t> height;  // nodes on the longest downward path; a leaf has 1
    std::vector<std::int64_t> size;    // nodes in the subtree, its root included
    std::vector<std::int64_t> diameter;  // edges on the longest path inside the subtree
};

inline TreeShape tree_shape(const std::vector<TreeNode>& nodes) {
    const std::size_t n = nodes.size();
    TreeShape s;
    s.height.assign(n, 0);
    s.size.assign(n, 0);
    s.diameter.assign(n, 0);
    const auto stop = zb::common::current_stop_token();
    for (std::size_t k = n; k-- > 0;) {
        if (k % kStopBlock == 0 && stop.stop_requested()) break;
        const TreeNode& nd = nodes[k];
        std::int64_t lh = 0, rh = 0, ls = 0, rs = 0, ld = 0, rd = 0;
        if (nd.left != kNoChild) {
            const auto c = static_cast<std::size_t>(nd.left);
            lh = s.height[c], ls = s.size[c], ld = s.diameter[c];
        }
        if (nd.right != kNoChild) {
            const auto c = static_cast<std::size_t>(nd.right);
            rh = s.height[c], rs = s.size[c], rd = s.diameter[c];
        }
        s.height[k] = 1 + std::max(lh, rh);
        s.size[k] = 1 + ls + rs;
        s.diameter[k] = std::max(lh + rh, std::max(ld, rd));
    }
    return s;
}

// Pre-order walk (node, left subtree, right subtree) with an explicit stack. `f(index, depth, step)`
// gets the step taken from the parent: '0' for the root, 'L' or 'R' below.
template <class F>
void preorder(const std::vector<TreeNode>& nodes, F&& f) {
    if (nodes.empty()) return;
    struct Frame {
        std::int64_t index;
        std::int64_t depth;
        char step;
    };
    std::vector<Frame> stack;
    stack.push_back({0, 0, '0'});
    const auto stop = zb::common::current_stop_token();
    while (!stack.empty()) {
        if (stop.stop_requested()) return;
        for (std::size_t b = 0; b < kStopBlock && !stack.empty(); ++b) {
            const Frame fr = stack.back();
            stack.pop_back();
            const TreeNode& nd = nodes[static_cast<std::size_t>(fr.index)];
            f(fr.index, fr.depth, fr.step);
            if (nd.right != kNoChild) stack.push_back({nd.right, fr.depth + 1, 'R'});
            if (nd.left != kNoChild) stack.push_back({nd.left, fr.depth + 1, 'L'});
        }
    }
}

// The statistics pass: every node once, accumulated into fresh statistics.
inline TreeStats collect_tree_statistics(const std::vector<TreeNode>& nodes) {
    TreeStats st;
    if (nodes.empty()) return st;
    const TreeShape shape = tree_shape(nodes);
    preorder(nodes, [&](std::int64_t i, std::int64_t d, char) {
        const auto k = static_cast<std::size_t>(i);
        const TreeNode& nd = nodes[k];
        st.total_nodes += 1;
        st.depth_sum += d;
        st.path_length_sum += d;
        st.min_depth = std::min(st.min_depth, d);
        st.max_depth = std::max(st.max_depth, d);
        st.max_path_length = std::max(st.max_path_length, d);
        const int children = (nd.left != kNoChild) + (nd.right != kNoChild);
        if (children == 0) {
            st.leaf_nodes += 1;
        } else {
            st.internal_nodes += 1;
            if (children == 1) st.degree_one_nodes += 1;
            else st.degree_two_nodes += 1;
        }
        const std::int64_t lh = nd.left != kNoChild ? shape.height[static_cast<std::size_t>(nd.left)] : 0;
        const std::int64_t rh = nd.right != kNoChild ? shape.height[static_cast<std::size_t>(nd.right)] : 0;
        const std::int64_t b = lh > rh ? lh - rh : rh - lh;
        st.max_balance_factor = std::max(st.max_balance_factor, b);
        st.balance_sum += b;
        st.max_subtree_nodes = std::max(st.max_subtree_nodes, shape.size[k]);
        st.subtree_nodes_sum += shape.size[k];
        if (nd.price < st.min_price) st.min_price = nd.price;  // NaN leaves both unchanged
        if (nd.price > st.max_price) st.max_price = nd.price;
        st.earliest_time = std::min(st.earliest_time, nd.time);
        st.latest_time = std::max(st.latest_time, nd.time);
        st.total_volume += nd.volume;
    });
    return st;
}

// Machine epsilon as an absolute bound: consecutive ticks closer than this merge.
inline constexpr double kMergeBound = 2.220446049250313e-16;

// Builds the tree of the ticks (times[i], prices[i], volumes[i]) and its statistics. An empty
// `times` changes nothing. `prices` or `volumes` shorter than `times` is refused before anything
// changes, so the model keeps its previous tree and statistics.
inline std::optional<PendingPyError> build_tree(PriceTreeModel& model, ArrayView1<std::int64_t> times,
                                                ArrayView1<double> prices, ArrayView1<double> volumes) {
    const std::ptrdiff_t n = times.len;
    if (n == 0) return std::nullopt;
    if (prices.len < n)
        return value_error("prices 的长度 (" + std::to_string(prices.len) + ") 小于 times 的长度 (" +
                           std::to_string(n) + ")：每个成交都需要一个价格");
    if (volumes.len < n)
        return value_error("volumes 的长度 (" + std::to_string(volumes.len) + ") 小于 times 的长度 (" +
                           std::to_string(n) + ")：每个成交都需要一个成交量");

    const auto stop = zb::common::current_stop_token();
    constexpr auto block = static_cast<std::ptrdiff_t>(kStopBlock);
    double total = 0.0;  // the whole volumes array, also beyond the length of times
    for (std::ptrdiff_t i = 0; i < volumes.len; ++i) {
        if (i % block == 0 && stop.stop_requested()) return zb::common::stopped();
        total += volumes[i];
    }

    // Built aside and swapped in, so a failed allocation leaves the previous tree in place.
    std::vector<TreeNode> nodes;
    nodes.push_back({prices[0], volumes[0], volumes[0] / total, times[0], kNoChild, kNoChild});
    // Without NaN prices the tree is a search tree under a total order, and an ordered index of
    // the prices finds each insertion slot in logarithmic time; the descent from the root (time in
    // proportion to the depth, a whole chain for a monotone day) gives the same slot and serves
    // the series that hold NaN.
    bool has_nan = false;
    for (std::ptrdiff_t i = 0; i < n && !has_nan; ++i) {
        if (i % block == 0 && stop.stop_requested()) return zb::common::stopped();
        has_nan = std::isnan(prices[i]);
    }
    std::optional<std::multimap<double, std::int64_t>> ordered;
    if (!has_nan) {
        ordered.emplace();
        ordered->insert({prices[0], 0});
    }
    std::optional<double> last_price = prices[0];
    std::int64_t last_node = kNoChild;
    for (std::ptrdiff_t i0 = 1; i0 < n; i0 += 1024) {  // a tick costs a search: small blocks
      if (stop.stop_requested()) return zb::common::stopped();
      for (std::ptrdiff_t i = i0, i_end = std::min(n, i0 + 1024); i < i_end; ++i) {
        const double p = prices[i];
        const double v = volumes[i];
        const std::int64_t t = times[i];
        if (last_price && std::fabs(*last_price - p) < kMergeBound && last_node != kNoChild) {
            TreeNode& nd = nodes[static_cast<std::size_t>(last_node)];
            nd.volume += v;
            nd.probability = nd.volume / total;
            nd.time = std::min(nd.time, t);
            last_price = p;
            continue;
        }
            const auto created = static_cast<std::int64_t>(nodes.size());
        std::int64_t* slot = nullptr;
        if (ordered) {
            // The search from the root ends in the one empty slot between the new price's in-order
            // neighbours: after every price <= p (ties go right), before every price > p. Either
            // the predecessor's right is free, or the successor exists and its left is free.
            const auto at = ordered->insert({p, created});  // placed after its equal keys
            if (at != ordered->begin()) {
                TreeNode& pred = nodes[static_cast<std::size_t>(std::prev(at)->second)];
                if (pred.right == kNoChild) slot = &pred.right;
            }
            const auto succ = std::next(at);
            if (!slot && succ != ordered->end()) {
                TreeNode& nd = nodes[static_cast<std::size_t>(succ->second)];
                if (nd.left == kNoChild) slot = &nd.left;
            }
        }
        if (!slot) {
            std::size_t cur = 0;
            for (;;) {
                TreeNode& nd = nodes[cur];
                std::int64_t& next = nd.price > p ? nd.left : nd.right;
                if (next == kNoChild) {
                    slot = &next;
                    break;
                }
                cur = static_cast<std::size_t>(next);
            }
        }
        *slot = created;
        nodes.push_back({p, v, v / total, t, kNoChild, kNoChild});  // may reallocate: no reference kept
        last_price = p;
        last_node = created;
      }
    }
    TreeStats st = collect_tree_statistics(nodes);
    if (stop.stop_requested()) return zb::common::stopped();  // the statistics may be unfinished
    model.nodes.swap(nodes);
    model.stats = st;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Derived measures (from the stored statistics) and walk measures (from the current tree)
// ---------------------------------------------------------------------------------------------

inline double ratio_or_zero(std::int64_t a, std::int64_t b) {
    return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}

struct Derived {
    double avg_depth, avg_path_length, avg_subtree_nodes, avg_balance_factor, avg_volume_per_node;
    double leaf_internal_ratio, degree_ratio, completeness, density;
};

inline Derived derived_measures(const TreeStats& s) {
    Derived d{};
    const std::int64_t n = s.total_nodes;
    const double nf = static_cast<double>(n);
    d.avg_depth = ratio_or_zero(s.depth_sum, n);
    d.avg_path_length = ratio_or_zero(s.path_length_sum, n);
    d.avg_subtree_nodes = ratio_or_zero(s.subtree_nodes_sum, n);
    d.avg_balance_factor = ratio_or_zero(s.balance_sum, n);
    d.avg_volume_per_node = n == 0 ? 0.0 : s.total_volume / nf;
    d.leaf_internal_ratio = ratio_or_zero(s.leaf_nodes, s.internal_nodes);
    d.degree_ratio = ratio_or_zero(s.degree_one_nodes, s.degree_two_nodes);
    if (n < 1) d.completeness = 0.0;
    else if (s.max_depth <= 0) d.completeness = 1.0;
    else if (s.max_depth <= 62)
        d.completeness = nf / static_cast<double>((std::int64_t{1} << s.max_depth) - 1);
    else d.completeness = nf / std::numeric_limits<double>::max();
    if (n > 1) {
        const double m = static_cast<double>(n - 1);
        d.density = m / (m * nf * 0.5);
    } else {
        d.density = 0.0;
    }
    return d;
}

struct LevelWidths {
    std::int64_t min = 0;
    std::int64_t max = 0;
    double avg = 0.0;
};

// Sizes of the depth levels, root level 0 first.
inline LevelWidths level_widths(const std::vector<TreeNode>& nodes) {
    LevelWidths w;
    if (nodes.empty()) return w;
    std::vector<std::int64_t> per_level;
    preorder(nodes, [&](std::int64_t, std::int64_t d, char) {
        const auto k = static_cast<std::size_t>(d);
        if (k >= per_level.size()) per_level.resize(k + 1, 0);
        per_level[k] += 1;
    });
    if (per_level.empty()) return w;  // a stopped walk
    w.min = per_level[0];
    w.max = per_level[0];
    for (auto c : per_level) {
        w.min = std::min(w.min, c);
        w.max = std::max(w.max, c);
    }
    w.avg = static_cast<double>(nodes.size()) / static_cast<double>(per_level.size());
    return w;
}

// (lh - rh) / (lh + rh) from the heights of the root's two subtrees.
inline double skewness(const std::vector<TreeNode>& nodes) {
    if (nodes.empty()) return 0.0;
    const TreeShape s = tree_shape(nodes);
    const TreeNode& r = nodes[0];
    const std::int64_t lh = r.left != kNoChild ? s.height[static_cast<std::size_t>(r.left)] : 0;
    const std::int64_t rh = r.right != kNoChild ? s.height[static_cast<std::size_t>(r.right)] : 0;
    if (lh + rh <= 0) return 0.0;
    return static_cast<double>(lh - rh) / static_cast<double>(lh + rh);
}

// Mean over the nodes of (depth + 1).
inline double average_search_length(const std::vector<TreeNode>& nodes) {
    if (nodes.empty()) return 0.0;
    std::int64_t sum = 0;
    preorder(nodes, [&](std::int64_t, std::int64_t d, char) { sum += d + 1; });
    return static_cast<double>(sum) / static_cast<double>(nodes.size());
}

// Sum over the leaves of depth x probability.
inline double weighted_path_length(const std::vector<TreeNode>& nodes) {
    double sum = 0.0;
    preorder(nodes, [&](std::int64_t i, std::int64_t d, char) {
        const TreeNode& nd = nodes[static_cast<std::size_t>(i)];
        if (nd.left == kNoChild && nd.right == kNoChild) sum += static_cast<double>(d) * nd.probability;
    });
    return sum;
}

inline std::int64_t diameter(const std::vector<TreeNode>& nodes) {
    if (nodes.empty()) return 0;
    return tree_shape(nodes).diameter[0];
}

// One-child nodes whose subtree is larger than the mean subtree size.
inline std::int64_t critical_nodes(const PriceTreeModel& m) {
    if (m.nodes.empty()) return 0;
    const double a = m.stats.total_nodes < 1 ? 0.0
                                             : static_cast<double>(m.stats.subtree_nodes_sum) /
                                                   static_cast<double>(m.stats.total_nodes);
    const TreeShape s = tree_shape(m.nodes);
    std::int64_t count = 0;
    const auto stop = zb::common::current_stop_token();
    for (std::size_t k = 0; k < m.nodes.size(); ++k) {
        if (k % kStopBlock == 0 && stop.stop_requested()) break;
        const TreeNode& nd = m.nodes[k];
        const int children = (nd.left != kNoChild) + (nd.right != kNoChild);
        if (children == 1 && static_cast<double>(s.size[k]) > a) ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Structure text
// ---------------------------------------------------------------------------------------------

// Writes the pretty form of the tree through `out` (a sink with append(const char*, size_t) and
// spaces(size_t)), node by node with an explicit stack.
template <class Sink>
void write_structure(const std::vector<TreeNode>& nodes, Sink& out) {
    if (nodes.empty()) {
        out.append("Empty tree", 10);
        return;
    }
    auto text = [&](const std::string& s) { out.append(s.data(), s.size()); };
    auto lit = [&](const char* s) { out.append(s, std::char_traits<char>::length(s)); };
    // stage 0: header, scalar fields and the left field; 1: the right field; 2: close.
    struct Frame {
        std::int64_t index;
        std::size_t indent;
        int stage;
    };
    std::vector<Frame> stack;
    stack.push_back({0, 0, 0});
    const auto stop = zb::common::current_stop_token();
    std::size_t steps = 0;
    while (!stack.empty()) {
        // a step writes a node's indent, as long as its depth: a smaller block
        if (++steps % 1024 == 0 && stop.stop_requested()) return;  // the text is dropped
        Frame& fr = stack.back();
        const TreeNode& nd = nodes[static_cast<std::size_t>(fr.index)];
        const std::size_t k = fr.indent;
        if (fr.stage == 0) {
            out.spaces(k);
            lit("TreeNode {\n");
            out.spaces(k + 4), lit("price: "), text(shortest_text(nd.price)), lit(",\n");
            out.spaces(k + 4), lit("volume: "), text(shortest_text(nd.volume)), lit(",\n");
            out.spaces(k + 4), lit("probability: "), text(shortest_text(nd.probability)), lit(",\n");
            out.spaces(k + 4), lit("time: "), text(int_text(nd.time)), lit(",\n");
            out.spaces(k + 4);
            fr.stage = 1;
            if (nd.left != kNoChild) {
                lit("left: Some(\n");
                const std::int64_t child = nd.left;
                stack.push_back({child, k + 8, 0});  // invalidates `fr`
                continue;
            }
            lit("left: None,\n");
        }
        Frame& f1 = stack.back();
        if (f1.stage == 1) {
            if (nd.left != kNoChild) out.append(",\n", 2), out.spaces(k + 4), lit("),\n");
            out.spaces(k + 4);
            f1.stage = 2;
            if (nd.right != kNoChild) {
                lit("right: Some(\n");
                const std::int64_t child = nd.right;
                stack.push_back({child, k + 8, 0});
                continue;
            }
            lit("right: None,\n");
        }
        if (nd.right != kNoChild) out.append(",\n", 2), out.spaces(k + 4), lit("),\n");
        out.spaces(k);
        lit("}");
        stack.pop_back();
    }
}

}  // namespace zb::tree
