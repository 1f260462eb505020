// Python entries of the Gaussian and Student-t copulas.
#include "binding/binding.hpp"
#include "copula/elliptical.hpp"
#include "copula/ranks.hpp"

using namespace zb::py;
namespace cop = zb::copula;

namespace {

// Shared ending of both sampling entries: the Result is moved into ret, and its callback turns the
// pair into a two-element tuple of lists, first then second.
PyObject* sample_result(zb::Result<cop::SamplePair>&& r) {
    return ret(std::move(r), [](cop::SamplePair&& s) { return tuple_steal({list(s.first), list(s.second)}); });
}

// (u1, u2, scalars...): arrays converted first, then the scalars, then the contiguity test.
template <class F>
PyObject* batch_body(Call& call, std::size_t n_scalars, F kernel) {
    // The kernel receives both slots of p whatever n_scalars is. n_scalars must not exceed 2,
    // because the loop below writes p[i] without a bound check.
    ArrayRef<double, 1> u1, u2;
    // The zeros matter when n_scalars is 1: p[1] is still passed to the kernel and must hold a
    // defined value.
    double p[2] = {0.0, 0.0};
    if (!call.arg<kind::F64Arr1>(0, u1) || !call.arg<kind::F64Arr1>(1, u2)) return nullptr;
    // Scalars follow the two arrays, so with n_scalars = 2 argument 2 lands in p[0] (rho) and
    // argument 3 in p[1] (df).
    for (std::size_t i = 0; i < n_scalars; ++i)
        if (!call.arg<kind::Float>(2 + i, p[i])) return nullptr;
    // Tested last, so a call with both a strided array and an unconvertible scalar reports the
    // scalar.
    if (!u1.contiguous() || !u2.contiguous()) return not_contiguous();
    return array(kernel(u1.view(), u2.view(), p[0], p[1]));
}

// Reduces the pairs to tau-b, then maps tau to rho. For x = [1, 2, 3] and y = [1, 3, 2] there are
// 3 pairs, 1 exchange and no ties, so tau = (3 - 2) / 3 = 1/3. Fewer than two pairs, or a constant
// column, gives tau = 0.
PyObject* estimate_body(Call& call) {
    ArrayRef<double, 1> x, y;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y)) return nullptr;
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    const double tau = cop::compute_kendall_tau(x.view(), y.view());
    // tau is a plain double, so the arrays can be let go before the result is built; their views
    // must not be used after this.
    x.release();
    y.release();
    return to_py(cop::rho_from_tau(tau));
}

}  // namespace

ZB_FUNCTION(gaussian_copula_cdf_py, 3, "高斯 Copula：单点分布函数 C(u1, u2)", "u1", "u2", "rho") {
    // Left uninitialised: the || chain stops at the first failed conversion, so the kernel runs
    // only once all three are set.
    double u1, u2, rho;
    if (!call.arg<kind::Float>(0, u1) || !call.arg<kind::Float>(1, u2) || !call.arg<kind::Float>(2, rho))
        return nullptr;
    return to_py(cop::gaussian_copula_cdf(u1, u2, rho));
}

ZB_FUNCTION(gaussian_copula_pdf_py, 3, "高斯 Copula：单点密度 c(u1, u2)", "u1", "u2", "rho") {
    double u1, u2, rho;
    if (!call.arg<kind::Float>(0, u1) || !call.arg<kind::Float>(1, u2) || !call.arg<kind::Float>(2, rho))
        return nullptr;
    return to_py(cop::gaussian_copula_pdf(u1, u2, rho));
}

ZB_FUNCTION(gaussian_copula_cdf_batch, 3, "高斯 Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2",
            "rho") {
    // One scalar is read; the unnamed last parameter takes the unused 0.0 slot.
    return batch_body(call, 1, [](const auto& a, const auto& b, double rho, double) {
        return cop::pairwise(a, b, [rho](double x, double y) { return cop::gaussian_copula_cdf(x, y, rho); });
    });
}

ZB_FUNCTION(gaussian_copula_pdf_batch, 3, "高斯 Copula：批量密度（按较短数组的长度逐点计算）", "u1", "u2", "rho") {
    return batch_body(call, 1, [](const auto& a, const auto& b, double rho, double) {
        return cop::pairwise(a, b, [rho](double x, double y) { return cop::gaussian_copula_pdf(x, y, rho); });
    });
}

ZB_FUNCTION(gaussian_copula_sample_py, 2, "高斯 Copula：随机抽样 n 对 (U1, U2)", "rho", "n") {
    double rho;
    uint64_t n;
    if (!call.arg<kind::Float>(0, rho) || !call.arg<kind::U64>(1, n)) return nullptr;
    return sample_result(cop::gaussian_copula_sample(rho, n));
}

ZB_FUNCTION(gaussian_copula_estimate, 2, "高斯 Copula：由 Kendall tau 估计相关参数 rho", "x", "y") {
    return estimate_body(call);
}

ZB_FUNCTION(t_copula_cdf_py, 4, "Student-t Copula：单点分布函数 C(u1, u2)", "u1", "u2", "rho", "df") {
    double u1, u2, rho, df;
    if (!call.arg<kind::Float>(0, u1) || !call.arg<kind::Float>(1, u2) || !call.arg<kind::Float>(2, rho) ||
        !call.arg<kind::Float>(3, df))
        return nullptr;
    return to_py(cop::t_copula_cdf(u1, u2, rho, df));
}

ZB_FUNCTION(t_copula_pdf_py, 4, "Student-t Copula：单点密度 c(u1, u2)", "u1", "u2", "rho", "df") {
    double u1, u2, rho, df;
    if (!call.arg<kind::Float>(0, u1) || !call.arg<kind::Float>(1, u2) || !call.arg<kind::Float>(2, rho) ||
        !call.arg<kind::Float>(3, df))
        return nullptr;
    return to_py(cop::t_copula_pdf(u1, u2, rho, df));
}

ZB_FUNCTION(t_copula_cdf_batch, 4, "Student-t Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2", "rho",
            "df") {
    // Two scalars here, so both slots carry arguments.
    return batch_body(call, 2, [](const auto& a, const auto& b, double rho, double df) {
        return cop::pairwise(a, b, [rho, df](double x, double y) { return cop::t_copula_cdf(x, y, rho, df); });
    });
}

ZB_FUNCTION(t_copula_sample_py, 3, "Student-t Copula：随机抽样 n 对 (U1, U2)", "rho", "df", "n") {
    double rho, df;
    uint64_t n;
    if (!call.arg<kind::Float>(0, rho) || !call.arg<kind::Float>(1, df) || !call.arg<kind::U64>(2, n))
        return nullptr;
    return sample_result(cop::t_copula_sample(rho, df, n));
}

ZB_FUNCTION(t_copula_estimate, 2, "Student-t Copula：由 Kendall tau 估计相关参数 rho（不估计自由度）", "x", "y") {
    // Same path as the Gaussian estimate, so equal inputs give the same rho from both entries.
    return estimate_body(call);
}
