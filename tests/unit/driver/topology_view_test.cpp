#include "topology_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace dm::driver {
namespace {

const std::string SPOKE1 =
    "/subscriptions/11111111-1111-1111-1111-111111111111/resourceGroups/spoke1-rg/providers/"
    "Microsoft.Network/virtualNetworks/spoke1-vnet";
const std::string HUB_PEERING = SPOKE1 + "/virtualNetworkPeerings/spoke1-to-hub";
const std::string HUB_LOCK =
    "/subscriptions/22222222-2222-2222-2222-222222222222/resourceGroups/hub-rg/providers/"
    "Microsoft.Network/virtualNetworks/hub-vnet/providers/Microsoft.Authorization/locks/hub-vnet-lock";

// A spoke with a subnet-level peering to the hub, a subnet with the settings Azure returns, a lock and
// the controller's security domain, as dm-armsim serves them.
Document sample() {
  return Document::parse(R"({
    "resources": [{
      "id": ")" + SPOKE1 +
                         R"(", "name": "spoke1-vnet", "type": "Microsoft.Network/virtualNetworks",
      "etag": "W/\"1\"", "location": "westus",
      "properties": {
        "provisioningState": "Succeeded", "resourceGuid": "guid-1",
        "addressSpace": {"addressPrefixes": ["10.1.0.0/16"]},
        "subnets": [
          {"id": ")" + SPOKE1 +
                         R"(/subnets/web", "name": "web", "etag": "W/\"1\"",
           "properties": {"addressPrefix": "10.1.1.0/24", "provisioningState": "Succeeded",
                          "privateEndpointNetworkPolicies": "Enabled",
                          "privateLinkServiceNetworkPolicies": "Enabled",
                          "serviceEndpoints": [{"service": "Microsoft.Storage", "locations": ["westus"]}]}},
          {"id": ")" + SPOKE1 +
                         R"(/subnets/app", "name": "app",
           "properties": {"addressPrefix": "10.1.2.0/24"}}
        ],
        "virtualNetworkPeerings": [
          {"id": ")" + HUB_PEERING +
                         R"(", "name": "spoke1-to-hub",
           "properties": {"peeringState": "Connected", "peeringSyncLevel": "FullyInSync",
                          "peerCompleteVnets": false, "localSubnetNames": ["web", "app"],
                          "remoteSubnetNames": ["shared"], "useRemoteGateways": true,
                          "remoteVirtualNetwork": {"id": "/subscriptions/2/hub"}}},
          {"id": ")" + SPOKE1 +
                         R"(/virtualNetworkPeerings/spoke1-to-transit", "name": "spoke1-to-transit",
           "properties": {"peeringState": "Connected"}}
        ]
      }
    }],
    "locks": [{"id": ")" +
                         HUB_LOCK + R"(", "name": "hub-vnet-lock", "properties": {"level": "CanNotDelete"}}],
    "controller": {"security_domains": [{"name": "prod", "attachments": []}]}
  })");
}

Document& resource(Document& topology, const std::string& name) {
  for (auto& r : topology["resources"]) {
    if (r["name"] == name) return r;
  }
  throw std::runtime_error("no resource " + name);
}

Document& named(Document& list, const std::string& name) {
  for (auto& entry : list) {
    if (entry["name"] == name) return entry;
  }
  throw std::runtime_error("no entry " + name);
}

Document& spoke(Document& topology) { return resource(topology, "spoke1-vnet"); }
Document& hubPeering(Document& topology) {
  return named(spoke(topology)["properties"]["virtualNetworkPeerings"], "spoke1-to-hub");
}
Document& webSubnet(Document& topology) { return named(spoke(topology)["properties"]["subnets"], "web"); }

struct Change {
  const char* what;
  std::function<void(Document&)> apply;
};

