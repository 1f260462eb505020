// Clayton and Gumbel copulas: distribution functions, densities, samplers, the parameters from
// Kendall's tau and the coefficients of tail dependence. Python-free.
#pragma once

#include <cmath>
#include <cstdint>

#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

// Independence for theta <= 0. A NaN u (or theta) gives NaN.
inline double clayton_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return u1 * u2;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (std::isnan(s)) return kNaN;
    return std::pow(s < 0.0 ? 0.0 : s, -1.0 / theta);
}

inline double clayton_copula_pdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return 1.0;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (s <= 0.0) return 0.0;
    return (1.0 + theta) * std::pow(u1, -1.0 - theta) * std::pow(u2, -1.0 - theta) * std::pow(s, -1.0 / theta - 2.0);
}

inline double gumbel_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta < 1.0) return u1 * u2;
    return std::exp(-std::pow(std::pow(-std::log(u1), theta) + std::pow(-std::log(u2), theta), 1.0 / theta));
}

// max(v, 1e-300) where a NaN v gives 1e-300.
inline double floor_tiny(double v) noexcept { return v > 1e-300 ? v : 1e-300; }

// Mixed second derivative of the Gumbel distribution function, in logarithms, capped at 100.
inline double gumbel_copula_pdf(double u1, double u2, double theta) noexcept {
    if (theta < 1.0 || u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0 || u2 >= 1.0) return 0.0;
    const double x = floor_tiny(-std::log(u1));
    const double y = floor_tiny(-std::log(u2));
    const double a = std::pow(x, theta);
    const double b = std::pow(y, theta);
    const double h = a + b;
    if (!(std::isfinite(h) && h > 0.0)) return 0.0;
    const double big_a = std::pow(h, 1.0 / theta);
    if (std::isinf(big_a) || std::isnan(big_a) || big_a > 100.0) return 0.0;
    const double l = -big_a + x + y + (1.0 - 1.0 / theta) * (std::log(a) + std::log(b)) +
                     (2.0 / theta - 2.0) * std::log(h) + std::log(floor_tiny(theta + big_a - 1.0)) -
                     std::log(big_a);
    if (std::isinf(l) || std::isnan(l)) return 0.0;
    const double c = std::exp(l);
    if (c == kInf || c == 0.0) return 0.0;
    return c < 100.0 ? c : 100.0;
}

// 2τ/(1 − τ) for τ > 0, 0.1 for τ <= 0; NaN stays NaN.
inline double clayton_theta_from_tau(double tau) noexcept {
    if (tau <= 0.0) return 0.1;
    return (tau + tau) / (1.0 - tau);
}

// 1/(1 − τ) for τ > 0, 1.0 for τ <= 0; NaN stays NaN.
inline double gumbel_theta_from_tau(double tau) noexcept {
    if (tau <= 0.0) return 1.0;
    return 1.0 / (1.0 - tau);
}

inline double clayton_lower_tail_dependence(double theta) noexcept {
    return theta > 0.0 ? std::pow(2.0, -1.0 / theta) : 0.0;
}

inline double gumbel_upper_tail_dependence(double theta) noexcept {
    return theta >= 1.0 ? 2.0 - std::pow(2.0, 1.0 / theta) : 0.0;
}

// Conditional inversion. Below the family range (theta <= 0) the pairs are independent: the
// second value is the second draw itself.
inline Result<SamplePair> clayton_copula_sample(double theta, uint64_t n) {
    ZB_TRY(SamplePair out, reserve_sample(n));
    const bool independent = theta <= 0.0;
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t i = 0; i < n; ++i) {
        if (i % kDrawsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const double u = next_uniform();
        const double w = next_uniform();
        const double v = independent ? w
                                     : std::pow((std::pow(w, -theta / (1.0 + theta)) - 1.0) * std::pow(u, -theta) + 1.0,
                                                -1.0 / theta);
        out.first.push_back(u);
        out.second.push_back(v);
    }
    return out;
}

// Marshall–Olkin with a positive stable mixing variable (Kanter's representation). Below the
// family range (theta < 1) the theta = 1 path applies: S = 1, independent pairs.
inline Result<SamplePair> gumbel_copula_sample(double theta, uint64_t n) {
    ZB_TRY(SamplePair out, reserve_sample(n));
    const double alpha = theta < 1.0 ? 1.0 : 1.0 / theta;
    const bool unit = std::fabs(alpha - 1.0) < 1e-10;
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t i = 0; i < n; ++i) {
        if (i % kDrawsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        double s = 1.0;
        if (!unit) {
            const double a = kPi * next_uniform();
            const double b = next_uniform();
            const double w = -std::log(b);
            s = std::sin(alpha * a) / std::pow(std::sin(a), 1.0 / alpha) *
                std::pow(std::sin((1.0 - alpha) * a) / w, (1.0 - alpha) / alpha);
        }
        const double e1 = -std::log(next_uniform());
        const double e2 = -std::log(next_uniform());
        out.first.push_back(clamp_unit_open(std::exp(-std::pow(e1 / s, alpha))));
        out.second.push_back(clamp_unit_open(std::exp(-std::pow(e2 / s, alpha))));
    }
    return out;
}

}  // namespace zb::copula
