// Python entries for the batch theme factor names and the cluster cache.
#include "binding/binding.hpp"
#include "factor/themes/theme_cluster_cache.hpp"
#include "factor/themes/theme_names.hpp"

using namespace zb::py;

ZB_FUNCTION(get_theme_cluster_factor_names, 6, "获取主题聚类因子的列名（不计算因子，仅生成列名）", "segments",
            "k_values", "align_methods", "distance_metrics", "distance_thresholds", "lookback_values") {
    std::vector<std::string> segments, aligns, metrics;
    std::vector<uint64_t> ks, lbs;
    std::vector<double> thresholds;
    if (!call.arg<kind::List<kind::Str>>(0, segments) || !call.arg<kind::List<kind::U64>>(1, ks) ||
        !call.arg<kind::List<kind::Str>>(2, aligns) || !call.arg<kind::List<kind::Str>>(3, metrics) ||
        !call.arg<kind::List<kind::Float>>(4, thresholds) || !call.arg<kind::List<kind::U64>>(5, lbs))
        return nullptr;
    const auto grid = zb::theme::theme_param_grid(ks, aligns, metrics, thresholds, lbs);
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& seg : segments)
        for (const auto& c : grid)
            for (const auto& name : zb::theme::theme_block_names(zb::theme::segment_combo_suffix(c, seg), 8)) {
                PyObject* s = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogatepass");
                if (!s || PyList_Append(list, s) < 0) {
                    Py_XDECREF(s);
                    Py_DECREF(list);
                    return nullptr;
                }
                Py_DECREF(s);
            }
    return list;
}

ZB_FUNCTION_NOARGS(clear_theme_cluster_cache, "清除聚类缓存") {
    zb::theme::ThemeClusterCache::instance().clear();
    Py_RETURN_NONE;
}
