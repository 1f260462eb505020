// The batch theme factors over parameter grids: every day is clustered once per distinct k
// (warm-started from the previous day's centres), then every (segment, combination) item runs on
// a per-call pool and its block lands in one named matrix. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"
#include "core/views.hpp"
#include "factor/themes/day_matrix_checks.hpp"
#include "factor/themes/theme_cluster_cache.hpp"
#include "factor/themes/theme_factors.hpp"
#include "factor/themes/theme_names.hpp"

namespace zb::theme {

using DayClusterTable = std::map<uint64_t, std::vector<DayClusterRecord>>;

// Clusters every day once per distinct k, ascending; a day is warm-started from the previous
// day's centres when that day reached the requested k.
inline DayClusterTable build_day_cluster_table(const std::vector<Mat>& days, const std::vector<uint64_t>& k_values) {
    std::vector<uint64_t> ks = k_values;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    DayClusterTable table;
    // Once the call's stop token is set (Ctrl-C) the table is left unfinished: the items that
    // would read it are then skipped and the call returns without a result.
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t k : ks) {
        std::vector<DayClusterRecord> records;
        records.reserve(days.size());
        for (std::size_t t = 0; t < days.size(); ++t) {
            if (stop.stop_requested()) return table;
            const std::vector<double>* init = nullptr;
            if (t >= 1 && records[t - 1].cluster_count == k) init = &records[t - 1].cluster_centres.v;
            records.push_back(cluster_day(days[t], k, init));
        }
        table.emplace(k, std::move(records));
    }
    return table;
}

// The batch engine's variant switches: 4-lane distance sums, the strict cosine rule and the
// spread-first threshold scale.
inline constexpr ClusterOptions kBatchOptions{true, true, true};

// One combination's n x C factor block.
inline Mat batch_combination_unit(const DayClusterTable& table, const std::vector<Mat>& features,
                                  const std::vector<Mat>& micro, const ThemeParamCombo& c) {
    FactorInputs in{&features, &micro, c.k, c.align_method, c.distance_metric, c.distance_threshold, c.lookback,
                    kBatchOptions, &table.at(c.k)};
    return compute_theme_cluster_factors(in);
}

// The day matrices of one segment, private copies.
struct SegmentDays {
    std::vector<Mat> features, micro;
};

// One (segment, combination) item: its segment index, its position in the grid and its combination.
struct SegmentItem {
    std::size_t segment;
    std::size_t position;
    ThemeParamCombo combo;
};

// Columns of S segments x |grid| combinations x C, or the overflow error.
inline Result<std::size_t> theme_column_count(const ThemeParamLists& lists, std::size_t S, std::size_t C,
                                              std::size_t rows) {
    std::optional<std::size_t> cols = lists.combination_count();
    if (cols) cols = common::mul_size(*cols, C);
    if (cols) cols = common::mul_size(*cols, S);
    if (!cols) return value_error("数组形状错误: 列数溢出");
    ZB_CHECK(common::checked_elements(rows, *cols, sizeof(double)));
    return *cols;
}

// Runs `unit(item)` for every (segment, combination) item on a pool of clamp(n_threads, 1, 10)
// threads. Block (segment i, combination g) fills columns (i * |grid| + g) * C onwards of a
// NaN-filled rows x cols matrix.
template <class Unit>
inline Result<Matrix<double>> run_segment_items(std::size_t S, const std::vector<ThemeParamCombo>& grid,
                                                std::size_t rows, std::size_t C, std::size_t cols, uint64_t n_threads,
                                                const Unit& unit) {
    auto pool = common::build_pool(static_cast<std::size_t>(std::clamp<uint64_t>(n_threads, 1, 10)));
    if (!pool) return std::move(pool.error());
    const std::size_t G = grid.size();
    std::vector<SegmentItem> items;
    items.reserve(S * G);
    for (std::size_t i = 0; i < S; ++i)
        for (std::size_t g = 0; g < G; ++g) items.push_back({i, g, grid[g]});
    std::vector<Mat> blocks(items.size());
    // Once the call's stop token is set (Ctrl-C), the items not yet started are skipped and the
    // call returns without a result.
    bool stopped = false;
    pool->run([&] {
        common::parallel_for_index_or_stop(0, items.size(), [&](std::size_t j) { blocks[j] = unit(items[j]); });
        stopped = common::current_stop_token().stop_requested();
    });
    if (stopped) return common::stopped();
    Matrix<double> res(rows, cols, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t j = 0; j < items.size(); ++j) {
        const std::size_t off = (items[j].segment * G + items[j].position) * C;
        for (std::size_t s = 0; s < rows; ++s) std::copy_n(blocks[j].row(s), C, res.data.data() + s * cols + off);
    }
    return res;
}

inline std::vector<Mat> copy_days(const std::vector<ArrayView2<double>>& views) {
    std::vector<Mat> out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(mat_from_view(v));
    return out;
}

