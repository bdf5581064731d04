// Input documents and option reading: the data file, YAML conversion, and the global and per-VNet options.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "dm/arm/core/config.hpp"
#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {
namespace {

auto logger() { return logconf::getLogger(logconf::MORTARKIT_LOGGER); }

/// The data file's tables, filled once by loadInputJson (REGION starts as an empty map).
struct DataTables {
  std::mutex mutex;
  bool loaded = false;
  Document region = Document::object();
  Document azureSubnet = Document::array();
};

DataTables& tables() {
  static DataTables instance;
  return instance;
}

void loadInto(DataTables& t) {
  const std::string path = Common::get_data_path() + "/azure_data/input.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open the data file " + path);
  Document parsed;
  try {
    parsed = Document::parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("the data file " + path + " is not valid JSON: " + e.what());
  }
  // Both members are checked before either is taken, so a broken file never leaves half a table behind.
  if (!parsed.is_object() || !parsed.contains("REGION") || !parsed["REGION"].is_object()) {
    throw std::runtime_error("the data file " + path + " lacks the REGION map");
  }
  const Document& subnets = parsed.contains("AZURE_SUBNET") ? parsed["AZURE_SUBNET"] : Document();
  if (!subnets.is_array() ||
      std::any_of(subnets.begin(), subnets.end(), [](const Document& s) { return !s.is_string(); })) {
    throw std::runtime_error("the data file " + path + " lacks the AZURE_SUBNET list of subnet names");
  }
  t.region = parsed["REGION"];
  t.azureSubnet = subnets;
  t.loaded = true;
}

const DataTables& loadedTables() {
  DataTables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.loaded) loadInto(t);
  return t;
}

/// The joined-list rule of getSpokeAdvertisement and getSpokeRoutes.
Document joinedList(const Document& vnetInYaml, const azure::VirtualNetwork& vnet, const char* key) {
  const Document& entry = at(vnetInYaml, vnet.name);
  if (!has(entry, key)) return nullptr;
  const Document& value = entry[key];
  if (value.is_null()) return nullptr;
  // One prefix given as text rather than a list of one is taken as that prefix.
  if (value.is_string()) return value;
  if (!value.is_array()) return nullptr;
  std::string joined;
  for (const auto& element : value) {
    if (!element.is_string()) return nullptr;
    if (&element != &value.front()) joined += ",";
    joined += element.get<std::string>();
  }
  return joined;
}

}  // namespace

const Document& Common::REGION() { return loadedTables().region; }

const Document& Common::AZURE_SUBNET() { return loadedTables().azureSubnet; }

void Common::loadInputJson() {
  DataTables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  loadInto(t);
}

Document Common::convert_yaml_to_json(const std::string& file_path) {
  return core::config::dump_to_dict(core::config::load_from_yaml(std::filesystem::path(file_path)));
}

void Common::expectYamlType(const res::YamlContext& accounts_data, const std::string& expectYamlFile) {
  if (accounts_data.getLabel() == expectYamlFile) return;
  const std::string label = shortened(accounts_data.getLabel());
  std::cout << "**Alert** Expect YAML for " << expectYamlFile << ", got " << label << " instead!"
            << std::endl;
  // A document of the wrong kind is bad input: the run stops with a failure status, not a success.
  throw ProcessExit{1, "expected a document with label: " + expectYamlFile + ", got " +
                           (label.empty() ? std::string("no label") : "label: " + label)};
}

void Common::validateInt(const std::string& scope, const std::string& name, const Document& input) {
  if (input.is_number_integer() || input.is_boolean()) return;
  logger()->error("Invalid " + scope + " option " + name + ". Valid input is an integer");
}

