#pragma once
// Small rules shared by discovery, subnet switching and propagation control.
#include <spdlog/logger.h>

#include <string>
#include <vector>

#include "dm/arm/discoverylib.hpp"
#include "dm/arm/mortarkit.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/document.hpp"

namespace dm::arm::pivotlane::detail {

/// The resource group of a resource ID; throws LookupError for an ID too short to hold one.
inline std::string resourceGroup(const std::string& id) {
  return idPart(id, discoverylib::DiscoveryLib::RG_I);
}

/// The VNet's main route-table prefix; the VNet name when no rule gives one.
inline std::string mainTablePrefix(const azure::VirtualNetwork& vnet) {
  return mortarkit::Common::getMainTablePrefix(vnet.name).value_or(vnet.name);
}

/// A tag value as text (Azure tags are texts; anything else is shown as the log shows it).
inline std::string tagText(const Document& value) {
  return value.is_string() ? value.get<std::string>() : dm::toText(value);
}

/// True when `name` is one of the Azure-reserved subnet names (exact).
inline bool isAzureReservedSubnet(const std::string& name) {
  for (const Document& reserved : mortarkit::Common::AZURE_SUBNET()) {
    if (reserved.is_string() && reserved.get<std::string>() == name) return true;
  }
  return false;
}

/// True when the subnet holds one of the vendor's spoke gateways (case-sensitive substring).
inline bool isSpokeGatewaySubnet(const std::string& name) {
  for (const std::string& fragment : discoverylib::DiscoveryLib::zentrovaSpokeSubnetNames()) {
    if (name.find(fragment) != std::string::npos) return true;
  }
  return false;
}

/// Logs each subnet with the route table it is on, as the closing discovery of a step shows them.
void logSubnetAssociations(spdlog::logger& log, const std::vector<azure::Subnet>& subnets);

}  // namespace dm::arm::pivotlane::detail
