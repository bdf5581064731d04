#include "dm/arm/res/yaml_context.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/replaceable.hpp"
#include "dm/azure/client_secret_credential.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"

namespace dm::arm::res {
namespace {

// The naming options whose values are rule lists; naming code relies on their lower-case form.
constexpr std::array<std::string_view, 3> NAMING_OPTIONS = {
    "configure_main_route_table_prefix", "configure_route_table_name", "configure_shared_route_table_name"};
constexpr std::string_view REPLICATION_OPTION = "configure_shared_route_table_replication";
constexpr const char* CONTROLLER_RECORD = "zentrova";

struct SharedContext {
  std::mutex mutex;
  Document document;  // null until load()
  Document subscriptionMap = Document::object();
};

SharedContext& shared() {
  static SharedContext context;
  return context;
}

Replaceable<YamlContext>& instance() {
  static Replaceable<YamlContext> holder;
  return holder;
}

bool isNamingOption(std::string_view option) {
  for (auto name : NAMING_OPTIONS) {
    if (name == option) return true;
  }
  return false;
}

// A rule list as the naming code reads it: each rule map with lower-case "key" and "value". The option map
// keeps the capitalised "Key"/"Value" form, so either may be what was loaded.
Document namingRules(const std::string& option, const Document& value) {
  if (value.is_null()) return Document::array();
  if (!value.is_array()) throw ConfigError("config." + option + " must be a list of naming rules");
  Document rules = Document::array();
  for (const auto& rule : value) {
    if (!rule.is_object()) {
      rules.push_back(rule);  // left for the naming code to reject with its own error
      continue;
    }
    Document lowered = Document::object();
    for (const auto& [key, member] : rule.items()) {
      const std::string lowerKey = (key == "Key" || key == "Value") ? toLower(key) : key;
      if (!lowered.contains(lowerKey)) lowered[lowerKey] = member;
    }
    rules.push_back(std::move(lowered));
  }
  return rules;
}

Document replicationCount(const Document& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return value;
  throw ConfigError("config." + std::string(REPLICATION_OPTION) + " must be an integer, got " +
                    toText(value));
}

std::string recordText(const Document& record, const std::string& subscriptionId, const char* field) {
  const Document& value = get(record, field);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw ConfigError("credential record of subscription " + subscriptionId + " has no '" + field + "'");
  }
  return value.get<std::string>();
}

}  // namespace

AzureCredential::AzureCredential(std::string subscriptionId, std::string tenantId, std::string clientId,
                                 std::string secret)
    : subscriptionId_(std::move(subscriptionId)),
      tenantId_(std::move(tenantId)),
      clientId_(std::move(clientId)),
      secret_(std::move(secret)) {}

std::shared_ptr<azure::TokenCredential> AzureCredential::getCSC() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tokenSource_) tokenSource_ = azure::makeClientSecretCredential(tenantId_, clientId_, secret_);
  return tokenSource_;
}

std::shared_ptr<azure::TokenCredential> AzureCredential::getSPC() const { return getCSC(); }

void YamlContext::load(Document convertedDocument, Document subscriptionMap) {
  if (!subscriptionMap.is_object()) throw ConfigError("the subscription map must be a map of records");
  auto& context = shared();
  std::lock_guard<std::mutex> lock(context.mutex);
  context.document = std::move(convertedDocument);
  context.subscriptionMap = std::move(subscriptionMap);
}

void YamlContext::reset() {
  auto& context = shared();
  std::lock_guard<std::mutex> lock(context.mutex);
  context.document = nullptr;
  context.subscriptionMap = Document::object();
}

Document YamlContext::getGlobalContext(const std::string& option) const {
  auto& context = shared();
  std::unique_lock<std::mutex> lock(context.mutex);
  const Document value = get(get(context.document, "config"), option);
  lock.unlock();
  if (isNamingOption(option)) return namingRules(option, value);
  if (option == REPLICATION_OPTION) return replicationCount(value);
  return value;
}

AzureCredentialPtr YamlContext::generateAzureCredential(const std::string& subscriptionId) const {
  return instance().get()->doGenerateAzureCredential(subscriptionId);
}

YamlContext& YamlContext::current() { return *instance().get(); }

void YamlContext::setCurrent(std::shared_ptr<YamlContext> replacement) {
  instance().set(std::move(replacement));
}

AzureCredentialPtr YamlContext::doGenerateAzureCredential(const std::string& subscriptionId) const {
  Document record;
  {
    auto& context = shared();
    std::lock_guard<std::mutex> lock(context.mutex);
    record = get(context.subscriptionMap, subscriptionId);
    if (record.is_null()) record = get(context.subscriptionMap, CONTROLLER_RECORD);
  }
  if (record.is_null()) return nullptr;
  const std::string variable = recordText(record, subscriptionId, "secret_env");
  const std::string tenant = recordText(record, subscriptionId, "dir_id");
  const std::string client = recordText(record, subscriptionId, "app_id");
  const char* secret = std::getenv(variable.c_str());
  if (secret == nullptr || *secret == '\0') {
    throw ConfigError("the secret of subscription " + subscriptionId +
                      " is expected in the environment variable " + variable + ", which is not set or empty");
  }
  registerSecret(secret);  // hidden in every log line and error text from now on
  return std::make_shared<AzureCredential>(subscriptionId, tenant, client, secret);
}

std::string YamlContext::getLabel() const {
  auto& context = shared();
  std::lock_guard<std::mutex> lock(context.mutex);
  const Document& label = get(context.document, "label");
  if (label.is_null()) return "";
  return toText(label);
}

Document YamlContext::document() const {
  auto& context = shared();
  std::lock_guard<std::mutex> lock(context.mutex);
  return context.document;
}

}  // namespace dm::arm::res
