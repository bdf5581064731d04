#pragma once
// Traffic switching of one VNet and its undo. All operations are static; no instance is made.
//
// Process-wide state and threads: `DryRun` is one plain flag for the whole process (set it once, before
// any operation runs); the operations also read the run context (res::Globals), the YAML context, the
// ArmContext, the Terraform writer, the controller client and the loggers, all process-wide. Call the
// operations from one thread at a time: they take no lock of their own and work on the VNet that
// Globals::yaml describes. The clients and credentials they are given may be shared between threads.
//
// Records returned for a later undo (propagation, peering pair, remote-gateway records) are Documents
// whose key order is part of the contract: the driver stores them in its undo file as they come.
// "none" results are std::nullopt or a null Document, as each declaration says.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dm/arm/res/case_insensitive.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/azure/models.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/azure/resource_graph_client.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"
#include "dm/core/ip_network.hpp"

namespace dm::arm::pivotlane {

using res::AzureCredentialPtr;

/// Original route-table name -> original route table, names compared without regard to case.
using OrgRouteTableInfo = res::CIDict<azure::RouteTable>;

/// Result of discoverRouteTable: "name:resourceGroup" of each staged table, and the originals (revert only).
struct DM_API DiscoveryResult {
  std::vector<std::string> stagedUdrLst;
  OrgRouteTableInfo orgRouteTableInfo;
};

/// The remote end of a peering as getRemotePeering finds it (std::nullopt stands for four nones).
struct DM_API RemotePeering {
  std::string remoteRgName;
  std::string remoteVnetName;
  std::string remotePeeringName;
  azure::VirtualNetworkPeering remotePeering;
};

/// A transit gateway's VNet with a credential of its subscription (std::nullopt stands for two nones).
struct DM_API TransitVnet {
  AzureCredentialPtr cred;
  azure::VirtualNetwork vnet;
};

class DM_API SwitchTraffic {
 public:
  static bool DryRun;
  static constexpr const char* VPN = "Vpn";
  static constexpr const char* ER = "ExpressRoute";
  /// Azure region -> short code, exact keys.
  static const Document& region();

  static void setDryRun();

  // Naming rules.
  /// True when the first of `prefixes` to hold `ip` exists. Throws std::invalid_argument for an `ip` that
  /// is not a strict network (host bits set included) or an element of the other IP version met first.
  static bool isExpectedVpcPrefix(const std::string& ip, const std::vector<IpNetwork>& prefixes);
  /// The map's name under "<vpcId>-<accountId>", else "<vpcName>-<accountId>-gw".
  static std::string deduceGwName(const Document& vpcAid2GwNameMap, const Document& vpcId,
                                  const Document& vpcName, const Document& accountId);
  /// "azu-<region code>-<four parts as 02x hex>-gw". Throws LookupError for a region outside the table,
  /// std::invalid_argument for fewer than four parts or a part that is not a decimal integer.
  static std::string deduceGwNameWithSubnetCidr(const std::string& regionId, const std::string& cidr);
  /// "azu-<region code>-transit-gw". Throws LookupError for a region outside the table.
  static std::string deduceTransitNameWithRegion(const std::string& regionId);

