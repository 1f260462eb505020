// Test entry: the parallel column-wise correlation with a pool build that fails.
#include "binding/binding.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/column_correlation.hpp"

using namespace zb::py;

ZB_FUNCTION(corrwith_failing_pool, 3,
            "The parallel column-wise correlation kernel after injecting a pool-build failure "
            "carrying io_text.",
            "df1", "df2", "io_text") {
    ArrayRef<double, 2> x, y;
    std::string text;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::F64Arr2>(1, y) || !call.arg<kind::Str>(2, text))
        return nullptr;
    // The failure is injected only after all arguments have converted, so a bad argument cannot
    // leave it pending for a later call. It must come before corrwith, whose pool build is meant
    // to meet it.
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    return ret(zb::stats::corrwith(x.view(), y.view(), 0, true, true), [](auto&& v) { return array(std::move(v)); });
}