void Common::readGlobalConfigOption(const Document& data, Document& YAML) {
  const Document& config = at(data, "config");
  for (const auto& [option, type] : GLOBAL_ATTRIBUTE_LIST().items()) {
    if (has(config, option)) {
      const Document& value = config[option];
      if (type == "boolean") {
        validateBoolean("Global", option, value);
      } else if (type == "string") {
        validateString("Global", option, value);
      } else if (type == "int") {
        validateInt("Global", option, value);
      }
      YAML[option] = value;
    } else if (type == "boolean") {
      YAML[option] = false;
    } else if (type == "string") {
      YAML[option] = "";
    }
  }
  YAML["configure_route_table_name"] = getRouteTableNameConfig(at(config, "configure_route_table_name"));
  YAML["configure_main_route_table_prefix"] =
      getRouteTableNameConfig(at(config, "configure_main_route_table_prefix"));
  YAML["tf_controller_access"] = at(at(data, "zentrova"), "tf_controller_access");
  YAML["tf_cloud"] = at(at(data, "terraform"), "tf_cloud");
  YAML["module_name"] = at(at(data, "terraform"), "module_name");
  YAML["check_gateway_existence"] = at(at(data, "alert"), "check_gateway_existence");
  YAML["manage_propagate_gateway_routes"] = at(at(data, "switch_traffic"), "manage_propagate_gateway_routes");
}

Document Common::getRouteTableNameConfig(const Document& transformList) {
  Document result = Document::array();
  if (!transformList.is_array()) return result;
  for (const auto& rule : transformList) {
    if (!rule.is_object() || !rule.contains("key") || !rule.contains("value")) return Document::array();
    result.push_back(Document{{"Key", rule["key"]}, {"Value", rule["value"]}});
  }
  return result;
}

void Common::readVnetOption(const Document& vnetInYaml, const azure::VirtualNetwork& vnet, Document& YAML) {
  const std::string& name = vnet.name;
  auto entry = [&](const char* key) -> const Document& { return at(at(vnetInYaml, name), key); };

  YAML["spoke_gw_name"] = getSpokeGatewayName(vnetInYaml, name, VPC_NAME_MAX_LENGTH);
  YAML["transit_gw_name"] = getTransitGatewayName(vnetInYaml, name);
  YAML["spoke_gw_tags"] = getSpokeGatewayTags(vnetInYaml, name);
  if (truthy(entry("spoke_gw_size"))) YAML["ztva_gw_size"] = entry("spoke_gw_size");
  if (!entry("hpe").is_null()) YAML["hpe"] = toLowerText(entry("hpe"));
  YAML["inspection"] =
      entry("inspection").is_null() ? Document() : Document(toLowerText(entry("inspection")));
  YAML["vnet_name"] = name;
  YAML["domain"] = entry("domain");
  if (!entry("max_hpe_performance").is_null()) {
    YAML["max_hpe_performance"] = toLowerText(entry("max_hpe_performance"));
  }
  if (!entry("spoke_ha").is_null()) YAML["spoke_ha"] = toLowerText(entry("spoke_ha"));
  if (at(YAML, "hpe") == "false" && !at(YAML, "max_hpe_performance").is_null()) {
    logger()->error("  **Error** max_hpe_performance can only be set when hpe is set to True");
  }
  for (const char* key :
       {"enable_spoke_egress", "copy_quad_zero_route", "subnet_groups_inspected", "subnet_groups"}) {
    YAML[key] = entry(key);
  }
  Document inGroups = Document::array();
  const Document& groups = YAML["subnet_groups"];
  if (!groups.is_null()) {
    if (!groups.is_array())
      throw LookupError("subnet_groups", "subnet_groups: expected a list of subnet groups");
    for (const auto& group : groups) inGroups.push_back(at(group, "subnet_name"));
  }
  YAML["subnet_in_subnet_groups"] = std::move(inGroups);
  YAML["spoke_advertisement"] = getSpokeAdvertisement(vnetInYaml, vnet);
  YAML["spoke_routes"] = getSpokeRoutes(vnetInYaml, vnet);
  YAML["migrate_non_associated_subnet"] = entry("migrate_non_associated_subnet");
  const Document& serviceTags = entry("filter_service_tags");
  YAML["filter_service_tags"] = serviceTags.is_null() ? Document::array() : serviceTags;
}

Document Common::getSpokeAdvertisement(const Document& vnetInYaml, const azure::VirtualNetwork& vnet) {
  return joinedList(vnetInYaml, vnet, "spoke_advertisement");
}

Document Common::getSpokeRoutes(const Document& vnetInYaml, const azure::VirtualNetwork& vnet) {
  return joinedList(vnetInYaml, vnet, "spoke_routes");
}

}  // namespace dm::arm::mortarkit
