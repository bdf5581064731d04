#include <gtest/gtest.h>

#include "dm/arm/mortarkit.hpp"
#include "support/log_capture.hpp"

namespace dm::arm::mortarkit {
namespace {

Document base(const std::string& value) { return {{"key", "base"}, {"value", value}}; }
Document replace(const std::string& value) { return {{"key", "replace"}, {"value", value}}; }

TEST(NamingRulesTest, TransformNameAppliesRulesInOrder) {
  const Document spoke1 = {{"vnet", "spoke1"}};
  const Document all = {{"vnet", "spoke1"}, {"snet", "web"}, {"rtb", "rt1"}};
  struct Case {
    std::string what;
    Document rules;
    Document variables;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no rules", Document::array(), spoke1, ""},
      {"no base rule", Document::array({replace("-rt,-rtb"), replace("a,b")}), spoke1, ""},
      {"end of an empty name", Document::array({replace(",x")}), spoke1, "x"},
      {"base then replace", Document::array({base("{vnet}-rt"), replace("-rt,-rtb")}), spoke1, "spoke1-rtb"},
      {"empty text replaced", Document::array({base("{vnet}"), replace(",x")}), Document{{"vnet", "ab"}},
       "xaxbx"},
      {"third piece ignored", Document::array({base("{vnet}-a"), replace("a,b,c")}), spoke1, "spoke1-b"},
      {"replace by nothing", Document::array({base("{vnet}-rt"), replace("-rt,")}), spoke1, "spoke1"},
      {"all variables", Document::array({base("{vnet}-{snet}-{rtb}")}), all, "spoke1-web-rt1"},
      {"unknown placeholder kept", Document::array({base("{vnet}-{zone}")}), all, "spoke1-{zone}"},
      {"every occurrence", Document::array({base("{vnet}.{vnet}")}), spoke1, "spoke1.spoke1"},
      {"later base starts afresh", Document::array({base("a-{vnet}"), replace("a,z"), base("b-{vnet}")}),
       spoke1, "b-spoke1"},
      {"placeholder from replace stays", Document::array({base("{vnet}"), replace("spoke1,{snet}")}), all,
       "{snet}"},
      {"other kinds skipped", Document::array({base("x"), {{"key", "prefix"}, {"value", "y"}}, {{"key", 3}}}),
       spoke1, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::transformName(c.rules, c.variables), c.expected) << c.what;
}

TEST(NamingRulesTest, TransformNameRejectsMalformedRules) {
  const Document spoke1 = {{"vnet", "spoke1"}};
  EXPECT_THROW(Common::transformName(Document::array({{{"value", "x"}}}), spoke1), LookupError);
  EXPECT_THROW(Common::transformName(Document::array({{{"key", "base"}}}), spoke1), LookupError);
  EXPECT_THROW(Common::transformName(Document::array({base("{vnet}"), replace("no-comma")}), spoke1),
               ConfigError);
  EXPECT_THROW(Common::transformName(Document::array({base("{snet}")}), Document{{"snet", nullptr}}),
               ConfigError);
  EXPECT_THROW(Common::transformName(nullptr, spoke1), ConfigError);
  EXPECT_THROW(Common::transformName(Document::array({"base"}), spoke1), LookupError);
}

class GlobalNamingTest : public ::testing::Test {
 protected:
  void TearDown() override { res::YamlContext::reset(); }
  static void loadConfig(Document config) { res::YamlContext::load(Document{{"config", std::move(config)}}); }
};

TEST_F(GlobalNamingTest, MainTablePrefixFollowsTheGlobalRules) {
  loadConfig({{"configure_main_route_table_prefix", Document::array({base("{vnet}-main")})}});
  EXPECT_EQ(Common::getMainTablePrefix("spoke1"), "spoke1-main");
  loadConfig({{"configure_main_route_table_prefix", Document::array()}});
  EXPECT_EQ(Common::getMainTablePrefix("spoke1"), std::nullopt);
  loadConfig(Document::object());
  EXPECT_EQ(Common::getMainTablePrefix("spoke1"), std::nullopt);
  // Only replace rules: the rule list is not empty, so the name is the empty text, not none.
  loadConfig({{"configure_main_route_table_prefix", Document::array({replace("a,b")})}});
  EXPECT_EQ(Common::getMainTablePrefix("spoke1"), "");
}

TEST_F(GlobalNamingTest, CustomizedNameUsesTheRulesOfTheGivenKey) {
  loadConfig(
      {{Common::CONFIG_RTB_NAME, Document::array({base("{vnet}-{snet}-{rtb}")})},
       {Common::CONFIG_SHARED_RTB_NAME, Document::array({{{"Key", "base"}, {"Value", "shared-{rtb}"}}})}});
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, "spoke1", "web", "rt1"),
            "spoke1-web-rt1");
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_SHARED_RTB_NAME, "spoke1", "web", "rt1"),
            "shared-rt1");
  loadConfig({{Common::CONFIG_RTB_NAME, Document::array()}});
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, "spoke1", "web", "rt1"),
            std::nullopt);
}

