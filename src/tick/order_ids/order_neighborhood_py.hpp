// Python side of the order neighbourhood analysis: argument conversion, the call and the result
// tuple, shared by the entry and its test-only reference twin.
#pragma once

#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/order_ids/order_neighborhood.hpp"

namespace zb::neighborhood::pyin {

using namespace zb::py;

// Parameters: ask_order, bid_order, volume, exchtime, neighborhood_type, fixed_range,
// percentage_range, num_threads, timeout_ms. `reference_road` picks the tests' reference.
inline PyObject* order_neighborhood_call(Call& call, bool reference_road) {
    ArrayRef<int64_t, 1> ask, bid, time;
    ArrayRef<double, 1> volume;
    std::string type = "fixed";
    zb::neighborhood::Options opt;
    opt.reference_road = reference_road;
    std::optional<uint64_t> timeout;
    if (!call.arg<kind::I64Arr1>(0, ask) || !call.arg<kind::I64Arr1>(1, bid) || !call.arg<kind::F64Arr1>(2, volume) ||
        !call.arg<kind::I64Arr1>(3, time) || !call.opt<kind::Str>(4, type, NoneIs::Value) ||
        !call.opt<kind::I64>(5, opt.fixed_range, NoneIs::Value) ||
        !call.opt<kind::Float>(6, opt.percentage_range, NoneIs::Value) ||
        !call.opt<kind::U64>(7, opt.num_threads, NoneIs::Value) || !call.maybe<kind::U64>(8, timeout))
        return nullptr;
    opt.timeout_ms = timeout;
    const auto n = ask.shape(0);
    if (bid.shape(0) != n || volume.shape(0) != n || time.shape(0) != n)
        return raise(zb::value_error("输入数组长度不一致"));
    const auto names = zb::neighborhood::order_neighborhood_column_names();
    if (n == 0) return tuple_steal({array(zb::Matrix<double>(0, 18)), list(names)});
    opt.kind = type == "fixed"        ? zb::neighborhood::WindowKind::Fixed
               : type == "percentage" ? zb::neighborhood::WindowKind::Percentage
                                      : zb::neighborhood::WindowKind::None;
    const auto a = ask.view().to_vector(), b = bid.view().to_vector(), t = time.view().to_vector();
    const auto v = volume.view().to_vector();
    auto ran = run_interruptible([&] { return zb::neighborhood::analyze(a, b, v, t, opt); });
    if (!ran) return nullptr;  // interrupted: KeyboardInterrupt is set
    auto& rows = *ran;
    if (!rows) Py_RETURN_NONE;
    return tuple_steal({array(std::move(*rows)), list(names)});
}

}  // namespace zb::neighborhood::pyin
