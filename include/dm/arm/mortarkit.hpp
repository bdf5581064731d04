#pragma once
// Common services of the Azure stages: input documents and the run's option map, route-table naming,
// subscriptions and credentials, log folders and banners. All operations are static; no instance is made.
//
// "none" in a result is a null Document (or std::nullopt). Missing keys read without a fallback throw
// dm::LookupError naming the key.
#include <optional>
#include <string>

#include "dm/arm/res/yaml_context.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"
#include "dm/cross_cloud/mortarkit.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::mortarkit {

class DM_API Common : public dm::CrossCloudMortarkit::Common {
 public:
  static constexpr const char* CONFIG_RTB_NAME = "configure_route_table_name";
  static constexpr const char* CONFIG_SHARED_RTB_NAME = "configure_shared_route_table_name";
  static constexpr int SUB_I = 2;
  static constexpr int RG_I = 4;
  static constexpr int NSG_I = 8;
  static constexpr int RT_I = 8;
  static constexpr int PEER_I = -1;
  static constexpr int VNET_I = 8;
  static constexpr int IP_I = 8;
  static constexpr int SUBNET_I = 10;
  static constexpr const char* DEFAULT_MODULE_SOURCE = "../module_azure_brownfield_spoke_vnet";

  /// The region table of the data file (loaded on first use).
  static const Document& REGION();
  /// Azure-reserved subnet names of the data file (loaded on first use).
  static const Document& AZURE_SUBNET();
  /// Ordered map option -> type word ("boolean", "string", "int").
  static const Document& GLOBAL_ATTRIBUTE_LIST();

  // Input documents and option reading.
  /// Loads <data path>/azure_data/input.json. Throws std::runtime_error naming the path on failure.
  static void loadInputJson();
  static Document convert_yaml_to_json(const std::string& file_path);
  /// Throws ProcessExit{0} after the alert on standard output when the labels differ.
  static void expectYamlType(const res::YamlContext& accounts_data, const std::string& expectYamlFile);
  static void validateInt(const std::string& scope, const std::string& name, const Document& input);
  static void readGlobalConfigOption(const Document& data, Document& YAML);
  static Document getRouteTableNameConfig(const Document& transformList);
  static void readVnetOption(const Document& vnetInYaml, const azure::VirtualNetwork& vnet, Document& YAML);
  static Document getSpokeAdvertisement(const Document& vnetInYaml, const azure::VirtualNetwork& vnet);
  static Document getSpokeRoutes(const Document& vnetInYaml, const azure::VirtualNetwork& vnet);

  // Route table naming and option accessors.
  static std::string transformName(const Document& transforms, const Document& iDict);
  static std::optional<std::string> getMainTablePrefix(const std::string& vnetName);
  static std::optional<std::string> getCustomizedRouteTableName(const std::string& key, const std::string& vnetName,
                                                                const std::string& subnetName,
                                                                const std::string& rtbName);
  static Document getPreStageDefaultRouteTable(const Document& yamlObj);
  static Document getControllerPrivateIp(const Document& yamlObj);
  static Document getFilterCidrs(const Document& account);
  static Document getCUDeleteVnetLock(const Document& accounts_data);
  static Document getSWDeleteVnetLock(const Document& accounts_data);
  static bool isMainTfRequired(const Document& accounts_data, const std::string& subsId);

  // Subscriptions, credentials and accounts.
  /// Throws ProcessExit{1} after its error line on a malformed azure_cred section.
  static Document getAzureSubscriptionInfo(const Document& yamlObj);
  static Document getAzurermSubscriptionInfo(const Document& yamlObj);
  static Document getVnetCidrSubscriptionInfo(const Document& yamlObj);
  /// A copy of the record (null when none); the map is never changed.
  static Document getSubscription(const Document& subscriptionMap, const std::string& subscriptionId,
                                  const Document& account = nullptr);
  static void readAccountOption(const Document& account, Document& YAML);
  static std::string getArmAccountName(const Document& yamlObj);
  static Document getAccountName(const Document& account);
  static Document getSubscriptionVnets(const Document& subscription);
  static Document getTransitPeeringMap(const Document& yamlObj);
  static std::string getTargetLocation(const Document& subscriptionInfo, const Document& accounts_data);

  // Log folders and log headers.
  static Document getLogFolder(const Document& yamlObj);
  static std::optional<std::string> getTmpFolderId(const Document& data, const std::string& yamlFileName);
  /// Creates <log_output>/log and points the two file handlers at it; returns the holder to apply.
  static logconf::LogConf& intLogLocationMgmtVnetCidr(const Document& accounts_data);
  static void logSubscription(const std::string& id);
  static void logVnetHeader(const azure::VirtualNetwork& vnet);
  static void logRouteTableHeader();
};

}  // namespace dm::arm::mortarkit
