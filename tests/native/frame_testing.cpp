// Test entries for the argument layer's kinds that no module function uses yet.
#include "binding/binding.hpp"

using namespace zb::py;

// These entries exercise the argument layer itself: they convert values and echo them back, return
// in unusual ways, or fail halfway through. borrow_registry_size reads the shared count of
// borrowed blocks, so calling it before and after borrow_then_fail shows whether the failed call
// gave its borrow back.
ZB_FUNCTION_KW(kinds_probe, 1, ({{"flag", false}, {"need", true}}), "Echo of converted kinds.", "a", "b") {
    std::tuple<int64_t, std::string> a;
    std::optional<std::vector<int32_t>> b;
    bool flag = false;
    double need = 0.0;
    if (!call.arg<kind::Tuple<kind::I64, kind::Str>>(0, a) || !call.maybe<kind::List<kind::I32>>(1, b) ||
        !call.opt<kind::Bool>(2, flag, NoneIs::Value) || !call.arg<kind::Float>(3, need))
        return nullptr;
    PyObject* bl = b ? list(*b) : none();
    return tuple_steal({to_py(std::get<0>(a)), to_py(std::get<1>(a)), bl, to_py(flag), to_py(need)});
}

ZB_FUNCTION(array_echo, 1, "Copies an array of any rank into a new float64 array of the same shape.", "x") {
    ArrayRef<double, -1> x;
    if (!call.arg<kind::F64ArrN>(0, x)) return nullptr;
    auto v = x.viewn();
    std::vector<double> out;
    out.reserve(v.size());
    std::vector<std::ptrdiff_t> idx(v.ndim(), 0);
    for (std::size_t k = 0; k < v.size(); ++k) {
        // The offset is rebuilt from the full index and the strides, which count elements here, so
        // transposed or reversed views are copied in logical order too.
        std::ptrdiff_t off = 0;
        for (std::size_t d = 0; d < v.ndim(); ++d) off += idx[d] * v.strides[d];
        out.push_back(v.data[off]);
        // Advances the index like an odometer, last axis first. For shape (2, 3), index (0, 2)
        // reaches the bound, resets to 0 and carries, giving (1, 0). The test comes before the
        // decrement, so the unsigned d stops at axis 0.
        for (std::size_t d = v.ndim(); d-- > 0;) {
            if (++idx[d] < v.shape[d]) break;
            idx[d] = 0;
        }
    }
    return array_nd(std::move(out), v.shape);
}

ZB_FUNCTION_NOARGS(raise_nothing, "Returns NULL without an exception.") { return nullptr; }

ZB_FUNCTION(zero_params, 0, "A function without parameters under the fast-call convention.") { return none(); }

ZB_FUNCTION_NOARGS(borrow_registry_size, "Number of memory blocks currently borrowed.") {
    return to_py(static_cast<uint64_t>(zb::py::borrow_registry_size()));
}

ZB_FUNCTION(borrow_then_fail, 2, "Borrows x, then fails converting y.", "x", "y") {
    ArrayRef<double, 1> x;
    ArrayRef<double, 2> y;
    // If y fails, x has already been converted, so its borrow has to end when x is destroyed on
    // return.
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr2>(1, y)) return nullptr;
    return none();
}
