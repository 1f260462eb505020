// Test entries for the scalar routines of the copula code, the swap-counting merge sort and the
// per-thread generator's seed hook.
#include <string>

#include "binding/binding.hpp"
#include "core/thread_random.hpp"
#include "dependence/copula/elliptical.hpp"
#include "dependence/copula/family_fits.hpp"
#include "dependence/copula/ranks.hpp"
#include "dependence/copula/special_functions.hpp"

using namespace zb::py;
namespace cop = zb::copula;

// Every entry converts its Python arguments, makes one copula call and wraps the answer, leaving
// with nullptr as soon as a conversion fails. No entry keeps data of its own between calls; what
// lasts is the calling thread's generator, which copula_seed_thread sets. A repeatable sequence of
// draws therefore has to be seeded and drawn on the same thread, seed first.
ZB_FUNCTION(copula_special, 2, "Evaluates one scalar copula routine: copula_special(name, args).", "name", "args") {
    std::string name;
    std::vector<double> a;
    if (!call.arg<kind::Str>(0, name) || !call.arg<kind::List<kind::Float>>(1, a)) return nullptr;
    // Padding to four values makes a[0] and a[1] readable in every branch below. Missing arguments
    // count as 0.0 and surplus ones are dropped, so student_t_cdf with [1.5] is called as (1.5,
    // 0.0).
    a.resize(4, 0.0);
    double r;
    if (name == "normal_quantile") r = cop::normal_quantile(a[0]);
    else if (name == "approx_erf") r = cop::approx_erf(a[0]);
    else if (name == "normal_cdf") r = cop::normal_cdf(a[0]);
    else if (name == "normal_pdf") r = cop::normal_pdf(a[0]);
    else if (name == "log_gamma") r = cop::log_gamma(a[0]);
    else if (name == "log_beta_half") r = cop::log_beta_half(a[0]);
    else if (name == "incomplete_beta_half") r = cop::incomplete_beta_half(a[0], a[1]);
    else if (name == "student_t_cdf") r = cop::student_t_cdf(a[0], a[1]);
    else if (name == "student_t_pdf") r = cop::student_t_pdf(a[0], a[1]);
    else if (name == "student_t_quantile") r = cop::student_t_quantile(a[0], a[1]);
    else if (name == "gamma_scale2_variate") r = cop::gamma_scale2_variate(a[0]);
    else if (name == "next_uniform") r = cop::next_uniform();
    else if (name == "rho_from_tau") r = cop::rho_from_tau(a[0]);
    else {
        // No branch has assigned r here, so the function must leave before to_py reads it.
        PyErr_SetString(PyExc_ValueError, "unknown routine");
        return nullptr;
    }
    return to_py(r);
}

ZB_FUNCTION(copula_gamma_draws, 2, "n draws of gamma_scale2_variate(shape).", "shape", "n") {
    double k;
    uint64_t n;
    if (!call.arg<kind::Float>(0, k) || !call.arg<kind::U64>(1, n)) return nullptr;
    std::vector<double> out(static_cast<std::size_t>(n));
    // Draws are made one after another in index order, so element i is the i-th draw of this call;
    // n = 0 makes none and returns an empty array.
    for (auto& v : out) v = cop::gamma_scale2_variate(k);
    return array(std::move(out));
}

ZB_FUNCTION(copula_seed_thread, 1, "Seeds the calling thread's generator (tests only).", "seed") {
    uint64_t s;
    if (!call.arg<kind::U64>(0, s)) return nullptr;
    zb::common::seed_thread_random(s);
    return none();
}

ZB_FUNCTION(copula_merge_swaps, 1, "(sorted copy, exchange count) of count_merge_swaps.", "values") {
    std::vector<double> v;
    if (!call.arg<kind::List<kind::Float>>(0, v)) return nullptr;
    std::vector<double> scratch(v.size());
    // The sort works in place on v, with scratch as a work buffer of the same length, so v may be
    // listed as the sorted copy only after this call.
    const uint64_t s = cop::count_merge_swaps(v.data(), scratch.data(), v.size());
    return tuple_steal({list(v), to_py(s)});
}

ZB_FUNCTION(copula_frank_tau, 1, "Kendall's tau of the Frank copula at theta.", "theta") {
    double t;
    if (!call.arg<kind::Float>(0, t)) return nullptr;
    return to_py(cop::frank_tau_of_theta(t));
}

ZB_FUNCTION(copula_fit_frank, 1, "The Frank parameter fitted to tau.", "tau") {
    double t;
    if (!call.arg<kind::Float>(0, t)) return nullptr;
    return to_py(cop::fit_frank_theta(t));
}

ZB_FUNCTION(copula_frank_density, 3, "The Frank density at (u, v), or None for a skipped point.", "u", "v", "theta") {
    double u, v, t;
    if (!call.arg<kind::Float>(0, u) || !call.arg<kind::Float>(1, v) || !call.arg<kind::Float>(2, t)) return nullptr;
    // The density takes exp(-theta) as an argument of its own, so it has to be computed from the
    // same t; theta 0 passes 1.0.
    const auto d = cop::frank_copula_density(u, v, t, std::exp(-t));
    return d ? to_py(*d) : none();
}

ZB_FUNCTION(copula_classify, 5, "(asymmetry, text) of the tail classification.", "tau", "l", "u", "cl", "cu") {
    double a[5];
    for (std::size_t i = 0; i < 5; ++i)
        if (!call.arg<kind::Float>(i, a[i])) return nullptr;
    const auto [asym, text] = cop::classify_tail_type(a[0], a[1], a[2], a[3], a[4]);
    return tuple_steal({to_py(asym), to_py(text)});
}

ZB_FUNCTION(copula_best_family, 1, "(best AIC, index) of five AICs.", "aics") {
    std::vector<double> a;
    if (!call.arg<kind::List<kind::Float>>(0, a)) return nullptr;
    // Exactly five values are read below, so the list is padded with zeros or cut: [12.0, 7.5]
    // becomes 12.0, 7.5, 0.0, 0.0, 0.0, and the padded zeros take part in the choice.
    a.resize(5, 0.0);
    const double arr[5] = {a[0], a[1], a[2], a[3], a[4]};
    const auto b = cop::best_family(arr);
    return tuple_steal({to_py(b.aic), to_py(static_cast<int64_t>(b.index))});
}
