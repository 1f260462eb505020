// Python entries of the Hawkes fits of trade streams.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/hawkes/hawkes_fit.hpp"

using namespace zb::py;
namespace hk = zb::hawkes;

namespace {

// Exposes the Hawkes fit and its price-extended variant to Python. Both entries read their arrays,
// let read_options fill a FitOptions that already holds defaults, and run the fit through
// ret_interruptible; result_dict then turns the outcome into a dict. They differ in the number of
// leading arrays, which shifts the option positions, and in the flag that adds two price-related
// keys. Values reach the dict through put, which consumes the reference handed to it.
bool put(PyObject* d, const char* key, PyObject* value) {
    // A null value means its conversion failed and the exception is already set, so reporting
    // false is enough.
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    // The dict holds a reference of its own after a successful insertion, so the one received here
    // must be given up; after a failed insertion this frees the value.
    Py_DECREF(value);
    return rc == 0;
}

using GuessKind = kind::Tuple<kind::Float, kind::Float, kind::Float>;

// Parameters from `first` on: initial_guess, max_iterations, tolerance and the six cluster
// settings. Only initial_guess takes None.
bool read_options(Call& call, std::size_t first, hk::FitOptions& o) {
    // Stays empty when the argument is omitted or None, which is how a chosen starting point is
    // told apart from no choice.
    std::optional<std::tuple<double, double, double>> guess;
    // An alias into o, so the cluster settings are written straight into the caller's options.
    hk::ClusterSettings& c = o.clusters;
    // Offsets count from first: with first = 2 the tolerance is argument 4 and the last setting
    // argument 10, with first = 3 they are 5 and 11. A new option must therefore be added to both
    // name lists and at the same offset here. The chain stops at the first bad argument; options
    // read before it have already been written to o, which does no harm because both callers then
    // return.
    if (!call.maybe<GuessKind>(first, guess) || !call.opt<kind::U64>(first + 1, o.max_iterations, NoneIs::Value) ||
        !call.opt<kind::Float>(first + 2, o.tolerance, NoneIs::Value) ||
        !call.opt<kind::Float>(first + 3, c.cluster_merge_threshold, NoneIs::Value) ||
        !call.opt<kind::U64>(first + 4, c.max_parent_search_window, NoneIs::Value) ||
        !call.opt<kind::Float>(first + 5, c.parent_time_threshold_factor, NoneIs::Value) ||
        !call.opt<kind::U64>(first + 6, c.merge_search_window, NoneIs::Value) ||
        !call.opt<kind::Float>(first + 7, c.merge_time_threshold_factor, NoneIs::Value) ||
        !call.opt<kind::Float>(first + 8, c.relax_factor_multiplier, NoneIs::Value))
        return false;
    // Assigned only when a tuple was given, so otherwise initial_guess keeps what FitOptions set.
    // The elements go in the order mu, alpha, beta; all three are needed together, as a partial
    // guess cannot be expressed.
    if (guess) o.initial_guess = hk::HawkesParams{std::get<0>(*guess), std::get<1>(*guess), std::get<2>(*guess)};
    return true;
}

// Consumes the result: the arrays are moved out of r one by one, so r must not be used after the
// call. The scalars are copied.
PyObject* result_dict(hk::HawkesFitResult&& r, bool with_prices) {
    // Owned by Ref, so a failure halfway through releases the dict and the arrays already stored
    // in it.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    // Short name for the nested cluster part; the moves below empty r.clusters through it.
    hk::HawkesClusterResult& c = r.clusters;
    // The key order callers see is the order of this chain. The base intensity appears twice, as
    // mu and as exogenous_intensity, both from r.params.mu. Each vector may be moved in one place
    // only, since a second key built from the same member would find it emptied. A failed
    // conversion skips the remaining ones, and the null return passes its exception on.
    if (!put(o, "mu", to_py(r.params.mu)) || !put(o, "alpha", to_py(r.params.alpha)) ||
        !put(o, "beta", to_py(r.params.beta)) || !put(o, "branching_ratio", to_py(r.branching_ratio)) ||
        !put(o, "mean_intensity", to_py(r.mean_intensity)) || !put(o, "exogenous_intensity", to_py(r.params.mu)) ||
        !put(o, "endogenous_intensity", to_py(r.endogenous_intensity)) ||
        !put(o, "expected_cluster_size", to_py(r.expected_cluster_size)) || !put(o, "half_life", to_py(r.half_life)) ||
        !put(o, "mean_parent_child_interval", to_py(r.mean_parent_child_interval)) ||
        !put(o, "log_likelihood", to_py(r.log_likelihood)) ||
        !put(o, "event_intensities", array(std::move(r.event_intensities))) ||
        !put(o, "root_probabilities", array(std::move(c.root_probabilities))) ||
        !put(o, "expected_children", array(std::move(c.expected_children))) ||
        !put(o, "cluster_assignments", array(std::move(c.cluster_assignments))) ||
        !put(o, "cluster_sizes", array(std::move(c.cluster_sizes))) ||
        !put(o, "cluster_durations", array(std::move(c.cluster_durations))) ||
        !put(o, "cluster_volumes", array(std::move(c.cluster_volumes))))
        return nullptr;
    // Added after the shared keys, so the first 18 keys have the same order for both entries. The
    // flag is tested first; without it neither array is converted, and the plain fit returns no
    // sign of them.
    if (with_prices && (!put(o, "cluster_price_changes", array(std::move(r.cluster_price_changes))) ||
                        !put(o, "time_intervals", array(std::move(r.time_intervals)))))
        return nullptr;
    // Gives the only reference to the caller; after this d no longer frees the dict.
    return d.release();
}

}  // namespace

