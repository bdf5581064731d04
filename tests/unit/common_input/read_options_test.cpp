#include <gtest/gtest.h>

#include "dm/arm/core/config.hpp"
#include "dm/arm/mortarkit.hpp"
#include "support/log_capture.hpp"

namespace dm::arm::mortarkit {
namespace {

azure::VirtualNetwork vnetNamed(const std::string& name) {
  azure::VirtualNetwork vnet;
  vnet.name = name;
  vnet.id = "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/" + name;
  return vnet;
}

// The keys readGlobalConfigOption reads without a guard, as a loaded document always has them.
Document documentWithConfig(Document config) {
  config["configure_route_table_name"] = Document::array();
  config["configure_main_route_table_prefix"] = Document::array();
  return Document{{"config", config},
                  {"zentrova", {{"tf_controller_access", nullptr}}},
                  {"terraform", {{"tf_cloud", nullptr}, {"module_name", "spoke"}}},
                  {"alert", {{"check_gateway_existence", true}}},
                  {"switch_traffic", {{"manage_propagate_gateway_routes", false}}}};
}

TEST(ReadGlobalConfigOptionTest, TypedOptionsAreCheckedCopiedOrDefaulted) {
  struct Case {
    std::string name;
    Document config;
    Document expectedSubset;  // keys of YAML to compare
    std::vector<std::string> absent;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"absent options",
       Document::object(),
       {{"configure_gw_name", false}, {"configure_subnet_groups", false}},
       {"configure_shared_route_table_replication"},
       {}},
      {"given options copied",
       {{"configure_gw_name", true}, {"configure_shared_route_table_replication", 2}},
       {{"configure_gw_name", true}, {"configure_shared_route_table_replication", 2}},
       {},
       {}},
      {"text where an integer belongs is reported and still copied",
       {{"configure_shared_route_table_replication", "2"}},
       {{"configure_shared_route_table_replication", "2"}},
       {},
       {"Invalid Global option configure_shared_route_table_replication. Valid input is an integer"}},
      {"a boolean passes the integer check",
       {{"configure_shared_route_table_replication", true}},
       {{"configure_shared_route_table_replication", true}},
       {},
       {}},
      {"text where a boolean belongs is reported and still copied",
       {{"configure_gw_name", "yes"}},
       {{"configure_gw_name", "yes"}},
       {},
       {"Invalid Global option configure_gw_name. Valid input is a boolean"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    Document YAML = Document::object();
    Common::readGlobalConfigOption(documentWithConfig(c.config), YAML);
    for (const auto& [key, value] : c.expectedSubset.items()) {
      ASSERT_TRUE(YAML.contains(key)) << c.name << ": " << key;
      EXPECT_EQ(YAML[key], value) << c.name << ": " << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(YAML.contains(key)) << c.name << ": " << key;
    EXPECT_EQ(capture.texts("error"), c.errors) << c.name;
  }
}

TEST(ReadGlobalConfigOptionTest, FillsTheOptionMapInOrderAndConvertsRuleLists) {
  Document doc = documentWithConfig({{"configure_gw_name", true}});
  doc["config"]["configure_route_table_name"] = Document::parse(R"([{"key": "base", "value": "{rtb}-dm"}])");
  Document YAML = {{"kept", 1}};
  Common::readGlobalConfigOption(doc, YAML);
  std::vector<std::string> keys;
  for (const auto& [key, value] : YAML.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"kept",
                                             "configure_gw_name",
                                             "configure_gw_subnet_nsg",
                                             "configure_staging_attachment",
                                             "configure_spoke_advertisement",
                                             "enable_spoke_split_cidr",
                                             "configure_private_subnet",
                                             "configure_subnet_groups",
                                             "configure_route_table_name",
                                             "configure_main_route_table_prefix",
                                             "tf_controller_access",
                                             "tf_cloud",
                                             "module_name",
                                             "check_gateway_existence",
                                             "manage_propagate_gateway_routes"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(YAML["configure_route_table_name"], Document::parse(R"([{"Key": "base", "Value": "{rtb}-dm"}])"));
  EXPECT_EQ(YAML["module_name"], "spoke");
}

TEST(ReadGlobalConfigOptionTest, MissingUnguardedKeyRaisesAndKeepsWhatWasStored) {
  Document doc = documentWithConfig(Document::object());
  doc["terraform"].erase("tf_cloud");
  Document YAML = Document::object();
  try {
    Common::readGlobalConfigOption(doc, YAML);
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.key(), "tf_cloud");
  }
  EXPECT_TRUE(YAML.contains("tf_controller_access"));
  EXPECT_FALSE(YAML.contains("module_name"));
  EXPECT_THROW(Common::readGlobalConfigOption(Document::object(), YAML), LookupError);
}

TEST(GetRouteTableNameConfigTest, ConvertsWholeListsOrGivesEmpty) {
  struct Case {
    Document input;
    Document expected;
  };
  const std::vector<Case> cases = {
      {nullptr, Document::array()},
      {"base", Document::array()},
      {Document::object(), Document::array()},
      {Document::parse(R"([{"key": "base", "value": "{vnet}-rt"}, {"key": "replace", "value": "-rt,-rtb"}])"),
       Document::parse(
           R"([{"Key": "base", "Value": "{vnet}-rt"}, {"Key": "replace", "Value": "-rt,-rtb"}])")},
      // One bad rule spoils the whole list, never a partial result.
      {Document::parse(R"([{"key": "base", "value": "x"}, {"key": "replace"}])"), Document::array()},
      {Document::parse(R"([{"key": "base", "value": "x"}, "rule"])"), Document::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Common::getRouteTableNameConfig(c.input), c.expected) << c.input.dump();
}

// A VNet entry as the loader hands it over: every key read without a guard is present.
Document vnetEntry(const Document& overrides) {
  Document entry = Document::parse(R"({
    "vnet_name": "spoke1", "spoke_gw_size": null, "hpe": null, "inspection": null, "domain": null,
    "max_hpe_performance": null, "spoke_ha": null, "enable_spoke_egress": false, "copy_quad_zero_route": false,
    "subnet_groups_inspected": null, "subnet_groups": null, "migrate_non_associated_subnet": false,
    "filter_service_tags": []})");
  entry.update(overrides);
  return entry;
}

TEST(ReadVnetOptionTest, EntryValuesOverrideOrKeepTheAccountLevel) {
  struct Case {
    std::string name;
    Document entry;     // overrides of the VNet entry
    Document before;    // the option map before, as readAccountOption and earlier VNets left it
    Document expected;  // keys of YAML after
    std::vector<std::string> errors;
  };
  const Document account = {
      {"hpe", "true"}, {"max_hpe_performance", nullptr}, {"ztva_gw_size", "Standard_B2"}};
  const std::vector<Case> cases = {
      {"hpe false overrides an account true", {{"hpe", false}}, account, {{"hpe", "false"}}, {}},
      {"hpe none keeps the account value", Document::object(), account, {{"hpe", "true"}}, {}},
      {"both max_hpe_performance none stay none",
       Document::object(),
       account,
       {{"max_hpe_performance", nullptr}},
       {}},
      {"max_hpe_performance without hpe is reported",
       {{"max_hpe_performance", 2}},
       {{"hpe", "false"}, {"max_hpe_performance", nullptr}},
       {{"max_hpe_performance", "2"}, {"hpe", "false"}},
       {"  **Error** max_hpe_performance can only be set when hpe is set to True"}},
      {"max_hpe_performance with hpe is fine",
       {{"hpe", true}, {"max_hpe_performance", 4}},
       account,
       {{"max_hpe_performance", "4"}, {"hpe", "true"}},
       {}},
      {"empty gateway size keeps the previous one",
       {{"spoke_gw_size", ""}},
       account,
       {{"ztva_gw_size", "Standard_B2"}},
       {}},
      {"null gateway size keeps the previous one",
       Document::object(),
       account,
       {{"ztva_gw_size", "Standard_B2"}},
       {}},
      {"a gateway size replaces it",
       {{"spoke_gw_size", "Standard_D3"}},
       account,
       {{"ztva_gw_size", "Standard_D3"}},
       {}},
      {"inspection and spoke_ha in lower-case text",
       {{"inspection", true}, {"spoke_ha", false}},
       account,
       {{"inspection", "true"}, {"spoke_ha", "false"}},
       {}},
      {"inspection none is none; spoke_ha none is left",
       Document::object(),
       {{"hpe", "true"}, {"max_hpe_performance", nullptr}, {"spoke_ha", "true"}},
       {{"inspection", nullptr}, {"spoke_ha", "true"}},
       {}},
      {"subnet groups none give an empty list",
       Document::object(),
       account,
       {{"subnet_in_subnet_groups", Document::array()}},
       {}},
      {"subnet group names in order",
       {{"subnet_groups", Document::parse(R"([{"subnet_name": "web"}, {"subnet_name": "db"}])")}},
       account,
       {{"subnet_in_subnet_groups", {"web", "db"}}},
       {}},
      {"filter_service_tags none gives an empty list",
       {{"filter_service_tags", nullptr}},
       account,
       {{"filter_service_tags", Document::array()}},
       {}},
      {"copied unchanged",
       {{"domain", "prod"}, {"enable_spoke_egress", true}, {"migrate_non_associated_subnet", true}},
       account,
       {{"domain", "prod"},
        {"enable_spoke_egress", true},
        {"migrate_non_associated_subnet", true},
        {"vnet_name", "spoke1"},
        {"spoke_gw_name", "spoke1-spoke-gw"},
        {"transit_gw_name", nullptr},
        {"spoke_gw_tags", Document::object()},
        {"spoke_routes", nullptr}},
       {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    Document YAML = c.before;
    const Document vnetInYaml = {{"spoke1", vnetEntry(c.entry)}};
    Common::readVnetOption(vnetInYaml, vnetNamed("spoke1"), YAML);
    for (const auto& [key, value] : c.expected.items()) {
      ASSERT_TRUE(YAML.contains(key)) << c.name << ": " << key;
      EXPECT_EQ(YAML[key], value) << c.name << ": " << key;
    }
    EXPECT_EQ(capture.texts("error"), c.errors) << c.name;
  }
}

TEST(ReadVnetOptionTest, UnknownVnetOrMissingKeyRaisesAndKeepsEarlierKeys) {
  Document YAML = {{"hpe", "true"}, {"max_hpe_performance", nullptr}};
  EXPECT_THROW(
      Common::readVnetOption(Document{{"other", vnetEntry(Document::object())}}, vnetNamed("spoke1"), YAML),
      LookupError);

  Document entry = vnetEntry(Document::object());
  entry.erase("domain");
  try {
    Common::readVnetOption(Document{{"spoke1", entry}}, vnetNamed("spoke1"), YAML);
    FAIL() << "expected LookupError";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.key(), "domain");
  }
  EXPECT_EQ(YAML["vnet_name"], "spoke1");  // stored before the failing step
  EXPECT_FALSE(YAML.contains("spoke_routes"));
}

TEST(JoinedListTest, SpokeRoutesAndAdvertisementJoinTextsOnly) {
  struct Case {
    Document entry;
    Document expected;
  };
  const std::vector<Case> cases = {
      {Document::object(), nullptr},
      {{{"spoke_routes", nullptr}}, nullptr},
      {{{"spoke_routes", Document::array()}}, ""},
      {{{"spoke_routes", {"10.1.0.0/16", "10.2.0.0/16"}}}, "10.1.0.0/16,10.2.0.0/16"},
      {{{"spoke_routes", {"10.1.0.0/16", 5}}}, nullptr},
      {{{"spoke_routes", 5}}, nullptr},
      {{{"spoke_routes", {{"a", "b"}}}}, nullptr},
      // One prefix written as text instead of a one-element list is that prefix, not its characters.
      {{{"spoke_routes", "10.1.0.0/16"}}, "10.1.0.0/16"},
  };
  for (const auto& c : cases) {
    const Document routes = {{"spoke1", c.entry}};
    Document advertisement = c.entry.contains("spoke_routes")
                                 ? Document{{"spoke1", {{"spoke_advertisement", c.entry["spoke_routes"]}}}}
                                 : Document{{"spoke1", Document::object()}};
    EXPECT_EQ(Common::getSpokeRoutes(routes, vnetNamed("spoke1")), c.expected) << c.entry.dump();
    EXPECT_EQ(Common::getSpokeAdvertisement(advertisement, vnetNamed("spoke1")), c.expected)
        << c.entry.dump();
  }
}

TEST(ExampleInputTest, FillsTheOptionMapForEachVnet) {
  const Document data = Common::convert_yaml_to_json(DM_SOURCE_DIR "/examples/accounts.yaml");
  Document YAML = Document::object();
  Common::readGlobalConfigOption(data, YAML);
  EXPECT_EQ(YAML["configure_gw_name"], true);
  EXPECT_EQ(YAML["configure_shared_route_table_replication"], 0);
  EXPECT_EQ(
      YAML["configure_main_route_table_prefix"],
      Document::parse(
          R"([{"Key": "base", "Value": "{vnet}-main"}, {"Key": "replace", "Value": "-vnet-main,-main"}])"));
  EXPECT_EQ(YAML["manage_propagate_gateway_routes"], true);
  EXPECT_EQ(YAML["check_gateway_existence"], true);

  const Document& account = data["account_info"][0];
  // What readAccountOption stores for the account.
  YAML["hpe"] = toLowerText(account["hpe"]);
  YAML["max_hpe_performance"] = nullptr;
  const Document vnets = core::config::buildVnetMap(account);

  testing::LogCapture capture;
  Common::readVnetOption(vnets, vnetNamed("spoke1-vnet"), YAML);
  EXPECT_EQ(YAML["spoke_gw_name"], "spoke1-gw");
  EXPECT_EQ(YAML["transit_gw_name"], "transit-eastus");
  EXPECT_EQ(YAML["spoke_gw_tags"], Document({{"owner", "network-team"}}));
  EXPECT_EQ(YAML["ztva_gw_size"], "Standard_D3_v2");
  EXPECT_EQ(YAML["hpe"], "true");
  EXPECT_EQ(YAML["max_hpe_performance"], "2");
  EXPECT_EQ(YAML["spoke_ha"], "true");
  EXPECT_EQ(YAML["inspection"], "false");
  EXPECT_EQ(YAML["domain"], "prod");
  EXPECT_EQ(YAML["subnet_in_subnet_groups"], Document({"web", "db"}));
  EXPECT_EQ(YAML["spoke_advertisement"], "10.1.0.0/16,10.2.0.0/16");
  EXPECT_EQ(YAML["spoke_routes"], "10.0.0.0/8");
  EXPECT_EQ(YAML["migrate_non_associated_subnet"], true);
  EXPECT_EQ(YAML["filter_service_tags"], Document({"AzureCloud"}));
  EXPECT_TRUE(capture.texts("error").empty());

  // The second VNet sets nothing: the account-level hpe comes back only through readAccountOption, so the
  // first VNet's override stays, and its gateway size carries over as the option map's contract says.
  Common::readVnetOption(vnets, vnetNamed("spoke2-vnet"), YAML);
  EXPECT_EQ(YAML["vnet_name"], "spoke2-vnet");
  EXPECT_EQ(YAML["spoke_gw_name"], "spoke2-vnet-spoke-gw");
  EXPECT_EQ(YAML["ztva_gw_size"], "Standard_D3_v2");
  EXPECT_EQ(YAML["inspection"], nullptr);
  EXPECT_EQ(YAML["domain"], nullptr);
  EXPECT_EQ(YAML["subnet_in_subnet_groups"], Document::array());
  EXPECT_EQ(YAML["spoke_advertisement"], nullptr);
  EXPECT_EQ(YAML["filter_service_tags"], Document::array());
  EXPECT_EQ(YAML["migrate_non_associated_subnet"], false);
}

TEST(ValidateIntTest, OnlyIntegersAndBooleansPassSilently) {
  struct Case {
    Document input;
    bool reported;
  };
  const std::vector<Case> cases = {{3, false},  {-1, false}, {true, false},
                                   {"3", true}, {2.0, true}, {nullptr, true}};
  for (const auto& c : cases) {
    testing::LogCapture capture;
    Common::validateInt("Global", "opt", c.input);
    const std::vector<std::string> expected =
        c.reported ? std::vector<std::string>{"Invalid Global option opt. Valid input is an integer"}
                   : std::vector<std::string>{};
    EXPECT_EQ(capture.texts("error"), expected) << c.input.dump();
  }
}

}  // namespace
}  // namespace dm::arm::mortarkit

namespace dm::arm::mortarkit {
namespace {

TEST(ExpectYamlTypeTest, MatchingLabelPassesOtherLabelStopsTheRunWithAFailure) {
  res::YamlContext::load(Document{{"label", "ACCOUNTS"}});
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Common::expectYamlType(res::YamlContext(), "ACCOUNTS"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  int status = -1;
  try {
    Common::expectYamlType(res::YamlContext(), "DISCOVERY");
  } catch (const ProcessExit& exit) {
    status = exit.status;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "**Alert** Expect YAML for DISCOVERY, got ACCOUNTS instead!\n");
  EXPECT_EQ(status, 1);
  res::YamlContext::reset();
}

}  // namespace
}  // namespace dm::arm::mortarkit
