#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/hcl_subset.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;
namespace fs = std::filesystem;

// Two VNets in their own resource groups, one original table shared between them with a staged copy
// for each, a dotted VNet and subnet name, every flag explicit (as Azure reports it).
Topology twoSpokes() {
  Topology t;
  t.table("rg-a", "rt-a1")
      .table("rg-a", "rt-a2")
      .table("rg-a", "rt-keep")
      .table("rg-a", "rt-shared")
      .table("rg-a", "rt-a1-z", stagedTags("rt-a1", "spoke-a"))
      .table("rg-a", "rt-a2-z", Document{{"ORG_RT", "Org_rt-a2"}, {"Vnet", "x"}, {"vnet", "Spoke-A"}})
      .table("rg-a", "rt-shared-za", stagedTags("rt-shared", "spoke-a"))
      .table("rg-a", "spoke-a-main-1")
      .table("rg-a", "spoke-a-main-2", nullptr, true)
      .table("rg-b", "rt-b")
      .table("rg-b", "spoke.b-default")
      .table("rg-b", "rt-b-z", stagedTags("rt-b", "SPOKE.B"))
      .table("rg-b", "rt-shared-zb", stagedTags("rt-shared", "spoke.b"))
      .table("rg-b", "spoke.b-main-1")
      .table("rg-b", "spoke.b-main-2")
      .vnet("rg-a", "spoke-a", "10.10.0.0/16",
            {{"GatewaySubnet", "10.10.0.0/27", ""},
             {"s1", "10.10.1.0/24", "rt-a1"},
             {"s2", "10.10.2.0/24", "rt-a2"},
             {"s3", "10.10.3.0/24", "rt-a1"},
             {"u1", "10.10.4.0/24", ""},
             {"u2", "10.10.5.0/24", ""},
             {"zentrova-spoke-hagw", "10.10.6.0/24", "rt-a1"},
             {"keep", "10.10.7.0/24", "rt-keep"},
             {"s4", "10.10.8.0/24", "rt-shared"}})
      .vnet("rg-b", "spoke.b", "10.20.0.0/16",
            {{"x.1", "10.20.1.0/24", "rt-b"},
             {"y", "10.20.2.0/24", "spoke.b-default"},
             {"z", "10.20.3.0/24", "rt-shared", "rg-a"}});
  return t;
}

struct Spoke {
  std::string rg;
  std::string name;
  Document yaml;
  Document propagation = Document::array();
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class RoundTripTest : public SwitchingTest {};

TEST_F(RoundTripTest, SwitchThenRevertOfSeveralVnetsLeavesTheCloudAsItWas) {
  start(twoSpokes());
  const Document before = snapshot();
  const fs::path out = fs::temp_directory_path() / ("dm-switch-rt-" + std::to_string(::getpid()));
  fs::remove_all(out);
  arm::terraform::Terraform::setOutputFolder(out);

  std::vector<Spoke> spokes = {{"rg-a", "spoke-a", options()}, {"rg-b", "spoke.b", options("default")}};
  for (Spoke& spoke : spokes) {
    Document map = Document::object();
    auto found = SwitchTraffic::discoverRouteTable(client(), false, vnet(spoke.rg, spoke.name), map);
    SwitchTraffic::updateSubnetAssociation(spoke.yaml, false, client(), vnet(spoke.rg, spoke.name), map,
                                           found.orgRouteTableInfo);
    spoke.propagation = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
        {{"revert", false}}, client(), vnet(spoke.rg, spoke.name), found.stagedUdrLst, map, true);
  }

  // Switched: every subnet that should move did, onto the table its Terraform names.
  const std::map<std::string, std::string> switched = {{"s1", "rt-a1-z"},
                                                       {"s2", "rt-a2-z"},
                                                       {"s3", "rt-a1-z"},
                                                       {"u1", "spoke-a-main-1"},
                                                       {"u2", "spoke-a-main-2"},
                                                       {"s4", "rt-shared-za"},
                                                       {"zentrova-spoke-hagw", "rt-a1"},
                                                       {"keep", "rt-keep"},
                                                       {"x.1", "rt-b-z"},
                                                       {"y", "spoke.b-main-1"},
                                                       {"z", "rt-shared-zb"}};
  for (const auto& [subnet, table] : switched) {
    const bool inA = subnet.find('.') == std::string::npos && subnet != "y" && subnet != "z";
    EXPECT_EQ(tableOf(inA ? "rg-a" : "rg-b", inA ? "spoke-a" : "spoke.b", subnet), table) << subnet;
  }
  EXPECT_EQ(spokes[0].propagation.size(), 4u);  // main-1, rt-a1-z, rt-a2-z, rt-shared-za (main-2 was off)
  EXPECT_EQ(spokes[1].propagation.size(), 4u);

  // The Terraform: one resource and one import per switched subnet, each import adopting that subnet.
  const std::map<std::string, std::set<std::string>> expectedSubnets = {
      {"spoke-a", {"s1", "s2", "s3", "u1", "u2", "s4"}}, {"spoke.b", {"x.1", "y", "z"}}};
  for (const auto& [vnetName, subnets] : expectedSubnets) {
    const fs::path file = out / vnetName / "subnet_route_table_association.tf";
    const auto blocks = parseHcl(readFile(file));
    std::set<std::string> resources, imported;
    for (const auto& block : blocks) {
      if (block.type == "resource") {
        ASSERT_EQ(block.labels.size(), 2u);
        EXPECT_EQ(block.labels[0], "azurerm_subnet_route_table_association");
        EXPECT_TRUE(resources.insert(block.labels[1]).second) << "twice: " << block.labels[1];
        EXPECT_EQ(block.attr("provider").value, "azurerm.spoke_sub");
      } else {
        ASSERT_EQ(block.type, "import");
        const std::string to = block.attr("to").value;
        EXPECT_TRUE(imported.insert(to.substr(to.find('.') + 1)).second) << "twice: " << to;
        const std::string id = block.attr("id").value;
        const std::string subnet = idPart(id, -1);
        EXPECT_TRUE(subnets.count(subnet)) << id;
        EXPECT_EQ(id, subnetId(idPart(id, 4), vnetName, subnet));
      }
    }
    EXPECT_EQ(resources.size(), subnets.size()) << vnetName;
    EXPECT_EQ(resources, imported) << vnetName;
  }

  for (Spoke& spoke : spokes) {
    Document map = Document::object();
    auto found = SwitchTraffic::discoverRouteTable(client(), true, vnet(spoke.rg, spoke.name), map);
    SwitchTraffic::updateSubnetAssociation(spoke.yaml, true, client(), vnet(spoke.rg, spoke.name), map,
                                           found.orgRouteTableInfo);
    SwitchTraffic::restoreRouteTablePropagationInVnet(client(), spoke.propagation);
  }
  const Document after = snapshot();
  for (const auto& [id, body] : before.items()) {
    EXPECT_EQ(after.contains(id) ? after[id] : Document(), body) << id;
  }
  EXPECT_EQ(after.size(), before.size());
  fs::remove_all(out);
}

}  // namespace
}  // namespace dm::testing
