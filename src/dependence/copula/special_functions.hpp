// Scalar numerical routines of the copula code: normal quantile, distribution function and
// density, log-gamma, the regularized incomplete beta function with second shape 1/2, the
// Student-t distribution function, density and quantile, uniform and gamma draws from the
// thread's generator, and the Gaussian and Student-t copula distribution functions by Simpson's
// rule. Every routine is a pure float64 function (the draws aside) that never fails: invalid
// arguments give NaN, infinities or the fixed values documented per routine. The operation
// order of each formula determines its result bits and is kept exactly as written here.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/thread_random.hpp"

namespace zb::copula {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = 3.141592653589793;

// Lower bound then upper bound; a NaN passes both unchanged.
inline double clamp_nan_pass(double v, double lo, double hi) noexcept {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// min(a, b) where a NaN operand is passed over in favour of the other one.
inline double min_skip_nan(double a, double b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// Acklam's rational approximation of the standard normal quantile (no refinement step). Both
// branch edges 0.02425 and 0.97575 belong to the central branch.
inline double normal_quantile(double p) noexcept {
    constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                     a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
    constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                     b4 = 66.80131188771972, b5 = -13.28068155288572;
    constexpr double c1 = -7.784894002430293e-3, c2 = -0.3223964580411365, c3 = -2.400758277161838,
                     c4 = -2.549732539343734, c5 = 4.374664141464968, c6 = 2.938163982698783;
    constexpr double d1 = 7.784695709041462e-3, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                     d4 = 3.754408661907416;
    constexpr double p_low = 0.02425, p_high = 0.97575;
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (p < p_low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        const double num = ((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6;
        const double den = (((d1 * q + d2) * q + d3) * q + d4) * q + 1.0;
        return num / den;
    }
    if (p <= p_high) {
        const double q = p - 0.5;
        const double r = q * q;
        const double num = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6);
        const double den = (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
        return q * num / den;
    }
    if (p > p_high) {
        const double q = std::sqrt(-2.0 * std::log(1.0 - p));
        const double num = ((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6;
        const double den = (((d1 * q + d2) * q + d3) * q + d4) * q + 1.0;
        return -num / den;
    }
    return kNaN;  // p is NaN
}

// Abramowitz and Stegun 7.1.26.
inline double approx_erf(double x) noexcept {
    const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
    const double poly =
        0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)));
    const double y = 1.0 - t * poly * std::exp(-(x * x));
    return x >= 0.0 ? y : -y;
}

inline double normal_cdf(double z) noexcept { return 0.5 * (1.0 + approx_erf(z / 1.4142135623730951)); }

inline double normal_pdf(double z) noexcept { return std::exp(-(z * z) / 2.0) / 2.5066282746310002; }

// ln Γ(x) by the six-term Lanczos series with γ = 5; NaN for x <= 0.
inline double log_gamma(double x) noexcept {
    if (x <= 0.0) return kNaN;
    double s = 1.000000000190015;
    s = s + 76.18009172947146 / (x + 1.0);
    s = s - 86.50532032941678 / (x + 2.0);
    s = s + 24.01409824083091 / (x + 3.0);
    s = s - 1.231739572450155 / (x + 4.0);
    s = s + 0.001208650973866179 / (x + 5.0);
    s = s - 5.395239384953e-6 / (x + 6.0);
    return std::log(s * 2.5066282746310007 / x) + (x + 0.5) * std::log(x + 5.5) - (x + 5.5);
}

// ln B(a, 1/2); the constant is ln Γ(1/2) to 15 decimals.
inline double log_beta_half(double a) noexcept { return log_gamma(a) + 0.572364942924743 - log_gamma(a + 0.5); }

// One-sided floor of the continued fraction: values below 1e-30 (negatives too) become 1e-30.
inline double cf_floor(double v) noexcept { return v < 1e-30 ? 1e-30 : v; }

// Continued fraction of the incomplete beta function, modified Lentz, at most 200 passes.
inline double beta_continued_fraction(double p, double q, double y) noexcept {
    double d = 1.0 / cf_floor(1.0 - (p + q) * y / (p + 1.0));
    double c = 1.0;
    double h = d;
    for (int mi = 1; mi <= 200; ++mi) {
        const double m = static_cast<double>(mi);
        const double alpha = m * (q - m) * y / ((p + 2.0 * m - 1.0) * (p + 2.0 * m));
        const double d1 = 1.0 / cf_floor(1.0 + alpha * d);
        const double c1 = cf_floor(1.0 + alpha / c);
        const double beta = -(p + m) * (p + q + m) * y / ((p + 2.0 * m) * (p + 2.0 * m + 1.0));
        const double d2 = 1.0 / cf_floor(1.0 + beta * d1);
        const double c2 = cf_floor(1.0 + beta / c1);
        h = h * (c1 * d1) * (c2 * d2);
        d = d2;
        c = c2;
        if (std::fabs(c2 * d2 - 1.0) < 1e-14) break;
    }
    return h;
}

// Regularized incomplete beta function I_x(a, 1/2).
inline double incomplete_beta_half(double x, double a) noexcept {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double bt = std::exp(0.5 * std::log(1.0 - x) + a * std::log(x) - log_beta_half(a));
    if (x < (a + 1.0) / (a + 2.5)) return (bt / a) * beta_continued_fraction(a, 0.5, x);
    return 1.0 - 2.0 * bt * beta_continued_fraction(0.5, a, 1.0 - x);
}

inline double student_t_cdf(double t, double df) noexcept {
    if (df <= 0.0) return kNaN;
    const double i = incomplete_beta_half(df / (df + t * t), df / 2.0);
    return t >= 0.0 ? 1.0 - 0.5 * i : 0.5 * i;
}

inline double student_t_pdf(double t, double df) noexcept {
    return std::exp(log_gamma((df + 1.0) / 2.0) - log_gamma(df / 2.0) - 0.5 * std::log(kPi * df) -
                    ((df + 1.0) / 2.0) * std::log(t * t / df + 1.0));
}

inline double clamp_unit_open(double x) noexcept { return clamp_nan_pass(x, 1e-15, 0.999999999999999); }

// Student-t quantile: inversion of I_x(df/2, 1/2) = 2·min(p, 1 − p) by Halley-corrected
// Newton steps, then t = √(df·(1/x − 1)).
inline double student_t_quantile(double p, double df) noexcept {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (std::fabs(p - 0.5) < 1e-15) return 0.0;
    const double c = 2.0 * (1.0 - p < p ? 1.0 - p : p);
    const double a = df / 2.0;
    const double lb = log_beta_half(a);
    const double t0 = std::exp(a * std::log(a / (a + 0.5))) / a;
    const double u0 = 2.0 * std::exp(0.5 * std::log(0.5 / (a + 0.5)));
    const double w = u0 + t0;
    double x;
    if (c < t0 / w) {
        x = std::pow(w * a * c, 1.0 / a);
    } else {
        const double s = 0.5 * w * (1.0 - c);
        x = 1.0 - s * s;
    }
    x = clamp_unit_open(x);
    for (int pass = 0; pass < 20; ++pass) {
        const double i = incomplete_beta_half(x, a);
        if (std::fabs(i - c) < 1e-14) break;
        const double f = std::exp((a - 1.0) * std::log(x) - 0.5 * std::log(1.0 - x) - lb);
        if (f == 0.0) break;
        const double e = (i - c) / f;
        const double big_a = e * (0.5 / (1.0 - x) + (a - 1.0) / x);
        const double capped = big_a < 1.0 ? big_a : 1.0;  // 1 when NaN
        x = x - e / (1.0 - 0.5 * capped);
        x = clamp_unit_open(x);
    }
    x = clamp_unit_open(x);
    const double t = std::sqrt(df * (1.0 / x - 1.0));
    return p < 0.5 ? -t : t;
}

// One uniform draw in [0, 1) from the calling thread's generator.
inline double next_uniform() noexcept { return common::thread_uniform(); }

// Marsaglia and Tsang for a shape k >= 1: twice a unit-scale gamma variate.
inline double gamma_scale2_marsaglia(double k) noexcept {
    const double d = k - 0.3333333333333333;
    const double s = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double z = normal_quantile(next_uniform());
        const double t = 1.0 + s * z;
        const double v = t * t * t;
        if (!(v > 0.0)) continue;
        const double u = next_uniform();
        const double z2 = z * z;
        if (1.0 - 0.0331 * z2 * z2 > u) return 2.0 * d * v;
        if (std::log(u) < 0.5 * z2 + d * (1.0 - v + std::log(v))) return 2.0 * d * v;
    }
}

// Levels of the k < 1 boost below which no draw is attempted: no gamma variate exists for a
// non-positive shape, and the chain k, k + 1, ... of a very negative (or -∞) shape would never
// reach 1.
inline constexpr int kGammaMaxBoosts = 64;

// A gamma variate of shape k and scale 2 (chi-square with 2k degrees of freedom). A shape k < 1
// draws G of shape k + 1 first, then U, and gives G·U^(1/k). A NaN shape, -∞ or a shape more than
// 64 steps below 1 returns NaN without drawing.
inline double gamma_scale2_variate(double k) noexcept {
    if (std::isnan(k) || k < 1.0 - kGammaMaxBoosts) return kNaN;
    double chain[kGammaMaxBoosts + 1];
    int levels = 0;
    double shape = k;
    while (shape < 1.0) {
        chain[levels++] = shape;
        shape = shape + 1.0;
    }
    double g = gamma_scale2_marsaglia(shape);
    while (levels > 0) {
        const double kk = chain[--levels];
        const double u = next_uniform();
        g = g * std::pow(u, 1.0 / kk);
    }
    return g;
}

// Simpson's rule on 201 nodes from `lo` to x1: the first node is lo, the last x1 itself.
template <class G>
inline double simpson_to(double lo, double x1, G g) noexcept {
    const double h = (x1 - lo) / 200.0;
    double w = g(lo) + g(x1);
    for (int i = 1; i <= 199; ++i) {
        const double s = h * static_cast<double>(i) + lo;
        w += (i % 2 == 1 ? 4.0 : 2.0) * g(s);
    }
    return clamp_nan_pass(h * w / 3.0, 0.0, 1.0);
}

// Gaussian copula distribution function: ∫_{-8}^{x1} φ(s)·Φ((x2 − ρ·s)/√(1 − ρ²)) ds.
inline double gaussian_copula_cdf(double u1, double u2, double rho) noexcept {
    if (std::fabs(rho) >= 1.0) return min_skip_nan(u1, u2);
    const double x1 = normal_quantile(u1);
    const double x2 = normal_quantile(u2);
    const double r = std::sqrt(1.0 - rho * rho);
    return simpson_to(-8.0, x1, [&](double s) { return normal_pdf(s) * normal_cdf((x2 - rho * s) / r); });
}

// Student-t copula distribution function: the t conditional of the second coordinate integrated
// over the first from -15 to x1.
inline double t_copula_cdf(double u1, double u2, double rho, double df) noexcept {
    if (std::fabs(rho) >= 1.0) return min_skip_nan(u1, u2);
    const double x1 = student_t_quantile(u1, df);
    const double x2 = student_t_quantile(u2, df);
    const double r = std::sqrt(1.0 - rho * rho);
    if (df + 1.0 <= 0.0) return kNaN;
    return simpson_to(-15.0, x1, [&](double s) {
        const double z = std::sqrt((df + 1.0) / (df + s * s)) * (x2 - rho * s) / r;
        return student_t_pdf(s, df) * student_t_cdf(z, df + 1.0);
    });
}

}  // namespace zb::copula
