// Server-side defaults of the network provider: properties Azure always returns, filled in when a request
// (or a topology file) leaves them out, so a client that sends back what it read changes nothing.
#include "dm/arm/res/case_insensitive.hpp"
#include "sim/cloud.hpp"

namespace dm::sim {

namespace {

using arm::res::ci_equal;

void fill(Document& properties, const char* key, Document value) {
  if (!properties.contains(key) || properties[key].is_null()) properties[key] = std::move(value);
}

void fillSubnet(Document& properties) {
  fill(properties, "delegations", Document::array());
  fill(properties, "privateEndpointNetworkPolicies", "Disabled");
  fill(properties, "privateLinkServiceNetworkPolicies", "Enabled");
}

void fillPeering(Document& properties) {
  fill(properties, "allowVirtualNetworkAccess", true);
  fill(properties, "allowForwardedTraffic", false);
  fill(properties, "allowGatewayTransit", false);
  fill(properties, "useRemoteGateways", false);
  fill(properties, "doNotVerifyRemoteGateways", false);
  fill(properties, "peeringSyncLevel", "FullyInSync");
}

void fillRouteTable(Document& properties) {
  fill(properties, "disableBgpRoutePropagation", false);
  fill(properties, "routes", Document::array());
}

}  // namespace

void fillServerDefaults(const std::string& fullType, Document& body) {
  if (!body.is_object()) return;
  Document& properties = body["properties"];
  if (!properties.is_object()) properties = Document::object();
  if (ci_equal(fullType, "Microsoft.Network/virtualNetworks/subnets")) {
    fillSubnet(properties);
  } else if (ci_equal(fullType, "Microsoft.Network/virtualNetworks/virtualNetworkPeerings")) {
    fillPeering(properties);
  } else if (ci_equal(fullType, "Microsoft.Network/routeTables")) {
    fillRouteTable(properties);
  } else if (ci_equal(fullType, "Microsoft.Network/virtualNetworks")) {
    for (const char* key : {"subnets", "virtualNetworkPeerings"}) {
      if (!properties.contains(key) || !properties[key].is_array()) continue;
      for (auto& child : properties[key]) {
        fillServerDefaults(std::string("Microsoft.Network/virtualNetworks/") + key, child);
      }
    }
    fill(properties, "enableDdosProtection", false);
  }
}

}  // namespace dm::sim
