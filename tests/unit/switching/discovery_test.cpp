#include <algorithm>

#include "spoke_topology.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

// The staged-list entries of `names`, in the order Azure lists the tables.
std::vector<std::string> inListOrder(azure::NetworkManagementClient& client,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& table : client.route_tables.list_all()) {
    const std::string entry = table.name + ":" + idPart(table.id, 4);
    if (std::find(names.begin(), names.end(), entry) != names.end()) out.push_back(entry);
  }
  return out;
}

class DiscoveryTest : public SwitchingTest {};

TEST_F(DiscoveryTest, ForwardPairsOriginalsInUseWithTheirStagedCopiesOfThisVnet) {
  start(spokeTopology());
  Document map = Document::object();
  auto result = SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);

  EXPECT_EQ(map, (Document{{"rt-app", "rt-app-zentrova"}, {"rt-db", "rt-db-zentrova"}}));
  const std::string rg = std::string(":") + RG1;
  EXPECT_EQ(result.stagedUdrLst, inListOrder(client(), {"rt-app-zentrova" + rg, "rt-db-zentrova" + rg,
                                                        "spoke1-main-1" + rg, "spoke1-main-2" + rg}));
  EXPECT_EQ(result.stagedUdrLst.size(), 4u);  // the spoke1-main-1 of rg-other is no main table
  EXPECT_TRUE(result.orgRouteTableInfo.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "warning|  **Alert** cannot find org_<routeTableId> in the Org_RT tag of new route table " +
                rtId(RG1, "rt-badtag")}));
}

TEST_F(DiscoveryTest, RevertMapsStagedTablesInUseBackAndRecordsEachOriginalOnce) {
  start(spokeTopology());
  Document map = Document::object();
  auto forward = SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), vnet(RG1, "spoke1"), map,
                                         forward.orgRouteTableInfo);
  logs.clear();

  Document back = Document::object();
  auto result = SwitchTraffic::discoverRouteTable(client(), true, vnet(RG1, "spoke1"), back);
  EXPECT_EQ(back, (Document{{"rt-app-zentrova", "rt-app"}, {"rt-db-zentrova", "rt-db"}}));
  ASSERT_EQ(result.orgRouteTableInfo.size(), 2u);
  EXPECT_EQ(result.orgRouteTableInfo.at("RT-APP").id, rtId(RG1, "rt-app"));
  EXPECT_EQ(result.orgRouteTableInfo.at("rt-db").id, rtId(RG1, "rt-db"));
  EXPECT_EQ(result.stagedUdrLst, forward.stagedUdrLst);
}

TEST_F(DiscoveryTest, RevertEndsWithLookupErrorWhenAStagedTableOutlivedItsOriginal) {
  Topology t;
  t.table(RG1, "rt-gone-zentrova", stagedTags("rt-gone", "spoke1"))
      .vnet(RG1, "spoke1", "10.1.0.0/16", {{"app", "10.1.1.0/24", "rt-gone-zentrova"}});
  start(t);
  Document map = Document::object();
  EXPECT_THROW(SwitchTraffic::discoverRouteTable(client(), true, vnet(RG1, "spoke1"), map), LookupError);
}

TEST_F(DiscoveryTest, WithoutOriginalsInUseOnlyTheMainTablesAreStaged) {
  Topology t;
  t.table(RG1, "rt-app")
      .table(RG1, "rt-app-zentrova", stagedTags("rt-app", "spoke1"))
      .table(RG1, "spoke1-main-2")
      .vnet(RG1, "spoke1", "10.1.0.0/16", {{"app", "10.1.1.0/24", ""}});
  start(t);
  Document map = Document::object();
  auto result = SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(result.stagedUdrLst, std::vector<std::string>{std::string("spoke1-main-2:") + RG1});
}

TEST(IsMainRtbTest, NameAndResourceGroupMustMatchExactly) {
  azure::VirtualNetwork vnet;
  vnet.name = "spoke1";
  vnet.id = vnetId("rg1", "spoke1");
  struct Case {
    std::string rg;
    std::string name;
    bool main;
  };
  const std::vector<Case> cases = {
      {"rg1", "spoke1-main-1", true},  {"rg1", "spoke1-main-2", true},   {"rg1", "spoke1-main-3", false},
      {"rg1", "SPOKE1-main-1", false}, {"rg1", "spoke1-MAIN-2", false},  {"rg2", "spoke1-main-1", false},
      {"RG1", "spoke1-main-1", false}, {"rg1", "spoke1-main-1x", false},
  };
  for (const auto& c : cases) {
    azure::RouteTable rtb;
    rtb.name = c.name;
    rtb.id = rtId(c.rg, c.name);
    EXPECT_EQ(SwitchTraffic::isMainRtb(vnet, rtb), c.main) << c.rg << "/" << c.name;
  }
  azure::RouteTable shortId;
  shortId.name = "spoke1-main-1";
  shortId.id = "/subscriptions/x";
  EXPECT_THROW(SwitchTraffic::isMainRtb(vnet, shortId), LookupError);
}

TEST(DiscoverVpcCidrTest, KeepsAllowedPrefixesInOrder) {
  azure::VirtualNetwork vnet;
  vnet.address_space.address_prefixes = {"10.2.0.0/16", "192.168.0.0/24", "10.1.0.0/16", "172.16.0.0/12"};
  Document yaml = {{"allow_vnet_cidrs", {"10.0.0.0/8", "172.16.0.0/16"}}};
  EXPECT_EQ(SwitchTraffic::discoverVpcCidr(vnet, yaml),
            (std::vector<std::string>{"10.2.0.0/16", "10.1.0.0/16"}));
  EXPECT_THROW(SwitchTraffic::discoverVpcCidr(vnet, Document::object()), LookupError);
}

TEST(DiscoverSubnetAssociationTest, AppendsTheTablesSubnetReferencesInOrder) {
  azure::RouteTable rtb;
  std::vector<std::string> assocs = {"earlier"};
  SwitchTraffic::discoverSubnetAssociation(rtb, assocs);
  EXPECT_EQ(assocs, std::vector<std::string>{"earlier"});
  rtb.subnets = {{"/a/subnets/x"}, {"/a/subnets/y"}};
  SwitchTraffic::discoverSubnetAssociation(rtb, assocs);
  EXPECT_EQ(assocs, (std::vector<std::string>{"earlier", "/a/subnets/x", "/a/subnets/y"}));
}

}  // namespace
}  // namespace dm::testing
