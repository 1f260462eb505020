// Three-dimensional scatter of the last day's themes: each stock at its return, log amount and net
// flow, its theme label, and each theme's centre as the mean of its members' raw coordinates.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/thread_pool.hpp"
#include "core/views.hpp"
#include "factor/themes/day_themes.hpp"
#include "factor/themes/minute_copy.hpp"

namespace zb::themex {

struct ThemeScatter {
    Matrix<double> coords;        // n_stocks x 3
    std::vector<int64_t> labels;  // -1 for stocks left out of the clustering
    Matrix<double> centers;       // n_clusters x 3
    std::size_t n_clusters = 0;
};

// `x` is (n_days, n_minutes, n_stocks, n_fields) in the 34-field layout; only the last day is read.
inline Result<ThemeScatter> theme_cluster_scatter_3d(const ArrayViewN<double>& x, uint64_t k, uint64_t n_threads) {
    constexpr std::size_t kFields = 34;
    if (x.ndim() != 4) return value_error("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)");
    if (x.shape[3] < static_cast<std::ptrdiff_t>(kFields)) return value_error("minute_data字段数不足，至少需要34列");
    if (x.shape[0] == 0) return value_error("minute_data至少需要1天数据");
    const std::size_t T = static_cast<std::size_t>(x.shape[1]), S = static_cast<std::size_t>(x.shape[2]);
    auto per_min = common::mul_size(S, kFields);
    if (!per_min) return value_error("minute_data过大");
    ZB_CHECK(common::checked_elements(T, *per_min, sizeof(double)));
    const std::size_t threads = n_threads == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(n_threads, 10));
    auto pool = common::build_pool(threads, common::kPoolBuildFailedPrefix);
    if (!pool.ok()) return std::move(pool.error());
    const std::vector<double> day = theme::copy_minute_days(x, x.shape[0] - 1, x.shape[0], kFields);
    StockDayFeatures rec;
    pool->run([&] { rec = extract_stock_day_features(day.data(), T, S, kFields, 0, T, 8, 3); });
    const ThemeClustering cl = cluster_day_themes(rec, k);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    const std::size_t K = cl.n_clusters;
    ThemeScatter out{Matrix<double>(S, 3), cl.labels, Matrix<double>(K, 3), K};
    std::fill(out.centers.data.begin(), out.centers.data.end(), 0.0);
    std::vector<std::size_t> count(K, 0);
    for (std::size_t s = 0; s < S; ++s) {
        const double c[3] = {rec.ret[s], rec.log_amt[s], rec.net_flow[s]};
        for (int j = 0; j < 3; ++j) out.coords.data[s * 3 + j] = c[j];
        const int64_t lab = cl.labels[s];
        if (lab < 0 || static_cast<std::size_t>(lab) >= K) continue;
        for (int j = 0; j < 3; ++j)
            if (std::isfinite(c[j])) out.centers.data[static_cast<std::size_t>(lab) * 3 + j] += c[j];
        ++count[static_cast<std::size_t>(lab)];
    }
    for (std::size_t c = 0; c < K; ++c)
        if (count[c] > 0)
            for (int j = 0; j < 3; ++j) out.centers.data[c * 3 + j] /= static_cast<double>(count[c]);
    return out;
}

}  // namespace zb::themex
