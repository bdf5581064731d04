#pragma once
// The restore check: every difference between two states of a simulated cloud (the topology document
// dm-armsim serves at /_sim/state), property by property. The demo, the end-to-end tests, the benchmark
// and dm-topology diff all judge "restored" by this one comparison.
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::driver {

/// The differences, one line each: "~ where: before -> after", "- where: before", "+ where: after".
/// Empty when the two states agree on every property of every resource, lock, controller entry and
/// anything else the documents hold.
///
/// `where` names the innermost element that has an `id` (the whole ID, which Azure compares without
/// regard to case) and the path of the property below it, e.g.
///   ~ /subscriptions/s/.../virtualNetworks/v/subnets/web properties.routeTable.id: <id> -> <id>
/// List elements are matched by `id`, else by `name`, else by position, so a resource written back or
/// re-created at another place in its list compares equal; lists of plain values compare in order;
/// `id` members (references to resources included) compare without regard to case, as Azure does.
///
/// Left out: what Azure itself changes on any write of a resource: `etag`, `provisioningState`,
/// `resourceGuid`, `systemData` (creation and change times and authors), `peeringSyncLevel`, and a
/// `peeringState` that goes between "Initiated" and "Connected" (a peering syncing with its other end).
std::vector<std::string> topologyDiff(const Document& before, const Document& after);

}  // namespace dm::driver
