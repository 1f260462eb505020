// Test entry for the float64 hash join: its reference road.
#include "binding/binding.hpp"
#include "tables/numeric_join_py.hpp"

using namespace zb::py;

ZB_FUNCTION(fast_merge_reference, 4,
            "fast_merge on the KeyIndex road (per-row key gathering, pairs appended as found): the reference "
            "of the default road.",
            "left_data", "right_data", "left_keys", "right_keys", "how") {
    return zb::join::numeric::fast_merge_call(call, true);
}
