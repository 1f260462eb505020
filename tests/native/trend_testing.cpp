// Test entry for trend_fast's scalar path (the module picks the vector path where AVX exists).
#include "binding/binding.hpp"
#include "series/time_series/trend.hpp"

using namespace zb::py;

ZB_FUNCTION(trend_fast_path, 2, "trend_fast through the vector path (True, where available) or the scalar path.",
            "arr", "vector") {
    ArrayRef<double, 1> a;
    bool vector = false;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::Bool>(1, vector)) return nullptr;
    return tuple_steal({to_py(zb::ts::trend_fast(a.view(), vector)), to_py(vector && zb::ts::cpu_has_avx())});
}
