#include "dm/arm/vwan_mgmt.hpp"

#include <cctype>
#include <vector>

#include "core/replaceable.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/core/document.hpp"

namespace dm::arm::res {

namespace {

using discoverylib::DiscoveryLib;

bool isGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "<prefix><name>_<guid>" -> name. Hub names may themselves hold underscores, so the GUID is cut from the
// end.
std::optional<std::string> nameBetween(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size() + 1 + 36 + 1) return std::nullopt;
  if (toLower(text.substr(0, prefix.size())) != toLower(prefix)) return std::nullopt;
  const std::size_t guidAt = text.size() - 36;
  if (text[guidAt - 1] != '_' || !isGuid(std::string_view(text).substr(guidAt))) return std::nullopt;
  return text.substr(prefix.size(), guidAt - 1 - prefix.size());
}

Replaceable<VWanMgmt>& instance() {
  static Replaceable<VWanMgmt> holder;
  return holder;
}

}  // namespace

std::optional<std::string> VWanMgmt::getVHubNameFromPeering(const std::string& remoteVnetId) {
  return instance().get()->doGetVHubNameFromPeering(remoteVnetId);
}

VWanMgmt& VWanMgmt::current() { return *instance().get(); }

void VWanMgmt::setCurrent(std::shared_ptr<VWanMgmt> replacement) { instance().set(std::move(replacement)); }

std::optional<std::string> VWanMgmt::doGetVHubNameFromPeering(const std::string& remoteVnetId) const {
  const std::vector<std::string> pieces = splitId(remoteVnetId);
  if (pieces.size() <= static_cast<std::size_t>(DiscoveryLib::VNET_I)) return std::nullopt;
  if (toLower(pieces[DiscoveryLib::VNET_I - 1]) != "virtualnetworks") return std::nullopt;
  const auto hub = nameBetween(pieces[DiscoveryLib::VNET_I], "HV_");
  const auto groupHub = nameBetween(pieces[DiscoveryLib::RG_I], "RG_");
  // Both names carry the hub; a VNet merely named like a hub VNet in an ordinary group is not one.
  if (!hub || hub->empty() || !groupHub || toLower(*groupHub) != toLower(*hub)) return std::nullopt;
  return hub;
}

}  // namespace dm::arm::res
