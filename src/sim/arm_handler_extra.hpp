#pragma once
// Further Resource Manager routes of the simulated cloud: management locks (Microsoft.Authorization/locks
// at subscription, group and resource level) and Resource Graph queries.
#include "sim/arm_handler.hpp"

namespace dm::sim {

/// Adds the lock and Resource Graph routes to `handler`, over its cloud.
void installArmExtraRoutes(ArmHandler& handler);

}  // namespace dm::sim
