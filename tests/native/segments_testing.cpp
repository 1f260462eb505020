// Test entry for the run-id kernel with a lowered id limit.
#include "binding/binding.hpp"
#include "tables/segments.hpp"

using namespace zb::py;

// A lowered limit lets a short series reach the id bound; at the int32 bound a test would need
// more than two thousand million values. A failure in the kernel is raised as its own error.
ZB_FUNCTION(segment_ids_limited, 2,
            "identify_segments' kernel on a float64 series, with ids allowed up to max_id instead of "
            "the int32 bound.",
            "arr", "max_id") {
    ArrayRef<double, 1> a;
    int64_t max_id = 0;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::I64>(1, max_id)) return nullptr;
    if (max_id < 1) return raise(zb::value_error("max_id must be at least 1"));
    auto ids = zb::tables::segment_ids(a.view(), max_id);
    if (!ids) return raise(ids.error());
    return array(std::move(*ids));
}
