#include "dm/azure/models.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dm::azure {
namespace {

namespace fs = std::filesystem;

Document readJson(const fs::path& path) {
  std::ifstream in(path);
  return Document::parse(in);
}

// Every body of every official network example, with the model type its file name names.
struct ExampleBody {
  std::string file;
  std::string kind;
  Document body;
};

std::vector<ExampleBody> networkExampleBodies() {
  std::vector<ExampleBody> bodies;
  for (const auto& entry : fs::directory_iterator(fs::path(DM_AZURE_REST_DIR) / "examples" / "network")) {
    const std::string file = entry.path().filename().string();
    std::string kind;
    for (const char* prefix : {"RouteTable", "Subnet", "VirtualNetworkPeering", "VirtualNetwork"}) {
      if (kind.empty() && file.rfind(prefix, 0) == 0) kind = prefix;
    }
    const Document example = readJson(entry.path());
    const auto add = [&](const Document& body) {
      if (!body.is_object()) return;
      if (body.contains("value")) {
        for (const auto& item : body["value"]) bodies.push_back({file, kind, item});
      } else {
        bodies.push_back({file, kind, body});
      }
    };
    for (const auto& [status, response] : example["responses"].items()) add(get(response, "body"));
    for (const auto& [name, parameter] : example["parameters"].items()) {
      if (parameter.is_object()) add(parameter);
    }
  }
  return bodies;
}

template <class T>
void expectLossless(const ExampleBody& example) {
  const T object = T::fromJson(example.body);
  EXPECT_EQ(object.toJson(), example.body) << example.file;
  EXPECT_EQ(object.toJson().dump(), example.body.dump()) << example.file << ": key order changed";
}

TEST(ModelsTest, EveryOfficialExampleReadsAndWritesBackUnchanged) {
  const auto bodies = networkExampleBodies();
  ASSERT_FALSE(bodies.empty());
  std::set<std::string> kinds;
  for (const auto& example : bodies) {
    kinds.insert(example.kind);
    if (example.kind == "RouteTable") expectLossless<RouteTable>(example);
    if (example.kind == "Subnet") expectLossless<Subnet>(example);
    if (example.kind == "VirtualNetwork") expectLossless<VirtualNetwork>(example);
    if (example.kind == "VirtualNetworkPeering") expectLossless<VirtualNetworkPeering>(example);
  }
  EXPECT_EQ(kinds,
            (std::set<std::string>{"RouteTable", "Subnet", "VirtualNetwork", "VirtualNetworkPeering"}));
}

TEST(ModelsTest, ExamplesFillTheNamedAttributes) {
  const fs::path dir = fs::path(DM_AZURE_REST_DIR) / "examples" / "network";
  const auto vnet =
      VirtualNetwork::fromJson(readJson(dir / "VirtualNetworkGet.json")["responses"]["200"]["body"]);
  EXPECT_EQ(vnet.name, "test-vnet");
  EXPECT_EQ(vnet.location, "westus");
  EXPECT_EQ(vnet.id,
            "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/test-vnet");
  EXPECT_EQ(vnet.address_space.address_prefixes, std::vector<std::string>{"10.0.0.0/16"});
  ASSERT_EQ(vnet.subnets.size(), 1u);
  EXPECT_EQ(vnet.subnets[0].name, "subnet1");
  EXPECT_FALSE(vnet.subnets[0].route_table);
  EXPECT_TRUE(vnet.virtual_network_peerings.empty());
  EXPECT_TRUE(vnet.tags.is_object() && vnet.tags.empty());

  const auto tables = readJson(dir / "RouteTableList.json")["responses"]["200"]["body"]["value"];
  const auto table = RouteTable::fromJson(tables[0]);
  EXPECT_EQ(table.name, "testrt");
  EXPECT_EQ(table.disable_bgp_route_propagation, std::optional<bool>(true));

  const auto peering = VirtualNetworkPeering::fromJson(
      readJson(dir / "VirtualNetworkPeeringCreate.json")["responses"]["200"]["body"]);
  ASSERT_TRUE(peering.remote_virtual_network);
  EXPECT_EQ(peering.remote_virtual_network->id,
            "/subscriptions/subid/resourceGroups/peerTest/providers/Microsoft.Network/virtualNetworks/vnet2");
  EXPECT_EQ(peering.allow_virtual_network_access, std::optional<bool>(true));
  EXPECT_EQ(peering.allow_forwarded_traffic, std::optional<bool>(true));
  EXPECT_EQ(peering.allow_gateway_transit, std::optional<bool>(false));
  EXPECT_EQ(peering.use_remote_gateways, std::optional<bool>(false));
  EXPECT_EQ(peering.peering_state, std::optional<std::string>("Initiated"));
}

const char* kRichSubnet = R"({
  "id": "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/subnets/app",
  "name": "app",
  "etag": "W/\"00000000-0000-0000-0000-000000000001\"",
  "properties": {
    "addressPrefixes": ["10.0.1.0/24", "fd00:db8::/64"],
    "networkSecurityGroup": {"id": "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/networkSecurityGroups/nsg"},
    "routeTable": {"id": "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/orig"},
    "serviceEndpoints": [{"service": "Microsoft.Storage", "locations": ["westus"]}],
    "delegations": [{"name": "d", "properties": {"serviceName": "Microsoft.Web/serverFarms"}}],
    "privateEndpointNetworkPolicies": "Disabled",
    "provisioningState": "Succeeded"
  }
})";

