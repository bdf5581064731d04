// The transit look-up to its end: controller lists, then the credential of the account's subscription and the
// VNet fetched from Azure (a token endpoint and a VNet endpoint served in-process).
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller_fixture.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "support/log_capture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

const char* const SECRET_VARIABLE = "DM_CONTROLLER_TEST_SECRET";

/// Answers every token request with a bearer token.
class TokenEndpoint : public sim::Handler {
 public:
  azure::HttpResponse handle(const azure::HttpRequest&) override {
    return reply(200, R"({"token_type": "Bearer", "expires_in": 3600, "access_token": "test-token"})");
  }
};

/// Serves GET of the VNets it holds, by resource ID; 404 ResourceNotFound otherwise. Records the paths asked.
class VnetEndpoint : public sim::Handler {
 public:
  void add(const std::string& subscription, const std::string& group, const std::string& name) {
    const std::string id = "/subscriptions/" + subscription + "/resourceGroups/" + group +
                           "/providers/Microsoft.Network/virtualNetworks/" + name;
    vnets_[toLower(id)] =
        Document{{"id", id},
                 {"name", name},
                 {"location", "eastus"},
                 {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16"}}}}}}};
  }
  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    const std::string path = azure::UrlParts::parse(request.url).path;
    paths.push_back(path);
    const auto found = vnets_.find(toLower(path));
    if (request.method != "GET" || found == vnets_.end()) {
      return reply(404, R"({"error": {"code": "ResourceNotFound", "message": "The VNet was not found."}})");
    }
    return reply(200, found->second.dump());
  }
  std::vector<std::string> paths;

 private:
  std::map<std::string, Document> vnets_;
};

class TransitVnetTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    vnets = std::make_shared<VnetEndpoint>();
    vnets->add("sub-a", "myrg", "myvnet");
    vnets->add("sub-b", "otherrg", "othervnet");
    auto azureSide = std::make_shared<sim::InProcessTransport>();
    azureSide->route("login.microsoftonline.com", std::make_shared<TokenEndpoint>());
    azureSide->route("management.azure.com", vnets);
    azure::ArmContext::current().setEnvironment(azure::ArmEnvironment::publicCloud());
    azure::ArmContext::current().setTransport(azureSide);
    const Document record = {{"secret_env", SECRET_VARIABLE}, {"dir_id", "tenant"}, {"app_id", "client"}};
    arm::res::YamlContext::load(Document::object(), {{"sub-a", record}, {"sub-b", record}});
    ::setenv(SECRET_VARIABLE, "not-a-real-secret", 1);
  }
  void TearDown() override {
    ::unsetenv(SECRET_VARIABLE);
    arm::res::YamlContext::reset();
    azure::ArmContext::current().setTransport(nullptr);
    ControllerTest::TearDown();
  }

  std::shared_ptr<VnetEndpoint> vnets;
  LogCapture logs;
};

TEST_F(TransitVnetTest, FindsTheVnetOfTheGatewaysAccount) {
  const auto found = SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "transit-gw");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cred->getSubId(), "sub-a");
  EXPECT_EQ(found->vnet.name, "myvnet");
  EXPECT_EQ(vnets->paths, std::vector<std::string>{"/subscriptions/sub-a/resourceGroups/myrg/providers/"
                                                   "Microsoft.Network/virtualNetworks/myvnet"});
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info|- Lookup transit gw account and vnet info",
                                                    "info|  transit-gw in vnet myvnet resource group myrg"}));
}

TEST_F(TransitVnetTest, FirstOfTwoMatchingGatewaysDecides) {
  overrideActions({{"list_gateway_info", reply(200, R"({"return": true, "results": [
      {"gw_name": "transit-gw-2", "account_name": "acct-a", "vpc_id": "myvnet:myrg"},
      {"gw_name": "transit-gw", "account_name": "acct-b", "vpc_id": "othervnet:otherrg"},
      {"gw_name": "transit-gw", "account_name": "acct-a", "vpc_id": "myvnet:myrg"}]})")}});
  const auto found = SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "transit-gw");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cred->getSubId(), "sub-b");
  EXPECT_EQ(found->vnet.name, "othervnet");
  EXPECT_EQ(logs.lines().back(), "info|  transit-gw in vnet othervnet resource group otherrg");
}

TEST_F(TransitVnetTest, VnetThatCannotBeFetchedOrCredentialThatIsMissingRaises) {
  overrideActions({{"list_gateway_info", reply(200, R"({"return": true, "results": [
      {"gw_name": "transit-gw", "account_name": "acct-a", "vpc_id": "gone:myrg"}]})")}});
  EXPECT_THROW(SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "transit-gw"), AzureError);

  arm::res::YamlContext::load(Document::object(), Document::object());
  useTransport(transport);
  EXPECT_THROW(SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "transit-gw"), LookupError);
  for (const auto& line : logs.lines()) EXPECT_EQ(line, "info|- Lookup transit gw account and vnet info");
}

}  // namespace
}  // namespace dm::testing
