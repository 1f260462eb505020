// Clayton and Gumbel copulas: distribution functions, densities, samplers, the parameters from
// Kendall's tau and the coefficients of tail dependence. Python-free.
#pragma once

#include <cmath>
#include <cstdint>

#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

// Both in [lo, 1] (lo itself allowed when `with_lo`).
inline bool in_unit(double u1, double u2, bool with_lo) noexcept {
    return with_lo ? (u1 >= 0.0 && u1 <= 1.0 && u2 >= 0.0 && u2 <= 1.0) : (u1 > 0.0 && u1 <= 1.0 && u2 > 0.0 && u2 <= 1.0);
}

// The Clayton distribution function with the smaller value m taken out of the sum:
// u1^-θ + u2^-θ - 1 = m^-θ·(1 + r^θ - m^θ), r = m / max, so C = m·(1 + r^θ - m^θ)^(-1/θ), whose
// powers are at most 1. Used where the plain form's powers overflow; θ = +inf gives m.
inline double clayton_cdf_scaled(double u1, double u2, double theta) noexcept {
    const double m = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    if (m == 0.0) return 0.0;
    const double r = m / big;
    const double t = std::pow(r, theta) - std::pow(m, theta);  // in [0, 1]
    return m * std::exp(-std::log1p(t) / theta);
}

// Independence for theta <= 0. A NaN u (or theta) gives NaN. For u1, u2 in [0, 1], a theta so
// large that the powers of the plain form overflow (from about 600 on) gives the value of the
// scaled form instead of 0 or 1: C tends to min(u1, u2) as theta grows, and theta = +inf gives it.
inline double clayton_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return u1 * u2;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (std::isnan(s)) return kNaN;
    const double c = std::pow(s < 0.0 ? 0.0 : s, -1.0 / theta);
    if (c > 0.0 && c < 1.0) return c;
    if (std::isinf(s) && in_unit(u1, u2, true)) return clayton_cdf_scaled(u1, u2, theta);
    return c;
}

// ln of the Clayton density through the scaled form: with m = min, M = max, r = m / M and
// t = r^θ - m^θ, ln c = ln(1 + θ) + θ·ln r - ln M - (2 + 1/θ)·ln(1 + t). θ = +inf gives the limit:
// 0 off the diagonal (r < 1), +inf on it.
inline double clayton_pdf_scaled(double u1, double u2, double theta) noexcept {
    const double m = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    if (m == 0.0) return 0.0;  // the density tends to 0 at the lower edges
    const double r = m / big;
    if (std::isinf(theta)) return r < 1.0 ? 0.0 : kInf;
    const double t = std::pow(r, theta) - std::pow(m, theta);
    const double l = std::log1p(theta) + theta * std::log(r) - std::log(big) - (2.0 + 1.0 / theta) * std::log1p(t);
    return std::exp(l);
}

// For u1, u2 in [0, 1], a theta whose powers overflow (the plain product is then NaN, +inf or 0)
// gives the density through its logarithm.
inline double clayton_copula_pdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return 1.0;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (s <= 0.0) return 0.0;
    const double c =
        (1.0 + theta) * std::pow(u1, -1.0 - theta) * std::pow(u2, -1.0 - theta) * std::pow(s, -1.0 / theta - 2.0);
    if (std::isfinite(c) && c > 0.0) return c;
    if (in_unit(u1, u2, true) && !std::isnan(theta)) return clayton_pdf_scaled(u1, u2, theta);
    return c;
}

// exp(-X·(1 + (Z/X)^θ)^(1/θ)) with X = max(-ln u1, -ln u2), Z the other: the Gumbel distribution
// function with the larger term taken out, whose power is at most 1. θ = +inf gives min(u1, u2).
inline double gumbel_cdf_scaled(double u1, double u2, double theta) noexcept {
    if (std::isinf(theta)) return u1 < u2 ? u1 : u2;  // exp(-X) itself, without the rounding of exp(ln u)
    const double x = -std::log(u1), y = -std::log(u2);
    const double big = x < y ? y : x, small = x < y ? x : y;
    if (big == 0.0) return 1.0;  // u1 = u2 = 1
    const double q = std::pow(small / big, theta);
    return std::exp(-big * std::exp(std::log1p(q) / theta));
}

// Independence for theta < 1. For u1, u2 in (0, 1], the scaled form takes over
// where the plain form's powers overflow (its value is then 0) or underflow (then 1), and at
// theta = +inf (where the plain form gives e^-1 through inf^0 = 1 or 0^0 = 1): C tends to
// min(u1, u2) as theta grows, and theta = +inf gives it. A NaN u gives NaN.
inline double gumbel_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta < 1.0) return u1 * u2;
    const double h = std::pow(-std::log(u1), theta) + std::pow(-std::log(u2), theta);
    if (std::isnan(h)) return kNaN;  // a NaN u: not e^-1 through NaN^0 = 1 at theta = +inf
    const double c = std::exp(-std::pow(h, 1.0 / theta));
    if (c > 0.0 && c < 1.0 && !std::isinf(h) && !std::isinf(theta)) return c;
    if (in_unit(u1, u2, false)) return gumbel_cdf_scaled(u1, u2, theta);
    return c;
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
    ZB_TRY(SamplePair out, reserve_sample(n, "clayton_copula_sample_py"));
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
    ZB_TRY(SamplePair out, reserve_sample(n, "gumbel_copula_sample_py"));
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
