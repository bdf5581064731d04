#pragma once
// Virtual WAN facts the switching logic needs: which peerings lead to a virtual hub.
//
// Process-wide: the operation answers through one current instance, replaceable with setCurrent(). It
// is safe from several threads, setCurrent() included (a call in flight finishes on its instance).
#include <memory>
#include <optional>
#include <string>

#include "dm/core/export.hpp"

namespace dm::arm::res {

class DM_API VWanMgmt {
 public:
  virtual ~VWanMgmt() = default;

  /// The virtual hub's name when `remoteVnetId` is the VNet Azure manages for a virtual hub, as the current
  /// instance judges (default: doGetVHubNameFromPeering below); std::nullopt otherwise.
  static std::optional<std::string> getVHubNameFromPeering(const std::string& remoteVnetId);

  /// The instance getVHubNameFromPeering asks; the default one until setCurrent() installs another.
  static VWanMgmt& current();
  /// Replaces the current instance; nullptr restores the default.
  static void setCurrent(std::shared_ptr<VWanMgmt> instance);

 protected:
  /// Default: the hub name when the VNet is "HV_<hub>_<guid>" in resource group "RG_<hub>_<guid>";
  /// std::nullopt for any other VNet or a malformed ID. Never throws.
  virtual std::optional<std::string> doGetVHubNameFromPeering(const std::string& remoteVnetId) const;
};

}  // namespace dm::arm::res
