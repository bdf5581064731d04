#pragma once
// One association record, checked field by field, and the files a VNet's records live in.
#include <filesystem>
#include <string>

#include "dm/core/document.hpp"

namespace dm::arm::terraform::detail {

struct AssociationRecord {
  std::string vnetName;
  std::string subnetId;
  std::string subnetRef;
  std::string routeTableId;
  std::string routeTableRef;
  std::string rname;
  std::string provider;
  bool reverted = false;  // becomes a removed block

  /// Throws LookupError for a missing key, ConfigError for a value that is not safe where it goes.
  static AssociationRecord from(const Document& record);
};

/// Whether `name` is a Terraform identifier (ASCII letters, digits, "_", "-"; not first a digit or "-").
bool isIdentifier(const std::string& name);

/// Throws ConfigError when a VNet name cannot be a folder of its own under the output folder.
void checkFolderName(const std::string& vnetName);

/// <output>/<vnet>/subnet_route_table_association.<extension>
std::filesystem::path associationPath(const std::filesystem::path& outputFolder, const std::string& vnetName,
                                      const char* extension);

/// The records stored at `path`: an empty list when there is no file. Throws ConfigError naming the
/// file when it is not a JSON list.
Document readRecords(const std::filesystem::path& path);

/// Whether a subnet ID lies under the VNet ID (IDs compare without regard to case).
bool inVnet(const std::string& subnetId, const std::string& vnetId);

/// A quoted HCL string literal holding exactly `value` (quotes, backslashes, controls and template
/// openers escaped).
std::string hclString(const std::string& value);

}  // namespace dm::arm::terraform::detail
