#include <gtest/gtest.h>

#include "dm/core/errors.hpp"
#include "support/sim_fixture.hpp"

namespace dm::testing {
namespace {

using azure::NetworkManagementClient;
using azure::SubResource;
using dm::AzureError;

const std::string S1 = "sub-1";
const std::string S2 = "sub-2";

// Two subscriptions; sub-1 has route tables in two regions, sub-2 one of its own.
Document smallTopology() {
  return topologyOf({routeTableBody(S1, "rg-net", "rt-app", "westus", {{"Org_RT", "x"}}, false),
                     routeTableBody(S1, "rg-net", "rt-app-staged", "westus", Document::object()),
                     routeTableBody(S1, "rg-net", "rt-east", "eastus"),
                     routeTableBody(S2, "rg-other", "rt-foreign", "westus"),
                     vnetBody(S1, "rg-net", "vnet-1", "westus", {"10.1.0.0/16"},
                              {subnetBody("app", "10.1.1.0/24", routeTableId(S1, "rg-net", "rt-app")),
                               subnetBody("db", "10.1.2.0/24")}),
                     vnetBody(S2, "rg-other", "vnet-2", "westus", {"10.2.0.0/16"})},
                    Document{{"principals", Document::array({{{"clientId", "c1"}}})}});
}

std::vector<std::string> backRefs(SimFixture& sim, const std::string& table) {
  std::vector<std::string> ids;
  for (const auto& ref : sim.client(S1).route_tables.get("rg-net", table).subnets) ids.push_back(ref.id);
  return ids;
}

TEST(SimCloudTest, ReadsTheTopologyThroughTheNetworkClient) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  const auto vnet = client.virtual_networks.get("rg-net", "vnet-1");
  EXPECT_EQ(vnet.address_space.address_prefixes, std::vector<std::string>{"10.1.0.0/16"});
  ASSERT_EQ(vnet.subnets.size(), 2u);
  EXPECT_EQ(vnet.subnets[0].route_table->id, routeTableId(S1, "rg-net", "rt-app"));
  EXPECT_EQ(client.subnets.list("rg-net", "vnet-1").size(), 2u);
  EXPECT_EQ(client.route_tables.list_all().size(), 3u);
  EXPECT_EQ(client.route_tables.list("rg-net").size(), 3u);
  EXPECT_EQ(sim.client(S2).route_tables.list_all().size(), 1u);
  EXPECT_EQ(backRefs(sim, "rt-app"),
            std::vector<std::string>{vnetId(S1, "rg-net", "vnet-1") + "/subnets/app"});
  EXPECT_EQ(client.route_tables.get("rg-net", "rt-app").disable_bgp_route_propagation,
            std::optional<bool>(false));
  // Left out of the topology, the flag reads as Azure fills it in.
  EXPECT_EQ(client.route_tables.get("rg-net", "rt-app-staged").disable_bgp_route_propagation,
            std::optional<bool>(false));
}

TEST(SimCloudTest, MissingResourcesAnswerWithAzuresCodes) {
  SimFixture sim(smallTopology());
  struct Case {
    std::string what;
    std::function<void()> call;
    int status;
    std::string code;
  };
  auto client = sim.client(S1);
  auto stranger = sim.client("sub-unknown");
  const std::vector<Case> cases = {
      {"vnet", [&] { client.virtual_networks.get("rg-net", "nope"); }, 404, "ResourceNotFound"},
      {"route table", [&] { client.route_tables.get("rg-net", "nope"); }, 404, "ResourceNotFound"},
      {"subnet of a vnet", [&] { client.subnets.get("rg-net", "vnet-1", "nope"); }, 404, "NotFound"},
      {"subnet of a missing vnet", [&] { client.subnets.get("rg-net", "nope", "app"); }, 404,
       "ResourceNotFound"},
      {"peering", [&] { client.virtual_network_peerings.get("rg-net", "vnet-1", "p"); }, 404, "NotFound"},
      {"resource group", [&] { client.route_tables.list("rg-gone"); }, 404, "ResourceGroupNotFound"},
      {"subscription", [&] { stranger.route_tables.list_all(); }, 404, "SubscriptionNotFound"},
      {"vnet in another subscription's client", [&] { client.virtual_networks.get("rg-other", "vnet-2"); },
       404, "ResourceGroupNotFound"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const AzureError& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
      EXPECT_EQ(e.code(), c.code) << c.what;
    }
  }
}

TEST(SimCloudTest, SubnetMayOnlyUseAnExistingTableOfItsSubscriptionAndRegion) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  const Document before = sim.snapshot();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"missing table", routeTableId(S1, "rg-net", "rt-missing")},
      {"other region", routeTableId(S1, "rg-net", "rt-east")},
      {"other subscription", routeTableId(S2, "rg-other", "rt-foreign")},
      {"not a route table", vnetId(S1, "rg-net", "vnet-1")},
  };
  for (const auto& [what, table] : refused) {
    auto subnet = client.subnets.get("rg-net", "vnet-1", "db");
    subnet.route_table = SubResource{table};
    try {
      client.subnets.begin_create_or_update("rg-net", "vnet-1", "db", subnet).result();
      ADD_FAILURE() << what << ": accepted";
    } catch (const AzureError& e) {
      EXPECT_EQ(e.status(), 400) << what;
      EXPECT_EQ(e.code(), "InvalidResourceReference") << what;
    }
  }
  EXPECT_EQ(sim.snapshot(), before) << "a refused write changes nothing";
}