TEST(DriverTopologyDiff, WhatAzureChangesOnAnyWriteIsNotADifference) {
  const Document before = sample();
  ASSERT_TRUE(topologyDiff(before, before).empty());
  const std::vector<Change> changes = {
      {"etag", [](Document& t) { spoke(t)["etag"] = "W/\"2\""; }},
      {"provisioning state",
       [](Document& t) { webSubnet(t)["properties"]["provisioningState"] = "Updating"; }},
      {"resource GUID", [](Document& t) { spoke(t)["properties"]["resourceGuid"] = "new-guid"; }},
      {"system data",
       [](Document& t) {
         hubPeering(t)["systemData"] = {{"lastModifiedAt", "2026-12-13"}};
       }},
      {"sync level", [](Document& t) { hubPeering(t)["properties"]["peeringSyncLevel"] = "LocalNotInSync"; }},
      {"peering being connected",
       [](Document& t) { hubPeering(t)["properties"]["peeringState"] = "Initiated"; }},
      {"peering re-created at the end of its list",
       [](Document& t) {
         Document& peerings = spoke(t)["properties"]["virtualNetworkPeerings"];
         Document first = peerings[0];
         peerings.erase(0);
         peerings.push_back(first);
       }},
      {"members in another order",
       [](Document& t) {
         Document& properties = webSubnet(t)["properties"];
         Document reordered = Document::object();
         std::vector<std::string> keys;
         for (const auto& [key, value] : properties.items()) keys.insert(keys.begin(), key);
         for (const auto& key : keys) reordered[key] = properties[key];
         properties = reordered;
       }},
      {"IDs in another case",
       [](Document& t) {
         hubPeering(t)["id"] = toLower(HUB_PEERING);
         hubPeering(t)["properties"]["remoteVirtualNetwork"] = {{"id", "/SUBSCRIPTIONS/2/HUB"}};
       }},
  };
  for (const auto& change : changes) {
    Document after = before;
    change.apply(after);
    ASSERT_NE(after, before) << change.what;
    EXPECT_EQ(topologyDiff(before, after), std::vector<std::string>{}) << change.what;
  }
}

TEST(DriverTopologyDiff, EveryOtherPropertyIsCompared) {
  const Document before = sample();
  struct Case {
    const char* what;
    std::function<void(Document&)> apply;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a setting the tool never touches",
       [](Document& t) { webSubnet(t)["properties"]["privateEndpointNetworkPolicies"] = "Disabled"; },
       {"~ " + SPOKE1 + "/subnets/web properties.privateEndpointNetworkPolicies: Enabled -> Disabled"}},
      {"a peering re-created as a whole-VNet peering",
       [](Document& t) { hubPeering(t)["properties"]["peerCompleteVnets"] = true; },
       {"~ " + HUB_PEERING + " properties.peerCompleteVnets: false -> true"}},
      {"a dropped member",
       [](Document& t) { hubPeering(t)["properties"].erase("localSubnetNames"); },
       {"- " + HUB_PEERING + " properties.localSubnetNames: [\"web\",\"app\"]"}},
      {"a list of values in another order",
       [](Document& t) {
         Document& names = hubPeering(t)["properties"]["localSubnetNames"];
         std::swap(names[0], names[1]);
       },
       {"~ " + HUB_PEERING + " properties.localSubnetNames: [\"web\",\"app\"] -> [\"app\",\"web\"]"}},
      {"a member added",
       [](Document& t) { webSubnet(t)["properties"]["sharingScope"] = "Tenant"; },
       {"+ " + SPOKE1 + "/subnets/web properties.sharingScope: Tenant"}},
      {"a peering state that is not syncing",
       [](Document& t) { hubPeering(t)["properties"]["peeringState"] = "Disconnected"; },
       {"~ " + HUB_PEERING + " properties.peeringState: Connected -> Disconnected"}},
      {"a peering gone",
       [](Document& t) { spoke(t)["properties"]["virtualNetworkPeerings"].erase(0); },
       {"- " + SPOKE1 + " properties.virtualNetworkPeerings[virtualNetworkPeerings/spoke1-to-hub]: "}},
      {"a lock gone", [](Document& t) { t["locks"] = Document::array(); }, {"- locks[" + HUB_LOCK + "]: "}},
      {"an element without ID, matched by name",
       [](Document& t) { t["controller"]["security_domains"][0]["attachments"].push_back("spoke1-gw"); },
       {"~ controller.security_domains[prod].attachments: [] -> [\"spoke1-gw\"]"}},
  };
  for (const auto& c : cases) {
    Document after = before;
    c.apply(after);
    const auto lines = topologyDiff(before, after);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what << ": " << Document(lines).dump(1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A removed element is shown whole after its place; the place is what the case pins.
      if (c.lines[i].back() == ' ') {
        EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]) << c.what;
      } else {
        EXPECT_EQ(lines[i], c.lines[i]) << c.what;
      }
    }
    // Both ways round: what was removed is added back.
    EXPECT_EQ(topologyDiff(after, before).size(), c.lines.size()) << c.what;
  }
}

}  // namespace
}  // namespace dm::driver
