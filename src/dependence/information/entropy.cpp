// Python entries of the entropy estimators.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/entropy.hpp"

using namespace zb::py;
using zb::info::Axis;
using zb::info::AxisEntropy;

namespace {

// The slices' entropies computed off the calling thread (they answer Ctrl-C), then converted.
template <class F>
PyObject* axis_result(F&& compute) {
    return ret_interruptible(std::forward<F>(compute), [](AxisEntropy&& e) -> PyObject* {
        if (e.scalar) return to_py(e.value);
        return array(std::move(e.per_slice));
    });
}

// A float computed off the calling thread.
template <class F>
PyObject* float_result(F&& compute) {
    const auto r = run_interruptible(std::forward<F>(compute));
    if (!r) return nullptr;
    return to_py(*r);
}

bool axis_arg(Call& call, std::size_t i, std::optional<int32_t>& axis) { return call.maybe<kind::I32>(i, axis); }

}  // namespace

ZB_FUNCTION(calculate_entropy_1d, 1, "", "data") {
    ArrayRef<double, 1> data;
    if (!call.arg<kind::F64Arr1>(0, data)) return nullptr;
    const auto v = data.view1();
    return float_result([&] { return zb::info::float_value_entropy(v, v.size()); });
}

ZB_FUNCTION(calculate_entropy_2d, 1, "", "data", "axis") {
    ArrayRef<double, 2> data;
    std::optional<int32_t> axis;
    if (!call.arg<kind::F64Arr2>(0, data) || !axis_arg(call, 1, axis)) return nullptr;
    auto parsed = zb::info::parse_axis(axis);
    if (!parsed.ok()) return raise(parsed.error());
    return axis_result([&] {
        return zb::info::entropy_by_axis(data.view2(), *parsed, [](const std::vector<double>& s) {
            return zb::Result<double>(zb::info::float_value_entropy(s, s.size()));
        });
    });
}

ZB_FUNCTION(calculate_entropy_discrete_1d, 1, "", "data") {
    ArrayRef<int64_t, 1> data;
    if (!call.arg<kind::I64Arr1>(0, data)) return nullptr;
    const auto v = data.view1();
    return to_py(zb::info::integer_value_entropy(v, v.size()));
}

ZB_FUNCTION(calculate_entropy_discrete_2d, 1, "", "data", "axis") {
    ArrayRef<int64_t, 2> data;
    std::optional<int32_t> axis;
    if (!call.arg<kind::Array<int64_t, 2>>(0, data) || !axis_arg(call, 1, axis)) return nullptr;
    auto parsed = zb::info::parse_axis(axis);
    if (!parsed.ok()) return raise(parsed.error());
    return axis_result([&] {
        return zb::info::entropy_by_axis(data.view2(), *parsed, [](const std::vector<int64_t>& s) {
            return zb::Result<double>(zb::info::integer_value_entropy(s, s.size()));
        });
    });
}

ZB_FUNCTION(calculate_binned_entropy_1d, 2, "", "data", "n_bins", "bin_method") {
    ArrayRef<double, 1> data;
    uint64_t n_bins = 0;
    std::optional<std::string> method;
    if (!call.arg<kind::F64Arr1>(0, data) || !call.arg<kind::U64>(1, n_bins) || !call.maybe<kind::Str>(2, method))
        return nullptr;
    if (data.size() == 0) return to_py(0.0);
    if (n_bins == 0) return raise(zb::value_error("n_bins must be greater than 0"));
    auto m = zb::info::parse_bin_method(method);
    if (!m.ok()) return raise(m.error());
    return float_result([&] { return zb::info::binned_entropy(data.view1().to_vector(), n_bins, *m); });
}

ZB_FUNCTION(calculate_binned_entropy_2d, 2, "", "data", "n_bins", "bin_method", "axis") {
    ArrayRef<double, 2> data;
    uint64_t n_bins = 0;
    std::optional<std::string> method;
    std::optional<int32_t> axis;
    if (!call.arg<kind::F64Arr2>(0, data) || !call.arg<kind::U64>(1, n_bins) || !call.maybe<kind::Str>(2, method) ||
        !axis_arg(call, 3, axis))
        return nullptr;
    if (n_bins == 0) return raise(zb::value_error("n_bins must be greater than 0"));
    const auto view = data.view2();
    if (axis && *axis != 0 && *axis != 1) return raise(zb::value_error("axis must be None, 0, or 1"));
    const Axis ax = !axis ? Axis::All : *axis == 0 ? Axis::Columns : Axis::Rows;
    // An empty slice gives 0.0 before the method is looked at.
    return axis_result([&] {
        return zb::info::entropy_by_axis(view, ax, [&](const std::vector<double>& s) -> zb::Result<double> {
            if (s.empty()) return 0.0;
            ZB_TRY(const auto how, zb::info::parse_bin_method(method));
            return zb::info::binned_entropy(s, n_bins, how);
        });
    });
}
