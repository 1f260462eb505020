// Python entry of the batch theme factors: every day is clustered once per distinct k (warm-started
// from the previous day's centres), then every parameter combination runs on a per-call pool.
#include <algorithm>
#include <map>

#include "binding/binding.hpp"
#include "common/checked.hpp"
#include "common/thread_pool.hpp"
#include "theme_cluster_factors/theme_factors.hpp"
#include "theme_cluster_factors_batch/theme_cluster_cache.hpp"
#include "theme_cluster_factors_batch/theme_names.hpp"

using namespace zb::py;

namespace zb::theme {

using DayClusterTable = std::map<uint64_t, std::vector<DayClusterRecord>>;

// Clusters every day once per distinct k, ascending; a day is warm-started from the previous
// day's centres when that day reached the requested k.
inline DayClusterTable build_day_cluster_table(const std::vector<Mat>& days, const std::vector<uint64_t>& k_values) {
    // Duplicates are dropped so that a repeated k is not clustered again: {5, 3, 5} becomes {3,
    // 5}. The caller's list keeps its order and its repeats, which the grid is built from.
    std::vector<uint64_t> ks = k_values;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    DayClusterTable table;
    for (uint64_t k : ks) {
        // Records are pushed in day order, so records[t - 1] is the previous day's result for this
        // same k. Days therefore cannot be clustered out of order or in parallel without losing
        // the warm start.
        std::vector<DayClusterRecord> records;
        records.reserve(days.size());
        for (std::size_t t = 0; t < days.size(); ++t) {
            const std::vector<double>* init = nullptr;
            // Centres are reused only when the previous day ended with exactly k clusters;
            // otherwise init stays null, as it does on day 0. The pointer borrows from the
            // previous record and is taken anew on each pass.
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
    // FactorInputs receives addresses, not copies, so the table and the matrices must outlive the
    // call below. at() throws for a k that is not in the table, which is why the table and the
    // grid have to be built from the same list of k values.
    FactorInputs in{&features, &micro, c.k, c.align_method, c.distance_metric, c.distance_threshold, c.lookback,
                    kBatchOptions, &table.at(c.k)};
    return compute_theme_cluster_factors(in);
}

}  // namespace zb::theme

namespace {

// Copies element by element through the view into a matrix of its own, so the later work,
// including that on the pool threads, does not read the array passed from Python.
zb::theme::Mat copy_matrix(const ArrayRef<double, 2>& a) {
    auto v = a.view2();
    zb::theme::Mat m(static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
    for (std::ptrdiff_t i = 0; i < v.rows; ++i)
        for (std::ptrdiff_t j = 0; j < v.cols; ++j) m(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = v(i, j);
    return m;
}

std::string sz(std::ptrdiff_t v) { return std::to_string(v); }

// Builds a Python list of the names and returns a new reference, or nullptr when a Python call
// fails, in which case that call has set the exception.
PyObject* str_list(const std::vector<std::string>& names) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // "surrogatepass" lets encoded surrogate code points through, where strict decoding would
        // raise an error.
        PyObject* s = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "surrogatepass");
        if (!s) {
            // Releasing the list also releases the strings already placed in it; slots not yet
            // filled are null and are skipped.
            Py_DECREF(list);
            return nullptr;
        }
        // The macro takes over the reference to s, so s must not be released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

}  // namespace

// Works in a fixed order: convert the arguments, check the shapes, check the output size, copy the
// inputs, cluster on the calling thread, run the combinations on the pool, then join their blocks
// side by side. The cheap checks come first, so bad input fails before matrices are copied or
// threads are started.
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
    // The conditions short-circuit, so the first argument that does not convert ends the call and
    // the later ones are not read.
    if (!call.arg<kind::List<kind::F64Arr2>>(0, feats) || !call.arg<kind::List<kind::F64Arr2>>(1, micro) ||
        !call.arg<kind::List<kind::U64>>(2, ks) || !call.arg<kind::List<kind::Str>>(3, aligns) ||
        !call.arg<kind::List<kind::Str>>(4, metrics) || !call.arg<kind::List<kind::Float>>(5, thresholds) ||
        !call.arg<kind::List<kind::U64>>(6, lbs) || !call.arg<kind::U64>(7, n_threads))
        return nullptr;
    // This check has to come before feats[0] is read for the reference shape.
    if (feats.empty()) return raise(zb::value_error("features_list不能为空"));
    // The engine reads every day as an n x d matrix and the last two micro matrices as n x m:
    // other shapes are refused before any clustering.
    const std::ptrdiff_t n = feats[0].shape(0), d = feats[0].shape(1);
    if (d < 4) return raise(zb::value_error("特征列数不足: 至少需要 4 列, 实际 " + sz(d)));
    for (const auto& f : feats) {
        if (f.shape(0) != n) return raise(zb::value_error("股票数不一致: " + sz(n) + " vs " + sz(f.shape(0))));
        if (f.shape(1) != d) return raise(zb::value_error("特征列数不一致: " + sz(d) + " vs " + sz(f.shape(1))));
    }
    // With no micro matrices m is 0, and a block then holds just the base factors.
    const std::ptrdiff_t m = micro.empty() ? 0 : micro[0].shape(1);
    if (!micro.empty()) {
        // A micro list longer than the feature list is accepted. The extra matrices still have to
        // pass the shape check below, because they are copied and handed to the engine too.
        if (micro.size() < feats.size())
            return raise(zb::value_error("micro_metrics_list 长度不足: " + std::to_string(micro.size()) + " < " +
                                         std::to_string(feats.size())));
        for (const auto& x : micro)
            if (x.shape(0) != n || x.shape(1) != m)
                return raise(zb::value_error("微观指标矩阵形状不一致: 需要 " + sz(n) + " × " + sz(m) + ", 实际 " +
                                             sz(x.shape(0)) + " × " + sz(x.shape(1))));
    }
    // C is the width of one combination's block. Each micro column adds two factors, so m = 8 adds
    // 16 columns to the base count.
    const std::size_t C = zb::theme::kBaseFactorCount + 2 * static_cast<std::size_t>(m);
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    // Both size checks must stay ahead of names.reserve and the result matrix, which use
    // total_cols as an allocation size. The first guards the column count, the second the element
    // count together with the element size.
    auto total_cols = zb::common::mul_size(grid.size(), C);
    if (!total_cols) return raise(zb::value_error("数组形状错误: 列数溢出"));
    auto chk = zb::common::checked_elements(static_cast<std::size_t>(n), *total_cols, sizeof(double));
    if (!chk.ok()) return raise(chk.error());

    std::vector<zb::theme::Mat> F, M;
    F.reserve(feats.size());
    for (const auto& f : feats) F.push_back(copy_matrix(f));
    M.reserve(micro.size());
    for (const auto& x : micro) M.push_back(copy_matrix(x));
    // The matrices in F and M hold the data from here on, so the array references are dropped
    // before the long computation.
    feats.clear();
    micro.clear();

    // The thread count is forced into 1 to 10: 0 becomes 1 and 64 becomes 10.
    const std::size_t threads = static_cast<std::size_t>(std::clamp<uint64_t>(n_threads, 1, 10));
    std::vector<std::string> names;
    names.reserve(*total_cols);
    // The names follow grid order and, inside a combination, block order. The copy at the end
    // places block g at column g * C, so theme_block_names must give C names per combination for
    // names and columns to line up.
    for (const auto& c : grid)
        for (auto& s : zb::theme::theme_block_names(zb::theme::plain_combo_suffix(c), static_cast<std::size_t>(m)))
            names.push_back(std::move(s));

    // The table is finished before the pool starts and is const afterwards, so the workers can
    // share it without a lock.
    const auto table = zb::theme::build_day_cluster_table(F, ks);
    auto pool = zb::common::build_pool(threads);
    if (!pool) return raise(pool.error());
    // The slots exist before the parallel loop and task g writes only blocks[g], so the workers
    // never resize the vector or touch the same element.
    std::vector<zb::theme::Mat> blocks(grid.size());
    pool->run([&] {
        zb::common::parallel_for_index(0, grid.size(), [&](std::size_t g) {
            blocks[g] = zb::theme::batch_combination_unit(table, F, M, grid[g]);
        });
    });
    const std::size_t rows = static_cast<std::size_t>(n), cols = *total_cols;
    zb::Matrix<double> res(rows, cols, std::numeric_limits<double>::quiet_NaN());
    // Row s of block g lands at s * cols + g * C. If C were 20 with 3 combinations, cols would be
    // 60, and row 2 of block 1 would start at 2 * 60 + 20 = 140. The loops fill all of the
    // columns.
    for (std::size_t g = 0; g < grid.size(); ++g)
        for (std::size_t s = 0; s < rows; ++s)
            std::copy_n(blocks[g].row(s), C, res.data.data() + s * cols + g * C);
    // The values are now in res, so the blocks are freed before the Python array is made.
    blocks.clear();
    PyObject* arr = array(std::move(res));
    if (!arr) return nullptr;
    PyObject* lst = str_list(names);
    if (!lst) {
        // arr is still owned here and would leak if the function returned without releasing it.
        Py_DECREF(arr);
        return nullptr;
    }
    return tuple_steal({arr, lst});
}

namespace zb::theme {

// One (segment, combination) item: its segment index, its position in the grid and its combination.
struct SegmentItem {
    std::size_t segment;
    // Index within the grid, not within the item list. Together with the segment index it fixes
    // the output columns.
    std::size_t position;
    ThemeParamCombo combo;
};

// The result carries its own indices, so the final copy can place the block without relying on its
// place in the results vector.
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

// Runs the same steps as the single-segment function, but turns segments and combinations into one
// flat list of tasks, so a single pool serves them all. The segments share n rows and one block
// width C, since their blocks sit next to each other in one matrix. The output columns are ordered
// by segment, then combination, then factor.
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
    // These three values are set from segment 0 in the loop below and are the reference for the
    // segments after it.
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
        // The feature width d is checked within a segment only, so two segments may have different
        // widths. The stock count n must agree across segments.
        if (d < 4) return raise(zb::value_error("时段 " + name + " 特征列数不足: 至少需要 4 列, 实际 " + sz(d)));
        for (const auto& f : feats) {
            if (f.shape(0) != n) return raise(zb::value_error("股票数不一致: " + sz(n) + " vs " + sz(f.shape(0))));
            if (f.shape(1) != d)
                return raise(zb::value_error("时段 " + name + " 特征列数不一致: " + sz(d) + " vs " + sz(f.shape(1))));
        }
        // True when this segment and the first differ on having micro matrices. If the first has
        // them, an empty list here gives true == true; if the first has none, a filled list gives
        // false == false. Segment 0 cannot fail this test against itself.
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
        // The name is copied because segs is cleared before the column names are built.
        seg_names[i] = name;
    }
    const std::size_t C = zb::theme::kBaseFactorCount + 2 * static_cast<std::size_t>(m);
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    const std::size_t G = grid.size();
    // The product is checked in two steps, G * C and then S. If the first step fails, its empty
    // result is passed on, so one test covers both overflows.
    auto seg_cols = zb::common::mul_size(G, C);
    auto total_cols = seg_cols ? zb::common::mul_size(*seg_cols, S) : seg_cols;
    if (!total_cols) return raise(zb::value_error("数组形状错误: 列数溢出"));
    auto chk = zb::common::checked_elements(static_cast<std::size_t>(n), *total_cols, sizeof(double));
    if (!chk.ok()) return raise(chk.error());

    // Copying waits until the segments have all passed the checks, so an error in the last one
    // does not cost copies of the earlier ones.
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
    // The nesting of segment outside combination has to match the column offset computed when the
    // results are copied out.
    for (std::size_t i = 0; i < S; ++i)
        for (const auto& c : grid)
            for (auto& s : zb::theme::theme_block_names(zb::theme::segment_combo_suffix(c, seg_names[i]),
                                                        static_cast<std::size_t>(m)))
                names.push_back(std::move(s));

    // Clustering runs here segment by segment on the calling thread. The tables are indexed like F
    // and M and are only read once the pool runs.
    std::vector<zb::theme::DayClusterTable> tables;
    tables.reserve(S);
    for (std::size_t i = 0; i < S; ++i) tables.push_back(zb::theme::build_day_cluster_table(F[i], ks));
    std::vector<zb::theme::SegmentItem> items;
    items.reserve(S * G);
    // Item j is segment j / G with combination j % G. With G = 4, segment 2 and position 1 give
    // item 9.
    for (std::size_t i = 0; i < S; ++i)
        for (std::size_t g = 0; g < G; ++g) items.push_back({i, g, grid[g]});
    auto pool = zb::common::build_pool(threads);
    if (!pool) return raise(pool.error());
    // One slot per item, filled only by the task with that index, so no lock is needed.
    std::vector<zb::theme::SegmentResult> results(items.size());
    pool->run([&] {
        zb::common::parallel_for_index(0, items.size(), [&](std::size_t j) {
            results[j] = zb::theme::segment_combination_unit(tables, F, M, items[j]);
        });
    });
    const std::size_t rows = static_cast<std::size_t>(n), cols = *total_cols;
    zb::Matrix<double> res(rows, cols, std::numeric_limits<double>::quiet_NaN());
    for (const auto& r : results) {
        // Blocks before this one number segment * G + position. With G = 4, segment 2 and position
        // 1 come after 9 blocks, so the offset is 9 * C.
        const std::size_t off = (r.segment * G + r.position) * C;
        for (std::size_t s = 0; s < rows; ++s) std::copy_n(r.block.row(s), C, res.data.data() + s * cols + off);
    }
    results.clear();
    PyObject* arr = array(std::move(res));
    if (!arr) return nullptr;
    PyObject* lst = str_list(names);
    if (!lst) {
        Py_DECREF(arr);
        return nullptr;
    }
    return tuple_steal({arr, lst});
}
