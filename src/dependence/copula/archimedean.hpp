// Clayton and Gumbel copulas: distribution functions, densities, samplers, the parameters from
// Kendall's tau and the coefficients of tail dependence. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

// Both in [lo, 1] (lo itself allowed when `with_lo`).
inline bool in_unit(double u1, double u2, bool with_lo) noexcept {
    return with_lo ? (u1 >= 0.0 && u1 <= 1.0 && u2 >= 0.0 && u2 <= 1.0) : (u1 > 0.0 && u1 <= 1.0 && u2 > 0.0 && u2 <= 1.0);
}

// Distance in units in the last place between two finite values of the same sign.
inline uint64_t ulps_apart(double a, double b) noexcept {
    int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia > ib ? uint64_t(ia) - uint64_t(ib) : uint64_t(ib) - uint64_t(ia);
}

// A distribution function at u1, u2 in [0, 1] lies within the Fréchet bounds
// [max(u1 + u2 - 1, 0), min(u1, u2)], the lower one rounded once. The closed form's value `plain` is kept where it lies within
// them and within 8 ulps of `close`, a form that keeps its digits; elsewhere `close` is taken,
// held to the bounds.
inline double within_frechet(double u1, double u2, double plain, double close) noexcept {
    const double hi = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    const double w = (big - 1.0) + hi;  // one rounding (big - 1 is exact where w > 0), so never above hi
    const double lo = w > 0.0 ? w : 0.0;
    if (plain >= lo && plain <= hi && ulps_apart(plain, close) <= 8) return plain;
    if (!(close >= lo)) return lo;  // NaN too
    return close > hi ? hi : close;
}

#ifndef ZB_COPULA_PLAIN_GATE
#define ZB_COPULA_PLAIN_GATE 1
#endif

// The closed form's value lies well inside the Fréchet bounds (2^-45 of them away). With a moderate
// theta and the checks at its two callers (Clayton: s <= 4096, so that the rounding of -1/theta costs
// at most ln(s)/2 ulps; Gumbel: C >= 1/4, so that exp(-A) multiplies A's error by at most 1.4) the
// closed form then holds its digits, and the form that keeps them need not be computed: the value is
// the one the comparison of the two would keep (checked on 5.4e7 pairs over theta in [0.5, 64]).
inline bool plain_inside(double u1, double u2, double c) noexcept {
    const double hi = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    const double w = (big - 1.0) + hi;
    return c < hi * (1.0 - 0x1p-45) && c > (w > 0.0 ? w : 0.0) * (1.0 + 0x1p-45) + 0x1p-1000;
}

// Both in [0, 1].
inline bool in_closed_unit(double u1, double u2) noexcept {
    return u1 >= 0.0 && u1 <= 1.0 && u2 >= 0.0 && u2 <= 1.0;
}

// The Clayton distribution function for u1, u2 in [0, 1] and theta > 0, without the cancellation
// of u^-θ + u^-θ - 1 (tiny θ) or the overflow of its powers (large θ). With m = min, M = max:
//   C = u1·u2·(1 - p)^(-1/θ),  p = (1 - u1^θ)(1 - u2^θ) = expm1(θ ln u1)·expm1(θ ln u2),
// accurate while p <= 1/2; beyond it, with r = m / M and t = r^θ·(1 - M^θ) in [0, 1],
//   C = m·(1 + t)^(-1/θ).
// θ = +inf gives m.
inline double clayton_cdf_close(double u1, double u2, double theta) noexcept {
    const double m = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    if (m == 0.0) return 0.0;
    if (big == 1.0) return m;
    const double p = std::expm1(theta * std::log(u1)) * std::expm1(theta * std::log(u2));
    if (p <= 0.5) return m * (big * std::exp(-std::log1p(-p) / theta));
    const double t = std::pow(m / big, theta) * -std::expm1(theta * std::log(big));
    return m * std::exp(-std::log1p(t) / theta);
}