// Takes two required arrays followed by nine options, eleven names in total, and returns the
// shared keys without the price-related ones. The lengths are not compared here; that check
// belongs to the fit, which reports it through its result.
ZB_FUNCTION(fit_hawkes_process, 2,
            "Hawkes 自激点过程拟合：常数基准强度 μ 加指数核 φ(u) = α·exp(-β·u)，每个事件使强度跳升 α，超出部分以速率 β 衰减。事件按时间稳定排序后用 EM 算法估计 (μ, α, β)，再按拟合结果把事件归入相互触发的簇。\n"
            "\n"
            "参数:\n"
            "  event_times: 一维 float64 数组，事件时间（秒），顺序任意，不得含 NaN\n"
            "  event_volumes: 一维 float64 数组，每个事件的成交量，长度与 event_times 相同\n"
            "  initial_guess: 可选，(μ, α, β) 三元组；默认由数据估计：β0 = ln4/max(中位间隔, 0.001)，α0 = 0.6·β0，μ0 = 0.25·n/T\n"
            "  max_iterations: EM 最大迭代次数，默认 1000\n"
            "  tolerance: 停止容差，默认 1e-6（对数似然增量或参数变化小于它即停止）\n"
            "  cluster_merge_threshold: 簇合并阈值 θ，截断到 [0, 1]，默认 0.8\n"
            "  max_parent_search_window: 计算期望子事件数时向后最多查看的事件数，默认 200\n"
            "  parent_time_threshold_factor: 期望子事件数的时间窗为该值/β，默认 10.0\n"
            "  merge_search_window: 合并时向前查看的候选数基数，W = round((1+2(1-θ))·该值)，默认 500\n"
            "  merge_time_threshold_factor: 合并时间窗基数，L = (1+(1-θ)·relax)·该值/β，默认 20.0\n"
            "  relax_factor_multiplier: 合并时间窗的放宽倍数，默认 3.0\n"
            "\n"
            "返回: dict，依次包含\n"
            "  mu, alpha, beta: 拟合参数\n"
            "  branching_ratio: α/β（不截断）\n"
            "  mean_intensity: μ/(1-r)，r 为截断到 [0, 0.95] 的分支比\n"
            "  exogenous_intensity: μ；endogenous_intensity: mean_intensity - μ\n"
            "  expected_cluster_size: 1/(1-r)；half_life: ln2/β；mean_parent_child_interval: 1/β\n"
            "  log_likelihood: 拟合参数在 [t_0, t_(n-1)] 上的对数似然\n"
            "  event_intensities: 每个事件之后（含其自身跳升）的强度\n"
            "  root_probabilities: μ/λ_i；expected_children: 每个事件触发的期望事件数\n"
            "  cluster_assignments (int32): 簇编号；cluster_sizes (int32), cluster_durations, cluster_volumes: 每簇的事件数、持续时间与成交量之和\n"
            "  所有逐事件数组均按排序后的时间顺序排列\n"
            "\n"
            "错误:\n"
            "  ValueError \"event_times和event_volumes长度必须相同\"；\"数据点数量必须大于等于10\"；\"event_times must not contain NaN\"；\"too many events: cluster ids are int32\"（事件超过 2^31-1 个）\n"
            "  TypeError：数组不是一维 float64 数组，initial_guess 不是三个实数的元组，max_iterations、两个搜索窗口不是整数，其余参数不是实数（可选参数给 None 亦然，initial_guess 除外）；ValueError \"expected tuple of length 3, but got tuple of length <k>\"：initial_guess 不是三元组；OverflowError：整数参数为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0)\n"
            "  >>> times = np.cumsum(rng.exponential(1.0, 200))         # 200 个事件时间（秒）\n"
            "  >>> volumes = rng.uniform(100.0, 1000.0, 200)\n"
            "  >>> r = fit_hawkes_process(times, volumes)\n"
            "  >>> round(r[\"branching_ratio\"], 4), int(r[\"cluster_sizes\"].sum()) == len(times)\n"
            "  (0.2835, True)",
            "event_times", "event_volumes", "initial_guess", "max_iterations", "tolerance", "cluster_merge_threshold",
            "max_parent_search_window", "parent_time_threshold_factor", "merge_search_window",
            "merge_time_threshold_factor", "relax_factor_multiplier") {
    // These keep the argument arrays at hand while the fit reads them through views, so they must
    // not move into a narrower scope.
    ArrayRef<double, 1> times, volumes;
    // Starts with the defaults of FitOptions, which remain for options the caller leaves out.
    hk::FitOptions o;
    // The options start at position 2, right after the two arrays; this offset must follow if an
    // array is added to the signature.
    if (!call.arg<kind::F64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, volumes) || !read_options(call, 2, o))
        return nullptr;
    // The first lambda computes and captures the locals by reference, which works because
    // ret_interruptible returns before they go out of scope. The second runs on success and
    // receives the result as an rvalue, so the per-event arrays reach Python without being copied
    // here.
    return ret_interruptible([&] { return hk::fit_hawkes_process(times.view(), volumes.view(), o); },
                             [](hk::HawkesFitResult&& r) { return result_dict(std::move(r), false); });
}

