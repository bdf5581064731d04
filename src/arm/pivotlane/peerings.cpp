// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
Document SwitchTraffic::deletePeerings(const Document&, const std::string&, const azure::VirtualNetwork&,
                                       azure::NetworkManagementClient*, const Document&) {
  throw NotImplementedError("SwitchTraffic::deletePeerings");
}
void SwitchTraffic::addPeerings(const Document&) { throw NotImplementedError("SwitchTraffic::addPeerings"); }
Document SwitchTraffic::disableUseRemoteGwInPeering(const std::string&, azure::NetworkManagementClient&,
                                                    const azure::VirtualNetwork&, const Document&) {
  throw NotImplementedError("SwitchTraffic::disableUseRemoteGwInPeering");
}
void SwitchTraffic::restoreUseRemoteGwInPeering(azure::NetworkManagementClient&, const Document&) {
  throw NotImplementedError("SwitchTraffic::restoreUseRemoteGwInPeering");
}
void SwitchTraffic::deleteVnetLock(const AzureCredentialPtr&, const std::optional<azure::VirtualNetwork>&, int) {
  throw NotImplementedError("SwitchTraffic::deleteVnetLock");
}
}  // namespace dm::arm::pivotlane
