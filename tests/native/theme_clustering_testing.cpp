// Test entries for the theme clustering primitives: centre distances, label maps, one day's k-means.
#include "binding/binding.hpp"
#include "factor/themes/theme_clustering.hpp"
#include "factor/themes/theme_args.hpp"

using namespace zb::py;

namespace {
// Copies cell by cell through the view, so the Mat owns its data and depends neither on the
// array's memory layout nor on its lifetime.
zb::theme::Mat to_mat(const ArrayRef<double, 2>& a) {
    auto v = a.view2();
    zb::theme::Mat m(static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
    for (std::ptrdiff_t i = 0; i < v.rows; ++i)
        for (std::ptrdiff_t j = 0; j < v.cols; ++j) m(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = v(i, j);
    return m;
}
// Hands the value buffer over without copying, so m must not be used afterwards. This relies on
// Mat and Matrix storing their cells in the same order, with rows * cols values.
PyObject* from_mat(zb::theme::Mat&& m) {
    zb::Matrix<double> r(m.rows, m.cols);
    r.data = std::move(m.v);
    return array(std::move(r));
}
// One switch, batch_forms, sets two options together, while the lane option is separate;
// everything else keeps its default. theme_label_map passes its one flag for both parameters.
zb::theme::ClusterOptions opts(bool lane4, bool batch_forms) {
    zb::theme::ClusterOptions o;
    o.lane4_sums = lane4;
    o.cosine_strict_above = batch_forms;
    o.threshold_spread_first = batch_forms;
    return o;
}
}  // namespace

ZB_FUNCTION(theme_centre_distances, 5, "Distance matrix between the rows of a and b.", "a", "b", "metric", "lane4",
            "batch_forms") {
    ArrayRef<double, 2> a, b;
    std::string metric;
    bool lane4 = false, batch = false;
    if (!call.arg<kind::F64Arr2>(0, a) || !call.arg<kind::F64Arr2>(1, b) || !call.arg<kind::Str>(2, metric) ||
        !call.arg<kind::Bool>(3, lane4) || !call.arg<kind::Bool>(4, batch))
        return nullptr;
    // Distances are taken between rows, so both matrices need the same number of columns; their
    // row counts may differ.
    if (a.shape(1) != b.shape(1)) return raise(zb::value_error("column counts differ"));
    // The kernel requires a stop check. This one wraps a fresh token that nothing else here holds,
    // so no code in this function can request a stop.
    zb::common::StopEvery never{zb::common::StopToken{}};
    return from_mat(zb::theme::centre_distance_matrix(to_mat(a), to_mat(b), metric, opts(lane4, batch), never));
}

ZB_FUNCTION(theme_label_map, 8,
            "Label map of today's clusters onto yesterday's, from both days' labels and centres.", "today_labels",
            "today_centres", "yday_labels", "yday_centres", "method", "metric", "threshold", "batch_forms") {
    ArrayRef<int64_t, 1> tl, yl;
    ArrayRef<double, 2> tc, yc;
    std::string method, metric;
    double thr = 0.0;
    bool batch = false;
    if (!call.arg<kind::I64Arr1>(0, tl) || !call.arg<kind::F64Arr2>(1, tc) || !call.arg<kind::I64Arr1>(2, yl) ||
        !call.arg<kind::F64Arr2>(3, yc) || !call.arg<kind::Str>(4, method) || !call.arg<kind::Str>(5, metric) ||
        !call.arg<kind::Float>(6, thr) || !call.arg<kind::Bool>(7, batch))
        return nullptr;
    // The two label arrays describe the same rows on two days, and the loop below reads both with
    // one index, so their lengths must match. The numbers of centres may differ between the days,
    // but not their widths.
    if (tl.size() != yl.size() || tc.shape(1) != yc.shape(1)) return raise(zb::value_error("shapes differ"));
    zb::theme::DayClustering t, y;
    auto lv = tl.view1(), yv = yl.view1();
    for (std::ptrdiff_t i = 0; i < lv.len; ++i) {
        t.row_labels.push_back(lv[i]);
        y.row_labels.push_back(yv[i]);
    }
    t.cluster_centres = to_mat(tc);
    y.cluster_centres = to_mat(yc);
    // The counts come from the centre matrices, not from the labels, so a cluster that has no rows
    // still counts. They have to be set before the range check below.
    t.cluster_count = t.cluster_centres.rows;
    y.cluster_count = y.cluster_centres.rows;
    for (auto l : t.row_labels)
        if (l < -1 || l >= static_cast<int64_t>(t.cluster_count)) return raise(zb::value_error("label out of range"));
    zb::common::StopEvery never{zb::common::StopToken{}};
    return array(zb::theme::align_clusters(t, y, method, metric, thr, t.row_labels.size(), opts(batch, batch), never));
}

ZB_FUNCTION(theme_cluster_one_day, 3, "(labels, centres, cluster_count) of one day's clustering.", "x", "k",
            "initial") {
    ArrayRef<double, 2> x;
    uint64_t k = 0;
    ArrayRef<double, 1> init;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::U64>(1, k)) return nullptr;
    // Declared outside the branch because cluster_day receives a pointer to it below.
    std::vector<double> iv;
    bool warm = call.given_not_none(2);
    // None for initial means a start without given values and reaches cluster_day as a null
    // pointer. An empty array is different: it arrives as a pointer to an empty vector.
    if (warm) {
        if (!call.arg<kind::F64Arr1>(2, init)) return nullptr;
        auto v = init.view1();
        for (std::ptrdiff_t i = 0; i < v.len; ++i) iv.push_back(v[i]);
    }
    auto d = zb::theme::cluster_day(to_mat(x), k, warm ? &iv : nullptr);
    // The labels and centres are moved out of d, so d is used up here; the count is a plain number
    // and is copied.
    return tuple_steal({array(std::move(d.row_labels)), from_mat(std::move(d.cluster_centres)), to_py(static_cast<uint64_t>(d.cluster_count))});
}

ZB_FUNCTION(theme_name_list_size, 8,
            "(count or None, bytes) the name list of a grid is expected to take, without building it: the "
            "segmented list of `segments`, or the plain list when `plain`, with m micro columns.",
            "segments", "k_values", "align_methods", "distance_metrics", "distance_thresholds", "lookback_values", "m",
            "plain") {
    std::vector<std::string> segments;
    zb::theme::ThemeParamLists lists;
    uint64_t m = 0;
    bool plain = false;
    // param_lists_arg starts at argument 1 and covers the five grid lists, k_values to
    // lookback_values, which is why m is read at index 6. Adding a list to the grid shifts the
    // indexes of m and plain.
    if (!call.arg<kind::List<kind::Str>>(0, segments) || !zb::theme::param_lists_arg(call, 1, lists) ||
        !call.arg<kind::U64>(6, m) || !call.arg<kind::Bool>(7, plain))
        return nullptr;
    const zb::theme::StrCosts costs = zb::theme::grid_budget(call).costs;
    // A null segments pointer selects the plain list. The segments argument must still convert to
    // a list of strings in that case, although its content is then ignored.
    const auto size = zb::theme::name_list_size(plain ? nullptr : &segments, lists, static_cast<std::size_t>(m), costs);
    // An absent count becomes None. Py_NewRef is needed because tuple_steal takes over a reference
    // to each item, and a borrowed None would be released once too often.
    PyObject* count = size.count ? PyLong_FromSize_t(*size.count) : Py_NewRef(Py_None);
    return tuple_steal({count, PyLong_FromSize_t(size.bytes)});
}
