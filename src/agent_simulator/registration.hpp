#pragma once
#include "agent_trading_features/registration.hpp"
