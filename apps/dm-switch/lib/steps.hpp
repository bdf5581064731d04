#pragma once
// The steps of a VNet's switch, in their documented order, over SwitchTraffic's operations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/arm/pivotlane.hpp"
#include "dm/azure/network_client.hpp"
#include "engine.hpp"

namespace dm::driver {

/// What the steps of one VNet share: the option map, the credential and client of its subscription,
/// the VNet as read at the start, and the forward discovery once the subnet step made it.
struct VnetWork {
  Document yaml;  // the run's option map for this VNet
  std::string subscriptionId;
  arm::res::AzureCredentialPtr cred;
  std::unique_ptr<azure::NetworkManagementClient> client;
  azure::VirtualNetwork vnet;
  Document exclude;  // name prefix of controller-created peerings, or null
  std::optional<arm::pivotlane::DiscoveryResult> forwardDiscovery;
  Document forwardMap = Document::object();
  /// The peerings a switch may delete, with their remote ends: read once, by the first step that needs it.
  std::optional<Document> deletablePeerings;
};

/// Every step, in forward order: vnet_lock, subnets, propagation, peerings, remote_gateways, domain.
std::vector<std::unique_ptr<Step>> makeSteps(VnetWork& work);

/// The peering properties map of one end of a peering, as the undo records keep it.
Document peeringProperties(const azure::VirtualNetworkPeering& peering);

}  // namespace dm::driver
