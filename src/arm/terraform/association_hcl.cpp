// HCL text of subnet-to-route-table associations, with every value checked before it is written, so
// that a name from Azure can never break out of its place in the file.
#include <algorithm>
#include <regex>
#include <string>

#include "arm/terraform/association_record.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/core/errors.hpp"

namespace dm::arm::terraform {
namespace detail {
namespace {

const std::regex& identifierPattern() {
  static const std::regex pattern("[A-Za-z_][A-Za-z0-9_-]*");
  return pattern;
}

// A traversal: name, then .attr, .0 (legacy index), [0] or ["key"] with a key free of quotes, escapes and
// template openers.
const std::regex& referencePattern() {
  static const std::regex pattern(
      R"([A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*|\.[0-9]+|\[[0-9]+\]|\["[^"\\$%{}\x00-\x1f]*"\])*)");
  return pattern;
}

std::string text(const Document& record, const char* key) {
  const Document& value = dm::at(record, key);
  if (!value.is_string())
    throw ConfigError("Terraform association record: " + std::string(key) + " is not a text");
  return value.get<std::string>();
}

std::string checked(const Document& record, const char* key, const std::regex& pattern, const char* kind) {
  std::string value = text(record, key);
  if (!std::regex_match(value, pattern)) {
    throw ConfigError("Terraform association record: " + std::string(key) + " '" + value +
                      "' is not a Terraform " + kind);
  }
  return value;
}

}  // namespace

bool isIdentifier(const std::string& name) { return std::regex_match(name, identifierPattern()); }

void checkFolderName(const std::string& vnetName) {
  if (vnetName.empty() || vnetName == "." || vnetName == ".." ||
      vnetName.find_first_of("/\\") != std::string::npos ||
      std::any_of(vnetName.begin(), vnetName.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw ConfigError("Terraform association record: vnet_name '" + vnetName +
                      "' is not a plain folder name");
  }
}

AssociationRecord AssociationRecord::from(const Document& record) {
  AssociationRecord r;
  r.vnetName = text(record, "vnet_name");
  checkFolderName(r.vnetName);
  r.subnetId = text(record, "subnet_id");
  if (r.subnetId.empty()) throw ConfigError("Terraform association record: subnet_id is empty");
  r.subnetRef = checked(record, "subnet_ref", referencePattern(), "reference");
  r.routeTableId = text(record, "route_table_id");
  r.routeTableRef = checked(record, "route_table_ref", referencePattern(), "reference");
  r.rname = checked(record, "rname", identifierPattern(), "identifier");
  r.provider = checked(record, "provider", identifierPattern(), "provider alias");
  r.reverted = dm::get(record, "reverted") == true;
  return r;
}

std::string hclString(const std::string& value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool opensTemplate = (c == '$' || c == '%') && i + 1 < value.size() && value[i + 1] == '{';
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
        // "${" and "%{" would start a template; doubling the sigil makes it literal.
        if (opensTemplate) out += c;
    }
  }
  return out + "\"";
}

}  // namespace detail

std::string renderAssociationTf(const Document& records) {
  std::string out =
      "# Subnet to route table associations of the switched subnets. The import blocks adopt the\n"
      "# associations that the traffic switch made in Azure, so that plan does not create them again;\n"
      "# the removed blocks forget the associations that a revert (or a later switch) undid, without\n"
      "# changing Azure. Needs Terraform 1.7 or later.\n";
  for (const Document& record : records) {
    detail::AssociationRecord r = detail::AssociationRecord::from(record);
    std::string address = "azurerm_subnet_route_table_association." + r.rname;
    if (r.reverted) {
      // Forgotten, not destroyed: the association is Azure's own again, as the revert left it.
      out += "\nremoved {\n";
      out += "  from = " + address + "\n\n";
      out += "  lifecycle {\n";
      out += "    destroy = false\n";
      out += "  }\n";
      out += "}\n";
      continue;
    }
    out += "\nresource \"azurerm_subnet_route_table_association\" \"" + r.rname + "\" {\n";
    out += "  provider       = azurerm." + r.provider + "\n";
    out += "  subnet_id      = " + r.subnetRef + "\n";
    out += "  route_table_id = " + r.routeTableRef + "\n";
    out += "}\n";
    out += "\nimport {\n";
    out += "  provider = azurerm." + r.provider + "\n";
    out += "  to       = " + address + "\n";
    out += "  id       = " + detail::hclString(r.subnetId) + "\n";
    out += "}\n";
  }
  return out;
}

}  // namespace dm::arm::terraform
