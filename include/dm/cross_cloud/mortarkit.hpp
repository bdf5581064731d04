#pragma once
// The cloud-neutral common class that the Azure Common derives from.
#include <string>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::CrossCloudMortarkit {

class DM_API Common {
 public:
  /// Maximum length of a gateway name the controller accepts.
  static constexpr std::size_t VPC_NAME_MAX_LENGTH = 50;

  /// The tool's data directory (holds azure_data/input.json): $DM_DATA_DIR when set and not empty, else
  /// <datadir>/dm of the install (or build) tree, found from the library's own folder by the path from
  /// the library folder to the data folder that the build worked out (so lib, lib64 and multi-arch
  /// lib/x86_64-linux-gnu layouts all work). Throws
  /// std::runtime_error when the library's own location cannot be found.
  static std::string get_data_path();

  /// Log at error "Invalid <scope> option <name>. Valid input is a boolean" when `value` is not a boolean.
  /// Never throws. Returns whether the value was valid.
  static bool validateBoolean(const std::string& scope, const std::string& name, const Document& value);
  /// The same for text ("... Valid input is a string").
  static bool validateString(const std::string& scope, const std::string& name, const Document& value);

  /// The VNet entry's "spoke_gw_name" when it is non-empty text (used as given, since it names a deployed
  /// gateway; a warning is logged when it is longer than `maxLength`), else "<vnet>-spoke-gw" with the VNet
  /// name shortened so the whole fits in `maxLength`. Throws LookupError when `vnetName` is not in
  /// `vnetInYaml`.
  static std::string getSpokeGatewayName(const Document& vnetInYaml, const std::string& vnetName,
                                         std::size_t maxLength);
  /// The VNet entry's "transit_gw_name", or null when absent. Throws LookupError for an unknown VNet.
  static Document getTransitGatewayName(const Document& vnetInYaml, const std::string& vnetName);
  /// The VNet entry's "spoke_gw_tags" map, or an empty map when absent or not a map. Throws LookupError
  /// for an unknown VNet.
  static Document getSpokeGatewayTags(const Document& vnetInYaml, const std::string& vnetName);
};

}  // namespace dm::CrossCloudMortarkit
