// Placeholder until this area lands: every operation throws NotImplementedError.
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
void SwitchTraffic::disableSnat(const std::string&, const std::string&, const std::string&) {
  throw NotImplementedError("SwitchTraffic::disableSnat");
}
void SwitchTraffic::enableSingleIPSnat(const std::string&, const std::string&, const std::string&) {
  throw NotImplementedError("SwitchTraffic::enableSingleIPSnat");
}
std::optional<TransitVnet> SwitchTraffic::getTransitVnet(const std::string&, const std::string&, const std::string&) {
  throw NotImplementedError("SwitchTraffic::getTransitVnet");
}
void SwitchTraffic::attach_spoke_domain(bool) { throw NotImplementedError("SwitchTraffic::attach_spoke_domain"); }
}  // namespace dm::arm::pivotlane