  // Controller operations.
  static void disableSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                          const std::string& gw_name = "");
  static void enableSingleIPSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                 const std::string& gw_name = "");
  static std::optional<TransitVnet> getTransitVnet(const std::string& api_endpoint_url = "",
                                                   const std::string& CID = "",
                                                   const std::string& gw_name = "");
  static void attach_spoke_domain(bool attach);

  // Discovery. `rtb_target_rtb_map` is a map of names (a Document object) owned by the caller.
  /// `yaml["allow_vnet_cidrs"]` holds the allowed networks as CIDR texts.
  static std::vector<std::string> discoverVpcCidr(const azure::VirtualNetwork& vnet, const Document& yaml);
  /// Appends the IDs of the subnets that reference `rtb`.
  static void discoverSubnetAssociation(const azure::RouteTable& rtb, std::vector<std::string>& assocs);
  /// True for the VNet's staged main tables (<prefix>-main-1/-2 in the VNet's resource group).
  /// Throws LookupError for an ID without a resource group.
  static bool isMainRtb(const azure::VirtualNetwork& vnet, const azure::RouteTable& rtb);
  /// Fills `rtb_target_rtb_map` (original -> staged, or staged -> original on revert). Throws what the
  /// client throws, and LookupError on revert when a staged table's original no longer exists.
  static DiscoveryResult discoverRouteTable(azure::NetworkManagementClient& network_client, bool revert,
                                            const azure::VirtualNetwork& vnet, Document& rtb_target_rtb_map);
  /// Logs each subnet with the route table it is associated to now. Throws what the client throws.
  static void discoverSubnets(azure::NetworkManagementClient& network_client,
                              const azure::VirtualNetwork& vnet);

  // Subnet switching.
  /// Moves each subnet to its staged table (forward) or back (revert), one write per subnet, and hands
  /// forward associations to the Terraform writer. Throws LookupError for a missing option before any
  /// subnet moves; logs and returns when a main table cannot be read; lets client and writer errors through.
  static void updateSubnetAssociation(const Document& yaml, bool revert,
                                      azure::NetworkManagementClient& network_client,
                                      const azure::VirtualNetwork& vnet, const Document& rtb_target_rtb_map,
                                      const OrgRouteTableInfo& orgRouteTableInfo);

  // Route propagation.
  /// The propagation records of the staged tables whose flag it changed (a list, possibly empty).
  static Document setDisableAllRouteTablePropagationInVnet(
      const Document& args, azure::NetworkManagementClient& network_client, const azure::VirtualNetwork& vnet,
      const std::vector<std::string>& stagedUdrLst, const Document& rtb_target_rtb_map, bool disableFlag);
  /// A propagation record, or null when the flag already had that value or any step failed (logged).
  static Document setDisableRouteTablePropagation(azure::NetworkManagementClient& network_client,
                                                  const azure::VirtualNetwork& vnet,
                                                  const std::string& rtbName, bool disableFlag);
  /// Enables propagation on each recorded table. Throws LookupError for a record without its keys.
  static void restoreRouteTablePropagationInVnet(azure::NetworkManagementClient& network_client,
                                                 const Document& rtbPropList);

  // Look-ups.
  static azure::QueryResponse getResources(const std::string& strQuery, const AzureCredentialPtr& cred);
  static bool isVnetWithVng(const AzureCredentialPtr& cred, const azure::VirtualNetwork& vnet,
                            const std::string& vngType);
  static std::optional<RemotePeering> getRemotePeering(const AzureCredentialPtr& cred,
                                                       const std::string& remotePeeringVnetId,
                                                       const std::string& localPeerId);
  static std::optional<azure::VirtualNetwork> getVnet(const std::string& vnetName,
                                                      azure::NetworkManagementClient& network_client);

  // Peerings and remote gateways.
  static Document deletePeerings(const Document& YAML, const std::string& subscriptionId,
                                 const azure::VirtualNetwork& vnet,
                                 azure::NetworkManagementClient* local_network_client = nullptr,
                                 const Document& exclude = nullptr);
  static void addPeerings(const Document& peeringPairList);
  static Document disableUseRemoteGwInPeering(const std::string& subscriptionId,
                                              azure::NetworkManagementClient& local_network_client,
                                              const azure::VirtualNetwork& vnet,
                                              const Document& exclude = nullptr);
  static void restoreUseRemoteGwInPeering(azure::NetworkManagementClient& local_network_client,
                                          const Document& peeringPropList);

  // Locks. An absent VNet (std::nullopt) returns at once.
  static void deleteVnetLock(const AzureCredentialPtr& cred, const std::optional<azure::VirtualNetwork>& vnet,
                             int indent = 0);
};

}  // namespace dm::arm::pivotlane
