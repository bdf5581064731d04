// The simulated cloud's peering rules, locks and Resource Graph, through the real clients.
#include <gtest/gtest.h>

#include "dm/azure/lock_client.hpp"
#include "dm/azure/resource_graph_client.hpp"
#include "unit/peerings/peering_topology.hpp"

namespace dm::testing {
namespace {

azure::VirtualNetworkPeering peeringTo(const std::string& name, const std::string& remote, bool useRemoteGateways,
                                       bool allowGatewayTransit = false) {
  azure::VirtualNetworkPeering peering;
  peering.name = name;
  peering.remote_virtual_network = azure::SubResource{remote};
  peering.allow_virtual_network_access = true;
  peering.allow_gateway_transit = allowGatewayTransit;
  peering.use_remote_gateways = useRemoteGateways;
  return peering;
}

std::string errorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AzureError& error) {
    return error.code();
  }
  return "";
}

TEST(SimPeeringRulesTest, BothEndsMakeConnectedAndDeletingOneLeavesTheOtherDisconnected) {
  const PeeringWorld w;
  SimFixture sim(peeringTopology(w));
  auto a = sim.client(SUB_A);
  auto made = a.virtual_network_peerings
                  .begin_create_or_update("rg-transit", "transit-vnet", "to-plain", peeringTo("to-plain", w.plain, false))
                  .result();
  EXPECT_EQ(made.peering_state, "Initiated");
  a.virtual_network_peerings
      .begin_create_or_update("rg-plain", "plain-vnet", "to-transit", peeringTo("to-transit", w.transit, false))
      .result();
  auto view = peeringView(sim, w);
  EXPECT_EQ(view["transit-vnet"]["to-plain"]["state"], "Connected");
  EXPECT_EQ(view["plain-vnet"]["to-transit"]["state"], "Connected");

  a.virtual_network_peerings.begin_delete("rg-plain", "plain-vnet", "to-transit").result();
  EXPECT_EQ(peeringView(sim, w)["transit-vnet"]["to-plain"]["state"], "Disconnected");
  // Re-creating the missing end connects both again.
  a.virtual_network_peerings
      .begin_create_or_update("rg-plain", "plain-vnet", "to-transit", peeringTo("to-transit", w.transit, false))
      .result();
  EXPECT_EQ(peeringView(sim, w)["transit-vnet"]["to-plain"]["state"], "Connected");
}

