#include <gtest/gtest.h>

#include "dm/arm/mortarkit.hpp"
#include "support/log_capture.hpp"

namespace dm::arm::mortarkit {
namespace {

Document credEntry(const std::string& app, Document ids) {
  Document entry = {{"arm_subscription_id", std::move(ids)},
                    {"arm_application_secret_env", app + "_SECRET"},
                    {"arm_application_id", app + "-id"},
                    {"arm_directory_id", "tenant-" + app}};
  return entry;
}

Document controllerEntry() {
  return {{"arm_application_secret_env", "CTRL_SECRET"},
          {"arm_application_secret_data_src", "controller"},
          {"arm_application_id", "ctrl-id"},
          {"arm_directory_id", "tenant-ctrl"}};
}

// Records are compared through dump() so that the key order is checked too.
void expectSame(const Document& actual, const Document& expected) {
  EXPECT_EQ(actual.dump(), expected.dump());
}

TEST(AzureSubscriptionInfoTest, RecordsPerSubscriptionInInputOrder) {
  const Document doc = {{"azure_cred",
                         {{"app1", credEntry("app1", Document::array({"s1", "s2"}))},
                          {"zentrova", controllerEntry()},
                          {"app2", credEntry("app2", Document::array({"s3", "s1"}))}}}};
  auto record = [](const std::string& app, const Document& sub) {
    return Document{{"secret_env", app + "_SECRET"}, {"secret_data_src", ""}, {"app_id", app + "-id"},
                    {"dir_id", "tenant-" + app},     {"sub_id", sub},         {"apps", app}};
  };
  const Document expected = {
      {"s1", record("app2", "s1")},  // a later entry replaces the record but keeps the first position
      {"s2", record("app1", "s2")},
      {"zentrova",
       {{"secret_env", "CTRL_SECRET"},
        {"secret_data_src", "controller"},
        {"app_id", "ctrl-id"},
        {"dir_id", "tenant-ctrl"},
        {"sub_id", "zentrova"},
        {"apps", "zentrova"}}},
      {"s3", record("app2", "s3")},
  };
  testing::LogCapture log;
  expectSame(Common::getAzureSubscriptionInfo(doc), expected);
  EXPECT_TRUE(log.lines().empty());
}

TEST(AzureSubscriptionInfoTest, OddButAcceptedEntries) {
  // Non-text ids are taken as they are; an empty id list reads nothing else of its entry.
  const Document doc = {{"azure_cred",
                         {{"app1", credEntry("app1", Document::array({123}))},
                          {"empty", {{"arm_subscription_id", Document::array()}}}}}};
  const Document map = Common::getAzureSubscriptionInfo(doc);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["123"]["sub_id"], 123);
  EXPECT_EQ(Common::getAzureSubscriptionInfo({{"azure_cred", Document::object()}}), Document::object());
}

TEST(AzureSubscriptionInfoTest, MalformedSectionEndsTheRunAfterItsLine) {
  Document noAppId = credEntry("app1", Document::array({"s1"}));
  noAppId.erase("arm_application_id");
  Document ctrlNoDir = controllerEntry();
  ctrlNoDir.erase("arm_directory_id");
  Document noSecretEnv = credEntry("app1", Document::array({"s1"}));
  noSecretEnv.erase("arm_application_secret_env");
  struct Case {
    Document doc;
    std::string line;
  };
  const std::string missingSection = "**Error** YAML missing 'azure_cred' definition";
  const std::vector<Case> cases = {
      {Document::object(), missingSection},
      {{{"azure_cred", nullptr}}, missingSection},
      {{{"azure_cred", Document::array({"app1"})}}, missingSection},
      {{{"azure_cred", {{"app1", credEntry("app1", "s1")}}}},
       "**Error** YAML azure_cred: 'app1' arm_subscription_id - list of subscription Id strings expected"},
      {{{"azure_cred", {{"app1", noAppId}}}},
       "**Error** YAML azure_cred: 'app1' missing 'arm_application_id'"},
      {{{"azure_cred", {{"app1", noSecretEnv}}}},
       "**Error** YAML azure_cred: 'app1' missing 'arm_application_secret_env'"},
      {{{"azure_cred", {{"zentrova", ctrlNoDir}}}},
       "**Error** YAML azure_cred: 'zentrova' missing 'arm_directory_id'"},
      {{{"azure_cred", {{"app1", {{"arm_application_id", "x"}}}}}},
       "**Error** YAML azure_cred: 'app1' missing 'arm_subscription_id'"},
      {{{"azure_cred", {{"app1", nullptr}}}},
       "**Error** YAML azure_cred: 'app1' missing 'arm_subscription_id'"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    try {
      Common::getAzureSubscriptionInfo(c.doc);
      ADD_FAILURE() << "expected the run to end: " << c.doc.dump();
    } catch (const ProcessExit& exit) {
      EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error|" + c.line}) << c.doc.dump();
  }
}

Document tfEntry(const std::string& sub) {
  return {{"arm_subscription_id", sub},  {"arm_application_secret_env", "ENV_" + sub},
          {"arm_application_id", "app"}, {"arm_directory_id", "dir"},
          {"alias", "alias-" + sub},     {"account_name", "acct-" + sub}};
}

TEST(OtherSubscriptionMapsTest, AzurermAndVnetCidrRecords) {
  const Document doc = {{"terraform", {{"azurerm", Document::array({tfEntry("s1"), tfEntry("s2")})}}},
                        {"vnet_cidr", Document::array({tfEntry("s3")})}};
  expectSame(Common::getAzurermSubscriptionInfo(doc), {{"s1",
                                                        {{"secret_env", "ENV_s1"},
                                                         {"app_id", "app"},
                                                         {"dir_id", "dir"},
                                                         {"alias", "alias-s1"},
                                                         {"account_name", "acct-s1"},
                                                         {"sub_id", "s1"}}},
                                                       {"s2",
                                                        {{"secret_env", "ENV_s2"},
                                                         {"app_id", "app"},
                                                         {"dir_id", "dir"},
                                                         {"alias", "alias-s2"},
                                                         {"account_name", "acct-s2"},
                                                         {"sub_id", "s2"}}}});
  expectSame(Common::getVnetCidrSubscriptionInfo(doc),
             {{"s3", {{"secret_env", "ENV_s3"}, {"app_id", "app"}, {"dir_id", "dir"}}}});
}

TEST(OtherSubscriptionMapsTest, MissingPartsRaiseToTheCaller) {
  Document noAlias = tfEntry("s1");
  noAlias.erase("alias");
  Document noDir = tfEntry("s1");
  noDir.erase("arm_directory_id");
  EXPECT_THROW(Common::getAzurermSubscriptionInfo(Document::object()), LookupError);
  EXPECT_THROW(Common::getAzurermSubscriptionInfo({{"terraform", {{"azurerm", Document::array({noAlias})}}}}),
               LookupError);
  EXPECT_THROW(Common::getAzurermSubscriptionInfo({{"terraform", {{"azurerm", "s1"}}}}), ConfigError);
  EXPECT_THROW(Common::getVnetCidrSubscriptionInfo(Document::object()), LookupError);
  EXPECT_THROW(Common::getVnetCidrSubscriptionInfo({{"vnet_cidr", Document::array({noDir})}}), LookupError);
}

Document subMap() {
  return {{"s1", {{"app_id", "a1"}, {"sub_id", "s1"}, {"apps", "app1"}}},
          {"zentrova", {{"app_id", "ac"}, {"sub_id", "zentrova"}, {"apps", "zentrova"}}}};
}

TEST(GetSubscriptionTest, CopiesTheRecordOrTheControllerRecord) {
  struct Case {
    std::string what;
    Document map;
    std::string id;
    Document account;
    Document expected;
  };
  Document withoutController = subMap();
  withoutController.erase("zentrova");
  const std::vector<Case> cases = {
      {"own record", subMap(), "s1", nullptr, {{"app_id", "a1"}, {"sub_id", "s1"}, {"apps", "app1"}}},
      {"controller fallback",
       subMap(),
       "s9",
       nullptr,
       {{"app_id", "ac"}, {"sub_id", "s9"}, {"apps", "zentrova"}}},
      {"no record", withoutController, "s9", {{"account_name", "acct1"}}, nullptr},
      {"name and alias",
       subMap(),
       "s1",
       {{"account_name", "acct1"}, {"tf_provider_alias", "p1"}},
       {{"app_id", "a1"}, {"sub_id", "s1"}, {"apps", "app1"}, {"account_name", "acct1"}, {"alias", "p1"}}},
      {"alias none",
       subMap(),
       "s1",
       {{"account_name", "acct1"}, {"tf_provider_alias", nullptr}},
       {{"app_id", "a1"}, {"sub_id", "s1"}, {"apps", "app1"}, {"account_name", "acct1"}, {"alias", "acct1"}}},
      {"alias only",
       subMap(),
       "s9",
       {{"tf_provider_alias", "p1"}},
       {{"app_id", "ac"}, {"sub_id", "s9"}, {"apps", "zentrova"}, {"alias", "p1"}}},
      {"account without either",
       subMap(),
       "s1",
       {{"subscription_id", "s1"}},
       {{"app_id", "a1"}, {"sub_id", "s1"}, {"apps", "app1"}}},
  };
  for (const auto& c : cases) {
    const Document before = c.map;
    expectSame(Common::getSubscription(c.map, c.id, c.account), c.expected);
    expectSame(c.map, before);
  }
}

TEST(ReadAccountOptionTest, StoresTheAccountOptions) {
  struct Case {
    std::string what;
    Document account;
    Document expected;
  };
  const std::vector<Case> cases = {
      {"own record, text forms",
       {{"subscription_id", "s1"},
        {"account_name", "acct1"},
        {"vwan", {{"hub", "h1"}}},
        {"hpe", true},
        {"max_hpe_performance", 4}},
       {{"subscriptionId", "s1"},
        {"provider", "acct1"},
        {"vwan", {{"hub", "h1"}}},
        {"hpe", "true"},
        {"max_hpe_performance", "4"}}},
      {"controller record, alias wins",
       {{"subscription_id", "s9"},
        {"account_name", "acct9"},
        {"tf_provider_alias", "p9"},
        {"vwan", nullptr},
        {"hpe", false},
        {"max_hpe_performance", nullptr}},
       {{"subscriptionId", "s9"},
        {"provider", "p9"},
        {"vwan", nullptr},
        {"hpe", "false"},
        {"max_hpe_performance", nullptr}}},
      {"hpe none",
       {{"subscription_id", "s1"},
        {"account_name", "a"},
        {"vwan", false},
        {"hpe", nullptr},
        {"max_hpe_performance", false}},
       {{"subscriptionId", "s1"},
        {"provider", "a"},
        {"vwan", false},
        {"hpe", "none"},
        {"max_hpe_performance", "false"}}},
  };
  for (const auto& c : cases) {
    Document YAML = {{"subscriptionMap", subMap()}, {"kept", 1}};
    Common::readAccountOption(c.account, YAML);
    Document expected = {{"subscriptionMap", subMap()}, {"kept", 1}};
    expected.update(c.expected);
    expectSame(YAML, expected);
  }
}

TEST(ReadAccountOptionTest, FailuresKeepWhatWasStored) {
  // No account_name and no alias: the record has no alias, which is a look-up error.
  Document YAML = {{"subscriptionMap", subMap()}};
  const Document account = {
      {"subscription_id", "s9"}, {"vwan", false}, {"hpe", true}, {"max_hpe_performance", 1}};
  EXPECT_THROW(Common::readAccountOption(account, YAML), LookupError);
  EXPECT_EQ(YAML["subscriptionId"], "s9");
  EXPECT_FALSE(YAML.contains("provider"));

  Document noMap = Document::object();
  EXPECT_THROW(Common::readAccountOption({{"subscription_id", "s1"}, {"account_name", "a"}}, noMap),
               LookupError);

  Document partial = {{"subscriptionMap", subMap()}};
  EXPECT_THROW(Common::readAccountOption(
                   {{"subscription_id", "s1"}, {"account_name", "a"}, {"vwan", 1}, {"hpe", true}}, partial),
               LookupError);
  EXPECT_EQ(partial["hpe"], "true");
  EXPECT_TRUE(partial.contains("max_hpe_performance"));
  EXPECT_EQ(partial["max_hpe_performance"], nullptr);
}

TEST(AccountFactsTest, ArmAccountNameWithDefault) {
  EXPECT_EQ(Common::getArmAccountName({{"terraform", {{"zentrova_account", {{"account_name", "Prod"}}}}}}),
            "Prod");
  for (const Document& doc : {Document::object(), Document{{"terraform", {{"zentrova_account", nullptr}}}},
                              Document{{"terraform", {{"zentrova_account", {{"account_name", nullptr}}}}}}}) {
    testing::LogCapture log;
    EXPECT_EQ(Common::getArmAccountName(doc), "AzureDev");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "error|**Error** failed to read account name from yaml. Use default AzureDev"});
  }
}

TEST(AccountFactsTest, AccountNameOrNoneWithItsLine) {
  struct Case {
    Document account;
    Document expected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{{"subscription_id", "s1"}, {"account_name", "acct1"}}, "acct1", {}},
      {{{"subscription_id", "s1"}},
       nullptr,
       {"error|**Error** missing 'account_name' for s1 in 'account_info'"}},
      {{{"subscription_id", "s1"}, {"account_name", 5}},
       nullptr,
       {"error|**Error** expect 'account_name' to be a string but got 5"}},
      {{{"subscription_id", "s1"}, {"account_name", Document::array({"a"})}},
       nullptr,
       {"error|**Error** expect 'account_name' to be a string but got ['a']"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(Common::getAccountName(c.account), c.expected) << c.account.dump();
    EXPECT_EQ(log.lines(), c.lines);
  }
  EXPECT_THROW(Common::getAccountName(Document::object()), LookupError);
}

TEST(AccountFactsTest, VnetsOrAnEmptyMap) {
  const Document list = Document::array({{{"vnet_name", "v1"}}});
  const Document map = {{"v1", Document::object()}};
  struct Case {
    Document account;
    Document expected;
  };
  const std::vector<Case> cases = {
      {{{"vnets", list}}, list},
      {{{"vnets", map}}, map},
      {{{"vnets", Document::array()}}, Document::object()},
      {Document::object(), Document::object()},
      {{{"vnets", nullptr}}, Document::object()},
      {{{"vnets", 3}}, Document::object()},
      {nullptr, Document::object()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Common::getSubscriptionVnets(c.account), c.expected) << c.account.dump();
}

TEST(AccountFactsTest, TransitPeeringsOrAnEmptyMap) {
  const Document peerings = {{"transit1", Document::array({"vnet1"})}};
  struct Case {
    Document doc;
    Document expected;
  };
  const std::vector<Case> cases = {
      {{{"switch_traffic", {{"transit_peerings", peerings}}}}, peerings},
      {{{"switch_traffic", {{"transit_peerings", nullptr}}}}, Document::object()},
      {{{"switch_traffic", Document::object()}}, Document::object()},
      {Document::object(), Document::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::getTransitPeeringMap(c.doc), c.expected) << c.doc.dump();
  EXPECT_THROW(Common::getTransitPeeringMap(Document::array()), ConfigError);
}

TEST(AccountFactsTest, TargetLocationByAccountFolder) {
  const Document record = {{"sub_id", "s1"}, {"account_name", "acct1"}};
  auto doc = [](Document terraform) { return Document{{"terraform", std::move(terraform)}}; };
  const std::string unknown = "error|**Error** unknown account_folder value: ";
  const std::string tail = ", use default subscription ID as folder name";
  struct Case {
    Document accounts_data;
    std::string expected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {doc({{"terraform_output", "out"}, {"account_folder", "NAME"}}), "out/acct1", {}},
      {doc({{"terraform_output", "out"}, {"account_folder", "name"}}), "out/acct1", {}},
      {doc({{"terraform_output", "out"}, {"account_folder", "Id"}}), "out/s1", {}},
      {doc({{"terraform_output", "out"}}), "out/s1", {}},
      {doc({{"terraform_output", "out"}, {"account_folder", "folder"}}),
       "out/s1",
       {unknown + "folder" + tail}},
      {doc({{"terraform_output", "out"}, {"account_folder", nullptr}}), "out/s1", {unknown + "None" + tail}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(Common::getTargetLocation(record, c.accounts_data), c.expected) << c.accounts_data.dump();
    EXPECT_EQ(log.lines(), c.lines);
  }
  EXPECT_THROW(Common::getTargetLocation(record, doc({{"account_folder", "id"}})), LookupError);
  EXPECT_THROW(Common::getTargetLocation(record, doc({{"terraform_output", "out"}, {"account_folder", 3}})),
               ConfigError);
  EXPECT_THROW(Common::getTargetLocation({{"sub_id", "s1"}},
                                         doc({{"terraform_output", "o"}, {"account_folder", "name"}})),
               LookupError);
  EXPECT_THROW(Common::getTargetLocation(Document::object(), doc({{"terraform_output", "o"}})), LookupError);
}

}  // namespace
}  // namespace dm::arm::mortarkit
