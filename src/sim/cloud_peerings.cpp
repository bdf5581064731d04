// Peering rules of the simulated cloud. Peerings are plain resources for now: created, read and deleted
// as written. The state of both ends, the remote VNet and gateway transit are checked here as rules grow.
#include "sim/cloud.hpp"

namespace dm::sim {

void installPeeringRules(SimCloud&) {}

}  // namespace dm::sim
