/*
 * Implements the preflight checks over Run and Vnet. readVnets first fills Vnet::vnet for switch
 * and plan, and the later checks read it together with the saved state. checkController and
 * checkGateways use usesController to pick the VNets that need the controller, and
 * checkCredentials collects every subscription a VNet touches and asks for one token each.
 * readVnets must run before checkCredentials, because remoteSubscriptions adds nothing for a VNet
 * left unread. A problem is reported by throwing ConfigError at the first one found.
 */
#include "preflight.hpp"

#include <set>

#include "azure_backend.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/arm/vwan_mgmt.hpp"
#include "dm/arm/zentrova.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/azure/http.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/core/errors.hpp"
#include "dm/cross_cloud/mortarkit.hpp"

namespace dm::driver::preflight {
namespace {

// The part index passed to idPart to take the subscription out of a resource ID, as
// namedSubscriptions and remoteSubscriptions use it.
constexpr int SUB_I = 2;

// A revert works from the saved states; the checks then skip the live VNet reads and the
// peering-deletion subscriptions.
bool reverting(const Run& run) { return run.options.command == Command::Revert; }

// The state's entry of `step` when a revert still has to undo it.
const Document* pendingEntry(const Vnet& vnet, const std::string& step) {
  // A null pointer or an empty optional both mean no saved state, so nothing is pending.
  if (!vnet.state || !*vnet.state) return nullptr;
  for (const auto& entry : get(**vnet.state, "steps")) {
    const std::string state = entry.value("state", "");
    // Both "started" and "done" count as pending; any other state, or a missing one, does not.
    if (entry.value("name", "") == step && (state == "started" || state == "done")) return &entry;
  }
  return nullptr;
}

// checkGateways looks this name up among the gw_name values the controller lists.
std::string spokeGatewayName(const Vnet& vnet) {
  return CrossCloudMortarkit::Common::getSpokeGatewayName(vnet.vnetEntries, vnet.target.vnetName,
                                                          CrossCloudMortarkit::Common::VPC_NAME_MAX_LENGTH);
}

// The subscriptions the undo of a saved record writes in: the "...SubscriptionId" members of its entries
// (peering pairs) and the subscription of an entry's own resource ID (locks).
void namedSubscriptions(const Document& record, std::set<std::string>& into) {
  // A record that is not an array, such as the domain step's object, names no subscriptions.
  if (!record.is_array()) return;
  for (const auto& entry : record) {
    if (!entry.is_object()) continue;
    for (const auto& [key, value] : entry.items()) {
      if (!value.is_string()) continue;
      const std::string text = value.get<std::string>();
      // A suffix match on keys longer than the suffix, so "remoteSubscriptionId" counts but a bare
      // "SubscriptionId" key does not.
      const bool subscriptionKey = key.size() > 14 && key.compare(key.size() - 14, 14, "SubscriptionId") == 0;
      if (subscriptionKey) into.insert(text);
      // The prefix test is on the lower-cased text, so any casing of /subscriptions/ is accepted.
      if (key == "id" && toLower(text).rfind("/subscriptions/", 0) == 0) into.insert(idPart(text, SUB_I));
    }
  }
}

// The subscriptions of the remote ends of the peerings a switch may delete (the peering step's own skip
// rules: controller-created peerings and virtual-hub connections stay).
void remoteSubscriptions(const Run& run, const Vnet& vnet, std::set<std::string>& into) {
  if (!vnet.vnet) return;
  // When the prefix setting is missing or not a string, no peering is skipped by name.
  const Document& prefix = get(get(run.document, "switch_traffic"), CONTROLLER_PEERING_PREFIX_KEY);
  for (const auto& peering : vnet.vnet->virtual_network_peerings) {
    if (!peering.remote_virtual_network) continue;
    if (prefix.is_string() && peering.name.rfind(prefix.get<std::string>(), 0) == 0) continue;
    const std::string& remote = peering.remote_virtual_network->id;
    // A remote ID that yields a virtual hub name is a hub connection and is skipped; no name, or
    // an empty one, means an ordinary VNet.
    if (!arm::res::VWanMgmt::getVHubNameFromPeering(remote).value_or("").empty()) continue;
    into.insert(idPart(remote, SUB_I));
  }
}

}  // namespace

void readVnets(const Run& run, std::vector<Vnet>& vnets) {
  // On revert every Vnet::vnet stays empty.
  if (reverting(run)) return;
  for (Vnet& vnet : vnets) {
    try {
      // Any exception, a credential failure included, leaves vnet.vnet empty; checkCredentials
      // then reports a bad credential for the VNet's own subscription.
      const auto cred = arm::res::YamlContext().generateAzureCredential(vnet.target.subscriptionId);
      azure::NetworkManagementClient client(cred->getCSC(), cred->getSubId());
      // The listing holds the VNet whole, subnets and peerings included.
      vnet.vnet = arm::pivotlane::SwitchTraffic::getVnet(vnet.target.vnetName, client);
    } catch (const std::exception&) {
      // Left unread; see above.
    }
  }
}

bool usesController(const Run& run, const Vnet& vnet) {
  // Revert decides from the saved state (a pending "domain" step), switch and plan from
  // config.configure_gw_name and the entry's domain.
  if (reverting(run)) return pendingEntry(vnet, "domain") != nullptr;
  return truthy(get(get(run.document, "config"), "configure_gw_name")) &&
         !get(vnet.entry, "domain").is_null();
}

void checkController(const Run& run, const std::vector<Vnet>& vnets) {
  const std::string& url = run.options.controller;
  // The scheme is checked only when a URL is given; a URL that fails to parse leaves scheme empty
  // and is refused the same way.
  if (!url.empty()) {
    std::string scheme;
    try {
      scheme = toLower(azure::UrlParts::parse(url).scheme);
    } catch (const std::exception&) {
    }
    if (scheme != "https") {
      throw ConfigError("--controller " + url +
                        ": the controller's URL must start with https:// (its access identifier travels in "
                        "every request)");
    }
  }
  for (const Vnet& vnet : vnets) {
    if (!usesController(run, vnet)) continue;
    // A VNet that needs the controller passes only when both the URL and the access identifier are
    // given.
    if (!url.empty() && !run.controllerCid.empty()) continue;
    const std::string why =
        reverting(run) ? "VNet " + vnet.target.vnetName + " is to be detached from its security domain"
                       : "VNet " + vnet.target.vnetName + " is to join security domain " +
                             toText(get(vnet.entry, "domain"));
    throw ConfigError(run.input + ": " + why + ": give the controller's URL with --controller and its " +
                      "access identifier in the environment variable " + CONTROLLER_CID_ENV);
  }
}

void checkGateways(const Run& run, const std::vector<Vnet>& vnets) {
  // Runs only for switch and plan, and only with check_gateway_existence set in the option map.
  if (reverting(run) || !truthy(get(run.optionMap, "check_gateway_existence"))) return;
  std::vector<const Vnet*> attaching;
  for (const Vnet& vnet : vnets) {
    if (usesController(run, vnet)) attaching.push_back(&vnet);
  }
  // No request reaches the controller when no VNet attaches to a domain.
  if (attaching.empty()) return;
  Document reply;
  try {
    reply = arm::zentrova::Zentrova::current()
                .list_gateway_info(run.options.controller, run.controllerCid)
                .json();
  } catch (const std::exception& e) {
    throw ConfigError(std::string("cannot list the controller's gateways to check the spoke gateways: ") +
                      e.what());
  }
  // Both "return" equal to true and an array of "results" are required; otherwise the reply's
  // reason is quoted.
  if (get(reply, "return") != true || !get(reply, "results").is_array()) {
    throw ConfigError("the controller refused to list its gateways: " + toText(get(reply, "reason")));
  }
  std::set<std::string> known;
  for (const auto& gateway : reply["results"]) {
    const Document& name = get(gateway, "gw_name");
    // Gateways without a string gw_name are ignored.
    if (name.is_string()) known.insert(name.get<std::string>());
  }
  for (const Vnet* vnet : attaching) {
    const std::string gateway = spokeGatewayName(*vnet);
    if (!known.count(gateway)) {
      throw ConfigError(run.input + ": VNet " + vnet->target.vnetName + ": spoke gateway " + gateway +
                        " is not on the controller (alert.check_gateway_existence is on)");
    }
  }
}

void checkCredentials(const Run& run, const std::vector<Vnet>& vnets) {
  const arm::res::YamlContext context;
  const std::string scope = azure::ArmContext::current().environment().scope();
  // One token per subscription: subscriptions may share a principal under different secrets.
  std::set<std::string> asked;
  auto check = [&](const std::string& subscriptionId, const std::string& why) {
    if (!asked.insert(subscriptionId).second) return;
    const auto cred = context.generateAzureCredential(subscriptionId);
    // A null credential means azure_cred has no entry for the subscription; this is refused before
    // any token request.
    if (!cred) {
      throw ConfigError(run.input + ": no credential for subscription " + subscriptionId + " (" + why +
                        ") in azure_cred");
    }
    try {
      // The token is fetched only to prove the credential works, and is discarded.
      cred->getCSC()->getToken(scope);
    } catch (const std::exception& e) {
      throw ConfigError("the credential of subscription " + subscriptionId + " (" + why + ", tenant " +
                        cred->tenantId() + ", client " + cred->clientId() + ") was refused: " + e.what());
    }
  };
  // Every VNet's own subscription is checked before any subscription named by records or peerings.
  for (const Vnet& vnet : vnets) check(vnet.target.subscriptionId, "VNet " + vnet.target.vnetName);
  for (const Vnet& vnet : vnets) {
    std::set<std::string> used;
    if (vnet.state && *vnet.state) {
      for (const auto& entry : get(**vnet.state, "steps")) {
        namedSubscriptions(get(entry, "record"), used);
        namedSubscriptions(get(entry, "prepared"), used);
      }
    }
    // Peering remotes count only for a switch or plan whose switch_traffic setting under
    // DELETE_PEERING_KEY is truthy.
    if (!reverting(run) && truthy(get(get(run.document, "switch_traffic"), DELETE_PEERING_KEY))) {
      remoteSubscriptions(run, vnet, used);
    }
    for (const auto& subscriptionId : used) check(subscriptionId, "used by VNet " + vnet.target.vnetName);
  }
}

}  // namespace dm::driver::preflight
