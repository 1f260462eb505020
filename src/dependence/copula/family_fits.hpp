// Fits of five copula families (Gaussian, Student-t, Frank, Clayton or its 90-degree rotation,
// Gumbel or its 90-degree rotation) to pseudo-observations, each parameter from Kendall's tau,
// with a clamped log-likelihood and AIC; and the tail-shape classification of the model
// comparison. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "dependence/copula/archimedean.hpp"
#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

// Sum of ln d clamped to [-100, 100] over the densities that are finite and > 0; −∞ when none
// counted.
class ClampedLogLikelihood {
public:
    void add(double d) noexcept {
        if (!(std::isfinite(d) && d > 0.0)) return;
        sum_ += clamp_nan_pass(std::log(d), -100.0, 100.0);
        counted_ = true;
    }
    double value() const noexcept { return counted_ ? sum_ : -kInf; }

private:
    double sum_ = 0.0;
    bool counted_ = false;
};

// Once the call's stop token is set the sum ends early (the caller drops the fit).
template <class F>
inline double clamped_log_likelihood(std::size_t n, F density) {
    const common::StopToken stop = common::current_stop_token();
    ClampedLogLikelihood ll;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 4095) == 0 && stop.stop_requested()) break;
        ll.add(density(i));
    }
    return ll.value();
}

// Kendall's tau of the Frank copula, 1 − (4/θ)(1 − D1(θ)), with the Debye function D1 by
// Simpson's rule on 400 intervals.
inline double frank_tau_of_theta(double theta) noexcept {
    if (std::fabs(theta) < 1e-10) return 0.0;
    auto f = [](double t) {
        if (std::fabs(t) < 1e-15) return 1.0;
        if (t > 500.0) return 0.0;
        if (t < -500.0) return -t;
        return t / (std::exp(t) - 1.0);
    };
    const double h = theta / 400.0;
    double s = f(theta) + 1.0;
    for (int i = 1; i <= 399; ++i) s += (i % 2 == 1 ? 4.0 : 2.0) * f(static_cast<double>(i) * h);
    return 1.0 + (-4.0 / theta) * ((h * s) / (theta * (-3.0)) + 1.0);
}

// Bisection for θ with frank_tau_of_theta(θ) = τ on [0.01, 100] (or its mirror), 100 passes.
inline double fit_frank_theta(double tau) noexcept {
    if (std::fabs(tau) < 1e-10) return 0.0;
    double lo = tau > 0.0 ? 0.01 : -100.0;
    double hi = tau > 0.0 ? 100.0 : -0.01;
    for (int pass = 0; pass < 100; ++pass) {
        const double mid = (lo + hi) * 0.5;
        const double t = frank_tau_of_theta(mid);
        if (std::fabs(t - tau) < 1e-8) return mid;
        if (t < tau) lo = mid;
        else hi = mid;
    }
    return (lo + hi) * 0.5;
}

// The Frank density at (u, v), or nothing for a point that is skipped. g = exp(−θ).
inline std::optional<double> frank_copula_density(double u, double v, double theta, double g) noexcept {
    if (v >= 1.0 || u <= 0.0 || u >= 1.0 || v <= 0.0) return std::nullopt;
    const double a = std::exp(u * (-theta));
    const double b = std::exp(v * (-theta));
    const double t = (b - 1.0) * (a - 1.0) + (g - 1.0);
    const double d = t * t;
    if (d < 1e-300 || std::isinf(d) || std::isnan(d)) return std::nullopt;
    return b * (a * ((-theta) * (g - 1.0))) / d;
}

struct FamilyFit {
    double param = 0.0;
    double log_likelihood = -kInf;
    double aic = kInf;
};

struct TFit {
    double rho = 0.0;
    double df = 4.0;
    bool df_auto = true;
    double log_likelihood = -kInf;
    double aic = kInf;
};

struct ArchimedeanFit {
    double theta = 0.0;
    bool rotated = false;
    double log_likelihood = -kInf;
    double aic = kInf;
    double tail_dependence = 0.0;
};

