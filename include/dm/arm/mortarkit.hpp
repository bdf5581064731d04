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
  /// Throws ProcessExit{1} after the alert on standard output when the labels differ (a document of the
  /// wrong kind is bad input, so the run must not end as a success); its reason names both labels.
  static void expectYamlType(const res::YamlContext& accounts_data, const std::string& expectYamlFile);
  static void validateInt(const std::string& scope, const std::string& name, const Document& input);
  static void readGlobalConfigOption(const Document& data, Document& YAML);
  static Document getRouteTableNameConfig(const Document& transformList);
  static void readVnetOption(const Document& vnetInYaml, const azure::VirtualNetwork& vnet, Document& YAML);
  static Document getSpokeAdvertisement(const Document& vnetInYaml, const azure::VirtualNetwork& vnet);
  static Document getSpokeRoutes(const Document& vnetInYaml, const azure::VirtualNetwork& vnet);

  // Route table naming and option accessors.
  /// The name the rule list gives ("" without a "base" rule). Throws LookupError for a rule without
  /// "key" or a base rule without "value", ConfigError for a non-list, a "replace" value without ","
  /// or a variable that is not text.
  static std::string transformName(const Document& transforms, const Document& iDict);
  /// The main route-table prefix of the VNet from the global rules; nullopt when the list is empty.
  static std::optional<std::string> getMainTablePrefix(const std::string& vnetName);
  /// The route-table name from the global rules under `key` (CONFIG_RTB_NAME or CONFIG_SHARED_RTB_NAME);
  /// nullopt when that list is empty. A name may be none (std::nullopt, e.g. a route table no subnet
  /// names): an empty rule list still gives nullopt, a "base" rule throws ConfigError as for any variable
  /// that is not text.
  static std::optional<std::string> getCustomizedRouteTableName(const std::string& key,
                                                                const std::optional<std::string>& vnetName,
                                                                const std::optional<std::string>& subnetName,
                                                                const std::optional<std::string>& rtbName);
  /// prestage.default_route_table, or null. Never throws.
  static Document getPreStageDefaultRouteTable(const Document& yamlObj);
  /// zentrova.controller_private_ip, or null. Never throws.
  static Document getControllerPrivateIp(const Document& yamlObj);
  /// The account's filter_cidrs as given (null included), or an empty list when absent. Never throws.
  static Document getFilterCidrs(const Document& account);
  /// cleanup.delete_vnet_lock when it is a boolean; false otherwise (with an error line for a present
  /// value of another type). Never throws.
  static Document getCUDeleteVnetLock(const Document& accounts_data);
  /// switch_traffic.delete_vnet_lock, as getCUDeleteVnetLock.
  static Document getSWDeleteVnetLock(const Document& accounts_data);
  /// True when an account of `subsId` is onboarded or the S3 backend is on. Throws LookupError when
  /// account_info, an entry's subscription_id, terraform or enable_s3_backend is absent.
  static bool isMainTfRequired(const Document& accounts_data, const std::string& subsId);

  // Subscriptions, credentials and accounts. Maps and records keep the key order they were built in.
  /// Subscription id -> record from azure_cred (the controller entry under "zentrova").
  /// Throws ProcessExit{1} after its error line on a malformed azure_cred section (the same line, without
  /// "**Error** ", is its reason).
  static Document getAzureSubscriptionInfo(const Document& yamlObj);
  /// Subscription id -> record from terraform.azurerm. Throws LookupError for a missing key.
  static Document getAzurermSubscriptionInfo(const Document& yamlObj);
  /// Subscription id -> record from vnet_cidr. Throws LookupError for a missing key.
  static Document getVnetCidrSubscriptionInfo(const Document& yamlObj);
  /// A copy of the record, else of the controller record with `sub_id` set; null when neither exists.
  /// The account's name and alias are set on the copy. The map is never changed.
  static Document getSubscription(const Document& subscriptionMap, const std::string& subscriptionId,
                                  const Document& account = nullptr);
  /// Stores subscriptionId, provider, vwan, hpe and max_hpe_performance in YAML. Throws LookupError
  /// for a missing key (what was stored before stays).
  static void readAccountOption(const Document& account, Document& YAML);
  /// terraform.zentrova_account.account_name, or "AzureDev" with an error line when it is not text.
  static std::string getArmAccountName(const Document& yamlObj);
  /// The account's name text, or null with an error line. Throws LookupError when neither account_name
  /// nor subscription_id is there.
  static Document getAccountName(const Document& account);
  /// The account's non-empty vnets, or an empty map.
  static Document getSubscriptionVnets(const Document& subscription);
  /// switch_traffic.transit_peerings, or an empty map when absent or null. Throws ConfigError when the
  /// document or its switch_traffic section is not a map.
  static Document getTransitPeeringMap(const Document& yamlObj);
  /// <terraform_output>/<sub_id or account_name, by account_folder>. Throws LookupError for a missing
  /// key, ConfigError for an account_folder that is neither text nor null.
  static std::string getTargetLocation(const Document& subscriptionInfo, const Document& accounts_data);

  // Log folders and log headers.
  /// log_output, or "./" with an alert at warning when absent.
  static Document getLogFolder(const Document& yamlObj);
  /// The first VNet's name ("VNET_ID"), the input file name with "." as "-" ("YAML_ID"), else nullopt.
  /// Throws LookupError when tmp_folder_id or (for "VNET_ID") the first VNet is missing.
  static std::optional<std::string> getTmpFolderId(const Document& data, const std::string& yamlFileName);
  /// Creates <log_output>/log (an existing folder is fine) and points the two file handlers at it;
  /// returns the holder to apply. Throws LookupError for a missing log_output or handler entry,
  /// ConfigError for an empty or non-text log_output, std::runtime_error when the folder cannot be made.
  static logconf::LogConf& intLogLocationMgmtVnetCidr(const Document& accounts_data);
  /// The subscription banner, seven lines at warning.
  static void logSubscription(const std::string& id);
  /// The VNet banner, ten lines at info. Throws LookupError when the VNet id has no resource group.
  static void logVnetHeader(const azure::VirtualNetwork& vnet);
  /// The route-table banner, seven lines at info.
  static void logRouteTableHeader();
};

}  // namespace dm::arm::mortarkit
