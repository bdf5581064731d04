#include <gtest/gtest.h>

#include "sim/resource_graph.hpp"

namespace dm::sim {
namespace {

const std::string VNET_A = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/a";
const std::string VNET_B = "/subscriptions/s2/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/b";

std::string query(const std::string& subnetId) {
  return "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
         "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
         "ipconfig.properties.subnet.id =~ '" +
         subnetId + "' | project properties.gatewayType";
}

Document gateway(const std::string& vnetId, const std::string& name, const std::string& type, int ipConfigs = 1) {
  Document configs = Document::array();
  for (int i = 0; i < ipConfigs; ++i) {
    configs.push_back({{"name", "ipconfig" + std::to_string(i)},
                       {"properties", {{"subnet", {{"id", vnetId + "/subnets/GatewaySubnet"}}}}}});
  }
  const std::string group = vnetId.substr(0, vnetId.find("/providers/"));
  return {{"id", group + "/providers/Microsoft.Network/virtualNetworkGateways/" + name},
          {"name", name},
          {"type", "Microsoft.Network/virtualNetworkGateways"},
          {"properties", {{"gatewayType", type}, {"ipConfigurations", configs}}}};
}

Document ask(const Document& request, const std::vector<Document>& gateways, int expectedStatus = 200) {
  const auto response = answerResourceGraph(request.dump(), gateways);
  EXPECT_EQ(response.status, expectedStatus) << response.body;
  return Document::parse(response.body);
}

TEST(SimResourceGraphTest, AnswersTheGatewayQueryPerSubnetAndSubscription) {
  const std::vector<Document> gateways = {gateway(VNET_A, "vpn-a", "Vpn"), gateway(VNET_A, "er-a", "ExpressRoute"),
                                          gateway(VNET_B, "vpn-b", "Vpn")};
  struct Case {
    std::string subnet;
    std::vector<std::string> subscriptions;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {VNET_A + "/subnets/GatewaySubnet", {"s1"}, {"Vpn", "ExpressRoute"}},
      // =~ compares without regard to case.
      {toLower(VNET_A) + "/subnets/gatewaysubnet", {"S1"}, {"Vpn", "ExpressRoute"}},
      {VNET_B + "/subnets/GatewaySubnet", {"s2"}, {"Vpn"}},
      // Outside the subscriptions asked for: nothing, though the gateway exists.
      {VNET_B + "/subnets/GatewaySubnet", {"s1"}, {}},
      {VNET_A + "/subnets/default", {"s1"}, {}},
  };
  for (const auto& c : cases) {
    const Document body = ask({{"subscriptions", c.subscriptions}, {"query", query(c.subnet)}}, gateways);
    EXPECT_EQ(body["totalRecords"], c.types.size()) << c.subnet;
    std::vector<std::string> types;
    for (const auto& row : body["data"]) types.push_back(row.at("properties_gatewayType").get<std::string>());
    EXPECT_EQ(types, c.types) << c.subnet;
  }
}

TEST(SimResourceGraphTest, RefusesQueriesItCannotAnswer) {
  const std::vector<std::string> queries = {
      "Resources | project id, name, type, location, tags | limit 3",
      query(VNET_A + "/subnets/GatewaySubnet") + " | limit 1",
      query(VNET_A + "/subnets/GatewaySubnet' or '1'='1"),
      "",
  };
  for (const auto& q : queries) {
    const Document body = ask({{"subscriptions", {"s1"}}, {"query", q}}, {gateway(VNET_A, "g", "Vpn")}, 400);
    EXPECT_EQ(body["error"]["code"], "UnsupportedQuery") << q;
  }
  EXPECT_EQ(ask({{"subscriptions", {"s1"}}}, {}, 400)["error"]["code"], "InvalidRequestContent");
}

TEST(SimResourceGraphTest, PagesWithSkipTokenAndAnswersInTableFormat) {
  // One gateway with three IP configurations in the subnet gives three rows.
  const std::vector<Document> gateways = {gateway(VNET_A, "g", "Vpn", 3)};
  const std::string q = query(VNET_A + "/subnets/GatewaySubnet");
  Document first = ask({{"subscriptions", {"s1"}}, {"query", q}, {"options", {{"$top", 2}}}}, gateways);
  EXPECT_EQ(first["totalRecords"], 3);
  EXPECT_EQ(first["count"], 2);
  ASSERT_TRUE(first.contains("$skipToken"));
  Document second = ask(
      {{"subscriptions", {"s1"}}, {"query", q}, {"options", {{"$top", 2}, {"$skipToken", first["$skipToken"]}}}},
      gateways);
  EXPECT_EQ(second["count"], 1);
  EXPECT_FALSE(second.contains("$skipToken"));
  ask({{"subscriptions", {"s1"}}, {"query", q}, {"options", {{"$skipToken", "forged"}}}}, gateways, 400);

  Document table = ask({{"subscriptions", {"s1"}}, {"query", q}, {"options", {{"resultFormat", "table"}}}}, gateways);
  EXPECT_EQ(table["data"]["columns"][0]["name"], "properties_gatewayType");
  EXPECT_EQ(table["data"]["rows"].size(), 3u);
  EXPECT_EQ(table["data"]["rows"][0][0], "Vpn");
}

TEST(SimResourceGraphTest, KnowsWhichVNetsHoldAGateway) {
  const std::vector<Document> gateways = {gateway(VNET_A, "g", "Vpn")};
  EXPECT_TRUE(vnetHasGateway(gateways, VNET_A));
  EXPECT_TRUE(vnetHasGateway(gateways, toLower(VNET_A)));
  EXPECT_FALSE(vnetHasGateway(gateways, VNET_B));
  EXPECT_FALSE(vnetHasGateway({}, VNET_A));
}

}  // namespace
}  // namespace dm::sim
