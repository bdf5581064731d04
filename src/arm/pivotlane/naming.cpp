// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
bool SwitchTraffic::isExpectedVpcPrefix(const std::string&, const std::vector<IpNetwork>&) {
  throw NotImplementedError("SwitchTraffic::isExpectedVpcPrefix");
}
std::string SwitchTraffic::deduceGwName(const Document&, const Document&, const Document&, const Document&) {
  throw NotImplementedError("SwitchTraffic::deduceGwName");
}
std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string&, const std::string&) {
  throw NotImplementedError("SwitchTraffic::deduceGwNameWithSubnetCidr");
}
std::string SwitchTraffic::deduceTransitNameWithRegion(const std::string&) {
  throw NotImplementedError("SwitchTraffic::deduceTransitNameWithRegion");
}
}  // namespace dm::arm::pivotlane
