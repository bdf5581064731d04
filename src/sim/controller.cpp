#include "sim/controller.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "dm/core/errors.hpp"

namespace dm::sim {
namespace {

/// Member `key` of `record` as a non-empty text; refuses otherwise.
std::string requireText(const Document& record, const char* key, const std::string& what) {
  const Document& value = get(record, key);
  if (!value.is_string() || value.get<std::string>().empty()) {
    throw ControllerRefusal(what + " needs a non-empty text \"" + key + "\"");
  }
  return value.get<std::string>();
}

/// Members of a list section, or an empty list when the section is absent.
const Document& listSection(const Document& section, const char* key) {
  static const Document empty = Document::array();
  const Document& list = get(section, key);
  if (list.is_null()) return empty;
  if (!list.is_array()) throw ConfigError(std::string("controller: \"") + key + "\" must be a list");
  return list;
}

}  // namespace

SimController::SimController(std::string cid) : cid_(std::move(cid)) {}

std::shared_ptr<SimController> SimController::fromJson(const Document& section) {
  if (!section.is_object()) throw ConfigError("controller: the section must be a map");
  const Document& cid = get(section, "CID");
  if (!cid.is_string() || cid.get<std::string>().empty()) {
    throw ConfigError("controller: \"CID\" must be a non-empty text");
  }
  auto controller = std::make_shared<SimController>(cid.get<std::string>());
  try {
    for (const auto& gateway : listSection(section, "gateways")) controller->addGateway(gateway);
    for (const auto& account : listSection(section, "accounts")) controller->addAccount(account);
    for (const auto& domain : listSection(section, "security_domains")) {
      const std::string name = requireText(domain, "name", "a security domain");
      controller->addSecurityDomain(name);
      const Document& attachments = get(domain, "attachments");
      if (attachments.is_null()) continue;
      if (!attachments.is_array())
        throw ControllerRefusal("\"attachments\" of domain " + name + " must be a list");
      for (const auto& attachment : attachments) {
        if (!attachment.is_string())
          throw ControllerRefusal("attachments of domain " + name + " must be texts");
        controller->attach(name, attachment.get<std::string>());
      }
    }
  } catch (const ControllerRefusal& refusal) {
    throw ConfigError(std::string("controller: ") + refusal.what());
  }
  return controller;
}

std::shared_ptr<SimController> SimController::fromTopology(const Document& topology) {
  const Document& section = get(topology, "controller");
  if (section.is_null()) return nullptr;
  return fromJson(section);
}

std::shared_ptr<SimController> SimController::fromTopologyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  const Document topology = Document::parse(text.str(), nullptr, false);
  if (topology.is_discarded()) throw ConfigError(path + ": not a JSON document");
  return fromTopology(topology);
}

Document SimController::toJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Document section = {{"CID", cid_}, {"gateways", gateways_}, {"accounts", accounts_}};
  Document domains = Document::array();
  for (const auto& domain : domains_)
    domains.push_back({{"name", domain.name}, {"attachments", domain.attachments}});
  section["security_domains"] = std::move(domains);
  return section;
}

bool SimController::acceptsCid(const std::string& cid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cid == cid_;
}

void SimController::addGateway(Document gateway) {
  if (!gateway.is_object()) throw ControllerRefusal("a gateway must be a map");
  const std::string name = requireText(gateway, "gw_name", "a gateway");
  requireText(gateway, "account_name", "gateway " + name);
  requireText(gateway, "vpc_id", "gateway " + name);
  const Document& mode = get(gateway, "snat_mode");
  if (mode.is_null()) {
    gateway["snat_mode"] = SNAT_DISABLED;
  } else if (mode != SNAT_DISABLED && mode != SNAT_SINGLE_IP) {
    throw ControllerRefusal("gateway " + name + ": \"snat_mode\" must be \"disabled\" or \"single_ip\"");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (findGateway(name)) throw ControllerRefusal("gateway " + name + " already exists");
  gateways_.push_back(std::move(gateway));
}

void SimController::addAccount(Document account) {
  if (!account.is_object()) throw ControllerRefusal("an account must be a map");
  const std::string name = requireText(account, "account_name", "an account");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& existing : accounts_) {
    if (get(existing, "account_name") == name) throw ControllerRefusal("account " + name + " already exists");
  }
  accounts_.push_back(std::move(account));
}

void SimController::addSecurityDomain(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (findDomain(name)) throw ControllerRefusal("security domain " + name + " already exists");
  domains_.push_back(Domain{name, {}});
}

Document SimController::listGateways(const std::string& accountName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Document list = Document::array();
  for (const auto& gateway : gateways_) {
    if (accountName.empty() || get(gateway, "account_name") == accountName) list.push_back(gateway);
  }
  return list;
}

Document SimController::listAccounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Document(accounts_);
}

std::optional<Document> SimController::gateway(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Document* found = findGateway(name)) return *found;
  return std::nullopt;
}

std::optional<std::vector<std::string>> SimController::domainAttachments(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& domain : domains_) {
    if (domain.name == name) return domain.attachments;
  }
  return std::nullopt;
}

void SimController::setSnatMode(const std::string& gwName, const std::string& mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Document* gateway = findGateway(gwName);
  if (!gateway) throw ControllerRefusal("Gateway " + gwName + " does not exist.");
  (*gateway)["snat_mode"] = mode;
}

void SimController::attach(const std::string& domain, const std::string& attachment) {
  std::lock_guard<std::mutex> lock(mutex_);
  Domain* target = findDomain(domain);
  if (!target) throw ControllerRefusal("Security domain " + domain + " does not exist.");
  if (!findGateway(attachment)) throw ControllerRefusal("Attachment " + attachment + " does not exist.");
  for (const auto& existing : domains_) {
    if (std::find(existing.attachments.begin(), existing.attachments.end(), attachment) !=
        existing.attachments.end()) {
      throw ControllerRefusal("Attachment " + attachment + " is already in security domain " + existing.name +
                              ".");
    }
  }
  target->attachments.push_back(attachment);
}

void SimController::detach(const std::string& domain, const std::string& attachment) {
  std::lock_guard<std::mutex> lock(mutex_);
  Domain* target = findDomain(domain);
  if (!target) throw ControllerRefusal("Security domain " + domain + " does not exist.");
  auto found = std::find(target->attachments.begin(), target->attachments.end(), attachment);
  if (found == target->attachments.end()) {
    throw ControllerRefusal("Attachment " + attachment + " is not in security domain " + domain + ".");
  }
  target->attachments.erase(found);
}

Document* SimController::findGateway(const std::string& name) {
  for (auto& gateway : gateways_) {
    if (get(gateway, "gw_name") == name) return &gateway;
  }
  return nullptr;
}

const Document* SimController::findGateway(const std::string& name) const {
  for (const auto& gateway : gateways_) {
    if (get(gateway, "gw_name") == name) return &gateway;
  }
  return nullptr;
}

SimController::Domain* SimController::findDomain(const std::string& name) {
  for (auto& domain : domains_) {
    if (domain.name == name) return &domain;
  }
  return nullptr;
}

}  // namespace dm::sim
