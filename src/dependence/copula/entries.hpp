// Argument handling shared by the copula entries. Included by the entry files only.
#pragma once

#include <utility>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/ranks.hpp"

namespace zb::copula::entry {

using namespace zb::py;

// A list of Python floats built on the calling thread, the signal handlers run every 2^20 items:
// NULL with the handler's exception set when one raised (the partial list released).
inline PyObject* float_list_or_interrupt(const std::vector<double>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = ((i + 1) % (std::size_t{1} << 20) == 0 && signal_raised()) ? nullptr : to_py(v[i]);
        if (!item) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
    }
    return l;
}

// The sampler runs watched for Ctrl-C; its two lists are built after it.
template <class F>
inline PyObject* sample_result(F&& sampler) {
    return ret_interruptible(std::forward<F>(sampler), [](SamplePair&& s) -> PyObject* {
        PyObject* first = float_list_or_interrupt(s.first);
        if (!first) return nullptr;
        return tuple_steal({first, float_list_or_interrupt(s.second)});
    });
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
    auto r = run_interruptible([&] { return kernel(u1.view(), u2.view(), p[0], p[1]); });
    if (!r) return nullptr;
    return array(std::move(*r));
}

// Kendall's tau of (x, y) mapped to a parameter by `from_tau`.
template <class F>
PyObject* estimate_body(Call& call, F from_tau) {
    ArrayRef<double, 1> x, y;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y)) return nullptr;
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    const auto tau_or = run_interruptible([&] { return compute_kendall_tau(x.view(), y.view()); });
    if (!tau_or) return nullptr;
    const double tau = *tau_or;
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
