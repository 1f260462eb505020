// Registration routines of the agent subsystem, called by the module's registration at their
// place in the order.
#pragma once
#include "binding/binding.hpp"

namespace zb::agents {
bool register_agent_trading_feature_functions(PyObject* module);
bool register_agent_simulator_functions(PyObject* module);
}  // namespace zb::agents
