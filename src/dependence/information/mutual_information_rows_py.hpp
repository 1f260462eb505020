// Shared Python body of the row-wise mutual-information entries.
#pragma once

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/mutual_information_rowwise.hpp"

namespace zb::info {

// Converts the arguments, runs mutual_information_rows under ret_interruptible and turns the
// resulting vector into the returned array.
inline PyObject* rows_body(py::Call& call, RowVariant variant) {
    using namespace zb::py;
    ArrayRef<double, 2> a, b;
    uint64_t k = 3;
    // Only conversion is checked here; k = 0 or unequal row counts pass and are refused inside
    // mutual_information_rows.
    if (!call.arg<kind::F64Arr2>(0, a) || !call.arg<kind::F64Arr2>(1, b) || !call.opt<kind::U64>(2, k))
        return nullptr;
    return ret_interruptible([&] { return mutual_information_rows(a.view2(), b.view2(), k, variant); },
                             [](std::vector<double>&& v) { return array(std::move(v)); });
}

}  // namespace zb::info
