// Python entry of the largest Lyapunov exponent.
#include "series/time_series/lyapunov.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

#include <memory>

using namespace zb::py;

namespace {

// Sets d[key] = value, stealing `value`; false (with the error set) when value is NULL or the
// insertion fails.
bool put(PyObject* d, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* result_dict(zb::ts::LyapunovResult&& r, const std::string& method) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "lyapunov_exponent", to_py(r.exponent)) ||
        !put(d.get(), "divergence_sequence", array(std::move(r.divergence))) ||
        !put(d.get(), "optimal_m", to_py(r.m)) || !put(d.get(), "optimal_tau", to_py(r.tau)) ||
        !put(d.get(), "method_used", to_py(method)) || !put(d.get(), "intercept", to_py(r.intercept)) ||
        !put(d.get(), "r_squared", to_py(r.r_squared)) ||
        !put(d.get(), "phase_space_size", to_py(r.phase_space_size)) ||
        !put(d.get(), "data_length", to_py(r.data_length)))
        return nullptr;
    return d.release();
}

}  // namespace

ZB_FUNCTION(calculate_lyapunov_exponent, 1, "统一的Lyapunov指数计算函数", "data", "method", "m", "tau", "max_t",
            "max_tau", "max_m", "mi_bins", "_fnn_rtol", "_fnn_atol") {
    ArrayRef<double, 1> data;
    zb::ts::LyapunovOptions o;
    std::optional<double> rtol, atol;  // accepted and ignored
    if (!call.arg<kind::F64Arr1>(0, data) || !call.opt<kind::Str>(1, o.method, NoneIs::Value) ||
        !call.maybe<kind::U64>(2, o.m) || !call.maybe<kind::U64>(3, o.tau) ||
        !call.opt<kind::U64>(4, o.max_t, NoneIs::Value) || !call.opt<kind::U64>(5, o.max_tau, NoneIs::Value) ||
        !call.opt<kind::U64>(6, o.max_m, NoneIs::Value) || !call.opt<kind::U64>(7, o.mi_bins, NoneIs::Value) ||
        !call.maybe<kind::Float>(8, rtol) || !call.maybe<kind::Float>(9, atol))
        return nullptr;
    const std::string method = o.method;
    // The result travels boxed: g++ 12 misreads the in-place hand-over of this Result as a bad delete.
    auto r = run_interruptible(
        [&] { return std::make_unique<zb::Result<zb::ts::LyapunovResult>>(zb::ts::calculate_lyapunov_exponent(data.view(), o)); });
    if (!r) return nullptr;
    return ret(std::move(**r), [&](zb::ts::LyapunovResult&& v) { return result_dict(std::move(v), method); });
}
