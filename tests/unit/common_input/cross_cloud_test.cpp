#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dm/arm/discoverylib.hpp"
#include "dm/arm/mortarkit.hpp"
#include "support/log_capture.hpp"

namespace dm {
namespace {

using arm::mortarkit::Common;

TEST(DataFileTest, ShippedTablesAreFoundBesideTheLibrary) {
  ASSERT_EQ(std::getenv("DM_DATA_DIR"), nullptr);
  const std::vector<std::string> reserved = {"GatewaySubnet", "AzureFirewallSubnet",
                                             "AzureFirewallManagementSubnet", "AzureBastionSubnet",
                                             "RouteServerSubnet"};
  EXPECT_EQ(Common::AZURE_SUBNET().get<std::vector<std::string>>(), reserved);
  EXPECT_EQ(Common::REGION()["eastus"], "East US");
  EXPECT_TRUE(std::filesystem::exists(Common::get_data_path() + "/azure_data/input.json"));
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dm_data_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "azure_data");
    Common::REGION();  // the shipped tables are in place before the override
    ::setenv("DM_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DM_DATA_DIR");
    Common::loadInputJson();  // back to the shipped tables for the other tests
    std::filesystem::remove_all(dir_);
  }
  std::string file() const { return (dir_ / "azure_data" / "input.json").string(); }
  void write(const std::string& text) const { std::ofstream(file()) << text; }
  std::string loadError() const {
    try {
      Common::loadInputJson();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(loaded)";
  }
  std::filesystem::path dir_;
};

TEST_F(DataDirTest, EnvironmentOverrideIsUsedAndBrokenFilesNameThePath) {
  EXPECT_EQ(Common::get_data_path(), dir_.string());
  EXPECT_EQ(loadError(), "cannot open the data file " + file());

  const Document before = Common::REGION();
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{not json", "the data file " + file() + " is not valid JSON"},
      {R"({"AZURE_SUBNET": []})", "the data file " + file() + " lacks the REGION map"},
      {R"({"REGION": {"x": "X"}})",
       "the data file " + file() + " lacks the AZURE_SUBNET list of subnet names"},
      {R"({"REGION": {"x": "X"}, "AZURE_SUBNET": [1]})",
       "the data file " + file() + " lacks the AZURE_SUBNET list of subnet names"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(loadError().substr(0, c.error.size()), c.error) << c.text;
    EXPECT_EQ(Common::REGION(), before) << "a failed load must not replace the region table";
  }
  write(R"({"REGION": {"x": "X"}, "AZURE_SUBNET": ["S"], "OTHER": 1})");
  EXPECT_EQ(loadError(), "(loaded)");
  EXPECT_EQ(Common::REGION(), Document({{"x", "X"}}));
  EXPECT_EQ(Common::AZURE_SUBNET(), Document({"S"}));
}

TEST(ValidateTest, WrongKindsAreLoggedNeverThrown) {
  struct Case {
    Document value;
    bool isBool;
    bool isText;
  };
  const std::vector<Case> cases = {
      {true, true, false}, {"x", false, true}, {1, false, false}, {nullptr, false, false}};
  for (const auto& c : cases) {
    testing::LogCapture capture;
    EXPECT_EQ(Common::validateBoolean("Global", "opt", c.value), c.isBool);
    EXPECT_EQ(Common::validateString("Account", "name", c.value), c.isText);
    std::vector<std::string> expected;
    if (!c.isBool) expected.push_back("Invalid Global option opt. Valid input is a boolean");
    if (!c.isText) expected.push_back("Invalid Account option name. Valid input is a string");
    EXPECT_EQ(capture.texts("error"), expected) << c.value.dump();
  }
}

TEST(GatewayNameTest, GivenNameOrDerivedNameWithinTheLimit) {
  const std::string longName(60, 'v');
  const Document vnets = {
      {"named", {{"spoke_gw_name", "gw-a"}, {"transit_gw_name", "tr"}, {"spoke_gw_tags", {{"k", "v"}}}}},
      {"empty", {{"spoke_gw_name", ""}}},
      {longName, Document::object()},
      {"plain", {{"spoke_gw_tags", "not a map"}}}};
  struct Case {
    std::string vnet;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"named", 50, "gw-a"},
      {"empty", 50, "empty-spoke-gw"},
      {"plain", 50, "plain-spoke-gw"},
      {longName, 50, std::string(41, 'v') + "-spoke-gw"},  // the suffix survives the cut
      {"plain", 4, "plai"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Common::getSpokeGatewayName(vnets, c.vnet, c.max), c.expected) << c.vnet;

  testing::LogCapture capture;
  EXPECT_EQ(Common::getSpokeGatewayName(vnets, "named", 3), "gw-a");  // a deployed name is never altered
  EXPECT_EQ(capture.texts("warning"),
            std::vector<std::string>{"**Alert** spoke_gw_name gw-a is longer than 3 characters"});

  EXPECT_EQ(Common::getTransitGatewayName(vnets, "named"), "tr");
  EXPECT_EQ(Common::getTransitGatewayName(vnets, "plain"), nullptr);
  EXPECT_EQ(Common::getSpokeGatewayTags(vnets, "named"), Document({{"k", "v"}}));
  EXPECT_EQ(Common::getSpokeGatewayTags(vnets, "plain"), Document::object());
  EXPECT_THROW(Common::getSpokeGatewayName(vnets, "absent", 50), LookupError);
  EXPECT_THROW(Common::getTransitGatewayName(vnets, "absent"), LookupError);
  EXPECT_THROW(Common::getSpokeGatewayTags(vnets, "absent"), LookupError);
}

TEST(DiscoveryLibTest, RouteTableUseIsDecidedFromItsSubnetReferences) {
  using arm::discoverylib::DiscoveryLib;
  const std::string vnetId =
      "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/vnet1";
  azure::VirtualNetwork vnet;
  vnet.id = vnetId;
  vnet.name = "vnet1";
  struct Case {
    std::vector<std::string> subnetIds;
    bool used;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{vnetId + "/subnets/web"}, true},
      {{"/SUBSCRIPTIONS/s1/resourcegroups/RG1/providers/microsoft.network/virtualnetworks/VNET1/subnets/web"},
       true},
      {{vnetId + "2/subnets/web"}, false},  // vnet12 is another VNet
      {{"/subscriptions/s1/resourceGroups/rg2/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/web"},
       false},
      {{vnetId + "/subnets/"}, false},
      {{vnetId}, false},
      {{"/subscriptions/s2/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/other/subnets/a",
        vnetId + "/subnets/db"},
       true},
  };
  for (const auto& c : cases) {
    azure::RouteTable table;
    for (const auto& id : c.subnetIds) table.subnets.push_back({id});
    EXPECT_EQ(DiscoveryLib::isRouteTableUsedInVnet(table, vnet), c.used)
        << ::testing::PrintToString(c.subnetIds);
  }
  azure::VirtualNetwork noId;
  azure::RouteTable table;
  table.subnets.push_back({"/subnets/web"});
  EXPECT_FALSE(DiscoveryLib::isRouteTableUsedInVnet(table, noId));
  vnet.id += "/";
  table.subnets = {{vnetId + "/subnets/web"}};
  EXPECT_TRUE(DiscoveryLib::isRouteTableUsedInVnet(table, vnet));

  for (const auto& name : DiscoveryLib::zentrovaSpokeSubnetNames()) EXPECT_FALSE(name.empty());
  EXPECT_EQ(DiscoveryLib::RG_I, 4);
  EXPECT_EQ(idPart(vnetId + "/virtualNetworkPeerings/p1", DiscoveryLib::PEER_I), "p1");
  EXPECT_EQ(idPart(vnetId, DiscoveryLib::VNET_I), "vnet1");
  EXPECT_EQ(idPart(vnetId, DiscoveryLib::SUB_I), "s1");
}

}  // namespace
}  // namespace dm
