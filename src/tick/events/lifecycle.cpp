// Python entry of the limit-order lifecycle reconstruction.
#include "tick/events/lifecycle_py.hpp"

ZB_FUNCTION(reconstruct_limit_order_lifecycle, 2, "", "ticks_array", "snaps_array") {
    return zb::lifecycle::reconstruct(call, "ticks_array需要至少7列");
}
