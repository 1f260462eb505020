// Test entry: the eigenvalue spectra with a pool build that fails.
#include "binding/binding.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/eigenvalue_analysis_modified.hpp"
#include "dependence/correlation/matrix_eigenvalue_analysis.hpp"

using namespace zb::py;

// Arms a pool-build failure and then runs the chosen eigenvalue kernel, so that a test can see how
// the failure and its text reach Python. The injection comes before the kernel call because the
// kernel is what builds the pool.
ZB_FUNCTION(eigen_failing_pool, 3,
            "Runs 'plain', 'modified' or 'ultra' after injecting a pool-build failure carrying io_text.",
            "which", "matrix", "io_text") {
    std::string which, text;
    ArrayRef<double, 2> data;
    if (!call.arg<kind::Str>(0, which) || !call.arg<kind::F64Arr2>(1, data) || !call.arg<kind::Str>(2, text))
        return nullptr;
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    if (which == "ultra") {
        // This kernel's value is a struct of which only the matrix in result is returned, so it is
        // unwrapped by hand.
        auto r = zb::stats::matrix_eigenvalue_analysis_modified_ultra(data.view(), false);
        if (!r) return raise(r.error());
        return array(std::move(r->result));
    }
    // Any name other than 'ultra' and 'plain' runs the modified kernel.
    auto r = which == "plain" ? zb::stats::matrix_eigenvalue_analysis(data.view(), zb::stats::DifferenceFill::Rows)
                              : zb::stats::matrix_eigenvalue_analysis_modified(data.view());
    return ret(std::move(r), [](auto&& m) { return array(std::move(m)); });
}