// A subnet (or any) name of none: harmless while no "base" rule fills the placeholders, an error when one
// does.
TEST_F(GlobalNamingTest, CustomizedNameTakesANameOfNone) {
  loadConfig({{Common::CONFIG_RTB_NAME, Document::array()}});
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, "spoke1", std::nullopt, "rt1"),
            std::nullopt);
  loadConfig({{Common::CONFIG_RTB_NAME, Document::array({replace("a,b")})}});
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, std::nullopt, std::nullopt, "rt1"),
            "");
  loadConfig({{Common::CONFIG_RTB_NAME, Document::array({base("{vnet}-{rtb}")})}});
  EXPECT_THROW(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, "spoke1", std::nullopt, "rt1"),
               ConfigError);
}

TEST(OptionAccessorsTest, DeleteVnetLockAcceptsOnlyABoolean) {
  const std::string message = "**Error** expect a boolean value for delete_vnet_lock, False by default";
  struct Case {
    Document section;
    bool expected;
    bool logged;
  };
  const std::vector<Case> cases = {
      {{{"delete_vnet_lock", true}}, true, false},
      {{{"delete_vnet_lock", false}}, false, false},
      {{{"delete_vnet_lock", "true"}}, false, true},
      {{{"delete_vnet_lock", 1}}, false, true},
      {{{"delete_vnet_lock", nullptr}}, false, true},
      {Document::object(), false, false},
      {nullptr, false, false},
      {Document::array({1}), false, false},
  };
  for (const char* section : {"cleanup", "switch_traffic"}) {
    for (const auto& c : cases) {
      const Document doc = {{section, c.section}};
      testing::LogCapture log;
      const Document result = std::string(section) == "cleanup" ? Common::getCUDeleteVnetLock(doc)
                                                                : Common::getSWDeleteVnetLock(doc);
      EXPECT_EQ(result, c.expected) << doc.dump();
      EXPECT_EQ(log.lines(),
                c.logged ? std::vector<std::string>{"error|" + message} : std::vector<std::string>{})
          << doc.dump();
    }
    // The other section's switch is not read.
    const Document other = {
        {std::string(section) == "cleanup" ? "switch_traffic" : "cleanup", {{"delete_vnet_lock", true}}}};
    EXPECT_EQ(std::string(section) == "cleanup" ? Common::getCUDeleteVnetLock(other)
                                                : Common::getSWDeleteVnetLock(other),
              false);
  }
}

TEST(OptionAccessorsTest, FallbacksOfTheOptionalValues) {
  const Document doc = {{"prestage", {{"default_route_table", "rt-default"}}},
                        {"zentrova", {{"controller_private_ip", "10.9.0.4"}}}};
  EXPECT_EQ(Common::getPreStageDefaultRouteTable(doc), "rt-default");
  EXPECT_EQ(Common::getControllerPrivateIp(doc), "10.9.0.4");
  for (const Document& empty : {Document::object(), Document{{"prestage", nullptr}, {"zentrova", "x"}}}) {
    EXPECT_EQ(Common::getPreStageDefaultRouteTable(empty), nullptr);
    EXPECT_EQ(Common::getControllerPrivateIp(empty), nullptr);
  }
  EXPECT_EQ(Common::getFilterCidrs({{"filter_cidrs", Document::array({"10.0.0.0/8"})}}),
            Document::array({"10.0.0.0/8"}));
  EXPECT_EQ(Common::getFilterCidrs({{"filter_cidrs", nullptr}}), nullptr);
  EXPECT_EQ(Common::getFilterCidrs(Document::object()), Document::array());
  EXPECT_EQ(Common::getFilterCidrs(nullptr), Document::array());
}

TEST(OptionAccessorsTest, MainTfRequiredByOnboardingOrS3Backend) {
  auto doc = [](Document accounts, Document s3) {
    return Document{{"account_info", std::move(accounts)},
                    {"terraform", {{"enable_s3_backend", std::move(s3)}}}};
  };
  const Document s1Onboard = {{"subscription_id", "s1"}, {"onboard_account", true}};
  const Document s1NotOnboard = {{"subscription_id", "s1"}, {"onboard_account", false}};
  const Document s1Plain = {{"subscription_id", "s1"}};
  const Document s2Onboard = {{"subscription_id", "s2"}, {"onboard_account", true}};
  struct Case {
    std::string what;
    Document accounts_data;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no match, no s3", doc(Document::array({s2Onboard}), false), false},
      {"no match, s3", doc(Document::array({s2Onboard}), true), true},
      {"s3 as 1", doc(Document::array(), 1), true},
      {"s3 as text", doc(Document::array(), "true"), false},
      {"onboarded", doc(Document::array({s1Onboard}), false), true},
      {"any of several entries", doc(Document::array({s1NotOnboard, s1Onboard}), false), true},
      {"no onboard key", doc(Document::array({s1Plain}), false), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Common::isMainTfRequired(c.accounts_data, "s1"), c.expected) << c.what;
}

TEST(OptionAccessorsTest, MainTfRequiredNeedsItsKeys) {
  const Document noSubscription = {
      {"account_info", Document::array({{{"subscription_id", "s1"}}, {{"name", "x"}}})},
      {"terraform", {{"enable_s3_backend", true}}}};
  EXPECT_THROW(Common::isMainTfRequired(noSubscription, "s1"), LookupError);
  EXPECT_THROW(Common::isMainTfRequired({{"account_info", Document::array()}}, "s1"), LookupError);
  EXPECT_THROW(Common::isMainTfRequired({{"terraform", {{"enable_s3_backend", true}}}}, "s1"), LookupError);
}

}  // namespace
}  // namespace dm::arm::mortarkit
