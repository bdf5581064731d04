// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
std::vector<std::string> SwitchTraffic::discoverVpcCidr(const azure::VirtualNetwork&, const Document&) {
  throw NotImplementedError("SwitchTraffic::discoverVpcCidr");
}
void SwitchTraffic::discoverSubnetAssociation(const azure::RouteTable&, std::vector<std::string>&) {
  throw NotImplementedError("SwitchTraffic::discoverSubnetAssociation");
}
bool SwitchTraffic::isMainRtb(const azure::VirtualNetwork&, const azure::RouteTable&) {
  throw NotImplementedError("SwitchTraffic::isMainRtb");
}
DiscoveryResult SwitchTraffic::discoverRouteTable(azure::NetworkManagementClient&, bool, const azure::VirtualNetwork&,
                                                  Document&) {
  throw NotImplementedError("SwitchTraffic::discoverRouteTable");
}
void SwitchTraffic::discoverSubnets(azure::NetworkManagementClient&, const azure::VirtualNetwork&) {
  throw NotImplementedError("SwitchTraffic::discoverSubnets");
}
}  // namespace dm::arm::pivotlane
