#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {

bool SwitchTraffic::DryRun = false;

const Document& SwitchTraffic::region() {
  static const Document table = {
      {"eastus", "use"},         {"centralus", "usc"}, {"westus", "usw"},       {"westus2", "usw2"},
      {"northeurope", "eun"},    {"westeurope", "euw"}, {"southeastasia", "asse"}, {"japaneast", "jae"},
      {"chinaeast2", "che2"},    {"chinanorth2", "chn2"},
  };
  return table;
}

void SwitchTraffic::setDryRun() { DryRun = true; }

}  // namespace dm::arm::pivotlane
