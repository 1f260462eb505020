// Python entries of the batch theme factors: the plain batch, the multi-segment batch and the
// batch straight from minute bars.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_args.hpp"
#include "factor/themes/theme_cluster_factors_batch.hpp"
#include "factor/themes/theme_factors_from_minute.hpp"

using namespace zb::py;

// Offers three Python entries that evaluate a whole parameter grid and return one matrix with its
// column names. Each converts its arguments, builds a GridBudget from the call, then runs the
// Python-free engine inside ret_interruptible and turns the NamedMatrix into the Python result.
// They differ in their data: one feature history, several named segments, or raw minute bars with
// segment bounds. The five grid lists fill consecutive slots read by param_lists_arg, starting at
// 2, 1 and 3 respectively, so a change in the parameter order must also move that start and the
// n_threads slot.
ZB_FUNCTION(theme_cluster_factors_batch, 8,
            "批量计算主题聚类因子\n"
            "\n"
            "参数:\n"
            "- features_list: 多日特征矩阵列表, 每个shape=(n_stocks, 12)\n"
            "- micro_metrics_list: 多日微观指标矩阵列表, 每个shape=(n_stocks, 8)\n"
            "- k_values: 聚类数列表\n"
            "- align_methods: 对齐方法列表 (\"hungarian\" / \"overlap\")\n"
            "- distance_metrics: 距离度量列表 (\"euclidean\" / \"cosine\" / \"mahalanobis\")\n"
            "- distance_thresholds: 距离阈值列表 (None用负数表示)\n"
            "- lookback_values: 回溯天数列表\n"
            "- n_threads: 并行线程数 (不超过10)\n"
            "\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, n_factors * n_param_combos)\n"
            "  - 列名列表: 每列的名称，格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}\n"
            "\n"
            "与 theme_cluster_factors 的区别：一次调用计算参数网格（k、对齐方法、距离、阈值、回溯天数的笛卡尔积）的全部组合，\n"
            "各组合在 n_threads 个线程上并行，并且后一日的 k-means 从前一日的聚类中心热启动（前一日聚类数达到 k 时），所以结果\n"
            "一般不与逐个调用 theme_cluster_factors 相同。只算一组参数时用 theme_cluster_factors；多时段用\n"
            "theme_cluster_factors_batch_multi_segments。\n"
            "\n"
            "错误:\n"
            "  ValueError \"features_list不能为空\"；\"股票数不一致: ...\"（各日股票数不同）\n"
            "  TypeError：参数类型不符（distance_thresholds 中的 None 亦然，用负数表示不设阈值）；OverflowError：n_threads 为负\n"
            "  RuntimeError：线程池无法创建\n"
            "  ValueError \"特征列数不足: 至少需要 4 列, 实际 <d>\"；\"特征列数不一致: ...\"；\"微观指标矩阵形状不一致: ...\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> feats = [rng.normal(size=(40, 12)) for _ in range(3)]      # 三个交易日、40 只股票的日度特征\n"
            "  >>> micro = [rng.normal(size=(40, 2)) for _ in range(3)]       # 两列微观指标\n"
            "  >>> out, cols = theme_cluster_factors_batch(feats, micro, [4, 6], [\"hungarian\"], [\"euclidean\"], [-1.0], [2], 2)\n"
            "  >>> out.shape, cols[0]\n"
            "  ((40, 40), 'theme_return_mean__k4_hungarian_euclidean_None_2')",
            "features_list", "micro_metrics_list", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads") {
    // The computing lambda captures these by reference and builds its views from them, so they
    // must stay alive until ret_interruptible returns.
    std::vector<ArrayRef<double, 2>> feats, micro;
    zb::theme::ThemeParamLists lists;
    uint64_t n_threads = 0;
    // param_lists_arg reads slots 2 to 6, which is why n_threads sits in slot 7.
    if (!call.arg<kind::List<kind::F64Arr2>>(0, feats) || !call.arg<kind::List<kind::F64Arr2>>(1, micro) ||
        !zb::theme::param_lists_arg(call, 2, lists) || !call.arg<kind::U64>(7, n_threads))
        return nullptr;
    // Made before the computation because it reads the call object. It passes the Python string
    // sizes on as plain numbers, so the engine can estimate the cost of the column names, and
    // refuse a grid too large to hold, without including Python headers.
    const zb::theme::GridBudget budget = zb::theme::grid_budget(call);
    return ret_interruptible(
        [&] {
            // The engine clamps n_threads to 1..10, so 0 runs on one thread and 64 on ten. The
            // width is the number of combinations times (16 + 2 * micro columns): two k values,
            // one entry in each other list and two micro columns give 2 * 20 = 40.
            return zb::theme::theme_cluster_factors_batch(zb::theme::views_of(feats), zb::theme::views_of(micro), lists,
                                                          n_threads, budget);
        },
        [](zb::NamedMatrix&& m) { return named_matrix(std::move(m)); });
}