struct FamilyFits {
    FamilyFit gaussian;
    TFit t;
    FamilyFit frank;
    ArchimedeanFit clayton;
    ArchimedeanFit gumbel;
};

// Pseudo-observation pairs (u_i, v_i), i < n. When the ranks are given, u_i is
// (ru_i + 1)/(nu + 1) and v_i is (rv_i + 1)/(nv + 1), and per-rank tables replace repeated
// Student-t quantiles.
struct PseudoPairs {
    const double* u;
    const double* v;
    std::size_t n;
    const std::size_t* ru = nullptr;
    const std::size_t* rv = nullptr;
    std::size_t nu = 0, nv = 0;
};

// Student-t quantile and density at the pseudo-observation (k + 1)/(len + 1), filled on demand.
class TQuantileTable {
public:
    TQuantileTable(std::size_t len, double df) : len_(len), df_(df), x_(len), f_(len), have_(len, 0) {}
    void get(std::size_t k, double& x, double& f) {
        if (!have_[k]) {
            const double p = static_cast<double>(k + 1) / static_cast<double>(len_ + 1);
            x_[k] = student_t_quantile(p, df_);
            f_[k] = student_t_pdf(x_[k], df_);
            have_[k] = 1;
        }
        x = x_[k];
        f = f_[k];
    }

private:
    std::size_t len_;
    double df_;
    std::vector<double> x_, f_;
    std::vector<unsigned char> have_;
};

inline double t_log_likelihood(const PseudoPairs& p, double rho, double df) {
    if (p.n == 0 || df <= 0.0) return -kInf;
    if (p.ru == nullptr || p.rv == nullptr)
        return clamped_log_likelihood(p.n, [&](std::size_t i) { return t_copula_pdf(p.u[i], p.v[i], rho, df); });
    TQuantileTable tu(p.nu, df);
    std::optional<TQuantileTable> tv_own;
    if (p.nv != p.nu) tv_own.emplace(p.nv, df);
    TQuantileTable& tv = tv_own ? *tv_own : tu;  // equal lengths: the same pseudo-observations
    return clamped_log_likelihood(p.n, [&](std::size_t i) {
        const double u1 = p.u[i], u2 = p.v[i];
        if (u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0 || u2 >= 1.0 || std::fabs(rho) >= 1.0) return 0.0;
        double x1, x2, f1, f2;
        tu.get(p.ru[i], x1, f1);
        tv.get(p.rv[i], x2, f2);
        return t_copula_pdf_given(u1, u2, rho, df, x1, x2, f1, f2);
    });
}

// (df, LL, AIC) over the grid 3, 5, 10, 20, 50: the first strictly smallest finite AIC; df 4.0,
// −∞, +∞ when no grid value gives a finite log-likelihood.
struct TDfChoice {
    double df, log_likelihood, aic;
};
inline TDfChoice select_t_df(const PseudoPairs& p, double rho) {
    TDfChoice best{4.0, -kInf, kInf};
    if (p.n == 0) return best;
    for (double df : {3.0, 5.0, 10.0, 20.0, 50.0}) {
        const double ll = t_log_likelihood(p, rho, df);
        if (!std::isfinite(ll)) continue;
        const double aic = 4.0 - 2.0 * ll;
        if (aic < best.aic) best = {df, ll, aic};
    }
    return best;
}

