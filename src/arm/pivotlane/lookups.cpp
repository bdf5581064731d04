// Read-only look-ups: VNets by name, the far end of a peering, Resource Graph queries.
#include "arm/pivotlane/peering_support.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {

namespace {

using discoverylib::DiscoveryLib;
using peering_support::logger;

const char* const VNG_QUERY_TEMPLATE =
    "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
    "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '%s' | project "
    "properties.gatewayType";

std::string vngQuery(const std::string& gatewaySubnetId) {
  std::string query = VNG_QUERY_TEMPLATE;
  query.replace(query.find("%s"), 2, gatewaySubnetId);
  return query;
}

}  // namespace

azure::QueryResponse SwitchTraffic::getResources(const std::string& strQuery, const AzureCredentialPtr& cred) {
  if (!cred) throw ConfigError("a Resource Graph query needs a credential; none was given");
  const auto& credential = *cred;
  azure::ResourceGraphClient client(credential.getCSC());
  azure::QueryRequestOptions options;
  options.result_format = "objectArray";
  azure::QueryRequest request{{credential.getSubId()}, strQuery, options};
  // One request: a paged answer yields its first page only.
  return client.resources(request);
}

bool SwitchTraffic::isVnetWithVng(const AzureCredentialPtr& cred, const azure::VirtualNetwork& vnet,
                                  const std::string& vngType) {
  auto log = logger();
  const std::string query = vngQuery(vnet.id + "/subnets/GatewaySubnet");
  const azure::QueryResponse response = getResources(query, cred);
  if (response.total_records == 0) {
    log->info("- vnet " + vnet.name + " has no VNG");
    return false;
  }
  for (const auto& row : response.data) {
    if (has(row, "properties_gatewayType") && row["properties_gatewayType"] == vngType) {
      log->info("- vnet " + vnet.name + " has VNG - " + vngType);
      return true;
    }
  }
  log->info("- vnet " + vnet.name + " has VNG but NOT type " + vngType);
  return false;
}

std::optional<RemotePeering> SwitchTraffic::getRemotePeering(const AzureCredentialPtr&,
                                                             const std::string& remotePeeringVnetId,
                                                             const std::string& localPeerId) {
  auto log = logger();
  const std::string localSubscriptionId = idPart(localPeerId, DiscoveryLib::SUB_I);
  const std::string localRgName = idPart(localPeerId, DiscoveryLib::RG_I);
  const std::string localVnetName = idPart(localPeerId, DiscoveryLib::VNET_I);
  const std::string localPeeringName = idPart(localPeerId, DiscoveryLib::PEER_I);
  log->debug("  local subscription id: " + localSubscriptionId);
  log->debug("  local resource group: " + localRgName);
  log->debug("  local vnet name: " + localVnetName);
  log->debug("  local peering name: " + localPeeringName);

  const std::string remoteRgName = idPart(remotePeeringVnetId, DiscoveryLib::RG_I);
  const std::string remoteVnetName = idPart(remotePeeringVnetId, DiscoveryLib::VNET_I);
  const std::string remoteSubscriptionId = idPart(remotePeeringVnetId, DiscoveryLib::SUB_I);
  log->debug("  expected remote subscription id: " + remoteSubscriptionId);
  log->debug("  expected remote resource group: " + remoteRgName);
  log->debug("  expected remote vnet name: " + remoteVnetName);

  // The far end may live in another subscription: its own credential opens its client.
  auto remoteClient = peering_support::openNetworkClient(res::YamlContext().generateAzureCredential(remoteSubscriptionId),
                                                         remoteSubscriptionId);
  const auto remotePeerings = remoteClient.virtual_network_peerings.list(remoteRgName, remoteVnetName);

  // The whole VNet ID counts: spokes built from one template share group and VNet names across
  // subscriptions, and the hub's peering to another of them must never be taken for this one's.
  const std::string wantedSubscription = toLower(localSubscriptionId);
  const std::string wantedRg = toLower(localRgName);
  const std::string wantedVnet = toLower(localVnetName);
  for (const auto& peering : remotePeerings) {
    const std::string& pointsAt = peering_support::remoteVnetId(peering);
    if (toLower(idPart(pointsAt, DiscoveryLib::SUB_I)) == wantedSubscription &&
        toLower(idPart(pointsAt, DiscoveryLib::RG_I)) == wantedRg &&
        toLower(idPart(pointsAt, DiscoveryLib::VNET_I)) == wantedVnet) {
      log->debug("  remote peering name: " + peering.name);
      return RemotePeering{remoteRgName, remoteVnetName, peering.name, peering};
    }
  }
  log->info("  failed to found remote peering info for " + localPeeringName);
  return std::nullopt;
}

std::optional<azure::VirtualNetwork> SwitchTraffic::getVnet(const std::string& vnetName,
                                                            azure::NetworkManagementClient& network_client) {
  for (auto& vnet : network_client.virtual_networks.list_all()) {
    if (vnet.name == vnetName) return std::move(vnet);
  }
  return std::nullopt;
}

}  // namespace dm::arm::pivotlane
