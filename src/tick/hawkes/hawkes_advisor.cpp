// Python entry of the Hawkes indicator advice.
#include "tick/hawkes/hawkes_advisor.hpp"

#include "binding/binding.hpp"

using namespace zb::py;

namespace {

// Turns a set of fitted Hawkes figures into a Python dict of ratings, texts and counts. The entry
// function reads eight arguments, passes six of them to the analysis and gives the resulting
// struct to advice_dict. That function adds one key after another through put, which takes over
// the reference of the value it gets, even on failure. A null value or a failed insertion stops
// the chain, and the caller receives null with the Python error still set.
bool put(PyObject* d, const char* key, PyObject* value) {
    // Lets a conversion be written directly as the argument: if it failed, its exception is
    // already set and there is no reference to drop.
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    // PyDict_SetItemString takes its own reference and does not steal ours, so ours is dropped
    // whether or not the insertion worked; without this each value would leak.
    Py_DECREF(value);
    return rc == 0;
}

// Copies the struct into a new dict. Python dicts keep insertion order, so the order of the put
// calls is the key order callers see.
PyObject* advice_dict(const zb::hawkes::HawkesAdvice& a) {
    // Ref owns the dict until release, so the early null returns below free it together with the
    // values already stored.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    // Each value is created just before its own put, and || skips the rest after a failure, so no
    // new object is made while an exception is pending.
    if (!put(o, "branching_ratio", to_py(a.branching_ratio)) || !put(o, "branching_level", to_py(a.branching_level)) ||
        !put(o, "branching_interpretation", to_py(a.branching_interpretation)) ||
        !put(o, "cluster_size_score", to_py(a.cluster_size_score)) ||
        !put(o, "cluster_interpretation", to_py(a.cluster_interpretation)) ||
        !put(o, "market_memory_score", to_py(a.market_memory_score)) ||
        !put(o, "memory_interpretation", to_py(a.memory_interpretation)) ||
        !put(o, "overall_market_state", to_py(a.overall_market_state)) ||
        !put(o, "trading_suggestions", list(a.trading_suggestions)) ||
        !put(o, "total_clusters", to_py(a.total_clusters)) || !put(o, "large_clusters_10", to_py(a.large_clusters_10)) ||
        !put(o, "max_cluster_size", to_py(a.max_cluster_size)))
        return nullptr;
    // Passes ownership to the caller; returning o instead would leave a pointer to a dict freed
    // when d goes out of scope.
    return d.release();
}

}  // namespace

// Reads its arguments and answers in the same thread of control, without the interrupt wrapper,
// since the work is a single pass over cluster_sizes plus fixed comparisons.
ZB_FUNCTION(analyze_hawkes_indicators, 8,
            "分析 Hawkes 模型的输出指标，给出量化的市场诊断与交易策略建议（文字为英文）。\n"
            "Analyze Hawkes model output metrics and give quantitative trading and strategy suggestions.\n\n"
            "Rates self-excitation (branching_ratio), clustering (cluster_sizes), market memory (half_life, beta)\n"
            "and the overall market state with fixed thresholds, and lists five to seven suggestions.\n"
            "_alpha and _mean_intensity are accepted and not used.\n\n"
            "Returns a dict: branching_ratio, branching_level, branching_interpretation, cluster_size_score,\n"
            "cluster_interpretation, market_memory_score, memory_interpretation, overall_market_state,\n"
            "trading_suggestions (list of str), total_clusters, large_clusters_10, max_cluster_size.\n\n"
            "按固定阈值评定自激程度（分支比）、聚簇程度（簇大小）、市场记忆（半衰期与 beta）和总体市场状态，列出 5 至 7 条建议。\n\n"
            "参数（均取自 fit_hawkes_process 或 hawkes_event_indicators 的结果）:\n"
            "  mu: float，基准强度\n  _alpha: float，不使用\n  beta: float，衰减速率\n  branching_ratio: float，分支比\n"
            "  _mean_intensity: float，不使用\n  expected_cluster_size: float，期望簇大小\n  half_life: float，半衰期（秒）\n"
            "  cluster_sizes: 一维 int32 数组，各簇的事件数（可为空）\n\n"
            "返回:\n  dict，键依次为 branching_ratio (float)、branching_level、branching_interpretation (str)、"
            "cluster_size_score (float)、cluster_interpretation (str)、market_memory_score (float)、memory_interpretation、"
            "overall_market_state (str)、trading_suggestions (list[str])、total_clusters、large_clusters_10（10 个事件以上的簇数）、"
            "max_cluster_size (int)；NaN 输入落到各档的最后一档\n\n"
            "错误:\n  TypeError: 标量不是数，或 cluster_sizes 不是一维 int32 数组\n\n"
            "示例:\n"
            "  >>> t = np.array([0.0, 0.1, 0.15, 0.2, 3.0, 3.05, 3.1, 6.0, 6.02, 6.1, 9.0, 9.2])\n"
            "  >>> r = fit_hawkes_process(t, np.full(12, 100.0))\n"
            "  >>> a = analyze_hawkes_indicators(r['mu'], r['alpha'], r['beta'], r['branching_ratio'],\n"
            "  ...     r['mean_intensity'], r['expected_cluster_size'], r['half_life'], r['cluster_sizes'])\n"
            "  >>> a['branching_level'], a['total_clusters'], a['max_cluster_size']\n"
            "  ('Negligible', 5, 4)\n"
            "  >>> a['memory_interpretation']\n"
            "  'Short memory: half-life 0.066s, brief market memory, beta=10.51'",
            "mu", "_alpha", "beta", "branching_ratio", "_mean_intensity", "expected_cluster_size", "half_life",
            "cluster_sizes") {
    // alpha and mean_intensity exist only so that their positions are read and type-checked; the
    // analysis does not receive them.
    double mu = 0, alpha = 0, beta = 0, b = 0, mean_intensity = 0, e = 0, h = 0;
    ArrayRef<int32_t, 1> sizes;
    // The indexes must follow the order of the parameter names in the declaration above; all eight
    // are required.
    if (!call.arg<kind::Float>(0, mu) || !call.arg<kind::Float>(1, alpha) || !call.arg<kind::Float>(2, beta) ||
        !call.arg<kind::Float>(3, b) || !call.arg<kind::Float>(4, mean_intensity) ||
        !call.arg<kind::Float>(5, e) || !call.arg<kind::Float>(6, h) || !call.arg<kind::I32Arr1>(7, sizes))
        return nullptr;
    // In the docstring example the half-life of 0.066 lies between 0.05 and 0.2, which selects the
    // "Short memory" text, and the branching ratio falls below 0.1, which gives "Negligible".
    return advice_dict(zb::hawkes::analyze_hawkes_indicators(mu, beta, b, e, h, sizes.view()));
}
