// Python entries of the Clayton and Gumbel copulas.
#include "dependence/copula/archimedean.hpp"
#include "dependence/copula/entries.hpp"

using namespace zb::py;
namespace cop = zb::copula;

using zb::copula::entry::batch_body;
using zb::copula::entry::estimate_body;
using zb::copula::entry::sample_result;
using zb::copula::entry::scalar_body;

ZB_FUNCTION(clayton_copula_cdf_py, 3, "Clayton Copula：单点分布函数 C(u1, u2)", "u1", "u2", "theta") {
    return scalar_body<3>(call, cop::clayton_copula_cdf);
}

ZB_FUNCTION(clayton_copula_pdf_py, 3, "Clayton Copula：单点密度 c(u1, u2)", "u1", "u2", "theta") {
    return scalar_body<3>(call, cop::clayton_copula_pdf);
}

ZB_FUNCTION(clayton_copula_cdf_batch, 3, "Clayton Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2",
            "theta") {
    return batch_body(call, 1, [](const auto& a, const auto& b, double theta, double) {
        return cop::pairwise(a, b, [theta](double x, double y) { return cop::clayton_copula_cdf(x, y, theta); });
    });
}

ZB_FUNCTION(clayton_copula_sample_py, 2, "Clayton Copula：随机抽样 n 对 (U1, U2)", "theta", "n") {
    double theta;
    uint64_t n;
    if (!call.arg<kind::Float>(0, theta) || !call.arg<kind::U64>(1, n)) return nullptr;
    return sample_result([&] { return cop::clayton_copula_sample(theta, n); });
}

ZB_FUNCTION(clayton_copula_estimate, 2, "Clayton Copula：由 Kendall tau 估计参数 theta", "x", "y") {
    return estimate_body(call, cop::clayton_theta_from_tau);
}

ZB_FUNCTION(clayton_lower_tail_dependence_py, 1, "Clayton Copula：下尾相关系数 2^(-1/theta)", "theta") {
    return scalar_body<1>(call, cop::clayton_lower_tail_dependence);
}

ZB_FUNCTION(gumbel_copula_cdf_py, 3, "Gumbel Copula：单点分布函数 C(u1, u2)", "u1", "u2", "theta") {
    return scalar_body<3>(call, cop::gumbel_copula_cdf);
}

ZB_FUNCTION(gumbel_copula_pdf_py, 3, "Gumbel Copula：单点密度 c(u1, u2)", "u1", "u2", "theta") {
    return scalar_body<3>(call, cop::gumbel_copula_pdf);
}

ZB_FUNCTION(gumbel_copula_cdf_batch, 3, "Gumbel Copula：批量分布函数（按较短数组的长度逐点计算）", "u1", "u2",
            "theta") {
    return batch_body(call, 1, [](const auto& a, const auto& b, double theta, double) {
        return cop::pairwise(a, b, [theta](double x, double y) { return cop::gumbel_copula_cdf(x, y, theta); });
    });
}

ZB_FUNCTION(gumbel_copula_sample_py, 2, "Gumbel Copula：随机抽样 n 对 (U1, U2)", "theta", "n") {
    double theta;
    uint64_t n;
    if (!call.arg<kind::Float>(0, theta) || !call.arg<kind::U64>(1, n)) return nullptr;
    return sample_result([&] { return cop::gumbel_copula_sample(theta, n); });
}

ZB_FUNCTION(gumbel_copula_estimate, 2, "Gumbel Copula：由 Kendall tau 估计参数 theta", "x", "y") {
    return estimate_body(call, cop::gumbel_theta_from_tau);
}

ZB_FUNCTION(gumbel_upper_tail_dependence_py, 1, "Gumbel Copula：上尾相关系数 2 - 2^(1/theta)", "theta") {
    return scalar_body<1>(call, cop::gumbel_upper_tail_dependence);
}
