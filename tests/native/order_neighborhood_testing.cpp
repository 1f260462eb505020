// Test entry for the order neighbourhood analysis: its reference road.
#include "binding/binding.hpp"
#include "tick/order_ids/order_neighborhood_py.hpp"

using namespace zb::py;

// Hands the whole call to the shared order neighbourhood entry with its second argument set to
// true, so argument parsing and result building are done there and not repeated here.
ZB_FUNCTION(order_neighborhood_reference, 4,
            "order_neighborhood_analysis on the hash-map table build and the row that reads each neighbour "
            "once per use (the reference of the default road).",
            "ask_order", "bid_order", "volume", "exchtime", "neighborhood_type", "fixed_range", "percentage_range",
            "num_threads", "timeout_ms") {
    return zb::neighborhood::pyin::order_neighborhood_call(call, true);
}
