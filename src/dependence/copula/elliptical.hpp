// Gaussian and Student-t copulas: densities, the correlation estimate from Kendall's tau, the
// samplers, and the batch loops the Python entries share. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/memory_limit.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

inline double gaussian_copula_pdf(double u1, double u2, double rho) noexcept {
    if (std::fabs(rho) >= 1.0) return kNaN;
    const double x1 = normal_quantile(u1);
    const double x2 = normal_quantile(u2);
    return std::exp((2.0 * rho * x1 * x2 - rho * rho * (x1 * x1 + x2 * x2)) / (2.0 * (1.0 - rho * rho))) /
           std::sqrt(1.0 - rho * rho);
}

// t_copula_pdf from the quantiles x1, x2 of u1, u2 and the margin densities f1, f2 at them.
inline double t_copula_pdf_given(double u1, double u2, double rho, double df, double x1, double x2, double f1,
                                 double f2) noexcept {
    if (u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0 || u2 >= 1.0 || std::fabs(rho) >= 1.0) return 0.0;
    if (!std::isfinite(x1) || !std::isfinite(x2)) return 0.0;
    const double q = (x1 * x1 + x2 * x2 - 2.0 * rho * x1 * x2) / (1.0 - rho * rho);
    if (!std::isfinite(q) || q < 0.0) return 0.0;
    auto degenerate = [](double f) { return std::isnan(f) || f == 0.0 || f == kInf; };
    if (degenerate(f1) || degenerate(f2)) return 0.0;
    const double j = std::exp(log_gamma((df + 2.0) / 2.0) - log_gamma(df / 2.0) - std::log(kPi * df) -
                              0.5 * std::log(1.0 - rho * rho) - ((df + 2.0) / 2.0) * std::log(q / df + 1.0));
    const double c = j / (f1 * f2);
    if (degenerate(c)) return 0.0;
    return c < 1000.0 ? c : 1000.0;
}

// Bivariate t density over the product of its margins; 0 wherever a guard trips, capped at 1000.
inline double t_copula_pdf(double u1, double u2, double rho, double df) noexcept {
    if (u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0 || u2 >= 1.0 || std::fabs(rho) >= 1.0) return 0.0;
    const double x1 = student_t_quantile(u1, df);
    const double x2 = student_t_quantile(u2, df);
    if (!std::isfinite(x1) || !std::isfinite(x2)) return 0.0;
    return t_copula_pdf_given(u1, u2, rho, df, x1, x2, student_t_pdf(x1, df), student_t_pdf(x2, df));
}

// sin(π·τ/2), clamped to [-0.9999, 0.9999]; NaN stays NaN.
inline double rho_from_tau(double tau) noexcept {
    return clamp_nan_pass(std::sin((kPi * tau) * 0.5), -0.9999, 0.9999);
}

using SamplePair = std::pair<std::vector<double>, std::vector<double>>;

// Draws between two looks of a sampler at the call's stop token; a stopped sampler returns
// stopped() and its draws are dropped.
inline constexpr uint64_t kDrawsPerStopCheck = 65536;

// Bytes one sampled pair holds until the call returns: its two doubles here and, in the two
// result lists, two float objects (24 bytes) and their two slots.
inline constexpr std::size_t kBytesPerSampledPair = 2 * sizeof(double) + 2 * (24 + sizeof(void*));

// Two vectors reserved for n values each, or a MemoryError before any draw: one naming `function`
// and the memory the n pairs need when that is more than the memory available now.
inline Result<SamplePair> reserve_sample(uint64_t n, const char* function) {
    constexpr uint64_t max_elems = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    const std::string msg = "样本数量过大，无法为 " + std::to_string(n) + " 对样本分配内存";
    ZB_CHECK(common::fillable_count(function, msg + "（n = " + std::to_string(n) + "）",
                                    n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n), kBytesPerSampledPair));
    if (n > max_elems) return memory_error(msg);
    SamplePair out;
    try {
        out.first.reserve(static_cast<std::size_t>(n));
        out.second.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return memory_error(msg);
    } catch (const std::length_error&) {
        return memory_error(msg);
    }
    return out;
}

inline Result<SamplePair> gaussian_copula_sample(double rho, uint64_t n) {
    ZB_TRY(SamplePair out, reserve_sample(n, "gaussian_copula_sample_py"));
    const double r = std::sqrt(1.0 - rho * rho);
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t i = 0; i < n; ++i) {
        if (i % kDrawsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const double a = next_uniform();
        const double b = next_uniform();
        const double z1 = normal_quantile(a);
        const double z2 = normal_quantile(b);
        out.first.push_back(normal_cdf(z1));
        out.second.push_back(normal_cdf(rho * z1 + r * z2));
    }
    return out;
}

inline Result<SamplePair> t_copula_sample(double rho, double df, uint64_t n) {
    ZB_TRY(SamplePair out, reserve_sample(n, "t_copula_sample_py"));
    const double r = std::sqrt(1.0 - rho * rho);
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t i = 0; i < n; ++i) {
        if (i % kDrawsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const double a = next_uniform();
        const double b = next_uniform();
        const double z1 = normal_quantile(a);
        const double z2 = normal_quantile(b);
        const double w = gamma_scale2_variate(0.5 * df);
        const double s = std::sqrt(df / w);
        // A df <= 0 or NaN makes both values NaN through the distribution function.
        out.first.push_back(student_t_cdf(z1 * s, df));
        out.second.push_back(student_t_cdf((z2 * r + z1 * rho) * s, df));
    }
    return out;
}

// Element i of the result is f(u1[i], u2[i]) over the first min(len u1, len u2) pairs. Once the
// call's stop token is set the rest is left at 0 (the caller drops the result).
template <class F>
inline std::vector<double> pairwise(const ArrayView1<double>& u1, const ArrayView1<double>& u2, F f) {
    const std::size_t m = std::min(u1.size(), u2.size());
    std::vector<double> out(m);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < m; ++i) {
        if ((i & 1023) == 0 && stop.stop_requested()) break;
        const auto ii = static_cast<std::ptrdiff_t>(i);
        out[i] = f(u1[ii], u2[ii]);
    }
    return out;
}

}  // namespace zb::copula
