// Python entries of the Gaussian and Student-t copulas.
#include "dependence/copula/entries.hpp"

using namespace zb::py;
namespace cop = zb::copula;

using zb::copula::entry::batch_body;
using zb::copula::entry::estimate_body;
using zb::copula::entry::sample_result;
using zb::copula::entry::scalar_body;

ZB_FUNCTION(gaussian_copula_cdf_py, 3, "高斯 Copula：单点分布函数 C(u1, u2)", "u1", "u2", "rho") {
    return scalar_body<3>(call, cop::gaussian_copula_cdf);
}

ZB_FUNCTION(gaussian_copula_pdf_py, 3, "高斯 Copula：单点密度 c(u1, u2)", "u1", "u2", "rho") {
    return scalar_body<3>(call, cop::gaussian_copula_pdf);
}

ZB_FUNCTION(gaussian_copula_cdf_batch, 3, "高斯 Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2",
            "rho") {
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
    return sample_result([&] { return cop::gaussian_copula_sample(rho, n); });
}

ZB_FUNCTION(gaussian_copula_estimate, 2, "高斯 Copula：由 Kendall tau 估计相关参数 rho", "x", "y") {
    return estimate_body(call, cop::rho_from_tau);
}

ZB_FUNCTION(t_copula_cdf_py, 4, "Student-t Copula：单点分布函数 C(u1, u2)", "u1", "u2", "rho", "df") {
    return scalar_body<4>(call, cop::t_copula_cdf);
}

ZB_FUNCTION(t_copula_pdf_py, 4, "Student-t Copula：单点密度 c(u1, u2)", "u1", "u2", "rho", "df") {
    return scalar_body<4>(call, cop::t_copula_pdf);
}

ZB_FUNCTION(t_copula_cdf_batch, 4, "Student-t Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2", "rho",
            "df") {
    return batch_body(call, 2, [](const auto& a, const auto& b, double rho, double df) {
        return cop::pairwise(a, b, [rho, df](double x, double y) { return cop::t_copula_cdf(x, y, rho, df); });
    });
}

ZB_FUNCTION(t_copula_sample_py, 3, "Student-t Copula：随机抽样 n 对 (U1, U2)", "rho", "df", "n") {
    double rho, df;
    uint64_t n;
    if (!call.arg<kind::Float>(0, rho) || !call.arg<kind::Float>(1, df) || !call.arg<kind::U64>(2, n))
        return nullptr;
    return sample_result([&] { return cop::t_copula_sample(rho, df, n); });
}

ZB_FUNCTION(t_copula_estimate, 2, "Student-t Copula：由 Kendall tau 估计相关参数 rho（不估计自由度）", "x", "y") {
    return estimate_body(call, cop::rho_from_tau);
}
