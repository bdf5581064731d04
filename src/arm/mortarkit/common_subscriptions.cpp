// Subscription maps, the record of one subscription, account options and per-account facts.
#include <utility>

#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {
namespace {

constexpr const char* CONTROLLER = "zentrova";
constexpr const char* DEFAULT_ARM_ACCOUNT = "AzureDev";

std::shared_ptr<spdlog::logger> logger() { return logconf::getLogger(logconf::MORTARKIT_LOGGER); }

// A subscription id as a map key: text as is, anything else in its text rendering.
std::string keyText(const Document& id) { return id.is_string() ? id.get<std::string>() : toText(id); }

const Document& listAt(const Document& doc, const char* key, const std::string& where) {
  const Document& value = at(doc, key);
  if (!value.is_array()) throw ConfigError(where + " must be a list of credential entries");
  return value;
}

// Reads the members of one azure_cred entry; a missing one ends the run with its error line.
class AzureCredEntry {
 public:
  AzureCredEntry(std::string name, const Document& entry) : name_(std::move(name)), entry_(entry) {}

  const Document& member(const char* key) const {
    if (!has(entry_, key)) fail("' missing '" + std::string(key) + "'");
    return entry_[key];
  }

  // The record fields shared by the controller record and the per-subscription records, in their order.
  Document record() const {
    Document record = Document::object();
    record["secret_env"] = member("arm_application_secret_env");
    record["secret_data_src"] = has(entry_, "arm_application_secret_data_src")
                                    ? entry_["arm_application_secret_data_src"]
                                    : Document("");
    record["app_id"] = member("arm_application_id");
    record["dir_id"] = member("arm_directory_id");
    return record;
  }

  [[noreturn]] void fail(const std::string& rest) const {
    const std::string line = "YAML azure_cred: '" + shortened(name_) + rest;
    logger()->error("**Error** " + line);
    throw ProcessExit{1, line};
  }

 private:
  std::string name_;
  const Document& entry_;
};

}  // namespace

Document Common::getAzureSubscriptionInfo(const Document& yamlObj) {
  if (!has(yamlObj, "azure_cred") || !yamlObj["azure_cred"].is_object()) {
    const std::string line = "YAML missing 'azure_cred' definition";
    logger()->error("**Error** " + line);
    throw ProcessExit{1, line};
  }
  Document subMap = Document::object();
  for (const auto& [name, entry] : yamlObj["azure_cred"].items()) {
    const AzureCredEntry source(name, entry);
    if (name == CONTROLLER) {
      Document record = source.record();
      record["sub_id"] = CONTROLLER;
      record["apps"] = CONTROLLER;
      subMap[CONTROLLER] = std::move(record);
      continue;
    }
    const Document& ids = source.member("arm_subscription_id");
    if (!ids.is_array()) source.fail("' arm_subscription_id - list of subscription Id strings expected");
    for (const auto& id : ids) {
      Document record = source.record();
      record["sub_id"] = id;
      record["apps"] = name;
      // A repeated id keeps its first position and takes the later record.
      subMap[keyText(id)] = std::move(record);
    }
  }
  return subMap;
}

Document Common::getAzurermSubscriptionInfo(const Document& yamlObj) {
  Document subMap = Document::object();
  for (const auto& entry : listAt(at(yamlObj, "terraform"), "azurerm", "terraform.azurerm")) {
    const Document& id = at(entry, "arm_subscription_id");
    Document record = {{"secret_env", at(entry, "arm_application_secret_env")},
                       {"app_id", at(entry, "arm_application_id")},
                       {"dir_id", at(entry, "arm_directory_id")},
                       {"alias", at(entry, "alias")},
                       {"account_name", at(entry, "account_name")},
                       {"sub_id", id}};
    subMap[keyText(id)] = std::move(record);
  }
  return subMap;
}

Document Common::getVnetCidrSubscriptionInfo(const Document& yamlObj) {
  Document subMap = Document::object();
  for (const auto& entry : listAt(yamlObj, "vnet_cidr", "vnet_cidr")) {
    const Document& id = at(entry, "arm_subscription_id");
    Document record = {{"secret_env", at(entry, "arm_application_secret_env")},
                       {"app_id", at(entry, "arm_application_id")},
                       {"dir_id", at(entry, "arm_directory_id")}};
    subMap[keyText(id)] = std::move(record);
  }
  return subMap;
}

