// Shape checks of the daily feature and micro-metric matrices that the daily and batch theme
// factors read: every day n x d with d >= 4, and every micro matrix n x m. Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"

namespace zb::theme {

// `feats` is not empty. `prefix` opens the column messages ("" or "时段 <name> ").
inline Result<void> check_feature_days(const std::vector<ArrayView2<double>>& feats, std::ptrdiff_t n,
                                       const std::string& prefix) {
    using std::to_string;
    if (feats[0].rows != n) return value_error("股票数不一致: " + to_string(n) + " vs " + to_string(feats[0].rows));
    const std::ptrdiff_t d = feats[0].cols;
    if (d < 4) return value_error(prefix + "特征列数不足: 至少需要 4 列, 实际 " + to_string(d));
    for (const auto& f : feats) {
        if (f.rows != n) return value_error("股票数不一致: " + to_string(n) + " vs " + to_string(f.rows));
        if (f.cols != d) return value_error(prefix + "特征列数不一致: " + to_string(d) + " vs " + to_string(f.cols));
    }
    return {};
}

// An empty `micro` passes. `list` names the list in the length message.
inline Result<void> check_micro_days(const std::vector<ArrayView2<double>>& micro, std::size_t n_days,
                                     std::ptrdiff_t n, std::ptrdiff_t m, const std::string& prefix,
                                     const std::string& list) {
    using std::to_string;
    if (micro.empty()) return {};
    if (micro.size() < n_days)
        return value_error(list + " 长度不足: " + to_string(micro.size()) + " < " + to_string(n_days));
    for (const auto& x : micro)
        if (x.rows != n || x.cols != m)
            return value_error(prefix + "微观指标矩阵形状不一致: 需要 " + to_string(n) + " × " + to_string(m) +
                               ", 实际 " + to_string(x.rows) + " × " + to_string(x.cols));
    return {};
}

}  // namespace zb::theme