inline FamilyFits fit_copula_families(const PseudoPairs& p, double tau, std::optional<double> df) {
    FamilyFits f;
    const double rho = rho_from_tau(tau);

    f.gaussian.param = rho;
    if (p.n > 0) {
        f.gaussian.log_likelihood =
            clamped_log_likelihood(p.n, [&](std::size_t i) { return gaussian_copula_pdf(p.u[i], p.v[i], rho); });
        f.gaussian.aic = 2.0 - 2.0 * f.gaussian.log_likelihood;
    }

    f.t.rho = rho;
    if (df) {
        f.t.df_auto = false;
        f.t.df = *df;
        f.t.log_likelihood = t_log_likelihood(p, rho, *df);
        f.t.aic = 4.0 - 2.0 * f.t.log_likelihood;
    } else {
        const auto c = select_t_df(p, rho);
        f.t.df = c.df;
        f.t.log_likelihood = c.log_likelihood;
        f.t.aic = c.aic;
    }

    const double theta_f = fit_frank_theta(tau);
    f.frank.param = theta_f;
    if (std::fabs(theta_f) < 1e-10) {
        f.frank.log_likelihood = 0.0;
    } else if (p.n > 0) {
        const double g = std::exp(-theta_f);
        const common::StopToken stop = common::current_stop_token();
        ClampedLogLikelihood ll;
        for (std::size_t i = 0; i < p.n; ++i) {
            if ((i & 4095) == 0 && stop.stop_requested()) break;
            if (auto d = frank_copula_density(p.u[i], p.v[i], theta_f, g)) ll.add(*d);
        }
        f.frank.log_likelihood = ll.value();
    }
    f.frank.aic = 2.0 - 2.0 * f.frank.log_likelihood;

    const double a = std::max(std::fabs(tau), 0.01);
    const bool positive = tau > 0.0;
    f.clayton.rotated = f.gumbel.rotated = !positive;
    f.clayton.theta = positive ? std::max((tau + tau) / (1.0 - tau), 0.01) : std::max((a + a) / (1.0 - a), 0.01);
    f.gumbel.theta = positive ? std::max(1.0 / (1.0 - tau), 1.0) : std::max(1.0 / (1.0 - a), 1.0);
    const double tc = f.clayton.theta, tg = f.gumbel.theta;
    if (p.n > 0) {
        f.clayton.log_likelihood = clamped_log_likelihood(p.n, [&](std::size_t i) {
            return positive ? clayton_copula_pdf(p.u[i], p.v[i], tc) : clayton_copula_pdf(1.0 - p.u[i], p.v[i], tc);
        });
        f.clayton.aic = 2.0 - 2.0 * f.clayton.log_likelihood;
    }
    if (p.n > 0 && !(tg < 1.0)) {
        f.gumbel.log_likelihood = clamped_log_likelihood(p.n, [&](std::size_t i) {
            return positive ? gumbel_copula_pdf(p.u[i], p.v[i], tg) : gumbel_copula_pdf(1.0 - p.u[i], p.v[i], tg);
        });
    }
    f.gumbel.aic = 2.0 - 2.0 * f.gumbel.log_likelihood;
    f.clayton.tail_dependence = clayton_lower_tail_dependence(tc);
    f.gumbel.tail_dependence = gumbel_upper_tail_dependence(tg);
    return f;
}

// The smallest of the five AICs (Gaussian, Student-t, Frank, Clayton, Gumbel) and the family
// named best: the first of the first four within 1e-10 of it, else Gumbel (also when every AIC
// is +∞).
struct BestFamily {
    double aic;
    int index;
};
inline BestFamily best_family(const double (&aics)[5]) noexcept {
    double best = aics[0];
    for (int i = 1; i < 5; ++i) best = aics[i] < best ? aics[i] : best;
    for (int i = 0; i < 4; ++i)
        if (std::fabs(aics[i] - best) < 1e-10) return {best, i};
    return {best, 4};
}

// (asymmetry, tail type text). Strict comparisons; a NaN asymmetry falls to its branch's last text.
inline std::pair<double, const char*> classify_tail_type(double tau, double l, double u, double cl, double cu) {
    if (tau > 0.0) {
        const double a = l - u;
        if (a > 0.1) return {a, "共跌型（熊市联动更强）"};
        if (a < -0.1) return {a, "共涨型（牛市联动更强）"};
        if (u > 0.3 || l > 0.3) return {a, "对称尾部依赖"};
        return {a, "近独立（极端行情不联动）"};
    }
    const double a = cl - cu;
    if (a > 0.1) return {a, "负相关-反向下尾型（X涨时Y跌联动更强）"};
    if (a < -0.1) return {a, "负相关-反向上尾型（X跌时Y涨联动更强）"};
    if (cu > 0.3 || cl > 0.3) return {a, "负相关-对称反向联动"};
    return {a, "负相关-弱联动（极端行情反向性不显著）"};
}

}  // namespace zb::copula
