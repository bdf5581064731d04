// Terraform identifiers for Azure names, and the check that a switch's association names are free.
#include <cstdio>
#include <map>

#include "arm/terraform/association_record.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/core/errors.hpp"

namespace dm::arm::terraform {
namespace {

bool identifierByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string terraformName(std::string_view name) {
  const std::string kept(name);
  if (detail::isIdentifier(kept)) return kept;
  std::string out;
  for (unsigned char c : name) {
    if (identifierByte(c)) {
      out += static_cast<char>(c);
    } else if (c == '.') {
      out += '_';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      out += hex;
    }
  }
  // Not a number, nor a hyphen: an identifier begins with a letter or "_".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9') || out[0] == '-') out = "_" + out;
  return out;
}

void checkSubnetAssociationNames(const std::vector<AssociationScope>& vnets) {
  for (std::size_t i = 0; i < vnets.size(); ++i) {
    const AssociationScope& vnet = vnets[i];
    if (!detail::isIdentifier(vnet.provider)) {
      throw ConfigError("VNet " + vnet.vnetName + ": the provider alias '" + vnet.provider +
                        "' of its subscription is not a Terraform identifier");
    }
    detail::checkFolderName(vnet.vnetName);

    std::map<std::string, std::string> subnetOf;  // Terraform subnet name -> Azure subnet name
    for (const std::string& subnet : vnet.subnetNames) {
      const std::string name = terraformName(vnet.vnetName + "_" + subnet);
      const auto [held, fresh] = subnetOf.emplace(name, subnet);
      if (!fresh && held->second != subnet) {
        throw ConfigError("VNet " + vnet.vnetName + ": subnets '" + held->second + "' and '" + subnet +
                          "' would both be the Terraform subnet azurerm_subnet." + name +
                          ", and their associations would overwrite each other");
      }
    }

    const auto folder = (vnet.outputFolder / vnet.vnetName).lexically_normal();
    for (std::size_t j = 0; j < i; ++j) {
      if ((vnets[j].outputFolder / vnets[j].vnetName).lexically_normal() == folder &&
          toLower(vnets[j].vnetId) != toLower(vnet.vnetId)) {
        throw ConfigError("VNets " + vnets[j].vnetId + " and " + vnet.vnetId +
                          " would share the Terraform folder " + folder.string() +
                          ", and their associations would overwrite each other");
      }
    }
    const auto recordsFile = detail::associationPath(vnet.outputFolder, vnet.vnetName, "json");
    for (const Document& record : detail::readRecords(recordsFile)) {
      const Document& subnetId = get(record, "subnet_id");
      if (subnetId.is_string() && !detail::inVnet(subnetId.get<std::string>(), vnet.vnetId)) {
        throw ConfigError(recordsFile.string() + " holds the association of subnet " +
                          subnetId.get<std::string>() + ", not of VNet " + vnet.vnetId +
                          ": a VNet of the same name was switched into this "
                          "folder, and the associations would overwrite each other");
      }
    }
  }
}

}  // namespace dm::arm::terraform