TEST(SimPeeringRulesTest, RefusesWhatAzureRefuses) {
  const PeeringWorld w;
  SimFixture sim(peeringTopology(w));
  auto a = sim.client(SUB_A);
  auto put = [&](const azure::VirtualNetworkPeering& peering) {
    return [&a, peering] {
      a.virtual_network_peerings.begin_create_or_update("rg-transit", "transit-vnet", peering.name, peering).result();
    };
  };
  struct Case {
    azure::VirtualNetworkPeering peering;
    std::string code;
  };
  const std::vector<Case> cases = {
      {peeringTo("to-nowhere", vnetId(SUB_A, "rg-x", "missing-vnet"), false), "InvalidResourceReference"},
      {peeringTo("uses-plain-gw", w.plain, true), "RemoteVnetHasNoGateways"},
      // The ER VNet has a gateway and no end pointing back yet: accepted.
      {peeringTo("uses-er-gw", w.er, true), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCodeOf(put(c.peering)), c.code) << c.peering.name;

  // Once the ER VNet's end exists without gateway transit, the transit VNet may no longer use its gateway.
  sim.client(SUB_B)
      .virtual_network_peerings
      .begin_create_or_update("rg-er", "er-vnet", "er-to-transit", peeringTo("er-to-transit", w.transit, false))
      .result();
  EXPECT_EQ(peeringView(sim, w)["transit-vnet"]["uses-er-gw"]["state"], "Connected");
  EXPECT_EQ(errorCodeOf(put(peeringTo("uses-er-gw", w.er, true))), "RemotePeeringDoesNotAllowGatewayTransit");
  // The hub's end toward the plain VNet offers transit: the plain VNet may use the hub's gateway.
  a.virtual_network_peerings
      .begin_create_or_update("rg-plain", "plain-vnet", "plain-to-hub", peeringTo("plain-to-hub", w.hub, true))
      .result();
  EXPECT_EQ(peeringView(sim, w)["hub-vnet"]["hub-to-plain"]["state"], "Connected");
}

TEST(SimPeeringRulesTest, LocksAreServedAndBlockWhatTheyLock) {
  const PeeringWorld w;
  SimFixture sim(peeringTopology(w, Document::array({lockBody(w.hub, "hub-lock"), lockBody(w.plain, "ro", "ReadOnly")})));
  auto b = sim.client(SUB_B);
  auto a = sim.client(SUB_A);
  EXPECT_EQ(errorCodeOf([&] { b.virtual_network_peerings.begin_delete("RG-Hub", "hub-vnet", "hub-to-spoke").result(); }),
            "ScopeLocked");
  // CanNotDelete lets writes through; ReadOnly does not.
  auto hubToSpoke = b.virtual_network_peerings.get("RG-Hub", "hub-vnet", "hub-to-spoke");
  EXPECT_EQ(errorCodeOf([&] {
              b.virtual_network_peerings.begin_create_or_update("RG-Hub", "hub-vnet", "hub-to-spoke", hubToSpoke).result();
            }),
            "");
  auto plainToSpoke = a.virtual_network_peerings.get("rg-plain", "plain-vnet", "plain-to-spoke");
  EXPECT_EQ(errorCodeOf([&] {
              a.virtual_network_peerings.begin_create_or_update("rg-plain", "plain-vnet", "plain-to-spoke", plainToSpoke)
                  .result();
            }),
            "ScopeLocked");

  azure::ManagementLockClient locks(sim.credential(), SUB_B);
  const auto listed =
      locks.management_locks.list_at_resource_level("RG-Hub", "Microsoft.Network", "", "virtualNetworks", "hub-vnet");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "hub-lock");
  EXPECT_EQ(listed[0].level, "CanNotDelete");
  EXPECT_TRUE(
      locks.management_locks.list_at_resource_level("rg-er", "Microsoft.Network", "", "virtualNetworks", "er-vnet").empty());
  EXPECT_EQ(errorCodeOf([&] {
              locks.management_locks.list_at_resource_level("rg-er", "Microsoft.Network", "", "virtualNetworks", "nope");
            }),
            "ResourceNotFound");

  locks.management_locks.delete_at_resource_level("RG-Hub", "Microsoft.Network", "", "virtualNetworks", "hub-vnet",
                                                  "hub-lock");
  EXPECT_EQ(sim.snapshot()["locks"].size(), 1u);
  b.virtual_network_peerings.begin_delete("RG-Hub", "hub-vnet", "hub-to-spoke").result();
  EXPECT_EQ(peeringView(sim, w)["spoke-vnet"]["spoke-to-hub"]["state"], "Disconnected");
}

TEST(SimPeeringRulesTest, ResourceGraphAnswersTheGatewayQueryAndRefusesOthers) {
  const PeeringWorld w;
  SimFixture sim(peeringTopology(w));
  azure::ResourceGraphClient graph(sim.credential());
  const std::string query =
      "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
      "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '" +
      w.hub + "/subnets/GatewaySubnet' | project properties.gatewayType";
  const auto answer = graph.resources({{SUB_B}, query, {}});
  EXPECT_EQ(answer.total_records, 1);
  EXPECT_EQ(answer.data, Document::parse(R"([{"properties_gatewayType":"Vpn"}])"));
  EXPECT_EQ(graph.resources({{SUB_A}, query, {}}).total_records, 0);
  EXPECT_EQ(errorCodeOf([&] { graph.resources({{SUB_B}, "Resources | project name", {}}); }), "UnsupportedQuery");
}

}  // namespace
}  // namespace dm::testing
