#include "dm/arm/core/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"

namespace dm::arm::core::config {
namespace {

std::string messageOf(const std::string& yaml) {
  try {
    load_from_string(yaml, "in.yaml");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(loaded without error)";
}

// Scalars inside a free-form map are typed but not checked, which isolates the typing rules.
Document typed(const std::string& scalar) {
  const Config config =
      load_from_string("switch_traffic:\n  transit_peerings:\n    v: " + scalar + "\n", "in.yaml");
  return config.document()["switch_traffic"]["transit_peerings"]["v"];
}

TEST(YamlTypingTest, PlainScalarsFollowTheCoreSchemaAndQuotedOnesStayText) {
  struct Case {
    std::string scalar;
    Document expected;
  };
  const std::vector<Case> cases = {
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"tRuE", true},
      {"false", false},
      {"FALSE", false},
      {"'true'", "true"},
      {"\"false\"", "false"},
      {"yes", "yes"},  // YAML 1.1 words are text in 1.2
      {"no", "no"},
      {"on", "on"},
      {"null", nullptr},
      {"Null", nullptr},
      {"~", nullptr},
      {"", nullptr},
      {"'null'", "null"},
      {"''", ""},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"'42'", "42"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1.5", 1.5},
      {"-2.0", -2.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"1_000", "1_000"},
      {"10.0.0.0/16", "10.0.0.0/16"},
      {"1.2.3", "1.2.3"},
      {"!!str 5", "5"},
      {"!!int 5", 5},
      {"!!float 5", 5.0},
      {"!!bool True", true},
      {"|\n      two\n      lines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    const Document value = typed(c.scalar);
    EXPECT_EQ(value, c.expected) << c.scalar;
    EXPECT_EQ(value.type(), c.expected.type()) << c.scalar;
  }
  EXPECT_TRUE(std::isinf(typed("-.inf").get<double>()));
  EXPECT_TRUE(std::isnan(typed(".NaN").get<double>()));
}

TEST(YamlTypingTest, BadTagsAndHugeIntegersAreErrors) {
  const std::string prefix = "switch_traffic:\n  transit_peerings:\n    v: ";
  EXPECT_EQ(messageOf(prefix + "!!int abc\n"),
            "in.yaml:3:8: switch_traffic.transit_peerings.v: 'abc' is not a valid !!int");
  EXPECT_EQ(messageOf(prefix + "99999999999999999999\n"),
            "in.yaml:3:8: switch_traffic.transit_peerings.v: integer out of range: '99999999999999999999'");
  EXPECT_EQ(messageOf(prefix + "!custom x\n"),
            "in.yaml:3:8: switch_traffic.transit_peerings.v: unsupported tag '!custom'");
}

TEST(SchemaTest, MistypedOrMissingValuesNameFileLineColumnAndKeyPath) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string account = "account_info:\n  - subscription_id: s1\n    vnets:\n      - vnet_name: v1\n";
  const std::vector<Case> cases = {
      {"config:\n  configure_gw_name: maybe\n",
       "in.yaml:2:22: config.configure_gw_name: expected a boolean, got 'maybe'"},
      {"config:\n  configure_gw_name: yes\n",
       "in.yaml:2:22: config.configure_gw_name: expected a boolean, got 'yes'"},
      {"config:\n  configure_shared_route_table_replication: '2'\n",
       "in.yaml:2:45: config.configure_shared_route_table_replication: expected an integer, got '2' "
       "(quoted, so a text)"},
      {"config:\n  configure_route_table_name:\n    - key: base\n",
       "in.yaml:3:7: config.configure_route_table_name[0].value: required key is missing"},
      {"config: [a]\n", "in.yaml:1:9: config: expected a map, got a list"},
      {"account_info:\n  - account_name: a\n",
       "in.yaml:2:5: account_info[0].subscription_id: required key is missing"},
      {"account_info:\n  - subscription_id:\n",
       "in.yaml:2:5: account_info[0].subscription_id: expected a text, got null"},
      {account + "        hpe: 'true'\n",
       "in.yaml:5:14: account_info[0].vnets[0].hpe: expected a boolean or null, got 'true' (quoted, so a "
       "text)"},
      {account + "        spoke_routes: [10.0.0.0/16, 5]\n",
       "in.yaml:5:37: account_info[0].vnets[0].spoke_routes[1]: expected a text, got '5'"},
      {account + "        subnet_groups:\n          - subnet_name: web\n          - name: db\n",
       "in.yaml:7:13: account_info[0].vnets[0].subnet_groups[1].subnet_name: required key is missing"},
      {"azure_cred:\n  app1:\n    arm_subscription_id: s1\n",
       "in.yaml:3:26: azure_cred.app1.arm_subscription_id: expected a list, got 's1'"},
      {"azure_cred:\n  app1:\n    arm_subscription_id: [s1]\n    arm_application_id: a\n    "
       "arm_directory_id: d\n",
       "in.yaml:3:5: azure_cred.app1.arm_application_secret_env: required key is missing"},
      // Only booleans and the exact text "all": anything else would be read as true and delete peerings.
      {"switch_traffic:\n  delete_peering: \"false\"\n",
       "in.yaml:2:19: switch_traffic.delete_peering: expected a boolean or 'all', got 'false' (quoted, so a "
       "text)"},
      {"switch_traffic:\n  delete_peering: some\n",
       "in.yaml:2:19: switch_traffic.delete_peering: expected a boolean or 'all', got 'some'"},
      {"switch_traffic:\n  delete_peering: All\n",
       "in.yaml:2:19: switch_traffic.delete_peering: expected a boolean or 'all', got 'All'"},
      {"switch_traffic:\n  delete_peering: 1\n",
       "in.yaml:2:19: switch_traffic.delete_peering: expected a boolean or 'all', got '1'"},
      {"config: {}\nconfig: {}\n", "in.yaml:2:1: config: duplicate key"},
      {account + "      - vnet_name: V1\n",
       "in.yaml:5:20: account_info[0].vnets[1].vnet_name: 'V1' is listed twice"},
      {"config:\n  configure_gw_name: true\n  configure_gw_name: false\n",
       "in.yaml:3:3: config.configure_gw_name: duplicate key"},
      {"config: [1,\nlabel: x\n", "in.yaml:3:1: invalid YAML: end of sequence flow not found"},
      {"- a\n- b\n", "in.yaml:1:1: the input must be a map of sections, got a list"},
      {"", "in.yaml: the input must be a map of sections, got an empty document"},
      {"just text\n", "in.yaml:1:1: the input must be a map of sections, got a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.yaml), c.message) << c.yaml;
}

TEST(SchemaTest, DeletePeeringTakesBooleansAndAll) {
  for (const auto& [text, expected] : std::vector<std::pair<std::string, Document>>{
           {"true", true}, {"false", false}, {"all", "all"}, {"'all'", "all"}}) {
    const Config config = load_from_string("switch_traffic:\n  delete_peering: " + text + "\n", "in.yaml");
    EXPECT_EQ(config.document()["switch_traffic"]["delete_peering"], expected) << text;
  }
}

TEST(SchemaTest, MinimalInputGetsEveryDefaultInTableOrder) {
  const Config config = load_from_string(
      "label: ACCOUNTS\naccount_info:\n  - subscription_id: s1\n"
      "    vnets:\n      - vnet_name: v1\n",
      "in.yaml");
  const Document expected = Document::parse(R"({
    "label": "ACCOUNTS",
    "account_info": [{"subscription_id": "s1",
      "vnets": [{"vnet_name": "v1", "spoke_gw_size": null, "hpe": null, "inspection": null, "domain": null,
                 "max_hpe_performance": null, "spoke_ha": null, "enable_spoke_egress": false,
                 "copy_quad_zero_route": false, "subnet_groups_inspected": null, "subnet_groups": null,
                 "migrate_non_associated_subnet": false, "filter_service_tags": []}],
      "vwan": false, "hpe": false, "max_hpe_performance": null}],
    "config": {"configure_route_table_name": [], "configure_main_route_table_prefix": []},
    "zentrova": {"tf_controller_access": null},
    "terraform": {"tf_cloud": null, "module_name": null, "enable_s3_backend": false,
                  "terraform_output": "./terraform", "tmp_folder_id": "YAML_ID", "azurerm": []},
    "alert": {"check_gateway_existence": true},
    "switch_traffic": {"manage_propagate_gateway_routes": false, "delete_peering": false},
    "log_output": "./",
    "vnet_cidr": []
  })");
  EXPECT_EQ(dump_to_dict(config).dump(), expected.dump());
  EXPECT_TRUE(config.warnings().empty());
}

TEST(SchemaTest, GivenValuesAreKeptAndNotReplacedByDefaults) {
  const Config config = load_from_string(
      "config:\n  configure_gw_name: false\n  configure_shared_route_table_replication: 3\n"
      "alert:\n  check_gateway_existence: false\nlog_output: /var/dm\n",
      "in.yaml");
  const Document& doc = config.document();
  EXPECT_EQ(doc["config"]["configure_gw_name"], false);
  EXPECT_EQ(doc["config"]["configure_shared_route_table_replication"], 3);
  EXPECT_FALSE(doc["config"].contains("configure_gw_subnet_nsg"));  // guarded by its reader: stays absent
  EXPECT_EQ(doc["alert"]["check_gateway_existence"], false);
  EXPECT_EQ(doc["log_output"], "/var/dm");
  EXPECT_FALSE(doc.contains("azure_cred"));  // its absence is reported by the credential reader
}

TEST(SchemaTest, UnknownKeysWarnOnceAndAreKept) {
  testing::LogCapture capture;
  const Config config = load_from_string(
      "config:\n  colour: {shade: red}\nextra: 1\n"
      "switch_traffic:\n  transit_peerings:\n    anything: goes\n"
      "account_info:\n  - subscription_id: s1\n    vnets:\n      - vnet_name: v1\n"
      "        spoke_gw_tags: {team: net}\n        subnet_groups:\n          - {subnet_name: web, note: x}\n",
      "in.yaml");
  const std::vector<std::string> expected = {
      "in.yaml:2:3: config.colour: unknown key, ignored",
      "in.yaml:3:1: extra: unknown key, ignored",
  };
  EXPECT_EQ(config.warnings(), expected);
  EXPECT_EQ(capture.texts("warning"), expected);
  EXPECT_EQ(config.document()["config"]["colour"]["shade"], "red");
  EXPECT_EQ(config.document()["extra"], 1);
}

TEST(LoadFromYamlTest, FilesAreReadAndUnreadableOnesNamed) {
  const auto dir = std::filesystem::temp_directory_path() / ("dm_config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "accounts.yaml";
  std::ofstream(file) << "label: ACCOUNTS\nconfig:\n  configure_gw_name: maybe\n";
  try {
    load_from_yaml(file);
    ADD_FAILURE() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              file.string() + ":3:22: config.configure_gw_name: expected a boolean, got 'maybe'");
  }
  const auto missing = dir / "none.yaml";
  try {
    load_from_yaml(missing);
    ADD_FAILURE() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), missing.string() + ": cannot open the input file");
  }
  std::filesystem::remove_all(dir);
}

TEST(LoadFromYamlTest, ShippedExampleLoadsWithoutWarnings) {
  const Config config = load_from_yaml(DM_SOURCE_DIR "/examples/accounts.yaml");
  EXPECT_TRUE(config.warnings().empty()) << config.warnings().front();
  const Document& doc = config.document();
  EXPECT_EQ(doc["label"], "ACCOUNTS");
  // Sections appear in the file's order.
  std::vector<std::string> sections;
  for (const auto& [key, value] : doc.items()) sections.push_back(key);
  const std::vector<std::string> expected = {"label",      "config",         "zentrova",  "terraform",
                                             "alert",      "switch_traffic", "cleanup",   "prestage",
                                             "log_output", "azure_cred",     "vnet_cidr", "account_info"};
  EXPECT_EQ(sections, expected);
}

TEST(VnetMapTest, BuiltFromTheVnetsListInOrder) {
  const Document account = Document::parse(
      R"({"subscription_id": "s1", "vnets": [{"vnet_name": "b", "hpe": true}, {"vnet_name": "a"}]})");
  const Document map = buildVnetMap(account);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin().key(), "b");
  EXPECT_EQ(map["b"]["hpe"], true);
  EXPECT_EQ(map["a"]["vnet_name"], "a");

  EXPECT_EQ(buildVnetMap(Document{{"subscription_id", "s1"}}), Document::object());
  EXPECT_EQ(buildVnetMap(Document{{"vnets", nullptr}}), Document::object());
  const Document already = {{"vnets", {{"x", {{"vnet_name", "x"}}}}}};
  EXPECT_EQ(buildVnetMap(already), already["vnets"]);

  const Document twice =
      Document::parse(R"({"subscription_id": "s1", "vnets": [{"vnet_name": "a"}, {"vnet_name": "a"}]})");
  EXPECT_THROW(buildVnetMap(twice), ConfigError);
  EXPECT_THROW(buildVnetMap(Document::parse(R"({"vnets": [{"hpe": true}]})")), LookupError);
}

}  // namespace
}  // namespace dm::arm::core::config
