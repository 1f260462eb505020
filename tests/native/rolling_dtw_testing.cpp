// Test entry for the rolling DTW distance with a pool build that fails (the kernel is compiled
// into the test extension, so the injected failure reaches its pool build).
#include "binding/binding.hpp"
#include "core/thread_pool.hpp"
#include "series/time_series/rolling_dtw.hpp"

using namespace zb::py;

ZB_FUNCTION(rolling_dtw_with_failed_pool, 3,
            "rolling_dtw_distance's kernel after injecting a failed pool build with the given OS text.",
            "son", "exchtime", "io_text") {
    ArrayRef<double, 1> son, exchtime;
    std::string text;
    if (!call.arg<kind::F64Arr1>(0, son) || !call.arg<kind::F64Arr1>(1, exchtime) || !call.arg<kind::Str>(2, text))
        return nullptr;
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    const double tmpl[3] = {1.0, 2.0, 4.0};
    return ret(zb::ts::rolling_dtw(son.view(), zb::ArrayView1<double>{tmpl, 3, 1}, exchtime.view(), 1.0),
               [](auto&& v) { return array(std::move(v)); });
}
