#include "dm/arm/discoverylib.hpp"

#include "dm/arm/res/case_insensitive.hpp"

namespace dm::arm::discoverylib {

// The subnets that the gateway deployment stage creates for the primary and the HA spoke gateway.
const std::vector<std::string> DiscoveryLib::zentrovaSpokeSubnetNames = {"zentrova-spoke-gw",
                                                                         "zentrova-spoke-hagw"};

bool DiscoveryLib::isRouteTableUsedInVnet(const azure::RouteTable& routeTable,
                                          const azure::VirtualNetwork& vnet) {
  std::string vnetId = vnet.id;
  while (!vnetId.empty() && vnetId.back() == '/') vnetId.pop_back();
  if (vnetId.empty()) return false;
  // A subnet of the VNet has the ID <vnet id>/subnets/<name>; anything deeper or elsewhere is not one.
  const std::string prefix = vnetId + "/subnets/";
  for (const auto& subnet : routeTable.subnets) {
    if (!res::ci_startswith(subnet.id, prefix)) continue;
    const std::string_view name = std::string_view(subnet.id).substr(prefix.size());
    if (!name.empty() && name.find('/') == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace dm::arm::discoverylib
