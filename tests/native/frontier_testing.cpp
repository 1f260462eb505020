// Test entry: the frontier distances with the dense factorization or the one from the blocks'
// g-column form.
#include <variant>

#include "binding/binding.hpp"
#include "series/frontier/frontier.hpp"

using namespace zb::py;

// Runs the frontier computation with the factorization chosen by low_rank and returns only the
// distances, so a test can compare both ways on the same input. The options are filled directly by
// the argument conversion.
ZB_FUNCTION(frontier_roads, 5,
            "distances_to_frontier(r, group_size, ddof=ddof, ridge=ridge)[1] with the factor of the ridged "
            "covariance taken from its g-column form where it applies (low_rank=True) or always from the "
            "dense matrix (low_rank=False).",
            "r", "group_size", "ddof", "ridge", "low_rank") {
    ArrayRef<double, 1> r;
    zb::frontier::FrontierOptions opt;
    if (!call.arg<kind::F64Arr1>(0, r) || !call.arg<kind::U64>(1, opt.group_size) ||
        !call.arg<kind::U64>(2, opt.ddof) || !call.arg<kind::Float>(3, opt.ridge) ||
        !call.arg<kind::Bool>(4, opt.low_rank))
        return nullptr;
    auto res = zb::frontier::frontier_distances(r.view(), std::nullopt, opt);
    // The variant holds either an error or a result, so the error must be returned first; std::get
    // would throw on the wrong alternative.
    if (auto* e = std::get_if<zb::frontier::FrontierError>(&res)) return raise(e->to_python());
    return array(std::move(std::get<zb::frontier::FrontierResult>(res).distances));
}
