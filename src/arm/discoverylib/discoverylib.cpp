#include "dm/arm/discoverylib.hpp"

#include "core/replaceable.hpp"
#include "dm/arm/res/case_insensitive.hpp"

namespace dm::arm::discoverylib {
namespace {

Replaceable<DiscoveryLib>& instance() {
  static Replaceable<DiscoveryLib> holder;
  return holder;
}

}  // namespace

bool DiscoveryLib::isRouteTableUsedInVnet(const azure::RouteTable& routeTable,
                                          const azure::VirtualNetwork& vnet) {
  return instance().get()->doIsRouteTableUsedInVnet(routeTable, vnet);
}

std::vector<std::string> DiscoveryLib::zentrovaSpokeSubnetNames() {
  return instance().get()->doZentrovaSpokeSubnetNames();
}

DiscoveryLib& DiscoveryLib::current() { return *instance().get(); }

void DiscoveryLib::setCurrent(std::shared_ptr<DiscoveryLib> replacement) {
  instance().set(std::move(replacement));
}

bool DiscoveryLib::doIsRouteTableUsedInVnet(const azure::RouteTable& routeTable,
                                            const azure::VirtualNetwork& vnet) const {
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

std::vector<std::string> DiscoveryLib::doZentrovaSpokeSubnetNames() const {
  return {"zentrova-spoke-gw", "zentrova-spoke-hagw"};
}

}  // namespace dm::arm::discoverylib
