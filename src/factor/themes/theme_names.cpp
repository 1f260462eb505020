// Python entries for the batch theme factor names and the cluster cache.
#include "binding/binding.hpp"
#include "factor/themes/theme_args.hpp"
#include "factor/themes/theme_cluster_cache.hpp"
#include "factor/themes/theme_names.hpp"

using namespace zb::py;

ZB_FUNCTION(get_theme_cluster_factor_names, 6, "获取主题聚类因子的列名（不计算因子，仅生成列名）", "segments",
            "k_values", "align_methods", "distance_metrics", "distance_thresholds", "lookback_values") {
    std::vector<std::string> segments;
    zb::theme::ThemeParamLists lists;
    if (!call.arg<kind::List<kind::Str>>(0, segments) || !zb::theme::param_lists_arg(call, 1, lists)) return nullptr;
    const auto names = zb::theme::segment_name_list(segments, zb::theme::theme_param_grid(lists), 8);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "surrogatepass");
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

ZB_FUNCTION_NOARGS(clear_theme_cluster_cache, "清除聚类缓存") {
    zb::theme::ThemeClusterCache::instance().clear();
    Py_RETURN_NONE;
}
