#pragma once
// Azure network management client: the calls the switching operations make, by their SDK names.
// Every call raises AzureError on failure ("(Code) Message"); long-running calls return a Poller.
// A begin_create_or_update of an object read from Azure sends If-Match with the etag of that read (none
// when the read had none): a resource changed since is refused with 412 PreconditionFailed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

inline constexpr const char* NETWORK_API_VERSION = "2024-05-01";

class DM_API SubnetsOperations {
 public:
  SubnetsOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId);
  std::vector<Subnet> list(const std::string& resourceGroup, const std::string& vnetName);
  Subnet get(const std::string& resourceGroup, const std::string& vnetName, const std::string& subnetName);
  /// PUTs the whole subnet (subnet.toJson()).
  Poller<Subnet> begin_create_or_update(const std::string& resourceGroup, const std::string& vnetName,
                                        const std::string& subnetName, const Subnet& subnet);

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
  std::string subscriptionId_;
};

class DM_API RouteTablesOperations {
 public:
  RouteTablesOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId);
  std::vector<RouteTable> list(const std::string& resourceGroup);
  std::vector<RouteTable> list_all();
  RouteTable get(const std::string& resourceGroup, const std::string& routeTableName);
  Poller<RouteTable> begin_create_or_update(const std::string& resourceGroup,
                                            const std::string& routeTableName, const RouteTable& routeTable);
  /// The route table of that name in that resource group (both without regard to case) as this client's
  /// latest list() or list_all() returned it, without a request; nullopt when that listing did not hold
  /// it. For what a listing a moment ago tells for sure, such as a table's ID; read anything that may
  /// have changed since with get().
  std::optional<RouteTable> listed(const std::string& resourceGroup, const std::string& routeTableName) const;

 private:
  struct Listing;
  std::vector<RouteTable> remember(std::vector<RouteTable> tables);

  std::shared_ptr<ArmPipeline> pipeline_;
  std::string subscriptionId_;
  std::shared_ptr<Listing> listing_;
};

class DM_API VirtualNetworksOperations {
 public:
  VirtualNetworksOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId);
  std::vector<VirtualNetwork> list(const std::string& resourceGroup);
  std::vector<VirtualNetwork> list_all();
  VirtualNetwork get(const std::string& resourceGroup, const std::string& vnetName);

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
  std::string subscriptionId_;
};

class DM_API VirtualNetworkPeeringsOperations {
 public:
  VirtualNetworkPeeringsOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId);
  std::vector<VirtualNetworkPeering> list(const std::string& resourceGroup, const std::string& vnetName);
  VirtualNetworkPeering get(const std::string& resourceGroup, const std::string& vnetName,
                            const std::string& peeringName);
  Poller<VirtualNetworkPeering> begin_create_or_update(const std::string& resourceGroup,
                                                       const std::string& vnetName,
                                                       const std::string& peeringName,
                                                       const VirtualNetworkPeering& peering);
  /// Poller result is true when the operation completed.
  Poller<bool> begin_delete(const std::string& resourceGroup, const std::string& vnetName,
                            const std::string& peeringName);

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
  std::string subscriptionId_;
};

class DM_API NetworkManagementClient {
 public:
  /// Opens a client of `subscriptionId` on the current ArmContext (endpoints and transport).
  NetworkManagementClient(std::shared_ptr<TokenCredential> credential, const std::string& subscriptionId);
  NetworkManagementClient(std::shared_ptr<ArmPipeline> pipeline, const std::string& subscriptionId);

  const std::string& subscriptionId() const { return subscriptionId_; }

 private:
  std::string subscriptionId_;

 public:
  SubnetsOperations subnets;
  RouteTablesOperations route_tables;
  VirtualNetworksOperations virtual_networks;
  VirtualNetworkPeeringsOperations virtual_network_peerings;
};

}  // namespace dm::azure
