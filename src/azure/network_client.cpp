// Network client: builds Resource Manager paths and maps bodies to model objects.
#include "dm/azure/network_client.hpp"

#include <map>
#include <mutex>

namespace dm::azure {
namespace {

std::string subscriptionPath(const std::string& subscriptionId) {
  return "/subscriptions/" + urlEncode(subscriptionId);
}

std::string groupPath(const std::string& subscriptionId, const std::string& resourceGroup) {
  return subscriptionPath(subscriptionId) + "/resourceGroups/" + urlEncode(resourceGroup);
}

std::string networkPath(const std::string& subscriptionId, const std::string& resourceGroup) {
  return groupPath(subscriptionId, resourceGroup) + "/providers/Microsoft.Network";
}

std::string vnetPath(const std::string& subscriptionId, const std::string& resourceGroup,
                     const std::string& vnet) {
  return networkPath(subscriptionId, resourceGroup) + "/virtualNetworks/" + urlEncode(vnet);
}

template <class T>
std::vector<T> listOf(ArmPipeline& pipeline, const std::string& path) {
  std::vector<T> out;
  for (const auto& item : pipeline.list(path, NETWORK_API_VERSION)) out.push_back(T::fromJson(item));
  return out;
}

// A body read from Azure goes back guarded by the etag it was read with, so a change made by someone
// else in between is refused (412) instead of overwritten; a body not read from Azure has none.
template <class T>
Poller<T> putOf(ArmPipeline& pipeline, const std::string& path, const T& object) {
  const Document& etag = get(object.raw, "etag");
  const auto ifMatch = etag.is_string() ? std::optional<std::string>(etag.get<std::string>()) : std::nullopt;
  return Poller<T>(pipeline.put(path, NETWORK_API_VERSION, object.toJson(), ifMatch),
                   [](const Document& body) { return T::fromJson(body); });
}

}  // namespace

SubnetsOperations::SubnetsOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId)
    : pipeline_(std::move(pipeline)), subscriptionId_(std::move(subscriptionId)) {}

std::vector<Subnet> SubnetsOperations::list(const std::string& resourceGroup, const std::string& vnetName) {
  return listOf<Subnet>(*pipeline_, vnetPath(subscriptionId_, resourceGroup, vnetName) + "/subnets");
}

Subnet SubnetsOperations::get(const std::string& resourceGroup, const std::string& vnetName,
                              const std::string& subnetName) {
  return Subnet::fromJson(
      pipeline_->get(vnetPath(subscriptionId_, resourceGroup, vnetName) + "/subnets/" + urlEncode(subnetName),
                     NETWORK_API_VERSION));
}

Poller<Subnet> SubnetsOperations::begin_create_or_update(const std::string& resourceGroup,
                                                         const std::string& vnetName,
                                                         const std::string& subnetName,
                                                         const Subnet& subnet) {
  return putOf(*pipeline_,
               vnetPath(subscriptionId_, resourceGroup, vnetName) + "/subnets/" + urlEncode(subnetName),
               subnet);
}

// The latest listing, by lower-case "<resource group>/<name>" (shared by copies of the client, which may
// be used from several threads).
struct RouteTablesOperations::Listing {
  std::mutex mutex;
  std::map<std::string, RouteTable> tables;
};

namespace {

std::string listingKey(const std::string& resourceGroup, const std::string& name) {
  return toLower(resourceGroup) + "/" + toLower(name);
}

// The resource group of a route table's ID ("" when the ID has none).
std::string groupOf(const std::string& id) {
  const std::string lower = toLower(id);
  const std::string marker = "/resourcegroups/";
  const auto start = lower.find(marker);
  if (start == std::string::npos) return {};
  const auto from = start + marker.size();
  return id.substr(from, id.find('/', from) - from);
}

}  // namespace

RouteTablesOperations::RouteTablesOperations(std::shared_ptr<ArmPipeline> pipeline,
                                             std::string subscriptionId)
    : pipeline_(std::move(pipeline)),
      subscriptionId_(std::move(subscriptionId)),
      listing_(std::make_shared<Listing>()) {}

std::vector<RouteTable> RouteTablesOperations::remember(std::vector<RouteTable> tables) {
  std::map<std::string, RouteTable> byName;
  for (const RouteTable& table : tables)
    byName.insert_or_assign(listingKey(groupOf(table.id), table.name), table);
  std::lock_guard<std::mutex> lock(listing_->mutex);
  listing_->tables = std::move(byName);
  return tables;
}

std::optional<RouteTable> RouteTablesOperations::listed(const std::string& resourceGroup,
                                                        const std::string& routeTableName) const {
  std::lock_guard<std::mutex> lock(listing_->mutex);
  const auto found = listing_->tables.find(listingKey(resourceGroup, routeTableName));
  if (found == listing_->tables.end()) return std::nullopt;
  return found->second;
}