TEST(SimCloudTest, AssociationAndDissociationKeepBackReferences) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  const std::string app = vnetId(S1, "rg-net", "vnet-1") + "/subnets/app";
  const std::string db = vnetId(S1, "rg-net", "vnet-1") + "/subnets/db";
  // IDs are compared without regard to case; the stored IDs keep the case they were created with.
  std::string shouted = routeTableId(S1, "RG-NET", "RT-APP-STAGED");
  for (const char* name : {"app", "db"}) {
    auto subnet = client.subnets.get("rg-net", "vnet-1", name);
    subnet.route_table = SubResource{shouted};
    const auto done = client.subnets.begin_create_or_update("RG-Net", "VNET-1", name, subnet).result();
    EXPECT_EQ(done.id, std::string(name) == "app" ? app : db);
  }
  EXPECT_TRUE(backRefs(sim, "rt-app").empty());
  EXPECT_EQ(backRefs(sim, "rt-app-staged"), (std::vector<std::string>{app, db}));
  EXPECT_EQ(client.route_tables.get("rg-net", "rt-app-staged").id,
            routeTableId(S1, "rg-net", "rt-app-staged"));

  auto db1 = client.subnets.get("rg-net", "vnet-1", "db");
  db1.route_table.reset();
  client.subnets.begin_create_or_update("rg-net", "vnet-1", "db", db1).result();
  EXPECT_EQ(backRefs(sim, "rt-app-staged"), std::vector<std::string>{app});
  EXPECT_FALSE(client.subnets.get("rg-net", "vnet-1", "db").route_table);
}

TEST(SimCloudTest, SwitchAndBackLeavesTheCloudAsItWas) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  const Document before = sim.snapshot();
  auto subnet = client.subnets.get("rg-net", "vnet-1", "app");
  const auto original = subnet.route_table;
  subnet.route_table = SubResource{routeTableId(S1, "rg-net", "rt-app-staged")};
  subnet = client.subnets.begin_create_or_update("rg-net", "vnet-1", "app", subnet).result();
  EXPECT_NE(sim.snapshot(), before);
  subnet.route_table = original;
  client.subnets.begin_create_or_update("rg-net", "vnet-1", "app", subnet).result();
  EXPECT_EQ(sim.snapshot(), before);
  EXPECT_EQ(sim.writes(),
            (std::vector<std::string>{"PUT " + vnetId(S1, "rg-net", "vnet-1") + "/subnets/app",
                                      "PUT " + vnetId(S1, "rg-net", "vnet-1") + "/subnets/app"}));
}

TEST(SimCloudTest, PutReplacesTheSubnetAsArmDoes) {
  Document rich = subnetBody("app", "10.1.1.0/24", routeTableId(S1, "rg-net", "rt-app"));
  rich["properties"]["networkSecurityGroup"] = {
      {"id",
       "/subscriptions/sub-1/resourceGroups/rg-net/providers/Microsoft.Network/networkSecurityGroups/nsg"}};
  rich["properties"]["serviceEndpoints"] =
      Document::array({{{"service", "Microsoft.Storage"}, {"locations", {"westus"}}}});
  rich["properties"]["delegations"] =
      Document::array({{{"name", "d"}, {"properties", {{"serviceName", "Microsoft.Web/serverFarms"}}}}});
  rich["properties"]["addressPrefixes"] = {"10.1.1.0/24", "fd00::/64"};
  SimFixture sim(topologyOf({routeTableBody(S1, "rg-net", "rt-app", "westus"),
                             routeTableBody(S1, "rg-net", "rt-app-staged", "westus"),
                             vnetBody(S1, "rg-net", "vnet-1", "westus", {"10.1.0.0/16"}, {rich})}));
  auto client = sim.client(S1);

  // The lossless model keeps everything across a switch.
  auto subnet = client.subnets.get("rg-net", "vnet-1", "app");
  const Document read = subnet.raw;
  subnet.route_table = SubResource{routeTableId(S1, "rg-net", "rt-app-staged")};
  const auto done = client.subnets.begin_create_or_update("rg-net", "vnet-1", "app", subnet).result();
  for (const char* key :
       {"networkSecurityGroup", "serviceEndpoints", "delegations", "addressPrefixes", "addressPrefix"}) {
    EXPECT_EQ(done.raw["properties"][key], read["properties"][key]) << key;
  }

  // A body that leaves members out loses them, as on real Azure: the simulator does not hide that fault.
  azure::Subnet bare;
  bare.raw = {{"properties", {{"addressPrefix", "10.1.1.0/24"}}}};
  const auto replaced = client.subnets.begin_create_or_update("rg-net", "vnet-1", "app", bare).result();
  EXPECT_FALSE(replaced.raw["properties"].contains("networkSecurityGroup"));
  EXPECT_FALSE(replaced.route_table);
  azure::Subnet empty;
  EXPECT_THROW(client.subnets.begin_create_or_update("rg-net", "vnet-1", "app", empty).result(), AzureError);
}

