// Adds the agent trading-feature functions and the agent simulations, each group in its fixed
// order; a name whose function is not built is skipped.
#include "agents/registration.hpp"

namespace zb::agents {

namespace {
bool add_in_order(PyObject* module, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const auto* def = zb::py::find_function(n))
            if (!zb::py::add_function(module, *def)) return false;
    return true;
}
}  // namespace

bool register_agent_trading_feature_functions(PyObject* module) {
    return add_in_order(module, {"compute_agent_trading_features", "compute_agent_trading_features_multi",
                                 "get_agent_feature_names", "get_agent_time_grid_feature_names",
                                 "get_agent_param_axis_feature_names"});
}

bool register_agent_simulator_functions(PyObject* module) {
    return add_in_order(module, {"simulate_momentum_agents_py", "simulate_buy_ratio_agents_py",
                                 "simulate_thematic_agents_py", "simulate_bottom_fishing_agents_py",
                                 "simulate_follow_flow_agents_py", "simulate_acceleration_follow_agents_py",
                                 "simulate_exhaustion_reversal_agents_py"});
}

}  // namespace zb::agents
