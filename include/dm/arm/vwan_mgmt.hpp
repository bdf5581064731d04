#pragma once
// Virtual WAN facts the switching logic needs: which peerings lead to a virtual hub.
#include <optional>
#include <string>

#include "dm/core/export.hpp"

namespace dm::arm::res {

class DM_API VWanMgmt {
 public:
  /// The hub name when `remoteVnetId` is the VNet Azure manages for a virtual hub (VNet "HV_<hub>_<guid>"
  /// in resource group "RG_<hub>_<guid>"); std::nullopt for any other VNet or a malformed ID. Never throws.
  static std::optional<std::string> getVHubNameFromPeering(const std::string& remoteVnetId);
};

}  // namespace dm::arm::res