// Segments share one grid but keep their own clusterings. The first segment sets the stock count,
// the micro width and whether micro matrices are present, and the engine refuses a later segment
// that differs. Block (segment i, combination g) starts at column (i * |grid| + g) * C: with one
// combination and C = 20, the second segment starts at column 20.
ZB_FUNCTION(theme_cluster_factors_batch_multi_segments, 7,
            "批量计算主题聚类因子 (多时段并行版本)\n"
            "\n"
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
            "- n_threads: 并行线程数 (不超过10)\n"
            "\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, total_cols)\n"
            "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_{lookback}__{segment}\n"
            "\n"
            "与 theme_cluster_factors_batch 相同的参数网格，对每个时段分别计算后按时段顺序横向拼接，列名以 \"__时段名\" 结尾；\n"
            "各时段与参数组合一起在 n_threads 个线程上并行。只有一个时段时用 theme_cluster_factors_batch；直接从分钟数据切时段用\n"
            "theme_cluster_factors_from_minute。\n"
            "\n"
            "错误:\n"
            "  ValueError \"segments_data不能为空\"；\"股票数不一致: ...\"\n"
            "  TypeError：参数类型不符；OverflowError：n_threads 为负\n"
            "  ValueError \"expected tuple of length <k>, but got tuple of length <m>\"：元组参数的长度不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> feats = [rng.normal(size=(40, 12)) for _ in range(3)]      # 三个交易日、40 只股票的日度特征\n"
            "  >>> micro = [rng.normal(size=(40, 2)) for _ in range(3)]       # 两列微观指标\n"
            "  >>> out, cols = theme_cluster_factors_batch_multi_segments(\n"
            "  ...     [(\"am\", feats, micro), (\"pm\", feats, micro)], [4], [\"overlap\"], [\"cosine\"], [-1.0], [2], 2)\n"
            "  >>> out.shape, cols[0]\n"
            "  ((40, 40), 'theme_return_mean__k4_overlap_cosine_None_lb2__am')",
            "segments_data", "k_values", "align_methods", "distance_metrics", "distance_thresholds",
            "lookback_values", "n_threads") {
    using SegKind = kind::Tuple<kind::Str, kind::List<kind::F64Arr2>, kind::List<kind::F64Arr2>>;
    // Holds the array references behind the views made below, so it must outlive them.
    std::vector<SegKind::type> segs;
    zb::theme::ThemeParamLists lists;
    uint64_t n_threads = 0;
    // Here the grid lists take slots 1 to 5 and n_threads slot 6. An empty segment list is left
    // for the engine to refuse.
    if (!call.arg<kind::List<SegKind>>(0, segs) || !zb::theme::param_lists_arg(call, 1, lists) ||
        !call.arg<kind::U64>(6, n_threads))
        return nullptr;
    std::vector<zb::theme::SegmentViews> views;
    views.reserve(segs.size());
    // Repacks the converted tuples into the engine's own type, which knows nothing of Python. The
    // order must be kept, since a segment's index picks both its clustering table and its column
    // block. Two segments with the same name therefore remain separate.
    for (const auto& [name, feats, micro] : segs)
        views.push_back({name, zb::theme::views_of(feats), zb::theme::views_of(micro)});
    const zb::theme::GridBudget budget = zb::theme::grid_budget(call);
    return ret_interruptible(
        [&] { return zb::theme::theme_cluster_factors_batch_multi_segments(views, lists, n_threads, budget); },
                             [](zb::NamedMatrix&& m) { return named_matrix(std::move(m)); });
}

