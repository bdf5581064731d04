#pragma once
// One association record, checked field by field.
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

  /// Throws LookupError for a missing key, ConfigError for a value that is not safe where it goes.
  static AssociationRecord from(const Document& record);
};

/// A quoted HCL string literal holding exactly `value` (quotes, backslashes, controls and template
/// openers escaped).
std::string hclString(const std::string& value);

}  // namespace dm::arm::terraform::detail
