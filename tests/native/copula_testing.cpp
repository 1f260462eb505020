// Test entries for the scalar routines of the copula code, the swap-counting merge sort and the
// per-thread generator's seed hook.
#include <string>

#include "binding/binding.hpp"
#include "common/thread_random.hpp"
#include "copula/elliptical.hpp"
#include "copula/ranks.hpp"
#include "copula/special_functions.hpp"

using namespace zb::py;
namespace cop = zb::copula;

ZB_FUNCTION(copula_special, 2, "Evaluates one scalar copula routine: copula_special(name, args).", "name", "args") {
    std::string name;
    std::vector<double> a;
    if (!call.arg<kind::Str>(0, name) || !call.arg<kind::List<kind::Float>>(1, a)) return nullptr;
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
    const uint64_t s = cop::count_merge_swaps(v.data(), scratch.data(), v.size());
    return tuple_steal({list(v), to_py(s)});
}
