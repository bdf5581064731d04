#include "topology_view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace dm::driver {
namespace {

Document sample() {
  std::ifstream in(std::string(DM_SOURCE_DIR) + "/examples/topology.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Document::parse(buffer.str());
}

Document* resource(Document& topology, const std::string& name) {
  for (auto& r : topology["resources"]) {
    if (r["name"] == name) return &r;
  }
  return nullptr;
}

TEST(DriverTopologyView, FactsOfTheSampleTopology) {
  const auto facts = topologyFacts(sample());
  const std::map<std::string, std::string> expected = {
      {"subnet spoke1-vnet/web: route table", "web-rt"},
      {"subnet spoke1-vnet/web: nsg", "web-nsg"},
      {"subnet spoke1-vnet/GatewaySubnet: route table", "none"},
      {"peering spoke1-vnet/spoke1-to-hub",
       "remote hub-vnet, access true, forwarded true, gateway transit false, remote gateways true"},
      {"route table spoke1-rg/web-rt-dm: propagation", "on"},
      {"lock hub-vnet/hub-vnet-lock", "CanNotDelete"},
      {"security domain prod: attachments", "[]"},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(facts.count(key)) << key;
    EXPECT_EQ(facts.at(key), value) << key;
  }
}

TEST(DriverTopologyView, TheDiffNamesEveryChangedFactAndIgnoresVolatileMembers) {
  const Document before = sample();
  EXPECT_TRUE(topologyDiff(before, before).empty());

  Document after = before;
  Document& spoke = *resource(after, "spoke1-vnet");
  spoke["etag"] = "W/\"changed\"";
  spoke["properties"]["virtualNetworkPeerings"][0]["properties"]["peeringState"] = "Disconnected";
  EXPECT_TRUE(topologyDiff(before, after).empty());

  spoke["properties"]["subnets"][0]["properties"]["routeTable"]["id"] =
      "/subscriptions/s/resourceGroups/spoke1-rg/providers/Microsoft.Network/routeTables/web-rt-dm";
  spoke["properties"]["virtualNetworkPeerings"][0]["properties"]["useRemoteGateways"] = false;
  spoke["properties"]["virtualNetworkPeerings"].erase(2);
  (*resource(after, "app-rt-dm"))["properties"]["disableBgpRoutePropagation"] = true;
  after["locks"] = Document::array();
  EXPECT_EQ(topologyDiff(before, after), (std::vector<std::string>{
                                             "- lock hub-vnet/hub-vnet-lock: CanNotDelete",
                                             "~ peering spoke1-vnet/spoke1-to-hub: remote hub-vnet, access "
                                             "true, forwarded true, gateway transit "
                                             "false, remote gateways true -> remote hub-vnet, access true, "
                                             "forwarded true, gateway transit false, "
                                             "remote gateways false",
                                             "- peering spoke1-vnet/zentrova-peering-spoke1-transit: remote "
                                             "transit-vnet, access true, forwarded "
                                             "true, gateway transit false, remote gateways false",
                                             "~ route table spoke1-rg/app-rt-dm: propagation: on -> off",
                                             "~ subnet spoke1-vnet/web: route table: web-rt -> web-rt-dm",
                                         }));
  EXPECT_EQ(topologyDiff(after, before).size(), 5u);
}

}  // namespace
}  // namespace dm::driver
