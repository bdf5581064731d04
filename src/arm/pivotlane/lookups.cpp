// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
azure::QueryResponse SwitchTraffic::getResources(const std::string&, const AzureCredentialPtr&) {
  throw NotImplementedError("SwitchTraffic::getResources");
}
bool SwitchTraffic::isVnetWithVng(const AzureCredentialPtr&, const azure::VirtualNetwork&, const std::string&) {
  throw NotImplementedError("SwitchTraffic::isVnetWithVng");
}
std::optional<RemotePeering> SwitchTraffic::getRemotePeering(const AzureCredentialPtr&, const std::string&,
                                                             const std::string&) {
  throw NotImplementedError("SwitchTraffic::getRemotePeering");
}
std::optional<azure::VirtualNetwork> SwitchTraffic::getVnet(const std::string&, azure::NetworkManagementClient&) {
  throw NotImplementedError("SwitchTraffic::getVnet");
}
}  // namespace dm::arm::pivotlane
