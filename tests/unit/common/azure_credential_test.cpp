#include <gtest/gtest.h>

#include <cstdlib>

#include "dm/arm/res/yaml_context.hpp"
#include "dm/azure/arm_context.hpp"

namespace dm::arm::res {
namespace {

// Answers every request with a token and keeps the requests.
class TokenTransport : public azure::HttpTransport {
 public:
  azure::HttpResponse send(const azure::HttpRequest& request) override {
    requests.push_back(request);
    azure::HttpResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "application/json");
    response.body = R"({"token_type":"Bearer","expires_in":3600,"access_token":"token-1"})";
    return response;
  }
  std::vector<azure::HttpRequest> requests;
};

class AzureCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<TokenTransport>();
    azure::ArmContext::current().setTransport(transport_);
    ::setenv(VARIABLE, "s3cr3t", 1);
  }
  void TearDown() override {
    azure::ArmContext::current().setTransport(nullptr);
    YamlContext::reset();
    ::unsetenv(VARIABLE);
  }
  static constexpr const char* VARIABLE = "DM_TEST_AZURE_CREDENTIAL_SECRET";
  std::shared_ptr<TokenTransport> transport_;
};

TEST_F(AzureCredentialTest, TokenRequestCarriesTheRecordsTenantClientAndSecret) {
  YamlContext::load(
      Document::object(),
      {{"sub-cred-1", {{"secret_env", VARIABLE}, {"app_id", "client-cred-1"}, {"dir_id", "tenant-cred-1"}}}});
  const auto credential = YamlContext().generateAzureCredential("sub-cred-1");
  ASSERT_NE(credential, nullptr);
  const auto csc = credential->getCSC();
  EXPECT_EQ(csc, credential->getSPC());  // one token source for both client kinds
  EXPECT_EQ(csc, credential->getCSC());
  EXPECT_EQ(csc->getToken("https://management.azure.com/.default").token, "token-1");
  ASSERT_EQ(transport_->requests.size(), 1u);
  const auto& request = transport_->requests[0];
  EXPECT_NE(request.url.find("/tenant-cred-1/oauth2/v2.0/token"), std::string::npos) << request.url;
  EXPECT_NE(request.body.find("client_id=client-cred-1"), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("client_secret=s3cr3t"), std::string::npos) << request.body;
}

}  // namespace
}  // namespace dm::arm::res
