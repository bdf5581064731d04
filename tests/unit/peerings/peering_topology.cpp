#include "unit/peerings/peering_topology.hpp"

namespace dm::testing {

namespace {

Document vnetWithPeerings(const std::string& id, const std::string& location, const std::string& prefix,
                          std::vector<Document> subnets, std::vector<Document> peerings) {
  const auto pieces = splitId(id);
  Document vnet = vnetBody(pieces[2], pieces[4], pieces[8], location, {prefix}, subnets);
  vnet["properties"]["virtualNetworkPeerings"] = peerings;
  return vnet;
}

Document gatewayBody(const std::string& vnetId, const std::string& name, const std::string& type) {
  const std::string group = vnetId.substr(0, vnetId.find("/providers/"));
  return {{"id", group + "/providers/Microsoft.Network/virtualNetworkGateways/" + name},
          {"name", name},
          {"type", "Microsoft.Network/virtualNetworkGateways"},
          {"location", "westus"},
          {"properties",
           {{"gatewayType", type},
            {"ipConfigurations",
             {{{"name", "default"}, {"properties", {{"subnet", {{"id", vnetId + "/subnets/GatewaySubnet"}}}}}}}}}}};
}

}  // namespace

Document peeringBody(const std::string& vnetId, const std::string& name, const std::string& remoteVnetId,
                     bool allowGatewayTransit, bool useRemoteGateways, const std::string& state) {
  return {{"name", name},
          {"id", vnetId + "/virtualNetworkPeerings/" + name},
          {"properties",
           {{"peeringState", state},
            {"remoteVirtualNetwork", {{"id", remoteVnetId}}},
            {"allowVirtualNetworkAccess", true},
            {"allowForwardedTraffic", allowGatewayTransit},
            {"allowGatewayTransit", allowGatewayTransit},
            {"useRemoteGateways", useRemoteGateways}}},
          {"type", "Microsoft.Network/virtualNetworks/virtualNetworkPeerings"}};
}

Document lockBody(const std::string& scope, const std::string& name, const std::string& level) {
  return {{"id", scope + "/providers/Microsoft.Authorization/locks/" + name},
          {"name", name},
          {"properties", {{"level", level}}}};
}

Document peeringTopology(const PeeringWorld& w, const Document& locks) {
  // The hub writes the spoke's group in other capitals, as Azure keeps whatever case it was given.
  const std::string spokeAsHubSeesIt = vnetId(SUB_A, "RG-SPOKE", "spoke-vnet");
  std::vector<Document> resources = {
      vnetWithPeerings(w.spoke, "westus", "10.1.0.0/16", {subnetBody("app", "10.1.0.0/24")},
                       {peeringBody(w.spoke, "spoke-to-hub", w.hub, false, true),
                        peeringBody(w.spoke, "spoke-to-plain", w.plain, false, false),
                        peeringBody(w.spoke, "spoke-to-vhub", w.vhub, false, false),
                        peeringBody(w.spoke, CONTROLLER_PREFIX + "spoke-transit", w.transit, false, false)}),
      vnetWithPeerings(w.hub, "westus", "10.0.0.0/16", {subnetBody("GatewaySubnet", "10.0.255.0/27")},
                       {peeringBody(w.hub, "hub-to-plain", w.plain, true, false, "Initiated"),
                        peeringBody(w.hub, "hub-to-spoke", spokeAsHubSeesIt, true, false),
                        peeringBody(w.hub, "hub-to-er", w.er, true, false, "Initiated")}),
      vnetWithPeerings(w.plain, "westus", "10.2.0.0/16", {}, {peeringBody(w.plain, "plain-to-spoke", w.spoke, false, false)}),
      vnetWithPeerings(w.vhub, "westus", "10.9.0.0/24", {}, {}),
      vnetWithPeerings(w.transit, "westus", "10.8.0.0/16", {}, {}),
      vnetWithPeerings(w.er, "westus", "10.3.0.0/16", {subnetBody("GatewaySubnet", "10.3.255.0/27")}, {}),
      gatewayBody(w.hub, "hub-vpn", "Vpn"),
      gatewayBody(w.er, "er-gw", "ExpressRoute"),
  };
  return topologyOf(resources, {{"locks", locks}});
}

nlohmann::json peeringView(SimFixture& sim, const PeeringWorld& w) {
  nlohmann::json view = nlohmann::json::object();
  for (const auto& id : {w.spoke, w.hub, w.plain, w.vhub, w.transit, w.er}) {
    const auto pieces = splitId(id);
    nlohmann::json peerings = nlohmann::json::object();
    for (const auto& p : sim.client(pieces[2]).virtual_network_peerings.list(pieces[4], pieces[8])) {
      peerings[p.name] = {{"remote", toLower(p.remote_virtual_network ? p.remote_virtual_network->id : "")},
                          {"access", p.allow_virtual_network_access.value_or(false)},
                          {"forwarded", p.allow_forwarded_traffic.value_or(false)},
                          {"transit", p.allow_gateway_transit.value_or(false)},
                          {"useRemote", p.use_remote_gateways.value_or(false)},
                          {"state", p.peering_state.value_or("")}};
    }
    view[pieces[8]] = peerings;
  }
  return view;
}

}  // namespace dm::testing
