// Argument handling shared by the copula entries. Included by the entry files only.
#pragma once

#include <utility>

#include "binding/binding.hpp"
#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/ranks.hpp"

namespace zb::copula::entry {

using namespace zb::py;

inline PyObject* sample_result(Result<SamplePair>&& r) {
    return ret(std::move(r), [](SamplePair&& s) { return tuple_steal({list(s.first), list(s.second)}); });
}

// (u1, u2, scalars...): arrays converted first, then the scalars, then the contiguity test.
// `kernel(u1, u2, p0, p1)` returns the result vector.
template <class F>
PyObject* batch_body(Call& call, std::size_t n_scalars, F kernel) {
    ArrayRef<double, 1> u1, u2;
    double p[2] = {0.0, 0.0};
    if (!call.arg<kind::F64Arr1>(0, u1) || !call.arg<kind::F64Arr1>(1, u2)) return nullptr;
    for (std::size_t i = 0; i < n_scalars; ++i)
        if (!call.arg<kind::Float>(2 + i, p[i])) return nullptr;
    if (!u1.contiguous() || !u2.contiguous()) return not_contiguous();
    return array(kernel(u1.view(), u2.view(), p[0], p[1]));
}

// Kendall's tau of (x, y) mapped to a parameter by `from_tau`.
template <class F>
PyObject* estimate_body(Call& call, F from_tau) {
    ArrayRef<double, 1> x, y;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y)) return nullptr;
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    const double tau = compute_kendall_tau(x.view(), y.view());
    x.release();
    y.release();
    return to_py(from_tau(tau));
}

// Scalars u1, u2 and one or two parameters.
template <std::size_t N, class F>
PyObject* scalar_body(Call& call, F f) {
    double a[N];
    for (std::size_t i = 0; i < N; ++i)
        if (!call.arg<kind::Float>(i, a[i])) return nullptr;
    if constexpr (N == 1) return to_py(f(a[0]));
    else if constexpr (N == 3) return to_py(f(a[0], a[1], a[2]));
    else return to_py(f(a[0], a[1], a[2], a[3]));
}

}  // namespace zb::copula::entry
