// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
void SwitchTraffic::updateSubnetAssociation(const Document&, bool, azure::NetworkManagementClient&,
                                            const azure::VirtualNetwork&, const Document&,
                                            const OrgRouteTableInfo&) {
  throw NotImplementedError("SwitchTraffic::updateSubnetAssociation");
}
}  // namespace dm::arm::pivotlane
