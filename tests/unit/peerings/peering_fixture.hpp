#pragma once
// The peering topology with credentials as a run has them: YamlContext hands out each subscription's
// service principal, whose tokens come from a simulated Azure AD.
#include <memory>
#include <string>

#include "dm/arm/pivotlane.hpp"
#include "dm/logconf.hpp"
#include "support/log_capture.hpp"
#include "unit/peerings/peering_topology.hpp"

namespace dm::testing {

class PeeringFixture {
 public:
  /// `withRemoteCredential` false leaves subscription B out of the input's credentials. `topology` null:
  /// peeringTopology(world, locks).
  explicit PeeringFixture(const Document& locks = Document::array(), bool withRemoteCredential = true,
                          const Document& topology = nullptr);
  ~PeeringFixture();

  PeeringWorld world;
  std::unique_ptr<SimFixture> sim;
  /// The operations' lines; the transport's request lines are left out, as only one door writes them.
  LogCapture log{{logconf::AZURE_LOGGER}};

  /// The VNet as Azure returns it now.
  azure::VirtualNetwork vnet(const std::string& id);
  azure::NetworkManagementClient client(const std::string& subscriptionId) { return sim->client(subscriptionId); }
  nlohmann::json peeringView() { return testing::peeringView(*sim, world); }
  /// The credential of a subscription, as the operations obtain it.
  arm::res::AzureCredentialPtr cred(const std::string& subscriptionId);
};

}  // namespace dm::testing