TEST(ModelsTest, SubnetKeepsEverythingElseAcrossARouteTableSwitch) {
  const Document original = Document::parse(kRichSubnet);
  const std::string staged =
      "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/orig-staged";
  RouteTable stagedTable;
  stagedTable.id = staged;

  struct Case {
    std::string what;
    std::function<void(Subnet&)> change;
    Document expectedRouteTable;  // null: the member is absent
  };
  const std::vector<Case> cases = {
      {"switch to a staged table", [&](Subnet& s) { s.setRouteTable(stagedTable); },
       Document{{"id", staged}}},
      {"dissociate", [](Subnet& s) { s.route_table.reset(); }, nullptr},
      {"switch and back",
       [&](Subnet& s) {
         s.setRouteTable(stagedTable);
         s = Subnet::fromJson(s.toJson());
         s.route_table = SubResource{original["properties"]["routeTable"]["id"]};
       },
       original["properties"]["routeTable"]},
  };
  for (const auto& c : cases) {
    Subnet subnet = Subnet::fromJson(original);
    c.change(subnet);
    Document sent = subnet.toJson();
    Document expected = original;
    if (c.expectedRouteTable.is_null()) {
      expected["properties"].erase("routeTable");
    } else {
      expected["properties"]["routeTable"] = c.expectedRouteTable;
    }
    EXPECT_EQ(sent, expected) << c.what;
  }
}

TEST(ModelsTest, ChangedMembersAreWrittenAndAbsentOnesStayAbsent) {
  const Document table = Document::parse(R"({"id":"/x/routeTables/rt","name":"rt","location":"westus",
    "properties":{"routes":[{"name":"r"}]}})");
  RouteTable rt = RouteTable::fromJson(table);
  EXPECT_FALSE(rt.disable_bgp_route_propagation);
  EXPECT_FALSE(rt.toJson().contains("tags"));
  EXPECT_FALSE(rt.toJson()["properties"].contains("disableBgpRoutePropagation"));
  rt.disable_bgp_route_propagation = true;
  rt.tags["Org_RT"] = "orig";
  const Document sent = rt.toJson();
  EXPECT_EQ(sent["properties"]["disableBgpRoutePropagation"], true);
  EXPECT_EQ(sent["tags"], (Document{{"Org_RT", "orig"}}));
  EXPECT_EQ(sent["properties"]["routes"], table["properties"]["routes"]);

  VirtualNetworkPeering peering = VirtualNetworkPeering::fromJson(Document::parse(
      R"({"name":"p","properties":{"useRemoteGateways":true,"remoteAddressSpace":{"addressPrefixes":["10.9.0.0/16"]}}})"));
  peering.use_remote_gateways = false;
  const Document peeringSent = peering.toJson();
  EXPECT_EQ(peeringSent["properties"]["useRemoteGateways"], false);
  EXPECT_EQ(peeringSent["properties"]["remoteAddressSpace"]["addressPrefixes"][0], "10.9.0.0/16");
}

TEST(ModelsTest, VnetWritesBackChangedChildrenInsideItsBody) {
  Document body = Document::parse(R"({"id":"/v","name":"v","location":"eastus","properties":{
    "addressSpace":{"addressPrefixes":["10.0.0.0/16"]},
    "subnets":[{"name":"a","properties":{"addressPrefix":"10.0.0.0/24","routeTable":{"id":"/rt1"}}},
               {"name":"b","properties":{"addressPrefix":"10.0.1.0/24"}}],
    "enableDdosProtection":false}})");
  VirtualNetwork vnet = VirtualNetwork::fromJson(body);
  ASSERT_EQ(vnet.subnets.size(), 2u);
  ASSERT_TRUE(vnet.subnets[0].route_table);
  EXPECT_EQ(vnet.subnets[0].route_table->id, "/rt1");
  vnet.subnets[1].route_table = SubResource{"/rt2"};
  Document expected = body;
  expected["properties"]["subnets"][1]["properties"]["routeTable"] = Document{{"id", "/rt2"}};
  EXPECT_EQ(vnet.toJson(), expected);
  EXPECT_EQ(toText(vnet), expected.dump());
}

TEST(ModelsTest, MalformedBodiesReadAsEmptyObjectsWithoutThrowing) {
  for (const Document& body : {Document(nullptr), Document::array(), Document::parse(R"({"properties":7})"),
                               Document::parse(R"({"properties":{"subnets":"x","routeTable":"y"}})")}) {
    EXPECT_NO_THROW({
      auto vnet = VirtualNetwork::fromJson(body);
      EXPECT_TRUE(vnet.subnets.empty());
      auto subnet = Subnet::fromJson(body);
      EXPECT_FALSE(subnet.route_table);
    }) << body.dump();
  }
}

TEST(ModelsTest, LockReadsLevelAndNotes) {
  const fs::path file =
      fs::path(DM_AZURE_REST_DIR) / "examples" / "locks" / "ManagementLocks_ListAtResourceLevel.json";
  const Document list = readJson(file)["responses"]["200"]["body"]["value"];
  ASSERT_FALSE(list.empty());
  for (const auto& item : list) {
    const auto lock = ManagementLockObject::fromJson(item);
    EXPECT_FALSE(lock.name.empty());
    EXPECT_TRUE(lock.level == "CanNotDelete" || lock.level == "ReadOnly") << lock.level;
    EXPECT_EQ(lock.toJson(), item);
  }
}

}  // namespace
}  // namespace dm::azure