std::vector<RouteTable> RouteTablesOperations::list(const std::string& resourceGroup) {
  return remember(
      listOf<RouteTable>(*pipeline_, networkPath(subscriptionId_, resourceGroup) + "/routeTables"));
}

std::vector<RouteTable> RouteTablesOperations::list_all() {
  return remember(listOf<RouteTable>(
      *pipeline_, subscriptionPath(subscriptionId_) + "/providers/Microsoft.Network/routeTables"));
}

RouteTable RouteTablesOperations::get(const std::string& resourceGroup, const std::string& routeTableName) {
  return RouteTable::fromJson(pipeline_->get(
      networkPath(subscriptionId_, resourceGroup) + "/routeTables/" + urlEncode(routeTableName),
      NETWORK_API_VERSION));
}

Poller<RouteTable> RouteTablesOperations::begin_create_or_update(const std::string& resourceGroup,
                                                                 const std::string& routeTableName,
                                                                 const RouteTable& routeTable) {
  return putOf(*pipeline_,
               networkPath(subscriptionId_, resourceGroup) + "/routeTables/" + urlEncode(routeTableName),
               routeTable);
}

VirtualNetworksOperations::VirtualNetworksOperations(std::shared_ptr<ArmPipeline> pipeline,
                                                     std::string subscriptionId)
    : pipeline_(std::move(pipeline)), subscriptionId_(std::move(subscriptionId)) {}

std::vector<VirtualNetwork> VirtualNetworksOperations::list(const std::string& resourceGroup) {
  return listOf<VirtualNetwork>(*pipeline_, networkPath(subscriptionId_, resourceGroup) + "/virtualNetworks");
}

std::vector<VirtualNetwork> VirtualNetworksOperations::list_all() {
  return listOf<VirtualNetwork>(
      *pipeline_, subscriptionPath(subscriptionId_) + "/providers/Microsoft.Network/virtualNetworks");
}

VirtualNetwork VirtualNetworksOperations::get(const std::string& resourceGroup, const std::string& vnetName) {
  return VirtualNetwork::fromJson(
      pipeline_->get(vnetPath(subscriptionId_, resourceGroup, vnetName), NETWORK_API_VERSION));
}

VirtualNetworkPeeringsOperations::VirtualNetworkPeeringsOperations(std::shared_ptr<ArmPipeline> pipeline,
                                                                   std::string subscriptionId)
    : pipeline_(std::move(pipeline)), subscriptionId_(std::move(subscriptionId)) {}

std::vector<VirtualNetworkPeering> VirtualNetworkPeeringsOperations::list(const std::string& resourceGroup,
                                                                          const std::string& vnetName) {
  return listOf<VirtualNetworkPeering>(
      *pipeline_, vnetPath(subscriptionId_, resourceGroup, vnetName) + "/virtualNetworkPeerings");
}

VirtualNetworkPeering VirtualNetworkPeeringsOperations::get(const std::string& resourceGroup,
                                                            const std::string& vnetName,
                                                            const std::string& peeringName) {
  return VirtualNetworkPeering::fromJson(pipeline_->get(vnetPath(subscriptionId_, resourceGroup, vnetName) +
                                                            "/virtualNetworkPeerings/" +
                                                            urlEncode(peeringName),
                                                        NETWORK_API_VERSION));
}

Poller<VirtualNetworkPeering> VirtualNetworkPeeringsOperations::begin_create_or_update(
    const std::string& resourceGroup, const std::string& vnetName, const std::string& peeringName,
    const VirtualNetworkPeering& peering) {
  return putOf(*pipeline_,
               vnetPath(subscriptionId_, resourceGroup, vnetName) + "/virtualNetworkPeerings/" +
                   urlEncode(peeringName),
               peering);
}

Poller<bool> VirtualNetworkPeeringsOperations::begin_delete(const std::string& resourceGroup,
                                                            const std::string& vnetName,
                                                            const std::string& peeringName) {
  return Poller<bool>(pipeline_->del(vnetPath(subscriptionId_, resourceGroup, vnetName) +
                                         "/virtualNetworkPeerings/" + urlEncode(peeringName),
                                     NETWORK_API_VERSION),
                      [](const Document&) { return true; });
}

NetworkManagementClient::NetworkManagementClient(std::shared_ptr<TokenCredential> credential,
                                                 const std::string& subscriptionId)
    : NetworkManagementClient(ArmPipeline::open(std::move(credential)), subscriptionId) {}

NetworkManagementClient::NetworkManagementClient(std::shared_ptr<ArmPipeline> pipeline,
                                                 const std::string& subscriptionId)
    : subscriptionId_(subscriptionId),
      subnets(pipeline, subscriptionId),
      route_tables(pipeline, subscriptionId),
      virtual_networks(pipeline, subscriptionId),
      virtual_network_peerings(pipeline, subscriptionId) {}

}  // namespace dm::azure