// Batch factors of one feature history: the plain-named n x (|grid| x (16 + 2m)) matrix.
inline Result<NamedMatrix> theme_cluster_factors_batch(const std::vector<ArrayView2<double>>& features,
                                                       const std::vector<ArrayView2<double>>& micro,
                                                       const ThemeParamLists& lists, uint64_t n_threads,
                                                       const GridBudget& budget) {
    if (features.empty()) return value_error("features_list不能为空");
    // The engine reads every day as an n x d matrix and the last two micro matrices as n x m:
    // other shapes are refused before any clustering.
    const std::ptrdiff_t n = features[0].rows;
    ZB_CHECK(check_feature_days(features, n, ""));
    const std::ptrdiff_t m = micro.empty() ? 0 : micro[0].cols;
    ZB_CHECK(check_micro_days(micro, features.size(), n, m, "", "micro_metrics_list"));
    const std::size_t rows = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
    const std::size_t C = kBaseFactorCount + 2 * mm;
    ZB_TRY(const std::size_t cols, theme_column_count(lists, 1, C, rows));
    // Names and matrix that could never be held are refused before any day is clustered.
    ZB_CHECK(check_grid_fits(budget, name_list_size(nullptr, lists, mm, budget.costs), lists, 0, mm, rows, cols));
    const auto grid = theme_param_grid(lists);
    const SegmentDays days{copy_days(features), copy_days(micro)};
    NamedMatrix out;
    out.names = plain_name_list(grid, mm);
    const auto table = build_day_cluster_table(days.features, lists.k_values);
    ZB_TRY(out.matrix, run_segment_items(1, grid, rows, C, cols, n_threads, [&](const SegmentItem& it) {
               return batch_combination_unit(table, days.features, days.micro, it.combo);
           }));
    return out;
}

// One segment of the multi-segment batch, as the caller gives it.
struct SegmentViews {
    std::string name;
    std::vector<ArrayView2<double>> features, micro;
};

// Batch factors of several segments over the same stocks: the segment-named matrix, segments in
// the given order. Tables are kept per segment index, so segments that share a name still keep
// their own clustering.
inline Result<NamedMatrix> theme_cluster_factors_batch_multi_segments(const std::vector<SegmentViews>& segs,
                                                                      const ThemeParamLists& lists,
                                                                      uint64_t n_threads,
                                                                      const GridBudget& budget) {
    if (segs.empty()) return value_error("segments_data不能为空");
    const std::size_t S = segs.size();
    std::ptrdiff_t n = 0, m = 0;
    bool first_has_micro = false;
    for (std::size_t i = 0; i < S; ++i) {
        const SegmentViews& seg = segs[i];
        if (seg.features.empty()) return value_error("时段 " + seg.name + " 的features_list为空");
        if (i == 0) {
            n = seg.features[0].rows;
            first_has_micro = !seg.micro.empty();
            m = first_has_micro ? seg.micro[0].cols : 0;
        }
        // The engine reads every day of a segment as an n x d_i matrix and its last two micro
        // matrices as n x m: other shapes are refused before any clustering.
        const std::string prefix = "时段 " + seg.name + " ";
        ZB_CHECK(check_feature_days(seg.features, n, prefix));
        if (seg.micro.empty() == first_has_micro)
            return value_error(prefix + "的micro_list与第一个时段不一致: " +
                               (first_has_micro ? "缺少微观指标矩阵" : "第一个时段没有微观指标矩阵"));
        ZB_CHECK(check_micro_days(seg.micro, seg.features.size(), n, m, prefix, prefix + "的micro_list"));
    }
    const std::size_t rows = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
    const std::size_t C = kBaseFactorCount + 2 * mm;
    ZB_TRY(const std::size_t cols, theme_column_count(lists, S, C, rows));
    // Names and matrix that could never be held are refused before any day is copied or clustered.
    std::vector<std::string> seg_names;
    for (const auto& seg : segs) seg_names.push_back(seg.name);
    ZB_CHECK(check_grid_fits(budget, name_list_size(&seg_names, lists, mm, budget.costs), lists, S, mm, rows, cols));
    const auto grid = theme_param_grid(lists);
    std::vector<SegmentDays> days;
    days.reserve(S);
    for (const auto& seg : segs) days.push_back({copy_days(seg.features), copy_days(seg.micro)});
    NamedMatrix out;
    out.names = segment_name_list(seg_names, grid, mm);
    std::vector<DayClusterTable> tables;
    tables.reserve(S);
    for (const auto& d : days) tables.push_back(build_day_cluster_table(d.features, lists.k_values));
    ZB_TRY(out.matrix, run_segment_items(S, grid, rows, C, cols, n_threads, [&](const SegmentItem& it) {
               const SegmentDays& d = days[it.segment];
               return batch_combination_unit(tables[it.segment], d.features, d.micro, it.combo);
           }));
    return out;
}

}  // namespace zb::theme