TEST(SimCloudTest, PeeringsAreCreatedListedAndDeleted) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  azure::VirtualNetworkPeering peering;
  peering.remote_virtual_network = SubResource{vnetId(S2, "rg-other", "vnet-2")};
  peering.allow_virtual_network_access = true;
  peering.use_remote_gateways = false;
  const auto created =
      client.virtual_network_peerings.begin_create_or_update("rg-net", "vnet-1", "to-2", peering).result();
  EXPECT_EQ(created.id, vnetId(S1, "rg-net", "vnet-1") + "/virtualNetworkPeerings/to-2");
  EXPECT_EQ(created.use_remote_gateways, std::optional<bool>(false));
  EXPECT_EQ(client.virtual_networks.get("rg-net", "vnet-1").virtual_network_peerings.size(), 1u);
  EXPECT_EQ(client.virtual_network_peerings.list("rg-net", "vnet-1").size(), 1u);
  EXPECT_TRUE(client.virtual_network_peerings.begin_delete("rg-net", "vnet-1", "to-2").result());
  EXPECT_TRUE(client.virtual_network_peerings.list("rg-net", "vnet-1").empty());
  // Deleting what is not there is not an error (204).
  EXPECT_TRUE(client.virtual_network_peerings.begin_delete("rg-net", "vnet-1", "to-2").result());
}

TEST(SimCloudTest, RouteTableWritesKeepServerManagedBackReferences) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  auto table = client.route_tables.get("rg-net", "rt-app");
  table.disable_bgp_route_propagation = true;
  table.subnets.clear();  // a client cannot rewrite who uses the table
  const auto done = client.route_tables.begin_create_or_update("rg-net", "rt-app", table).result();
  EXPECT_EQ(done.disable_bgp_route_propagation, std::optional<bool>(true));
  EXPECT_EQ(done.subnets.size(), 1u);
  EXPECT_EQ(done.tags, (Document{{"Org_RT", "x"}}));

  try {
    sim.cloud().remove(routeTableId(S1, "rg-net", "rt-app"));
    ADD_FAILURE();
  } catch (const sim::SimError& e) {
    EXPECT_EQ(e.code(), "InUseRouteTableCannotBeDeleted");
  }
  EXPECT_TRUE(sim.cloud().remove(routeTableId(S1, "rg-net", "rt-east")));
}

TEST(SimCloudTest, PropagationTurnedOffAndRestoredLeavesTheCloudAsItWas) {
  SimFixture sim(smallTopology());
  auto client = sim.client(S1);
  const Document before = sim.snapshot();
  for (const char* name : {"rt-app", "rt-app-staged"}) {  // flag false, flag absent
    auto table = client.route_tables.get("rg-net", name);
    const auto was = table.disable_bgp_route_propagation;
    table.disable_bgp_route_propagation = true;
    table = client.route_tables.begin_create_or_update("rg-net", name, table).result();
    EXPECT_EQ(table.disable_bgp_route_propagation, std::optional<bool>(true)) << name;
    table.disable_bgp_route_propagation = was;
    client.route_tables.begin_create_or_update("rg-net", name, table).result();
  }
  EXPECT_EQ(sim.snapshot(), before);
}

TEST(SimCloudTest, LocksOnTheVnetRefuseDeletingItsPeerings) {
  Document topology = smallTopology();
  Document vnet =
      vnetBody(S1, "rg-net", "vnet-1", "westus", {"10.1.0.0/16"}, {subnetBody("db", "10.1.2.0/24")});
  vnet["properties"]["virtualNetworkPeerings"] = Document::array(
      {{{"name", "p"},
        {"properties", {{"remoteVirtualNetwork", {{"id", vnetId(S2, "rg-other", "vnet-2")}}}}}}});
  topology["resources"][4] = vnet;
  topology["locks"] = Document::array(
      {{{"id", vnetId(S1, "rg-net", "vnet-1") + "/providers/Microsoft.Authorization/locks/keep"},
        {"name", "keep"},
        {"properties", {{"level", "CanNotDelete"}}}}});
  SimFixture sim(topology);
  try {
    sim.client(S1).virtual_network_peerings.begin_delete("rg-net", "vnet-1", "p").result();
    ADD_FAILURE();
  } catch (const AzureError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.code(), "ScopeLocked");
  }
  EXPECT_EQ(sim.client(S1).virtual_network_peerings.list("rg-net", "vnet-1").size(), 1u);
}

}  // namespace
}  // namespace dm::testing
