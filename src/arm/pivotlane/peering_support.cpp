#include "arm/pivotlane/peering_support.hpp"

#include "dm/arm/vwan_mgmt.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::pivotlane::peering_support {

namespace {

const char* const FLAGS[] = {"allow_virtual_network_access", "allow_forwarded_traffic", "allow_gateway_transit",
                             "use_remote_gateways"};

Document flagValue(const std::optional<bool>& flag) { return flag ? Document(*flag) : Document(nullptr); }

std::optional<bool> flagFrom(const Document& properties, const char* key) {
  const Document& value = get(properties, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) throw LookupError(key, std::string("'") + key + "' must be true or false");
  return value.get<bool>();
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() { return logconf::getLogger(logconf::PIVOTLANE_LOGGER); }

const res::AzureCredential& requireCredential(const res::AzureCredentialPtr& cred, const std::string& subscriptionId) {
  if (!cred) throw ConfigError("no Azure credential for subscription " + subscriptionId + " in the input");
  return *cred;
}

azure::NetworkManagementClient openNetworkClient(const res::AzureCredentialPtr& cred,
                                                 const std::string& subscriptionId) {
  const auto& credential = requireCredential(cred, subscriptionId);
  return azure::NetworkManagementClient(credential.getCSC(), credential.getSubId());
}

const std::string& remoteVnetId(const azure::VirtualNetworkPeering& peering) {
  if (!peering.remote_virtual_network) {
    throw LookupError("remote_virtual_network", "peering '" + peering.name + "' has no remote_virtual_network");
  }
  return peering.remote_virtual_network->id;
}

bool isControllerPeering(const Document& exclude, const std::string& peeringName) {
  if (exclude.is_null()) return false;
  if (!exclude.is_string()) throw ConfigError("the controller peering prefix must be a text, not " + toText(exclude));
  return peeringName.rfind(exclude.get<std::string>(), 0) == 0;
}

bool isSkippedPeering(const Document& exclude, const azure::VirtualNetworkPeering& peering) {
  if (isControllerPeering(exclude, peering.name)) {
    logger()->info("  controller created peering " + peering.name + " -- skipped");
    return true;
  }
  // The hub-connection step has already removed these.
  if (!res::VWanMgmt::getVHubNameFromPeering(remoteVnetId(peering)).value_or("").empty()) {
    logger()->info("  virtual hub connection " + peering.name + " -- skipped");
    return true;
  }
  return false;
}

Document peeringProperties(const azure::VirtualNetworkPeering& peering) {
  Document properties = Document::object();
  properties["id"] = peering.id;
  properties["name"] = peering.name;
  properties["allow_virtual_network_access"] = flagValue(peering.allow_virtual_network_access);
  properties["allow_forwarded_traffic"] = flagValue(peering.allow_forwarded_traffic);
  properties["allow_gateway_transit"] = flagValue(peering.allow_gateway_transit);
  properties["use_remote_gateways"] = flagValue(peering.use_remote_gateways);
  properties["remote_virtual_network"] = {{"id", remoteVnetId(peering)}};
  return properties;
}

azure::VirtualNetworkPeering peeringFromProperties(const Document& properties) {
  azure::VirtualNetworkPeering peering;
  const Document& id = get(properties, "id");
  if (id.is_string()) peering.id = id.get<std::string>();
  peering.name = at(properties, "name").get<std::string>();
  peering.remote_virtual_network = azure::SubResource{at(at(properties, "remote_virtual_network"), "id").get<std::string>()};
  peering.allow_virtual_network_access = flagFrom(properties, FLAGS[0]);
  peering.allow_forwarded_traffic = flagFrom(properties, FLAGS[1]);
  peering.allow_gateway_transit = flagFrom(properties, FLAGS[2]);
  peering.use_remote_gateways = flagFrom(properties, FLAGS[3]);
  return peering;
}

azure::VirtualNetworkPeering peeringToCreate(const Document& properties, const Document& body) {
  azure::VirtualNetworkPeering peering = peeringFromProperties(properties);
  if (!body.is_object()) return peering;
  Document sent = body;
  sent.erase("id");
  sent.erase("etag");
  if (sent.contains("properties") && sent["properties"].is_object()) {
    for (const char* computed :
         {"provisioningState", "peeringState", "peeringSyncLevel", "resourceGuid", "remoteAddressSpace",
          "remoteVirtualNetworkAddressSpace", "localAddressSpace", "localVirtualNetworkAddressSpace",
          "remoteBgpCommunities", "remoteVirtualNetworkEncryption"}) {
      sent["properties"].erase(computed);
    }
  }
  peering.raw = std::move(sent);
  peering.id.clear();  // the URL names the peering; the body's ID is Azure's to give
  return peering;
}

bool holdsAll(const azure::VirtualNetworkPeering& current, const azure::VirtualNetworkPeering& wanted) {
  const Document sent = wanted.toJson();
  const Document have = current.toJson();
  for (const auto& [key, value] : sent.items()) {
    if (key == "properties" || key == "etag") continue;
    if (get(have, key) != value) return false;
  }
  for (const auto& [key, value] : get(sent, "properties").items()) {
    if (get(get(have, "properties"), key) != value) return false;
  }
  return true;
}

}  // namespace dm::arm::pivotlane::peering_support
