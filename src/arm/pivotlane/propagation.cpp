// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
Document SwitchTraffic::setDisableAllRouteTablePropagationInVnet(const Document&, azure::NetworkManagementClient&,
                                                                 const azure::VirtualNetwork&,
                                                                 const std::vector<std::string>&, const Document&,
                                                                 bool) {
  throw NotImplementedError("SwitchTraffic::setDisableAllRouteTablePropagationInVnet");
}
Document SwitchTraffic::setDisableRouteTablePropagation(azure::NetworkManagementClient&,
                                                        const azure::VirtualNetwork&, const std::string&, bool) {
  throw NotImplementedError("SwitchTraffic::setDisableRouteTablePropagation");
}
void SwitchTraffic::restoreRouteTablePropagationInVnet(azure::NetworkManagementClient&, const Document&) {
  throw NotImplementedError("SwitchTraffic::restoreRouteTablePropagationInVnet");
}
}  // namespace dm::arm::pivotlane
