#include "arm/core/schema.hpp"

#include <stdexcept>

namespace dm::arm::core::config {
namespace {

KeyRule opt(std::string path, unsigned kinds) {
  return {std::move(path), kinds, Presence::Optional, nullptr, false, false, {}};
}
KeyRule req(std::string path, unsigned kinds) {
  return {std::move(path), kinds, Presence::Required, nullptr, false, false, {}};
}
KeyRule def(std::string path, unsigned kinds, Document value) {
  return {std::move(path), kinds, Presence::Default, std::move(value), false, false, {}};
}
/// The elements of a list: `path` is the list's path.
KeyRule each(const std::string& path, unsigned kinds) { return opt(path + "[]", kinds); }
KeyRule open(KeyRule rule) {
  rule.open = true;
  return rule;
}
KeyRule unique(KeyRule rule) {
  rule.unique = true;
  return rule;
}
KeyRule oneOf(KeyRule rule, std::vector<std::string> texts) {
  rule.texts = std::move(texts);
  return rule;
}

const Document EMPTY_LIST = Document::array();
const Document EMPTY_MAP = Document::object();

// One row per key. Default: read without a guard somewhere, so a minimal input still works. Optional:
// the reader treats absence itself (a fallback, "not stored", or a message of its own). Add new keys here.
std::vector<KeyRule> rows() {
  std::vector<KeyRule> r = {
      opt("label", kText),  // the document kind, checked by the stage that reads it

      // Global options, copied into the option map. The typed ones stay absent when not given.
      def("config", kMap, EMPTY_MAP),
      opt("config.configure_gw_name", kBool),
      opt("config.configure_gw_subnet_nsg", kBool),
      opt("config.configure_staging_attachment", kBool),
      opt("config.configure_spoke_advertisement", kBool),
      opt("config.enable_spoke_split_cidr", kBool),
      opt("config.configure_private_subnet", kBool),
      opt("config.configure_subnet_groups", kBool),
      opt("config.configure_shared_route_table_replication", kInt),
      def("config.configure_route_table_name", kList, EMPTY_LIST),
      def("config.configure_main_route_table_prefix", kList, EMPTY_LIST),
      opt("config.configure_shared_route_table_name", kList),

      // Controller.
      def("zentrova", kMap, EMPTY_MAP),
      def("zentrova.tf_controller_access", kAny, nullptr),
      opt("zentrova.controller_private_ip", kText | kNull),

      // Terraform output.
      def("terraform", kMap, EMPTY_MAP),
      def("terraform.tf_cloud", kAny, nullptr),
      def("terraform.module_name", kText | kNull, nullptr),
      def("terraform.enable_s3_backend", kBool, false),
      def("terraform.terraform_output", kText, "./terraform"),
      opt("terraform.account_folder", kText | kNull),    // "name" or "id"; absent: subscription-id folders
      def("terraform.tmp_folder_id", kText, "YAML_ID"),  // "VNET_ID" or "YAML_ID"
      opt("terraform.zentrova_account", kMap),
      opt("terraform.zentrova_account.account_name", kText),
      def("terraform.azurerm", kList, EMPTY_LIST),
      each("terraform.azurerm", kMap),
      req("terraform.azurerm[].arm_subscription_id", kText),
      req("terraform.azurerm[].arm_application_secret_env", kText),
      req("terraform.azurerm[].arm_application_id", kText),
      req("terraform.azurerm[].arm_directory_id", kText),
      req("terraform.azurerm[].alias", kText),
      req("terraform.azurerm[].account_name", kText),

      def("alert", kMap, EMPTY_MAP),
      def("alert.check_gateway_existence", kBool, true),

      def("switch_traffic", kMap, EMPTY_MAP),
      def("switch_traffic.manage_propagate_gateway_routes", kBool, false),
      opt("switch_traffic.delete_vnet_lock", kBool),
      open(opt("switch_traffic.transit_peerings", kMap | kNull)),
      // Anything else ("yes", "false" in quotes, "All") would be read as true and delete peerings.
      oneOf(def("switch_traffic.delete_peering", kBool | kText, false), {"all"}),
      opt("switch_traffic.controller_peering_prefix", kText | kNull),

      opt("cleanup", kMap),
      opt("cleanup.delete_vnet_lock", kBool),

      opt("prestage", kMap),
      opt("prestage.default_route_table", kText | kNull),

      def("log_output", kText, "./"),
      opt("state_url", kText | kNull),  // the driver's blob store of undo states; absent or null: a folder

      // Credentials. azure_cred entries are named by the operator; "zentrova" is the controller's own and
      // has no subscription list, so that key is checked where the entries are read.
      opt("azure_cred", kMap),
      opt("azure_cred.*", kMap),
      opt("azure_cred.*.arm_subscription_id", kList),
      each("azure_cred.*.arm_subscription_id", kText),
      req("azure_cred.*.arm_application_secret_env", kText),
      opt("azure_cred.*.arm_application_secret_data_src", kText | kNull),
      req("azure_cred.*.arm_application_id", kText),
      req("azure_cred.*.arm_directory_id", kText),
      def("vnet_cidr", kList, EMPTY_LIST),
      each("vnet_cidr", kMap),
      req("vnet_cidr[].arm_subscription_id", kText),
      req("vnet_cidr[].arm_application_secret_env", kText),
      req("vnet_cidr[].arm_application_id", kText),
      req("vnet_cidr[].arm_directory_id", kText),

      // Accounts (one per subscription) and their VNets.
      def("account_info", kList, EMPTY_LIST),
      each("account_info", kMap),
      req("account_info[].subscription_id", kText),
      opt("account_info[].account_name", kText),
      opt("account_info[].tf_provider_alias", kText | kNull),
      opt("account_info[].onboard_account", kBool),
      def("account_info[].vwan", kAny, false),
      def("account_info[].hpe", kBool, false),
      def("account_info[].max_hpe_performance", kInt | kBool | kNull, nullptr),
      opt("account_info[].filter_cidrs", kList | kNull),
      each("account_info[].filter_cidrs", kText),
      def("account_info[].vnets", kList, EMPTY_LIST),
      each("account_info[].vnets", kMap),
      unique(req("account_info[].vnets[].vnet_name", kText)),  // the VNet map is keyed by it
      opt("account_info[].vnets[].spoke_gw_name", kText),
      opt("account_info[].vnets[].transit_gw_name", kText | kNull),
      open(opt("account_info[].vnets[].spoke_gw_tags", kMap | kNull)),
      def("account_info[].vnets[].spoke_gw_size", kText | kNull, nullptr),
      def("account_info[].vnets[].hpe", kBool | kNull, nullptr),
      def("account_info[].vnets[].inspection", kBool | kNull, nullptr),
      def("account_info[].vnets[].domain", kText | kNull, nullptr),
      def("account_info[].vnets[].max_hpe_performance", kInt | kBool | kNull, nullptr),
      def("account_info[].vnets[].spoke_ha", kBool | kNull, nullptr),
      def("account_info[].vnets[].enable_spoke_egress", kBool | kNull, false),
      def("account_info[].vnets[].copy_quad_zero_route", kBool | kNull, false),
      def("account_info[].vnets[].subnet_groups_inspected", kAny, nullptr),
      def("account_info[].vnets[].subnet_groups", kList | kNull, nullptr),
      open(each("account_info[].vnets[].subnet_groups", kMap)),
      req("account_info[].vnets[].subnet_groups[].subnet_name", kText),
      opt("account_info[].vnets[].spoke_advertisement", kList | kNull),
      each("account_info[].vnets[].spoke_advertisement", kText),
      opt("account_info[].vnets[].spoke_routes", kList | kNull),
      each("account_info[].vnets[].spoke_routes", kText),
      def("account_info[].vnets[].migrate_non_associated_subnet", kBool | kNull, false),
      def("account_info[].vnets[].filter_service_tags", kList | kNull, EMPTY_LIST),
      each("account_info[].vnets[].filter_service_tags", kText),
  };
  // Naming rule lists: maps of a rule kind ("base" or "replace") and its value.
  for (const char* list : {"config.configure_route_table_name", "config.configure_main_route_table_prefix",
                           "config.configure_shared_route_table_name"}) {
    r.push_back(each(list, kMap));
    r.push_back(req(std::string(list) + "[].key", kText));
    r.push_back(req(std::string(list) + "[].value", kText));
  }
  return r;
}

/// The path of the map or list that holds `path` ("" for a top-level key).
std::string parentOf(const std::string& path) {
  if (path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0) return path.substr(0, path.size() - 2);
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(0, dot);
}

Schema build() {
  Schema schema;
  std::vector<std::string> order;
  for (auto& rule : rows()) {
    const std::string path = rule.path;
    if (!schema.byPath.emplace(path, std::move(rule)).second) {
      throw std::logic_error("input schema: duplicate rule for " + path);
    }
    order.push_back(path);
  }
  // Children in table order, so defaults are added in the order the table lists them.
  for (const auto& path : order) {
    if (path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0) continue;  // list element
    schema.children[parentOf(path)].push_back(&schema.byPath.at(path));
  }
  return schema;
}

}  // namespace

const KeyRule* Schema::find(const std::string& path) const {
  const auto it = byPath.find(path);
  return it == byPath.end() ? nullptr : &it->second;
}

const Schema& inputSchema() {
  static const Schema schema = build();
  return schema;
}

Kind kindOf(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null:
      return kNull;
    case Document::value_t::boolean:
      return kBool;
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
      return kInt;
    case Document::value_t::number_float:
      return kFloat;
    case Document::value_t::array:
      return kList;
    case Document::value_t::object:
      return kMap;
    default:
      return kText;
  }
}

std::string describeKinds(unsigned kinds, const std::vector<std::string>& texts) {
  if ((kinds & kAny) == kAny) return "any value";
  static const std::vector<std::pair<Kind, const char*>> names = {
      {kBool, "a boolean"}, {kInt, "an integer"}, {kFloat, "a number"}, {kText, "a text"},
      {kList, "a list"},    {kMap, "a map"},      {kNull, "null"},
  };
  std::string out;
  for (const auto& [kind, name] : names) {
    if (!(kinds & kind)) continue;
    if (kind == kInt && (kinds & kFloat)) continue;  // "a number" covers it
    if (kind == kText && !texts.empty()) continue;   // listed below
    if (!out.empty()) out += " or ";
    out += name;
  }
  for (const std::string& text : texts) {
    if (!out.empty()) out += " or ";
    out.append("'").append(text).append("'");
  }
  return out;
}

}  // namespace dm::arm::core::config
