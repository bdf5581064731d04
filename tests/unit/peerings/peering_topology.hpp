#pragma once
// Two subscriptions on the simulated cloud, with the peerings a spoke meets in a migration:
//   spoke (A)  <-> hub (B, gateway transit, VPN gateway)     the spoke uses the hub's gateway
//   spoke (A)  <-> plain (A, no gateway transit)
//   spoke (A)   -> virtual hub VNet HV_vhub1_<guid> (A)
//   spoke (A)   -> transit (A), named with the controller's prefix
//   er (B) holds an ExpressRoute gateway.
#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_fixture.hpp"

namespace dm::testing {

inline const std::string SUB_A = "aaaaaaaa-0000-4000-8000-00000000000a";
inline const std::string SUB_B = "bbbbbbbb-0000-4000-8000-00000000000b";
inline const std::string HUB_GUID = "0f1e2d3c-4b5a-4697-8877-665544332211";
inline const std::string CONTROLLER_PREFIX = "zentrova-";

struct PeeringWorld {
  std::string spoke = vnetId(SUB_A, "rg-spoke", "spoke-vnet");
  std::string hub = vnetId(SUB_B, "RG-Hub", "hub-vnet");
  std::string plain = vnetId(SUB_A, "rg-plain", "plain-vnet");
  std::string vhub = vnetId(SUB_A, "RG_vhub1_" + HUB_GUID, "HV_vhub1_" + HUB_GUID);
  std::string transit = vnetId(SUB_A, "rg-transit", "transit-vnet");
  std::string er = vnetId(SUB_B, "rg-er", "er-vnet");
};

/// A peering body for inside a VNet.
Document peeringBody(const std::string& vnetId, const std::string& name, const std::string& remoteVnetId,
                     bool allowGatewayTransit, bool useRemoteGateways, const std::string& state = "Connected");

/// A lock body on `scope`.
Document lockBody(const std::string& scope, const std::string& name, const std::string& level = "CanNotDelete");

/// The topology above; `locks` go into its "locks" section.
Document peeringTopology(const PeeringWorld& world, const Document& locks = Document::array());

/// Each VNet's peerings as the cloud holds them: VNet name -> peering name -> {remote (lower case), four
/// flags, state}; keys sorted, so list order does not count. What a round trip must keep.
nlohmann::json peeringView(SimFixture& sim, const PeeringWorld& world);

}  // namespace dm::testing
