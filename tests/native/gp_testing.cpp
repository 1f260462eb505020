// Test entries for the stages of the correlation-dimension computation.
#include <string>

#include "binding/binding.hpp"
#include "dependence/information/gp_kernel.hpp"

using namespace zb::py;

namespace {
// Runs the stages of the correlation-dimension computation one at a time on plain Python lists.
// Each entry reads its arguments into C++ vectors and scalars, checks the limits it cares about,
// calls into zb::gp and packs the result as lists or tuples. The entries share no state and can be
// called in any order; the caller carries one stage's output to the next. A GpError from a stage
// is turned into a Python ValueError.
PyObject* u64_list(const std::vector<uint64_t>& v) { return list(v); }
PyObject* gp_fail(const zb::gp::GpError& e) { return raise(zb::value_error(zb::gp::display(e))); }
}  // namespace

ZB_FUNCTION(gp_bins, 3, "Rank bins (quantile True) or equal-width bins of values.", "values", "n_bins", "quantile") {
    std::vector<double> v;
    uint64_t b = 0;
    bool q = true;
    if (!call.arg<kind::List<kind::Float>>(0, v) || !call.arg<kind::U64>(1, b) || !call.arg<kind::Bool>(2, q))
        return nullptr;
    // Rejected before either binning routine is called, so both get at least one bin.
    if (b == 0) return raise(zb::value_error("n_bins must be positive"));
    return u64_list(q ? zb::gp::gp_rank_bins(v.data(), v.size(), b) : zb::gp::gp_width_bins(v.data(), v.size(), b));
}

ZB_FUNCTION(gp_sums, 6, "Correlation sums of the delay embedding (m, tau) of z: (radii, cs).", "z", "m", "tau", "w",
            "n_r", "p_lo_hi") {
    std::vector<double> z;
    uint64_t m = 0, tau = 0, w = 0, n_r = 0;
    std::tuple<double, double> p;
    if (!call.arg<kind::List<kind::Float>>(0, z) || !call.arg<kind::U64>(1, m) || !call.arg<kind::U64>(2, tau) ||
        !call.arg<kind::U64>(3, w) || !call.arg<kind::U64>(4, n_r) ||
        !call.arg<kind::Tuple<kind::Float, kind::Float>>(5, p))
        return nullptr;
    // Tested before the embedding is counted, so a bad n_r is reported ahead of an error from m
    // and tau.
    if (n_r < 2) return raise(zb::value_error("n_r must be at least 2"));
    auto c = zb::gp::delay_embed_count(z.size(), m, tau);
    if (!c.ok()) return gp_fail(c.error());
    // Embedded carries a bare pointer into z, so z has to stay alive and unresized until
    // correlation_sums has returned. The point count comes from c.value(), which is why c is
    // checked first.
    const zb::gp::Embedded e{z.data(), c.value(), static_cast<std::size_t>(m), static_cast<std::size_t>(tau)};
    auto r = zb::gp::correlation_sums(e, w, n_r, std::get<0>(p), std::get<1>(p));
    if (!r.ok()) return gp_fail(r.error());
    return tuple_steal({list(r.value().radii), list(r.value().cs)});
}

ZB_FUNCTION(gp_fit, 4, "Scaling-region fit of (log_r, log_c, cs) at final dimension m with the options' fit fields "
            "(fit_max_len, c_lo, c_hi, stability_alpha): (start, end, slope, intercept, r2).",
            "log_r", "log_c", "cs", "m", "fit_max_len", "c_lo", "c_hi", "alpha") {
    std::vector<double> lr, lc, cs;
    uint64_t m = 0;
    // The last four arguments are read straight into the fields of this default-constructed
    // object, so it can go to scaling_fit as it is.
    zb::gp::GpOptions o;
    if (!call.arg<kind::List<kind::Float>>(0, lr) || !call.arg<kind::List<kind::Float>>(1, lc) ||
        !call.arg<kind::List<kind::Float>>(2, cs) || !call.arg<kind::U64>(3, m) ||
        !call.opt<kind::U64>(4, o.fit_max_len) || !call.opt<kind::Float>(5, o.c_lo) ||
        !call.opt<kind::Float>(6, o.c_hi) || !call.opt<kind::Float>(7, o.stability_alpha))
        return nullptr;
    // cs sets the length that the other two must match. Three lists of 12 pass, while three lists
    // of 11 raise.
    if (lr.size() != cs.size() || lc.size() != cs.size() || cs.size() < 12)
        return raise(zb::value_error("need three equal lists of at least 12 entries"));
    const auto f = zb::gp::scaling_fit(lr, lc, cs, m, o);
    return tuple_steal({to_py(f.fit_start), to_py(f.fit_end), to_py(f.slope), to_py(f.intercept), to_py(f.r2)});
}

ZB_FUNCTION(gp_local_slopes, 3, "Local slope curve with window k (None where undefined).", "x", "y", "k") {
    std::vector<double> x, y;
    uint64_t k = 0;
    if (!call.arg<kind::List<kind::Float>>(0, x) || !call.arg<kind::List<kind::Float>>(1, y) ||
        !call.arg<kind::U64>(2, k))
        return nullptr;
    const auto s = zb::gp::local_slope_curve(x, y, static_cast<std::size_t>(k));
    Ref l(PyList_New(static_cast<Py_ssize_t>(s.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An empty optional becomes None. PyList_SET_ITEM takes over the reference, so item is not
        // released after it is stored.
        PyObject* item = s[i] ? PyFloat_FromDouble(*s[i]) : none();
        // Leaving here lets the Ref drop the half-filled list; slots not yet set are still null,
        // which list deallocation accepts.
        if (!item) return nullptr;
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), item);
    }
    return l.release();
}
