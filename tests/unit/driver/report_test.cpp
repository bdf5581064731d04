// What the JSON report makes of the operations' subnet lines and of each step's records.
#include "report.hpp"

#include <gtest/gtest.h>

namespace dm::driver {
namespace {

const std::string VNET =
    "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1";

TEST(Report, SubnetLinesBecomeRouteTableChanges) {
  struct Case {
    std::string line;
    Document expected;  // null: no change
  };
  auto change = [](const std::string& subnet, Document old, Document now) {
    return Document{{"step", "subnets"},
                    {"resourceId", VNET + "/subnets/" + subnet},
                    {"property", "routeTable"},
                    {"old", std::move(old)},
                    {"new", std::move(now)}};
  };
  const std::vector<Case> cases = {
      {"  switch web from web-rt to web-rt-dm", change("web", "web-rt", "web-rt-dm")},
      {"  associate db to spoke1-main-2", change("db", nullptr, "spoke1-main-2")},
      {"  re-associate db from spoke1-main-2 to None", change("db", "spoke1-main-2", nullptr)},
      {"  re-associate db from spoke1-main-2 to spoke1-default",
       change("db", "spoke1-main-2", "spoke1-default")},
      {"  found Azure GatewaySubnet -- skipped ", nullptr},
      {"  switch web from web-rt", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(subnetChange(VNET, c.line), c.expected) << c.line;
}

TEST(Report, RecordsBecomeChangesOneWayOrTheOther) {
  const Document propagation = Document::array({{{"vnet", "spoke1"},
                                                 {"resource_group", "rg"},
                                                 {"route_table_name", "rt-dm"},
                                                 {"disable_bgp_route_propagation", false}}});
  const std::string table =
      "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/rt-dm";
  const Document local = {{"id", VNET + "/virtualNetworkPeerings/to-hub"}, {"use_remote_gateways", true}};
  const Document remote = {{"id", "/subscriptions/s2/x/virtualNetworkPeerings/to-spoke"}};
  const Document pairs = Document::array({{{"localPeering", local}, {"remotePeering", remote}}});
  const Document gateways = Document::array({{{"localPeering", local}}});
  struct Case {
    std::string step;
    Document record;
    bool revert;
    std::vector<std::vector<Document>> expected;  // resourceId, property, old, new
  };
  const std::vector<Case> cases = {
      {"propagation", propagation, false, {{table, "disableBgpRoutePropagation", false, true}}},
      {"propagation", propagation, true, {{table, "disableBgpRoutePropagation", true, false}}},
      {"peerings",
       pairs,
       false,
       {{local["id"], "(resource)", local, nullptr}, {remote["id"], "(resource)", remote, nullptr}}},
      {"peerings",
       pairs,
       true,
       {{local["id"], "(resource)", nullptr, local}, {remote["id"], "(resource)", nullptr, remote}}},
      {"remote_gateways", gateways, false, {{local["id"], "useRemoteGateways", true, false}}},
      {"domain",
       {{"domain", "prod"}, {"spoke_gw_name", "gw1"}, {"attached", true}},
       false,
       {{"gw1", "securityDomain", nullptr, "prod"}}},
      {"domain", {{"domain", "prod"}, {"spoke_gw_name", "gw1"}, {"attached", false}}, true, {}},
      {"subnets", {{"rtb_target_rtb_map", Document::object()}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.revert ? " revert" : ""));
    const Document changes = recordChanges(c.step, c.record, c.revert, "s1");
    ASSERT_EQ(changes.size(), c.expected.size()) << changes.dump();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i]["step"], c.step);
      EXPECT_EQ(changes[i]["resourceId"], c.expected[i][0]);
      EXPECT_EQ(changes[i]["property"], c.expected[i][1]);
      EXPECT_EQ(changes[i]["old"], c.expected[i][2]);
      EXPECT_EQ(changes[i]["new"], c.expected[i][3]);
    }
  }
}

}  // namespace
}  // namespace dm::driver
