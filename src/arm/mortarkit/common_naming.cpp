// Route-table naming rules and the option accessors with a fixed fallback.
#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {
namespace {

const std::string& ruleText(const Document& rule, const char* member) {
  const Document& value = at(rule, member);
  if (!value.is_string())
    throw ConfigError(std::string("naming rule '") + member + "' must be text: " + rule.dump());
  return value.get_ref<const std::string&>();
}

// Every occurrence of `from` replaced by `to`, left to right; an empty `from` matches before every
// character and at the end, so "ab" with "" -> "x" gives "xaxbx".
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) {
    if (to.empty()) return text;
    std::string out = to;
    for (char c : text) {
      out += c;
      out += to;
    }
    return out;
  }
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

std::optional<std::string> nameFromGlobalRules(const std::string& option, const Document& variables) {
  const Document rules = res::YamlContext().getGlobalContext(option);
  if (rules.is_array() && rules.empty()) return std::nullopt;
  return Common::transformName(rules, variables);
}

// The delete_vnet_lock switch of one section: only a real boolean counts.
Document deleteVnetLock(const Document& accounts_data, const char* section) {
  const Document& sectionValue = get(accounts_data, section);
  if (!has(sectionValue, "delete_vnet_lock")) return false;
  const Document& value = sectionValue["delete_vnet_lock"];
  if (value.is_boolean()) return value;
  logconf::getLogger(logconf::MORTARKIT_LOGGER)
      ->error("**Error** expect a boolean value for delete_vnet_lock, False by default");
  return false;
}

}  // namespace

std::string Common::transformName(const Document& transforms, const Document& iDict) {
  if (!transforms.is_array()) throw ConfigError("naming rules must be a list, got " + transforms.dump());
  std::string name;
  for (const auto& rule : transforms) {
    const Document& kind = at(rule, "key");
    if (kind == "base") {
      name = ruleText(rule, "value");
      for (const auto& [variable, value] : iDict.items()) {
        if (!value.is_string())
          throw ConfigError("naming variable '" + variable + "' must be text: " + value.dump());
        name = replaceAll(name, "{" + variable + "}", value.get<std::string>());
      }
    } else if (kind == "replace") {
      const std::string& value = ruleText(rule, "value");
      const std::size_t comma = value.find(',');
      if (comma == std::string::npos) {
        throw ConfigError("naming rule 'replace' needs 'find,replacement', got '" + value + "'");
      }
      const std::size_t next = value.find(',', comma + 1);
      name = replaceAll(name, value.substr(0, comma), value.substr(comma + 1, next - comma - 1));
    }
  }
  return name;
}

std::optional<std::string> Common::getMainTablePrefix(const std::string& vnetName) {
  return nameFromGlobalRules("configure_main_route_table_prefix", Document{{"vnet", vnetName}});
}

std::optional<std::string> Common::getCustomizedRouteTableName(const std::string& key,
                                                               const std::optional<std::string>& vnetName,
                                                               const std::optional<std::string>& subnetName,
                                                               const std::optional<std::string>& rtbName) {
  // A name of none stays null in the variables, so it fails only when a rule fills the placeholders.
  const auto variable = [](const std::optional<std::string>& name) {
    return name ? Document(*name) : Document();
  };
  return nameFromGlobalRules(
      key,
      Document{{"vnet", variable(vnetName)}, {"snet", variable(subnetName)}, {"rtb", variable(rtbName)}});
}

Document Common::getPreStageDefaultRouteTable(const Document& yamlObj) {
  return get(get(yamlObj, "prestage"), "default_route_table");
}

Document Common::getControllerPrivateIp(const Document& yamlObj) {
  return get(get(yamlObj, "zentrova"), "controller_private_ip");
}

Document Common::getFilterCidrs(const Document& account) {
  if (!has(account, "filter_cidrs")) return Document::array();
  return account["filter_cidrs"];
}

Document Common::getCUDeleteVnetLock(const Document& accounts_data) {
  return deleteVnetLock(accounts_data, "cleanup");
}

Document Common::getSWDeleteVnetLock(const Document& accounts_data) {
  return deleteVnetLock(accounts_data, "switch_traffic");
}

bool Common::isMainTfRequired(const Document& accounts_data, const std::string& subsId) {
  const Document& accounts = at(accounts_data, "account_info");
  if (!accounts.is_array()) throw ConfigError("account_info must be a list of accounts");
  bool onboarded = false;
  for (const auto& account : accounts) {
    // Every entry's subscription_id is read, so a malformed entry fails even after a match.
    if (at(account, "subscription_id") == subsId && has(account, "onboard_account")) {
      onboarded = onboarded || truthy(account["onboard_account"]);
    }
  }
  const Document& s3Backend = at(at(accounts_data, "terraform"), "enable_s3_backend");
  const bool s3 = s3Backend.is_boolean() ? s3Backend.get<bool>() : (s3Backend.is_number() && s3Backend == 1);
  return onboarded || s3;
}

}  // namespace dm::arm::mortarkit
