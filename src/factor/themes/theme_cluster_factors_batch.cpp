// Python entry of the batch theme factors: every day is clustered once per distinct k (warm-started
// from the previous day's centres), then every parameter combination runs on a per-call pool.
#include <algorithm>
#include <map>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "core/thread_pool.hpp"
#include "factor/themes/theme_factors.hpp"
#include "factor/themes/theme_cluster_cache.hpp"
#include "factor/themes/minute_features.hpp"
#include "factor/themes/theme_names.hpp"

using namespace zb::py;

namespace zb::theme {

using DayClusterTable = std::map<uint64_t, std::vector<DayClusterRecord>>;

// Clusters every day once per distinct k, ascending; a day is warm-started from the previous
// day's centres when that day reached the requested k.
inline DayClusterTable build_day_cluster_table(const std::vector<Mat>& days, const std::vector<uint64_t>& k_values) {
    std::vector<uint64_t> ks = k_values;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    DayClusterTable table;
    for (uint64_t k : ks) {
        std::vector<DayClusterRecord> records;
        records.reserve(days.size());
        for (std::size_t t = 0; t < days.size(); ++t) {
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

}  // namespace zb::theme

namespace {

zb::theme::Mat copy_matrix(const ArrayRef<double, 2>& a) {
    auto v = a.view2();
    zb::theme::Mat m(static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
    for (std::ptrdiff_t i = 0; i < v.rows; ++i)
        for (std::ptrdiff_t j = 0; j < v.cols; ++j) m(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = v(i, j);
    return m;
}

std::string sz(std::ptrdiff_t v) { return std::to_string(v); }

}  // namespace

ZB_FUNCTION(theme_cluster_factors_batch, 8,
            "批量计算主题聚类因子\n\n"
            "参数:\n"
            "- features_list: 多日特征矩阵列表, 每个shape=(n_stocks, 12)\n"
            "- micro_metrics_list: 多日微观指标矩阵列表, 每个shape=(n_stocks, 8)\n"
            "- k_values: 聚类数列表\n"
            "- align_methods: 对齐方法列表 (\"hungarian\" / \"overlap\")\n"
            "- distance_metrics: 距离度量列表 (\"euclidean\" / \"cosine\" / \"mahalanobis\")\n"
            "- distance_thresholds: 距离阈值列表 (None用负数表示)\n"
            "- lookback_values: 回溯天数列表\n"
            "- n_threads: 并行线程数 (不超过10)\n\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, n_factors * n_param_combos)\n"
            "  - 列名列表: 每列的名称，格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}",
            "features_list", "micro_metrics_list", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads") {
    std::vector<ArrayRef<double, 2>> feats, micro;
    std::vector<uint64_t> ks, lbs;
    std::vector<std::string> aligns, metrics;
    std::vector<double> thresholds;
    uint64_t n_threads = 0;
    if (!call.arg<kind::List<kind::F64Arr2>>(0, feats) || !call.arg<kind::List<kind::F64Arr2>>(1, micro) ||
        !call.arg<kind::List<kind::U64>>(2, ks) || !call.arg<kind::List<kind::Str>>(3, aligns) ||
        !call.arg<kind::List<kind::Str>>(4, metrics) || !call.arg<kind::List<kind::Float>>(5, thresholds) ||
        !call.arg<kind::List<kind::U64>>(6, lbs) || !call.arg<kind::U64>(7, n_threads))
        return nullptr;
    if (feats.empty()) return raise(zb::value_error("features_list不能为空"));
    // The engine reads every day as an n x d matrix and the last two micro matrices as n x m:
    // other shapes are refused before any clustering.
    const std::ptrdiff_t n = feats[0].shape(0), d = feats[0].shape(1);
    if (d < 4) return raise(zb::value_error("特征列数不足: 至少需要 4 列, 实际 " + sz(d)));
    for (const auto& f : feats) {
        if (f.shape(0) != n) return raise(zb::value_error("股票数不一致: " + sz(n) + " vs " + sz(f.shape(0))));
        if (f.shape(1) != d) return raise(zb::value_error("特征列数不一致: " + sz(d) + " vs " + sz(f.shape(1))));
    }
    const std::ptrdiff_t m = micro.empty() ? 0 : micro[0].shape(1);
    if (!micro.empty()) {
        if (micro.size() < feats.size())
            return raise(zb::value_error("micro_metrics_list 长度不足: " + std::to_string(micro.size()) + " < " +
                                         std::to_string(feats.size())));
        for (const auto& x : micro)
            if (x.shape(0) != n || x.shape(1) != m)
                return raise(zb::value_error("微观指标矩阵形状不一致: 需要 " + sz(n) + " × " + sz(m) + ", 实际 " +
                                             sz(x.shape(0)) + " × " + sz(x.shape(1))));
    }
    const std::size_t C = zb::theme::kBaseFactorCount + 2 * static_cast<std::size_t>(m);
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    auto total_cols = zb::common::mul_size(grid.size(), C);
    if (!total_cols) return raise(zb::value_error("数组形状错误: 列数溢出"));
    auto chk = zb::common::checked_elements(static_cast<std::size_t>(n), *total_cols, sizeof(double));
    if (!chk.ok()) return raise(chk.error());

    std::vector<zb::theme::Mat> F, M;
    F.reserve(feats.size());
    for (const auto& f : feats) F.push_back(copy_matrix(f));
    M.reserve(micro.size());
    for (const auto& x : micro) M.push_back(copy_matrix(x));
    feats.clear();
    micro.clear();

    const std::size_t threads = static_cast<std::size_t>(std::clamp<uint64_t>(n_threads, 1, 10));
    std::vector<std::string> names;
    names.reserve(*total_cols);
    for (const auto& c : grid)
        for (auto& s : zb::theme::theme_block_names(zb::theme::plain_combo_suffix(c), static_cast<std::size_t>(m)))
            names.push_back(std::move(s));

    const auto table = zb::theme::build_day_cluster_table(F, ks);
    auto pool = zb::common::build_pool(threads);
    if (!pool) return raise(pool.error());
    std::vector<zb::theme::Mat> blocks(grid.size());
    pool->run([&] {
        zb::common::parallel_for_index(0, grid.size(), [&](std::size_t g) {
            blocks[g] = zb::theme::batch_combination_unit(table, F, M, grid[g]);
        });
    });
    const std::size_t rows = static_cast<std::size_t>(n), cols = *total_cols;
    zb::Matrix<double> res(rows, cols, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t g = 0; g < grid.size(); ++g)
        for (std::size_t s = 0; s < rows; ++s)
            std::copy_n(blocks[g].row(s), C, res.data.data() + s * cols + g * C);
    blocks.clear();
    return tuple_steal({array(std::move(res)), list(names)});
}

namespace zb::theme {

// One (segment, combination) item: its segment index, its position in the grid and its combination.
struct SegmentItem {
    std::size_t segment;
    std::size_t position;
    ThemeParamCombo combo;
};

struct SegmentResult {
    std::size_t segment;
    std::size_t position;
    Mat block;
};

// One segment's block for one combination. Tables are kept per segment index, so segments that
// share a name still keep their own clustering.
inline SegmentResult segment_combination_unit(const std::vector<DayClusterTable>& tables,
                                              const std::vector<std::vector<Mat>>& features,
                                              const std::vector<std::vector<Mat>>& micro, const SegmentItem& it) {
    return {it.segment, it.position,
            batch_combination_unit(tables[it.segment], features[it.segment], micro[it.segment], it.combo)};
}

}  // namespace zb::theme

ZB_FUNCTION(theme_cluster_factors_batch_multi_segments, 7,
            "批量计算主题聚类因子 (多时段并行版本)\n\n"
            "参数:\n"
            "- segments_data: List[(segment_name, features_list, micro_list)]\n"
            "  - segment_name: 时段名称字符串\n"
            "  - features_list: List[ndarray], 每个shape=(n_stocks, 12)\n"
            "  - micro_list: List[ndarray], 每个shape=(n_stocks, 8)\n"
            "- k_values: 聚类数列表\n"
            "- align_methods: 对齐方法列表\n"
            "- distance_metrics: 距离度量列表\n"
            "- distance_thresholds: 距离阈值列表 (None用负数表示)\n"
            "- lookback_values: 回溯天数列表\n"
            "- n_threads: 并行线程数 (不超过10)\n\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, total_cols)\n"
            "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}",
            "segments_data", "k_values", "align_methods", "distance_metrics", "distance_thresholds",
            "lookback_values", "n_threads") {
    using SegKind = kind::Tuple<kind::Str, kind::List<kind::F64Arr2>, kind::List<kind::F64Arr2>>;
    std::vector<SegKind::type> segs;
    std::vector<uint64_t> ks, lbs;
    std::vector<std::string> aligns, metrics;
    std::vector<double> thresholds;
    uint64_t n_threads = 0;
    if (!call.arg<kind::List<SegKind>>(0, segs) || !call.arg<kind::List<kind::U64>>(1, ks) ||
        !call.arg<kind::List<kind::Str>>(2, aligns) || !call.arg<kind::List<kind::Str>>(3, metrics) ||
        !call.arg<kind::List<kind::Float>>(4, thresholds) || !call.arg<kind::List<kind::U64>>(5, lbs) ||
        !call.arg<kind::U64>(6, n_threads))
        return nullptr;
    if (segs.empty()) return raise(zb::value_error("segments_data不能为空"));
    const std::size_t S = segs.size();
    std::ptrdiff_t n = 0, m = 0;
    bool first_has_micro = false;
    std::vector<std::string> seg_names(S);
    std::vector<std::vector<zb::theme::Mat>> F(S), M(S);
    for (std::size_t i = 0; i < S; ++i) {
        const std::string& name = std::get<0>(segs[i]);
        auto& feats = std::get<1>(segs[i]);
        auto& micro = std::get<2>(segs[i]);
        if (feats.empty()) return raise(zb::value_error("时段 " + name + " 的features_list为空"));
        const std::ptrdiff_t r = feats[0].shape(0);
        if (i == 0) {
            n = r;
            first_has_micro = !micro.empty();
            m = first_has_micro ? micro[0].shape(1) : 0;
        } else if (r != n) {
            return raise(zb::value_error("股票数不一致: " + sz(n) + " vs " + sz(r)));
        }
        // The engine reads every day of a segment as an n x d_i matrix and its last two micro
        // matrices as n x m: other shapes are refused before any clustering.
        const std::ptrdiff_t d = feats[0].shape(1);
        if (d < 4) return raise(zb::value_error("时段 " + name + " 特征列数不足: 至少需要 4 列, 实际 " + sz(d)));
        for (const auto& f : feats) {
            if (f.shape(0) != n) return raise(zb::value_error("股票数不一致: " + sz(n) + " vs " + sz(f.shape(0))));
            if (f.shape(1) != d)
                return raise(zb::value_error("时段 " + name + " 特征列数不一致: " + sz(d) + " vs " + sz(f.shape(1))));
        }
        if (micro.empty() == first_has_micro)
            return raise(zb::value_error("时段 " + name + " 的micro_list与第一个时段不一致: " +
                                         (first_has_micro ? "缺少微观指标矩阵" : "第一个时段没有微观指标矩阵")));
        if (!micro.empty()) {
            if (micro.size() < feats.size())
                return raise(zb::value_error("时段 " + name + " 的micro_list 长度不足: " + std::to_string(micro.size()) +
                                             " < " + std::to_string(feats.size())));
            for (const auto& x : micro)
                if (x.shape(0) != n || x.shape(1) != m)
                    return raise(zb::value_error("时段 " + name + " 微观指标矩阵形状不一致: 需要 " + sz(n) + " × " +
                                                 sz(m) + ", 实际 " + sz(x.shape(0)) + " × " + sz(x.shape(1))));
        }
        seg_names[i] = name;
    }
    const std::size_t C = zb::theme::kBaseFactorCount + 2 * static_cast<std::size_t>(m);
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    const std::size_t G = grid.size();
    auto seg_cols = zb::common::mul_size(G, C);
    auto total_cols = seg_cols ? zb::common::mul_size(*seg_cols, S) : seg_cols;
    if (!total_cols) return raise(zb::value_error("数组形状错误: 列数溢出"));
    auto chk = zb::common::checked_elements(static_cast<std::size_t>(n), *total_cols, sizeof(double));
    if (!chk.ok()) return raise(chk.error());

    for (std::size_t i = 0; i < S; ++i) {
        F[i].reserve(std::get<1>(segs[i]).size());
        for (const auto& f : std::get<1>(segs[i])) F[i].push_back(copy_matrix(f));
        M[i].reserve(std::get<2>(segs[i]).size());
        for (const auto& x : std::get<2>(segs[i])) M[i].push_back(copy_matrix(x));
    }
    segs.clear();

    const std::size_t threads = static_cast<std::size_t>(std::clamp<uint64_t>(n_threads, 1, 10));
    std::vector<std::string> names;
    names.reserve(*total_cols);
    for (std::size_t i = 0; i < S; ++i)
        for (const auto& c : grid)
            for (auto& s : zb::theme::theme_block_names(zb::theme::segment_combo_suffix(c, seg_names[i]),
                                                        static_cast<std::size_t>(m)))
                names.push_back(std::move(s));

    std::vector<zb::theme::DayClusterTable> tables;
    tables.reserve(S);
    for (std::size_t i = 0; i < S; ++i) tables.push_back(zb::theme::build_day_cluster_table(F[i], ks));
    std::vector<zb::theme::SegmentItem> items;
    items.reserve(S * G);
    for (std::size_t i = 0; i < S; ++i)
        for (std::size_t g = 0; g < G; ++g) items.push_back({i, g, grid[g]});
    auto pool = zb::common::build_pool(threads);
    if (!pool) return raise(pool.error());
    std::vector<zb::theme::SegmentResult> results(items.size());
    pool->run([&] {
        zb::common::parallel_for_index(0, items.size(), [&](std::size_t j) {
            results[j] = zb::theme::segment_combination_unit(tables, F, M, items[j]);
        });
    });
    const std::size_t rows = static_cast<std::size_t>(n), cols = *total_cols;
    zb::Matrix<double> res(rows, cols, std::numeric_limits<double>::quiet_NaN());
    for (const auto& r : results) {
        const std::size_t off = (r.segment * G + r.position) * C;
        for (std::size_t s = 0; s < rows; ++s) std::copy_n(r.block.row(s), C, res.data.data() + s * cols + off);
    }
    results.clear();
    return tuple_steal({array(std::move(res)), list(names)});
}

namespace zb::theme {

// Day features (n x 12) and micro metrics (n x 8) of one segment, one flat vector per day.
struct MinuteSegmentTables {
    std::vector<std::vector<double>> features, micro;
};

// One (segment, combination) item of the minute-bar entry: rebuilds the segment's day matrices as
// private copies, then runs the combination on them.
inline SegmentResult minute_combination_unit(const std::vector<DayClusterTable>& tables,
                                             const std::vector<MinuteSegmentTables>& segs, std::size_t n,
                                             const SegmentItem& it) {
    const MinuteSegmentTables& t = segs[it.segment];
    std::vector<Mat> F, M;
    F.reserve(t.features.size());
    M.reserve(t.micro.size());
    for (const auto& v : t.features) {
        Mat m(n, kDayFeatureCount);
        std::copy(v.begin(), v.end(), m.v.begin());
        F.push_back(std::move(m));
    }
    for (const auto& v : t.micro) {
        Mat m(n, kMicroMetricCount);
        std::copy(v.begin(), v.end(), m.v.begin());
        M.push_back(std::move(m));
    }
    return {it.segment, it.position, batch_combination_unit(tables[it.segment], F, M, it.combo)};
}

}  // namespace zb::theme

ZB_FUNCTION(theme_cluster_factors_from_minute, 9,
            "从分钟数据直接计算主题聚类因子 (时段切分和特征提取均在模块内完成)\n\n"
            "- Python端只需传入原始分钟数据, 减少数据传输\n"
            "- 时段切分、特征提取、聚类和因子计算全部在模块内完成\n"
            "- 每个时段独立聚类\n\n"
            "参数:\n"
            "- minute_data: shape=(n_days, n_minutes, n_stocks, n_fields), n_fields至少20列\n"
            "  字段: 0开盘价 1收盘价 2成交额 4主买额 5主卖额 6,7成交笔数 8,9主买/主卖量 10,11上涨/下跌笔数\n"
            "  12,13买一/卖一量 14,15买/卖深度 16,17两种均价 18,19买一/卖一挂单量; 3及20以后的字段不读取\n"
            "  (此20字段布局与其他同名minute_data参数的34字段布局不同)\n"
            "- segments: 时段名称列表\n"
            "- segment_bounds: 每个时段的分钟范围 (start, end), 需要 start < end <= n_minutes\n"
            "- k_values, align_methods, distance_metrics, distance_thresholds, lookback_values: 参数列表\n"
            "- n_threads: 并行线程数 (不超过10)\n\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, n_segments * n_param_combos * 32)\n"
            "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_lb{lookback}__{segment}",
            "minute_data", "segments", "segment_bounds", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads") {
    ArrayRef<double, -1> data;
    std::vector<std::string> seg_names, aligns, metrics;
    std::vector<std::tuple<uint64_t, uint64_t>> bounds;
    std::vector<uint64_t> ks, lbs;
    std::vector<double> thresholds;
    uint64_t n_threads = 0;
    if (!call.arg<kind::F64ArrN>(0, data) || !call.arg<kind::List<kind::Str>>(1, seg_names) ||
        !call.arg<kind::List<kind::Tuple<kind::U64, kind::U64>>>(2, bounds) ||
        !call.arg<kind::List<kind::U64>>(3, ks) || !call.arg<kind::List<kind::Str>>(4, aligns) ||
        !call.arg<kind::List<kind::Str>>(5, metrics) || !call.arg<kind::List<kind::Float>>(6, thresholds) ||
        !call.arg<kind::List<kind::U64>>(7, lbs) || !call.arg<kind::U64>(8, n_threads))
        return nullptr;
    if (data.ndim() != 4)
        return raise(zb::value_error("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"));
    if (seg_names.size() != bounds.size()) return raise(zb::value_error("segments和segment_bounds长度不一致"));
    const std::size_t n_days = static_cast<std::size_t>(data.shape(0)), n_min = static_cast<std::size_t>(data.shape(1)),
                      n = static_cast<std::size_t>(data.shape(2)), n_fields = static_cast<std::size_t>(data.shape(3));
    for (const auto& [a, b] : bounds)
        if (!(a < b && b <= n_min))
            return raise(zb::value_error("segment_bounds无效: (" + std::to_string(a) + ", " + std::to_string(b) +
                                         ")，需要 start < end <= n_minutes"));
    if (n_fields < zb::theme::kMinuteFieldCount) return raise(zb::value_error("minute_data字段数不足，至少需要20列"));
    if (n_days == 0) return raise(zb::value_error("minute_data至少需要1天数据"));
    const std::size_t S = seg_names.size();
    constexpr std::size_t C = zb::theme::kBaseFactorCount + 2 * zb::theme::kMicroMetricCount;
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    const std::size_t G = grid.size();
    auto seg_cols = zb::common::mul_size(G, C);
    auto total_cols = seg_cols ? zb::common::mul_size(*seg_cols, S) : seg_cols;
    if (!total_cols) return raise(zb::value_error("数组形状错误: 列数溢出"));
    auto chk = zb::common::checked_elements(n, *total_cols, sizeof(double));
    if (!chk.ok()) return raise(chk.error());
    auto per_day = zb::common::mul_size(n, zb::theme::kDayFeatureCount + zb::theme::kMicroMetricCount);
    auto tables_sz = per_day ? zb::common::mul_size(*per_day, n_days) : per_day;
    if (tables_sz) tables_sz = zb::common::mul_size(*tables_sz, std::max<std::size_t>(S, 1));
    if (!tables_sz) return raise(zb::value_error("数组形状错误: 特征表过大"));
    auto chk2 = zb::common::checked_elements(*tables_sz, 1, sizeof(double));
    if (!chk2.ok()) return raise(chk2.error());

    // One contiguous copy in logical (day, minute, stock, field) order, skipped when the caller's
    // array already is C-contiguous.
    std::vector<double> owned;
    const double* buf = data.data();
    if (!data.c_contiguous()) {
        const auto v = data.viewn();
        owned.resize(v.size());
        std::size_t o = 0;
        for (std::ptrdiff_t d = 0; d < v.shape[0]; ++d)
            for (std::ptrdiff_t mi = 0; mi < v.shape[1]; ++mi)
                for (std::ptrdiff_t s = 0; s < v.shape[2]; ++s)
                    for (std::ptrdiff_t f = 0; f < v.shape[3]; ++f)
                        owned[o++] = v.data[d * v.strides[0] + mi * v.strides[1] + s * v.strides[2] + f * v.strides[3]];
        buf = owned.data();
    }
    const std::size_t day_len = n_min * n * n_fields;

    std::vector<zb::theme::MinuteSegmentTables> segs(S);
    for (std::size_t i = 0; i < S; ++i) {
        const zb::theme::MinuteSegment g{static_cast<std::size_t>(std::get<0>(bounds[i])),
                                         static_cast<std::size_t>(std::get<1>(bounds[i]))};
        for (std::size_t d = 0; d < n_days; ++d) {
            const zb::theme::DayBlock b{buf + d * day_len, n, n_fields};
            std::vector<double> f(n * zb::theme::kDayFeatureCount, 0.0), mm(n * zb::theme::kMicroMetricCount, 0.0);
            for (std::size_t s = 0; s < n; ++s) zb::theme::segment_day_features(b, g, s, f.data() + s * zb::theme::kDayFeatureCount);
            for (std::size_t s = 0; s < n; ++s)
                zb::theme::segment_micro_metrics(b, g, s, mm.data() + s * zb::theme::kMicroMetricCount);
            segs[i].features.push_back(std::move(f));
            segs[i].micro.push_back(std::move(mm));
        }
    }
    owned.clear();
    owned.shrink_to_fit();

    std::vector<zb::theme::DayClusterTable> tables;
    tables.reserve(S);
    for (std::size_t i = 0; i < S; ++i) {
        std::vector<zb::theme::Mat> F;
        F.reserve(n_days);
        for (const auto& v : segs[i].features) {
            zb::theme::Mat m(n, zb::theme::kDayFeatureCount);
            std::copy(v.begin(), v.end(), m.v.begin());
            F.push_back(std::move(m));
        }
        tables.push_back(zb::theme::build_day_cluster_table(F, ks));
    }

    const std::size_t threads = static_cast<std::size_t>(std::clamp<uint64_t>(n_threads, 1, 10));
    auto pool = zb::common::build_pool(threads);
    if (!pool) return raise(pool.error());
    std::vector<zb::theme::SegmentItem> items;
    items.reserve(S * G);
    for (std::size_t i = 0; i < S; ++i)
        for (std::size_t g = 0; g < G; ++g) items.push_back({i, g, grid[g]});
    std::vector<zb::theme::SegmentResult> results(items.size());
    pool->run([&] {
        zb::common::parallel_for_index(0, items.size(), [&](std::size_t j) {
            results[j] = zb::theme::minute_combination_unit(tables, segs, n, items[j]);
        });
    });
    const std::size_t cols = *total_cols;
    zb::Matrix<double> res(n, cols, std::numeric_limits<double>::quiet_NaN());
    for (const auto& r : results) {
        const std::size_t off = (r.segment * G + r.position) * C;
        for (std::size_t s = 0; s < n; ++s) std::copy_n(r.block.row(s), C, res.data.data() + s * cols + off);
    }
    results.clear();
    std::vector<std::string> names;
    names.reserve(cols);
    for (std::size_t i = 0; i < S; ++i)
        for (const auto& c : grid)
            for (auto& s : zb::theme::theme_block_names(zb::theme::segment_combo_suffix(c, seg_names[i]),
                                                        zb::theme::kMicroMetricCount))
                names.push_back(std::move(s));
    return tuple_steal({array(std::move(res)), list(names)});
}
