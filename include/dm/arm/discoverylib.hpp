#pragma once
// What the switching logic takes from the discovery stage: resource-ID positions, the in-use test of a
// route table, and the name fragments of the vendor's spoke gateway subnets.
#include <string>
#include <vector>

#include "dm/azure/models.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::discoverylib {

class DM_API DiscoveryLib {
 public:
  static constexpr int SUB_I = 2;
  static constexpr int RG_I = 4;
  static constexpr int VNET_I = 8;
  static constexpr int PEER_I = -1;

  /// True when one of the route table's subnet references (its `subnets`) is a subnet of `vnet`: an ID
  /// "<vnet id>/subnets/<name>", compared without regard to case. False for a VNet without an ID.
  static bool isRouteTableUsedInVnet(const azure::RouteTable& routeTable, const azure::VirtualNetwork& vnet);

  /// A subnet whose name contains one of these (case-sensitive) holds a spoke gateway:
  /// "zentrova-spoke-gw" and "zentrova-spoke-hagw".
  static const std::vector<std::string> zentrovaSpokeSubnetNames;
};

}  // namespace dm::arm::discoverylib
