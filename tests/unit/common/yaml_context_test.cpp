#include "dm/arm/res/yaml_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dm::arm::res {
namespace {

class YamlContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    YamlContext::reset();
    ::unsetenv(SECRET_VAR);
  }
  static constexpr const char* SECRET_VAR = "DM_TEST_YAML_CONTEXT_SECRET";
};

TEST_F(YamlContextTest, NamingRuleListsComeInLowerCaseForm) {
  YamlContext::load(Document{
      {"config",
       {{"configure_main_route_table_prefix", Document::array({{{"Key", "base"}, {"Value", "{vnet}-main"}}})},
        {"configure_route_table_name", Document::array({{{"key", "base"}, {"value", "{vnet}-{rtb}"}},
                                                        {{"key", "replace"}, {"value", "-rt,-rtb"}}})},
        {"configure_shared_route_table_name", nullptr}}}});
  const YamlContext context;
  EXPECT_EQ(context.getGlobalContext("configure_main_route_table_prefix"),
            Document::array({{{"key", "base"}, {"value", "{vnet}-main"}}}));
  EXPECT_EQ(context.getGlobalContext("configure_route_table_name"),
            Document::array(
                {{{"key", "base"}, {"value", "{vnet}-{rtb}"}}, {{"key", "replace"}, {"value", "-rt,-rtb"}}}));
  EXPECT_EQ(context.getGlobalContext("configure_shared_route_table_name"), Document::array());
}

TEST_F(YamlContextTest, GlobalOptionsAnswerWithTheirFallbacks) {
  struct Case {
    Document config;
    std::string option;
    Document expected;
  };
  const std::vector<Case> cases = {
      {Document::object(), "configure_main_route_table_prefix", Document::array()},
      {Document::object(), "configure_shared_route_table_replication", 0},
      {{{"configure_shared_route_table_replication", 2}}, "configure_shared_route_table_replication", 2},
      {{{"configure_shared_route_table_replication", true}}, "configure_shared_route_table_replication", 1},
      {{{"configure_gw_name", true}}, "configure_gw_name", true},
      {Document::object(), "configure_gw_name", nullptr},
  };
  for (const auto& c : cases) {
    YamlContext::load(Document{{"config", c.config}});
    EXPECT_EQ(YamlContext().getGlobalContext(c.option), c.expected) << c.option << " of " << c.config.dump();
  }
}

TEST_F(YamlContextTest, MalformedGlobalOptionsAreConfigErrors) {
  YamlContext::load(Document{
      {"config",
       {{"configure_route_table_name", "{vnet}-rt"}, {"configure_shared_route_table_replication", "2"}}}});
  EXPECT_THROW(YamlContext().getGlobalContext("configure_route_table_name"), ConfigError);
  EXPECT_THROW(YamlContext().getGlobalContext("configure_shared_route_table_replication"), ConfigError);
}

TEST_F(YamlContextTest, EveryHandleSeesTheLastLoad) {
  YamlContext::load(Document{{"label", "accounts"}});
  const YamlContext early;
  YamlContext::load(Document{{"label", "switch"}});
  EXPECT_EQ(early.getLabel(), "switch");
  EXPECT_EQ(YamlContext().document(), Document({{"label", "switch"}}));
  YamlContext::load(Document{{"config", Document::object()}});
  EXPECT_EQ(YamlContext().getLabel(), "");
}

Document subscriptionMap() {
  return Document{
      {"s1",
       {{"secret_env", "DM_TEST_YAML_CONTEXT_SECRET"},
        {"app_id", "app-1"},
        {"dir_id", "tenant-1"},
        {"sub_id", "s1"}}},
      {"zentrova",
       {{"secret_env", "DM_TEST_YAML_CONTEXT_SECRET"},
        {"app_id", "app-c"},
        {"dir_id", "tenant-c"},
        {"sub_id", "zentrova"}}},
  };
}

TEST_F(YamlContextTest, CredentialComesFromTheOwnRecordElseTheControllerRecord) {
  ::setenv(SECRET_VAR, "s3cr3t-value", 1);
  YamlContext::load(Document::object(), subscriptionMap());
  struct Case {
    std::string subscription;
    std::string tenant;
    std::string client;
  };
  for (const Case& c : {Case{"s1", "tenant-1", "app-1"}, Case{"s9", "tenant-c", "app-c"}}) {
    const auto credential = YamlContext().generateAzureCredential(c.subscription);
    ASSERT_NE(credential, nullptr) << c.subscription;
    EXPECT_EQ(credential->getSubId(), c.subscription);
    EXPECT_EQ(credential->tenantId(), c.tenant);
    EXPECT_EQ(credential->clientId(), c.client);
  }
}

TEST_F(YamlContextTest, NoRecordGivesNoCredential) {
  Document map = subscriptionMap();
  map.erase("zentrova");
  YamlContext::load(Document::object(), map);
  EXPECT_EQ(YamlContext().generateAzureCredential("s9"), nullptr);
  YamlContext::reset();
  EXPECT_EQ(YamlContext().generateAzureCredential("s1"), nullptr);
}

TEST_F(YamlContextTest, MissingSecretNamesTheVariableOnly) {
  YamlContext::load(Document::object(), subscriptionMap());
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv(SECRET_VAR);
    } else {
      ::setenv(SECRET_VAR, value, 1);
    }
    try {
      YamlContext().generateAzureCredential("s1");
      ADD_FAILURE() << "expected ConfigError";
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(SECRET_VAR), std::string::npos) << error.what();
    }
  }
}

TEST_F(YamlContextTest, IncompleteRecordIsAConfigErrorWithoutTheSecret) {
  ::setenv(SECRET_VAR, "s3cr3t-value", 1);
  Document map = subscriptionMap();
  map["s1"].erase("dir_id");
  YamlContext::load(Document::object(), map);
  try {
    YamlContext().generateAzureCredential("s1");
    ADD_FAILURE() << "expected ConfigError";
  } catch (const ConfigError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("dir_id"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
  }
}

TEST_F(YamlContextTest, SubscriptionMapMustBeAMap) {
  EXPECT_THROW(YamlContext::load(Document::object(), Document::array()), ConfigError);
}

}  // namespace
}  // namespace dm::arm::res