Document Common::getSubscription(const Document& subscriptionMap, const std::string& subscriptionId,
                                 const Document& account) {
  const bool own = has(subscriptionMap, subscriptionId);
  if (!own && !has(subscriptionMap, CONTROLLER)) return nullptr;
  Document result = subscriptionMap[own ? subscriptionId : CONTROLLER];
  if (!result.is_object())
    throw ConfigError("the subscription record of " + subscriptionId + " is not a map");
  if (!own) result["sub_id"] = subscriptionId;
  if (account.is_null()) return result;
  if (has(account, "account_name")) {
    result["account_name"] = account["account_name"];
    result["alias"] = account["account_name"];
  }
  if (has(account, "tf_provider_alias") && !account["tf_provider_alias"].is_null()) {
    result["alias"] = account["tf_provider_alias"];
  }
  return result;
}

void Common::readAccountOption(const Document& account, Document& YAML) {
  YAML["subscriptionId"] = at(account, "subscription_id");
  const Document record =
      getSubscription(at(YAML, "subscriptionMap"), keyText(YAML["subscriptionId"]), account);
  YAML["provider"] = at(record, "alias");
  YAML["vwan"] = at(account, "vwan");
  YAML["hpe"] = toLowerText(at(account, "hpe"));
  YAML["max_hpe_performance"] = nullptr;
  const Document& maxHpe = at(account, "max_hpe_performance");
  if (!maxHpe.is_null()) YAML["max_hpe_performance"] = toLowerText(maxHpe);
}

std::string Common::getArmAccountName(const Document& yamlObj) {
  const Document& name = get(get(get(yamlObj, "terraform"), "zentrova_account"), "account_name");
  if (name.is_string()) return name.get<std::string>();
  logger()->error(std::string("**Error** failed to read account name from yaml. Use default ") +
                  DEFAULT_ARM_ACCOUNT);
  return DEFAULT_ARM_ACCOUNT;
}

Document Common::getAccountName(const Document& account) {
  if (!has(account, "account_name")) {
    logger()->error("**Error** missing 'account_name' for " + toText(at(account, "subscription_id")) +
                    " in 'account_info'");
    return nullptr;
  }
  const Document& name = account["account_name"];
  if (!name.is_string()) {
    logger()->error("**Error** expect 'account_name' to be a string but got " + toText(name));
    return nullptr;
  }
  return name;
}

Document Common::getSubscriptionVnets(const Document& subscription) {
  // Anything with a length of at least one is handed back; what has no length gives the empty map.
  const Document& vnets = get(subscription, "vnets");
  if ((vnets.is_array() || vnets.is_object()) && !vnets.empty()) return vnets;
  if (vnets.is_string() && !vnets.get_ref<const std::string&>().empty()) return vnets;
  return Document::object();
}

Document Common::getTransitPeeringMap(const Document& yamlObj) {
  if (!yamlObj.is_object()) throw ConfigError("the input document is not a map");
  if (!yamlObj.contains("switch_traffic")) return Document::object();
  const Document& section = yamlObj["switch_traffic"];
  if (!section.is_object()) throw ConfigError("switch_traffic must be a map, got " + toText(section));
  const Document& peerings = get(section, "transit_peerings");
  return peerings.is_null() ? Document::object() : peerings;
}

std::string Common::getTargetLocation(const Document& subscriptionInfo, const Document& accounts_data) {
  const Document& terraform = at(accounts_data, "terraform");
  const std::string base = toText(at(terraform, "terraform_output"));
  auto under = [&base, &subscriptionInfo](const char* field) {
    return base + "/" + toText(at(subscriptionInfo, field));
  };
  if (!has(terraform, "account_folder")) return under("sub_id");
  const Document& folder = terraform["account_folder"];
  if (folder.is_string()) {
    const std::string kind = toLower(folder.get<std::string>());
    if (kind == "name") return under("account_name");
    if (kind == "id") return under("sub_id");
  } else if (!folder.is_null()) {
    throw ConfigError("terraform.account_folder must be \"name\" or \"id\", got " + toText(folder));
  }
  logger()->error("**Error** unknown account_folder value: " + toText(folder) +
                  ", use default subscription ID as folder name");
  return under("sub_id");
}

}  // namespace dm::arm::mortarkit