// Independence for theta <= 0. A NaN u (or theta) gives NaN. For u1, u2 in [0, 1] the value lies
// within the Fréchet bounds and keeps its digits at any theta (the closed form loses them at a tiny
// theta and overflows from about 600 on): C tends to min(u1, u2) as theta grows, and +inf gives it.
inline double clayton_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return u1 * u2;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (std::isnan(s)) return kNaN;
    const double c = std::pow(s < 0.0 ? 0.0 : s, -1.0 / theta);
    if (std::isnan(theta) || !in_closed_unit(u1, u2)) return c;
    if (ZB_COPULA_PLAIN_GATE && theta >= 1.0 && theta <= 64.0 && s <= 4096.0 && plain_inside(u1, u2, c)) return c;
    return within_frechet(u1, u2, c, clayton_cdf_close(u1, u2, theta));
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
// gives the density through its logarithm. At a small theta the closed form loses about 1/(2θ) ulps
// to the rounding of s; there, with a = -ln u1, b = -ln u2 and p = expm1(-θa)·expm1(-θb),
//   ln c = ln(1 + θ) - θ(a + b) - (2 + 1/θ)·ln(1 - p)
// has no cancellation (it tends to 0: the density of independence).
inline double clayton_copula_pdf(double u1, double u2, double theta) noexcept {
    if (theta <= 0.0) return 1.0;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (s <= 0.0) return 0.0;
    const double c =
        (1.0 + theta) * std::pow(u1, -1.0 - theta) * std::pow(u2, -1.0 - theta) * std::pow(s, -1.0 / theta - 2.0);
    if (theta < 1.0 && u1 > 0.0 && u1 <= 1.0 && u2 > 0.0 && u2 <= 1.0) {
        const double a = -std::log(u1), b = -std::log(u2);
        const double p = std::expm1(-theta * a) * std::expm1(-theta * b);
        if (p * s <= 0.125) {
            const double close = std::exp(std::log1p(theta) - theta * (a + b) - (2.0 + 1.0 / theta) * std::log1p(-p));
            if (std::isfinite(close) && !(std::isfinite(c) && c > 0.0 && ulps_apart(c, close) <= 8)) return close;
        }
    }
    if (std::isfinite(c) && c > 0.0) return c;
    if (in_unit(u1, u2, true) && !std::isnan(theta)) return clayton_pdf_scaled(u1, u2, theta);
    return c;
}

// The Gumbel distribution function for u1, u2 in [0, 1] and theta >= 1, with the larger term taken
// out: X = -ln m (m = min), Z = -ln M, q = (Z/X)^θ in [0, 1], and
//   C = exp(-X·(1 + q)^(1/θ)) = m·exp(-X·expm1(ln(1 + q)/θ)),
// where m itself carries exp(-X) exactly, so that C never exceeds it. θ = +inf gives m.
inline double gumbel_cdf_close(double u1, double u2, double theta) noexcept {
    const double m = u1 < u2 ? u1 : u2, big = u1 < u2 ? u2 : u1;
    if (m == 0.0) return 0.0;
    if (big == 1.0) return m;
    const double x = -std::log(m), z = -std::log(big);
    const double q = std::pow(z / x, theta);
    return m * std::exp(-x * std::expm1(std::log1p(q) / theta));
}

// Independence for theta < 1. A NaN u gives NaN. For u1, u2 in [0, 1] the value lies within the
// Fréchet bounds and keeps its digits where the closed form loses them (a large theta, whose powers
// underflow or overflow, and theta = +inf, where the closed form gives e^-1 through inf^0 = 1):
// C tends to min(u1, u2) as theta grows, and +inf gives it; a zero u gives 0.
inline double gumbel_copula_cdf(double u1, double u2, double theta) noexcept {
    if (theta < 1.0) return u1 * u2;
    const double h = std::pow(-std::log(u1), theta) + std::pow(-std::log(u2), theta);
    if (std::isnan(h)) return kNaN;  // a NaN u: not e^-1 through NaN^0 = 1 at theta = +inf
    const double c = std::exp(-std::pow(h, 1.0 / theta));
    if (std::isnan(theta) || !in_closed_unit(u1, u2)) return c;
    if (ZB_COPULA_PLAIN_GATE && theta <= 64.0 && c >= 0.25 && h >= 0x1p-1022 && plain_inside(u1, u2, c)) return c;
    return within_frechet(u1, u2, c, gumbel_cdf_close(u1, u2, theta));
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
