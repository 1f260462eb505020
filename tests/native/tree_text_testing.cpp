// Test entries for the number and time texts of the price tree.
#include "binding/binding.hpp"
#include "tick/price_tree/number_text.hpp"

using namespace zb::py;

// Passes Python numbers straight to the zb::tree text functions and returns their strings, with no
// range checks of its own on the digit count or the seconds. An argument that fails to parse ends
// the call with nullptr before any formatting.
ZB_FUNCTION(tree_fixed_decimals, 2, "Fixed-point text of v with exactly `decimals` digits.", "v", "decimals") {
    double v = 0;
    int32_t k = 0;
    if (!call.arg<kind::Float>(0, v) || !call.arg<kind::I32>(1, k)) return nullptr;
    return to_py(zb::tree::fixed_decimals(v, k));
}

ZB_FUNCTION(tree_shortest_text, 1, "Shortest round-trip text of v.", "v") {
    double v = 0;
    if (!call.arg<kind::Float>(0, v)) return nullptr;
    return to_py(zb::tree::shortest_text(v));
}

ZB_FUNCTION(tree_utc_text, 1, "UTC calendar text of whole seconds t.", "t") {
    int64_t t = 0;
    if (!call.arg<kind::I64>(0, t)) return nullptr;
    return to_py(zb::tree::format_utc_seconds(t));
}
