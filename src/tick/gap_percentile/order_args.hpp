// Argument reading shared by the Python entries of the order-level gap and percentile functions.
// Entry code only (includes the binding layer).
#pragma once

#include <string>
#include <utility>

#include "binding/binding.hpp"
#include "tick/gap_percentile/order_gap_percentile.hpp"

namespace zb::gap {

// (volume, exchtime, price, flag, ask_order, bid_order, min_count=100, use_flag="ignore"
// [, num_buckets=20]): converts the arguments, then checks the contiguity of the six arrays in
// that order. Returns false with the Python exception set.
struct OrderArgs {
    py::ArrayRef<double, 1> volume, exchtime, price;
    py::ArrayRef<int32_t, 1> flag;
    py::ArrayRef<int64_t, 1> ask_order, bid_order;
    uint64_t min_count = 100;
    std::string use_flag = "ignore";
    uint64_t num_buckets = 20;

    bool read(py::Call& call, bool with_buckets = false) {
        namespace kind = py::kind;
        if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::F64Arr1>(1, exchtime) ||
            !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
            !call.arg<kind::I64Arr1>(4, ask_order) || !call.arg<kind::I64Arr1>(5, bid_order) ||
            !call.opt<kind::U64>(6, min_count, py::NoneIs::Value) ||
            !call.opt<kind::Str>(7, use_flag, py::NoneIs::Value) ||
            (with_buckets && !call.opt<kind::U64>(8, num_buckets, py::NoneIs::Value)))
            return false;
        if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous() ||
            !ask_order.contiguous() || !bid_order.contiguous()) {
            py::not_contiguous();
            return false;
        }
        return true;
    }
    OrderInputs inputs() const {
        return {volume.view(), exchtime.view(), price.view(), flag.view(), ask_order.view(), bid_order.view()};
    }
};

inline PyObject* to_result(Result<NamedMatrix>&& r) {
    return py::ret(std::move(r), [](auto&& v) { return py::named_matrix(std::move(v)); });
}

}  // namespace zb::gap
