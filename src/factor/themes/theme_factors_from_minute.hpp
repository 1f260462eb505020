// The batch theme factors straight from 20-field minute bars: each named minute range of every
// day gives the day's feature and micro-metric rows, and each segment is then clustered and run
// over the parameter grid on its own. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/views.hpp"
#include "factor/themes/minute_copy.hpp"
#include "factor/themes/minute_features.hpp"
#include "factor/themes/theme_cluster_factors_batch.hpp"

namespace zb::theme {

// Day features (n x 12) and micro metrics (n x 8) of one segment, one flat vector per day.
struct MinuteSegmentTables {
    std::vector<std::vector<double>> features, micro;
};

inline std::vector<Mat> day_mats(const std::vector<std::vector<double>>& days, std::size_t n, std::size_t cols) {
    std::vector<Mat> out;
    out.reserve(days.size());
    for (const auto& v : days) {
        Mat m(n, cols);
        std::copy(v.begin(), v.end(), m.v.begin());
        out.push_back(std::move(m));
    }
    return out;
}

// One (segment, combination) item: rebuilds the segment's day matrices as private copies, then
// runs the combination on them.
inline Mat minute_combination_unit(const std::vector<DayClusterTable>& tables,
                                   const std::vector<MinuteSegmentTables>& segs, std::size_t n, const SegmentItem& it) {
    const MinuteSegmentTables& t = segs[it.segment];
    const std::vector<Mat> F = day_mats(t.features, n, kDayFeatureCount), M = day_mats(t.micro, n, kMicroMetricCount);
    return batch_combination_unit(tables[it.segment], F, M, it.combo);
}

// `data` is (n_days, n_minutes, n_stocks, n_fields); `bounds` holds one [start, end) minute range
// per segment name.
inline Result<NamedMatrix> theme_cluster_factors_from_minute(const ArrayViewN<double>& data,
                                                             const std::vector<std::string>& segments,
                                                             const std::vector<std::tuple<uint64_t, uint64_t>>& bounds,
                                                             const ThemeParamLists& lists, uint64_t n_threads,
                                                             const GridBudget& budget) {
    if (data.ndim() != 4) return value_error("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)");
    if (segments.size() != bounds.size()) return value_error("segments和segment_bounds长度不一致");
    const std::size_t n_days = static_cast<std::size_t>(data.shape[0]), n_min = static_cast<std::size_t>(data.shape[1]),
                      n = static_cast<std::size_t>(data.shape[2]), n_fields = static_cast<std::size_t>(data.shape[3]);
    for (const auto& [a, b] : bounds)
        if (!(a < b && b <= n_min))
            return value_error("segment_bounds无效: (" + std::to_string(a) + ", " + std::to_string(b) +
                               ")，需要 start < end <= n_minutes");
    if (n_fields < kMinuteFieldCount) return value_error("minute_data字段数不足，至少需要20列");
    if (n_days == 0) return value_error("minute_data至少需要1天数据");
    const std::size_t S = segments.size();
    constexpr std::size_t C = kBaseFactorCount + 2 * kMicroMetricCount;
    ZB_TRY(const std::size_t cols, theme_column_count(lists, S, C, n));
    auto per_day = common::mul_size(n, kDayFeatureCount + kMicroMetricCount);
    auto tables_sz = per_day ? common::mul_size(*per_day, n_days) : per_day;
    if (tables_sz) tables_sz = common::mul_size(*tables_sz, std::max<std::size_t>(S, 1));
    if (!tables_sz) return value_error("数组形状错误: 特征表过大");
    ZB_CHECK(common::checked_elements(*tables_sz, 1, sizeof(double)));
    // Names and matrix that could never be held are refused before any day is read.
    ZB_CHECK(check_grid_fits(budget, name_list_size(&segments, lists, kMicroMetricCount, budget.costs), lists, S,
                             kMicroMetricCount, n, cols));
    const auto grid = theme_param_grid(lists);

    // One contiguous block in logical (day, minute, stock, field) order, the caller's own when it
    // already is one.
    std::vector<double> owned;
    const double* buf = data.data;
    if (!is_row_major(data)) {
        owned = copy_minute_days(data, 0, data.shape[0], n_fields);
        buf = owned.data();
    }
    const std::size_t day_len = n_min * n * n_fields;
    std::vector<MinuteSegmentTables> segs(S);
    for (std::size_t i = 0; i < S; ++i) {
        const MinuteSegment g{static_cast<std::size_t>(std::get<0>(bounds[i])),
                              static_cast<std::size_t>(std::get<1>(bounds[i]))};
        for (std::size_t d = 0; d < n_days; ++d) {
            const DayBlock b{buf + d * day_len, n, n_fields};
            std::vector<double> f(n * kDayFeatureCount, 0.0), mm(n * kMicroMetricCount, 0.0);
            for (std::size_t s = 0; s < n; ++s) segment_day_features(b, g, s, f.data() + s * kDayFeatureCount);
            for (std::size_t s = 0; s < n; ++s) segment_micro_metrics(b, g, s, mm.data() + s * kMicroMetricCount);
            segs[i].features.push_back(std::move(f));
            segs[i].micro.push_back(std::move(mm));
        }
    }
    owned.clear();
    owned.shrink_to_fit();

    std::vector<DayClusterTable> tables;
    tables.reserve(S);
    for (const auto& t : segs) tables.push_back(build_day_cluster_table(day_mats(t.features, n, kDayFeatureCount),
                                                                        lists.k_values));
    NamedMatrix out;
    ZB_TRY(out.matrix, run_segment_items(S, grid, n, C, cols, n_threads, [&](const SegmentItem& it) {
               return minute_combination_unit(tables, segs, n, it);
           }));
    out.names = segment_name_list(segments, grid, kMicroMetricCount);
    return out;
}

}  // namespace zb::theme
