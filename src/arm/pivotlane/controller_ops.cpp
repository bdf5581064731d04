// Requests to the network controller: SNAT on a gateway, the VNet of a transit gateway, and the
// security-domain attachment of the run's spoke gateway.
#include <exception>
#include <utility>

#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/globals.hpp"
#include "dm/arm/zentrova.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::pivotlane {
namespace {

using zentrova::Zentrova;

std::shared_ptr<spdlog::logger> logger() { return logconf::getLogger(logconf::PIVOTLANE_LOGGER); }

/// The comparison `value == False`: the boolean false and the number 0 (as the input's 0 means off too).
bool equalsFalse(const Document& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

/// A text option or record member as it is written out: texts as they are, other values rendered.
std::string textOf(const Document& value) {
  return value.is_string() ? value.get<std::string>() : toText(value);
}

/// The records of a list member; anything else is a malformed reply.
const Document& listOf(const Document& body, std::string_view key) {
  const Document& list = at(body, key);
  if (!list.is_array()) throw LookupError(std::string(key), "\"" + std::string(key) + "\" is not a list");
  return list;
}

/// The VNet `vnetName` of `resourceGroup` in the credential's subscription. Throws AzureError when it cannot be
/// fetched.
azure::VirtualNetwork fetchVnet(const res::AzureCredential& cred, const std::string& resourceGroup,
                                const std::string& vnetName) {
  azure::NetworkManagementClient network_client(cred.getCSC(), cred.getSubId());
  return network_client.virtual_networks.get(resourceGroup, vnetName);
}

struct GatewayMatch {
  Document account_name;
  Document vnet_id;
};

}  // namespace

void SwitchTraffic::disableSnat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name) {
  auto log = logger();
  log->info("- Disable gw {} SNAT", gw_name);
  if (DryRun) return;
  try {
    Zentrova::current().disable_snat(api_endpoint_url, CID, gw_name);
  } catch (const std::exception& error) {
    log->error("  **Error** Failed to disable SNAT on gateway {}. {}", gw_name, error.what());
    return;
  }
  log->info("  Done");
}

void SwitchTraffic::enableSingleIPSnat(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::string& gw_name) {
  auto log = logger();
  log->info("- Enable Single IP SNAT on {}", gw_name);
  if (DryRun) return;
  try {
    Zentrova::current().enable_snat(api_endpoint_url, CID, gw_name);
  } catch (const std::exception& error) {
    log->error("  **Error** Failed to enable Single IP SNAT on gateway {}. {}", gw_name, error.what());
    return;
  }
  log->info("  Done Single IP SNAT on {}", gw_name);
}

std::optional<TransitVnet> SwitchTraffic::getTransitVnet(const std::string& api_endpoint_url,
                                                         const std::string& CID, const std::string& gw_name) {
  auto log = logger();
  log->info("- Lookup transit gw account and vnet info");

  std::vector<GatewayMatch> gatewayMatches;
  try {
    const Document body = Zentrova::current().list_gateway_info(api_endpoint_url, CID, "").json();
    if (equalsFalse(at(body, "return"))) {
      log->error("  **Error** Failed to get gateway info from controller");
      return std::nullopt;
    }
    for (const auto& record : listOf(body, "results")) {
      if (at(record, "gw_name") == gw_name) {
        gatewayMatches.push_back(GatewayMatch{at(record, "account_name"), at(record, "vpc_id")});
      }
    }
  } catch (const std::exception&) {
    log->error("  **Error** No account info for transit gateway {} found in controller", gw_name);
    return std::nullopt;
  }
  if (gatewayMatches.empty()) {
    log->error("  **Error** No account info for transit gateway {} found in controller", gw_name);
    return std::nullopt;
  }

  const Document& account = gatewayMatches.front().account_name;
  const Document& vnetId = gatewayMatches.front().vnet_id;
  if (!vnetId.is_string()) throw LookupError("vpc_id", "vpc_id of gateway " + gw_name + " is not a text");
  const std::string vnetIdText = vnetId.get<std::string>();
  const auto colon = vnetIdText.find(':');
  if (colon == std::string::npos)
    throw LookupError::badIndex(1, 1, "vpc_id '" + vnetIdText + "' split at ':'");
  const std::string vnetName = vnetIdText.substr(0, colon);
  const auto secondColon = vnetIdText.find(':', colon + 1);
  const std::string resourceGroup = vnetIdText.substr(
      colon + 1, secondColon == std::string::npos ? std::string::npos : secondColon - colon - 1);

  Document accountMatches = Document::array();
  try {
    const Document body = Zentrova::current().list_accounts(api_endpoint_url, CID, "false").json();
    if (equalsFalse(at(body, "return"))) {
      log->error("  **Error** Failed to get account info from controller");
      return std::nullopt;
    }
    for (const auto& record : listOf(at(body, "results"), "account_list")) {
      if (at(record, "account_name") == account) {
        accountMatches.push_back(Document{{"subscription_id", at(record, "arm_subscription_id")},
                                          {"arm_client_id", at(record, "arm_ad_client_id")},
                                          {"arm_tenant_id", at(record, "arm_ad_tenant_id")}});
      }
    }
  } catch (const std::exception&) {
    log->error("  **Error** Failed to identify Azure account info for {}", textOf(account));
    return std::nullopt;
  }

  // Past this point nothing is guarded: an account the list lacks, a missing credential or a VNet that
  // cannot be fetched reaches the caller as an error.
  const std::string subscriptionId = textOf(at(at(std::as_const(accountMatches), 0L), "subscription_id"));
  AzureCredentialPtr cred = res::YamlContext().generateAzureCredential(subscriptionId);
  if (!cred) throw LookupError(subscriptionId, "no Azure credential for subscription " + subscriptionId);
  azure::VirtualNetwork vnet = fetchVnet(*cred, resourceGroup, vnetName);
  log->info("  {} in vnet {} resource group {}", gw_name, vnetName, resourceGroup);
  return TransitVnet{std::move(cred), std::move(vnet)};
}

void SwitchTraffic::attach_spoke_domain(bool attach) {
  const Document& yaml = res::Globals::yaml;
  if (equalsFalse(at(yaml, "configure_gw_name"))) return;
  const Document& domain = at(yaml, "domain");
  if (domain.is_null()) return;

  auto log = logger();
  const std::string attachment = textOf(at(yaml, "spoke_gw_name"));
  const bool dryRun = res::Globals::getDryRun();
  const std::string domainName = textOf(domain);

  // The controller reads the fields in this order: action, CID, domain_name, attachment_name.
  Document payload = Document::object();
  if (attach) {
    payload["action"] = "associate_attachment_to_multi_cloud_security_domain";
    log->info("- Attach {} to domain {}", attachment, domainName);
  } else {
    payload["action"] = "disassociate_attachment_from_multi_cloud_security_domain";
    log->info("- Detach {} from domain {}", attachment, domainName);
  }
  payload["CID"] = res::Globals::CID;
  payload["domain_name"] = domain;
  payload["attachment_name"] = at(yaml, "spoke_gw_name");

  const std::string& api_ep_url = res::Globals::api_ep_url;
  if (!dryRun) Zentrova::current().zentrova_post(api_ep_url, payload);
}

}  // namespace dm::arm::pivotlane
