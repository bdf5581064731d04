#include <gtest/gtest.h>

#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {
namespace {

// The shipped sample input, loaded as the driver loads it, through the naming and credential operations.
class ExampleInputTest : public ::testing::Test {
 protected:
  void SetUp() override { doc_ = Common::convert_yaml_to_json(PATH); }
  void TearDown() override { res::YamlContext::reset(); }
  static constexpr const char* PATH = DM_SOURCE_DIR "/examples/accounts.yaml";
  static constexpr const char* SUB1 = "11111111-1111-1111-1111-111111111111";
  static constexpr const char* SUB2 = "22222222-2222-2222-2222-222222222222";
  Document doc_;
};

TEST_F(ExampleInputTest, CredentialMapOfTheSample) {
  const Document map = Common::getAzureSubscriptionInfo(doc_);
  std::vector<std::string> keys;
  for (const auto& [key, record] : map.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zentrova", SUB1, SUB2}));
  EXPECT_EQ(map[SUB2].dump(), Document({{"secret_env", "DM_SECRET_APP1"},
                                        {"secret_data_src", ""},
                                        {"app_id", "aaaaaaaa-0000-0000-0000-000000000001"},
                                        {"dir_id", "dddddddd-0000-0000-0000-000000000001"},
                                        {"sub_id", SUB2},
                                        {"apps", "app1"}})
                                  .dump());
  EXPECT_EQ(Common::getAzurermSubscriptionInfo(doc_)[SUB1]["alias"], "spokes");
  EXPECT_EQ(Common::getVnetCidrSubscriptionInfo(doc_)[SUB2]["secret_env"], "DM_SECRET_APP1");
}

TEST_F(ExampleInputTest, NamesAndFoldersOfTheSample) {
  res::YamlContext::load(doc_, Common::getAzureSubscriptionInfo(doc_));
  EXPECT_EQ(Common::getMainTablePrefix("spoke1-vnet"), "spoke1-main");
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_RTB_NAME, "spoke1-vnet", "web", "rt1"),
            "rt1-dm");
  EXPECT_EQ(Common::getCustomizedRouteTableName(Common::CONFIG_SHARED_RTB_NAME, "spoke1-vnet", "web", "rt1"),
            std::nullopt);

  const Document& account = doc_["account_info"][0];
  Document YAML = {{"subscriptionMap", Common::getAzureSubscriptionInfo(doc_)}};
  Common::readAccountOption(account, YAML);
  EXPECT_EQ(YAML["provider"], "spokes");
  EXPECT_EQ(YAML["hpe"], "false");
  EXPECT_EQ(YAML["max_hpe_performance"], nullptr);

  const Document record = Common::getSubscription(YAML["subscriptionMap"], SUB1, account);
  EXPECT_EQ(Common::getTargetLocation(record, doc_), "./output/terraform/azure-spokes");
  EXPECT_EQ(Common::getTmpFolderId(doc_, PATH), "accounts-yaml");
  EXPECT_EQ(Common::getArmAccountName(doc_), "azure-prod");
  EXPECT_EQ(Common::getAccountName(account), "azure-spokes");
  EXPECT_EQ(Common::getSWDeleteVnetLock(doc_), false);
  EXPECT_TRUE(Common::isMainTfRequired(doc_, SUB1));
  EXPECT_FALSE(Common::isMainTfRequired(doc_, SUB2));
  EXPECT_EQ(Common::getSubscriptionVnets(account).size(), 2u);
  EXPECT_EQ(Common::getTransitPeeringMap(doc_), Document::object());
}

}  // namespace
}  // namespace dm::arm::mortarkit