// Differs from the entries above in taking one array for all days and segments, with the daily
// features and micro metrics derived inside the computation. Names and bounds are parallel lists
// matched by index. With 8 micro metrics a combination has 16 + 2 * 8 = 32 columns, so two
// segments and three combinations give 2 * 3 * 32 = 192.
ZB_FUNCTION(theme_cluster_factors_from_minute, 9,
            "从分钟数据直接计算主题聚类因子 (时段切分和特征提取均在模块内完成)\n"
            "\n"
            "- Python端只需传入原始分钟数据, 减少数据传输\n"
            "- 时段切分、特征提取、聚类和因子计算全部在模块内完成\n"
            "- 每个时段独立聚类\n"
            "\n"
            "参数:\n"
            "- minute_data: shape=(n_days, n_minutes, n_stocks, n_fields), n_fields至少20列\n"
            "  字段: 0开盘价 1收盘价 2成交额 4主买额 5主卖额 6,7成交笔数 8,9主买/主卖量 10,11上涨/下跌笔数\n"
            "  12,13买一/卖一量 14,15买/卖深度 16,17两种均价 18,19买一/卖一挂单量; 3及20以后的字段不读取\n"
            "  (此20字段布局与其他同名minute_data参数的34字段布局不同)\n"
            "- segments: 时段名称列表\n"
            "- segment_bounds: 每个时段的分钟范围 (start, end), 需要 start < end <= n_minutes\n"
            "- k_values, align_methods, distance_metrics, distance_thresholds, lookback_values: 参数列表\n"
            "- n_threads: 并行线程数 (不超过10)\n"
            "\n"
            "返回:\n"
            "  (因子矩阵, 列名列表)\n"
            "  - 因子矩阵: shape=(n_stocks, n_segments * n_param_combos * 32)\n"
            "  - 列名列表: 格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_lb{lookback}__{segment}\n"
            "\n"
            "与 theme_cluster_factors_batch_multi_segments 的区别：输入是原始分钟数据，每个时段的日度特征在模块内提取，只需传一次\n"
            "数组；已有日度特征时用后者。\n"
            "\n"
            "错误:\n"
            "  ValueError \"minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)\"；\"minute_data字段数不足，至少需要20列\"\n"
            "  ValueError \"segments和segment_bounds长度不一致\"；\"segment_bounds无效: (start, end)\"\n"
            "  TypeError：参数类型不符；OverflowError：n_threads 为负\n"
            "  ValueError \"expected tuple of length <k>, but got tuple of length <m>\"：元组参数的长度不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> minute = rng.random(size=(3, 30, 40, 34)) + 1.0            # 3 天 × 30 分钟 × 40 只股票 × 34 个字段\n"
            "  >>> out, cols = theme_cluster_factors_from_minute(minute[..., :20], [\"am\"], [(0, 15)], [4], [\"hungarian\"],\n"
            "  ...                                               [\"euclidean\"], [-1.0], [2], 2)\n"
            "  >>> out.shape, cols[0]\n"
            "  ((40, 32), 'theme_return_mean__k4_hungarian_euclidean_None_lb2__am')",
            "minute_data", "segments", "segment_bounds", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads") {
    // The -1 leaves the number of axes open in the type, so code reading this array must not
    // assume four axes before checking.
    ArrayRef<double, -1> data;
    std::vector<std::string> segments;
    // Each pair is a half-open minute range: (0, 15) covers minutes 0 to 14.
    std::vector<std::tuple<uint64_t, uint64_t>> bounds;
    zb::theme::ThemeParamLists lists;
    uint64_t n_threads = 0;
    // The grid lists take slots 3 to 7 here, with n_threads in slot 8.
    if (!call.arg<kind::F64ArrN>(0, data) || !call.arg<kind::List<kind::Str>>(1, segments) ||
        !call.arg<kind::List<kind::Tuple<kind::U64, kind::U64>>>(2, bounds) ||
        !zb::theme::param_lists_arg(call, 3, lists) || !call.arg<kind::U64>(8, n_threads))
        return nullptr;
    const zb::theme::GridBudget budget = zb::theme::grid_budget(call);
    return ret_interruptible(
        [&] {
            // The view carries its own strides, so code behind it must not assume a dense block:
            // slicing 34 fields down to 20 still leaves 34 values between neighbouring stocks in
            // the source array.
            return zb::theme::theme_cluster_factors_from_minute(data.viewn(), segments, bounds, lists, n_threads,
                                                                budget);
        },
        [](zb::NamedMatrix&& m) { return named_matrix(std::move(m)); });
}
