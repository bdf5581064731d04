// Peering rules of the simulated cloud, as Azure applies them:
// - a peering must name a remote VNet that exists;
// - useRemoteGateways needs a gateway in the remote VNet's GatewaySubnet (400 RemoteVnetHasNoGateways) and,
//   when the remote end exists, its allowGatewayTransit (400 RemotePeeringDoesNotAllowGatewayTransit);
// - what the service computes is filled in on every write: the remote VNet's address space, the part of it
//   peered (only the remote subnets named, for a subnet-level peering) and the sync level;
// - the state is the service's: an end whose counterpart (the remote VNet's peering pointing back) exists
//   is Connected, and so is the counterpart; an end without one is Initiated; deleting an end, or the
//   VNet it belongs to, leaves the counterpart Disconnected.
#include "dm/arm/res/case_insensitive.hpp"
#include "sim/cloud.hpp"
#include "sim/resource_graph.hpp"

namespace dm::sim {

namespace {

using arm::res::ci_equal;

constexpr const char* VNET_TYPE = "Microsoft.Network/virtualNetworks";
constexpr const char* GATEWAY_TYPE = "Microsoft.Network/virtualNetworkGateways";

bool isPeering(const Change& change) {
  return change.ref.isChild() && ci_equal(change.ref.childType, "virtualNetworkPeerings");
}

bool isVnet(const Change& change) {
  return !change.ref.isChild() && ci_equal(change.ref.provider + "/" + change.ref.type, VNET_TYPE);
}

std::string remoteOf(const Document& peering) {
  const Document& id = get(get(get(peering, "properties"), "remoteVirtualNetwork"), "id");
  return id.is_string() ? id.get<std::string>() : std::string();
}

// The peering of VNet `vnetId` that points at `targetVnetId`, or nullptr.
Document* peeringPointingAt(CloudState& state, const std::string& vnetId, const std::string& targetVnetId) {
  Document* vnet = state.find(vnetId);
  if (!vnet) return nullptr;
  Document& peerings = (*vnet)["properties"]["virtualNetworkPeerings"];
  if (!peerings.is_array()) return nullptr;
  for (auto& peering : peerings) {
    if (ci_equal(remoteOf(peering), targetVnetId)) return &peering;
  }
  return nullptr;
}

std::vector<Document> gatewaysOf(const CloudState& state) {
  std::vector<Document> gateways;
  for (const Document* gateway : state.ofType(GATEWAY_TYPE)) gateways.push_back(*gateway);
  return gateways;
}

// The prefixes of the named subnets of `vnet`, in the order named.
Document subnetPrefixes(const Document& vnet, const Document& names) {
  Document prefixes = Document::array();
  for (const auto& name : names) {
    for (const auto& subnet : get(get(vnet, "properties"), "subnets")) {
      if (!name.is_string() ||
          !ci_equal(get(subnet, "name").is_string() ? subnet["name"].get<std::string>() : "",
                    name.get<std::string>()))
        continue;
      const Document& props = get(subnet, "properties");
      if (get(props, "addressPrefix").is_string()) prefixes.push_back(props["addressPrefix"]);
      for (const auto& prefix : get(props, "addressPrefixes")) prefixes.push_back(prefix);
    }
  }
  return prefixes;
}

void setState(Document& peering, const char* peeringState) { peering["properties"]["peeringState"] = peeringState; }

void checkPeeringWrite(CloudState& state, const Change& change) {
  const std::string remote = remoteOf(change.body);
  if (remote.empty()) {
    throw SimError(400, "InvalidRequestFormat",
                   "Cannot parse the request: peering " + change.id + " has no remoteVirtualNetwork.id.");
  }
  const auto remoteRef = ResourceRef::parse(remote);
  const Document* remoteVnet = state.find(remote);
  if (!remoteRef || remoteRef->isChild() || !remoteVnet || !ci_equal(remoteRef->fullType(), VNET_TYPE)) {
    throw SimError(400, "InvalidResourceReference",
                   "Resource " + remote + " referenced by resource " + change.id +
                       " was not found. Please make sure that the referenced resource exists.");
  }
  if (get(change.body["properties"], "useRemoteGateways") != true) return;
  if (!vnetHasGateway(gatewaysOf(state), remote)) {
    throw SimError(400, "RemoteVnetHasNoGateways",
                   "Peering " + change.id + " cannot have UseRemoteGateway flag set to true because remote "
                       "virtual network " + remote + " referenced by the peering does not have any gateways.");
  }
  const Document* counterpart = peeringPointingAt(state, remote, change.ref.topId());
  if (counterpart && get(get(*counterpart, "properties"), "allowGatewayTransit") != true) {
    throw SimError(400, "RemotePeeringDoesNotAllowGatewayTransit",
                   "Peering " + change.id + " cannot have UseRemoteGateways flag set to true, because "
                       "corresponding remote peering " + get(*counterpart, "id").get<std::string>() +
                       " has AllowGatewayTransit flag set to false.");
  }
}

void settleStates(CloudState& state, const Change& change) {
  const std::string localVnet = change.ref.topId();
  if (isPeering(change) && change.method == "PUT") {
    Document* stored = state.findChild(change.ref);
    if (!stored) return;
    completePeering(state, *stored, true);
    Document* counterpart = peeringPointingAt(state, remoteOf(*stored), localVnet);
    setState(*stored, counterpart ? "Connected" : "Initiated");
    if (counterpart) setState(*counterpart, "Connected");
  } else if (isPeering(change) && change.method == "DELETE") {
    if (Document* counterpart = peeringPointingAt(state, remoteOf(change.body), localVnet)) {
      setState(*counterpart, "Disconnected");
    }
  } else if (isVnet(change) && change.method == "DELETE") {
    for (auto& resource : state.resources) {
      if (!ci_equal(get(resource, "type").is_string() ? resource["type"].get<std::string>() : "", VNET_TYPE)) continue;
      if (Document* pointing = peeringPointingAt(state, resource["id"].get<std::string>(), change.id)) {
        setState(*pointing, "Disconnected");
      }
    }
  }
}

}  // namespace

void completePeering(const CloudState& state, Document& peering, bool always) {
  const Document* remote = state.find(remoteOf(peering));
  Document& props = peering["properties"];
  if (!remote || !props.is_object()) return;
  const Document& space = get(get(*remote, "properties"), "addressSpace");
  const auto fill = [&](const char* key, const Document& value) {
    if (always || !props.contains(key)) props[key] = value;
  };
  if (space.is_object()) {
    fill("remoteVirtualNetworkAddressSpace", space);
    const bool subnetLevel =
        get(props, "peerCompleteVnets") == false && get(props, "remoteSubnetNames").is_array();
    fill("remoteAddressSpace",
         subnetLevel ? Document{{"addressPrefixes", subnetPrefixes(*remote, props["remoteSubnetNames"])}}
                     : space);
  }
  fill("peeringSyncLevel", "FullyInSync");
}

void installPeeringRules(SimCloud& cloud) {
  cloud.addBeforeRule([](CloudState& state, const Change& change) {
    if (isPeering(change) && change.method == "PUT") checkPeeringWrite(state, change);
  });
  cloud.addAfterRule(settleStates);
}

}  // namespace dm::sim