// Differs from the plain fit in needing a third array, so three arguments are required and the
// nine options move up by one place. The dict it returns begins with the same 18 keys, which lets
// callers treat it as an extension of the other result.
ZB_FUNCTION(hawkes_event_indicators, 3,
            "Hawkes 事件指标：与 fit_hawkes_process 相同的拟合与聚簇，另以成交价给出每个事件所在簇的价格变化和事件前的时间间隔。三个数组按最短长度截取，不做其他校验，至少 1 个事件即可拟合；没有事件时返回未改动的起点和空数组。\n"
            "\n"
            "参数:\n"
            "  event_times, event_volumes, event_prices: 一维 float64 数组（时间为秒，不得含 NaN）\n"
            "  initial_guess: 可选，(μ, α, β) 三元组，默认 (0.5, 0.2, 1.0)\n"
            "  max_iterations, tolerance, cluster_merge_threshold, max_parent_search_window,\n"
            "  parent_time_threshold_factor, merge_search_window, merge_time_threshold_factor,\n"
            "  relax_factor_multiplier: 含义与默认值同 fit_hawkes_process\n"
            "\n"
            "返回: dict，含 fit_hawkes_process 的 18 个键（顺序相同），之后为\n"
            "  cluster_price_changes: 长度 n，每个事件所在簇的末事件价格减首事件价格\n"
            "  time_intervals: 长度 n，首个为 0，其后为 t_i - t_(i-1)\n"
            "\n"
            "错误:\n"
            "  ValueError \"event_times must not contain NaN\"；\"too many events: cluster ids are int32\"（事件超过 2^31-1 个）；长度不同的数组截为最短的一个\n"
            "  TypeError：数组不是一维 float64 数组，initial_guess 不是三个实数的元组，max_iterations、两个搜索窗口不是整数，其余参数不是实数（可选参数给 None 亦然，initial_guess 除外）；ValueError \"expected tuple of length 3, but got tuple of length <k>\"：initial_guess 不是三元组；OverflowError：整数参数为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0)\n"
            "  >>> times = np.cumsum(rng.exponential(1.0, 200))         # 200 个事件时间（秒）\n"
            "  >>> volumes = rng.uniform(100.0, 1000.0, 200)\n"
            "  >>> prices = 10.0 + np.cumsum(rng.normal(0.0, 0.01, 200))\n"
            "  >>> r = hawkes_event_indicators(times, volumes, prices)\n"
            "  >>> len(r[\"cluster_price_changes\"]), len(r[\"time_intervals\"])\n"
            "  (200, 200)",
            "event_times", "event_volumes", "event_prices", "initial_guess", "max_iterations", "tolerance",
            "cluster_merge_threshold", "max_parent_search_window", "parent_time_threshold_factor",
            "merge_search_window", "merge_time_threshold_factor", "relax_factor_multiplier") {
    // Prices are read like the other two arrays, and their length is not compared with them at
    // this point.
    ArrayRef<double, 1> times, volumes, prices;
    hk::FitOptions o;
    // With three arrays ahead of them the options start at 3, so relax_factor_multiplier is read
    // at 3 + 8 = 11, the last of the twelve names.
    if (!call.arg<kind::F64Arr1>(0, times) || !call.arg<kind::F64Arr1>(1, volumes) ||
        !call.arg<kind::F64Arr1>(2, prices) || !read_options(call, 3, o))
        return nullptr;
    // Same two-step shape as the plain fit; passing true makes result_dict move out
    // cluster_price_changes and time_intervals as well, so hk::hawkes_event_indicators must have
    // filled both.
    return ret_interruptible(
        [&] { return hk::hawkes_event_indicators(times.view(), volumes.view(), prices.view(), o); },
        [](hk::HawkesFitResult&& r) { return result_dict(std::move(r), true); });
}
