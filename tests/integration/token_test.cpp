// Azure AD tokens from dm-armsim over HTTPS through the production transport chain.
#include <gtest/gtest.h>

#include "azure/default_transport.hpp"
#include "azure/rest/client_secret_credential.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "support/armsim_process.hpp"

namespace dm::azure {
namespace {

// One principal; the tests use the right secret and a wrong one against it.
const Document TOPOLOGY = Document::parse(R"({
  "principals": [{"tenantId": "tenant-a", "clientId": "app-a", "secret": "right secret"}]
})");

class TokenOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    rest::ClientSecretCredential::clearCache();
    ArmEnvironment environment;
    environment.resourceManager = sim.baseUrl();
    environment.authorityHost = sim.baseUrl();
    environment.caFile = sim.caFile();
    // The transport is built from the environment with the sim's CA and handed to each credential
    // directly, not installed in ArmContext.
    transport = makeDefaultTransport(environment);
  }
  void TearDown() override { rest::ClientSecretCredential::clearCache(); }

  dm::testing::ArmSimProcess sim{TOPOLOGY};
  std::shared_ptr<HttpTransport> transport;
};

TEST_F(TokenOverHttps, RightSecretGetsATokenOnceForManyCallers) {
  // Five separate credential objects for the same tenant and client, yet one token request: the
  // cache is shared across instances, which is why SetUp and TearDown clear it.
  for (int i = 0; i < 5; ++i) {
    rest::ClientSecretCredential credential("tenant-a", "app-a", "right secret", sim.baseUrl(), transport);
    EXPECT_EQ(credential.getToken(sim.baseUrl() + "/.default").token.rfind("sim.", 0), 0u);
  }
  int tokenRequests = 0;
  for (const auto& entry : sim.requests()) {
    if (entry["target"] == "/tenant-a/oauth2/v2.0/token") ++tokenRequests;
  }
  EXPECT_EQ(tokenRequests, 1);
}

TEST_F(TokenOverHttps, WrongSecretIsAClearErrorWithoutTheSecret) {
  rest::ClientSecretCredential credential("tenant-a", "app-a", "wrong secret", sim.baseUrl(), transport);
  try {
    credential.getToken(sim.baseUrl() + "/.default");
    FAIL() << "a wrong secret was accepted";
  } catch (const AzureError& error) {
    const std::string text = error.what();
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.code(), "invalid_client");
    EXPECT_NE(text.find("tenant 'tenant-a', client id 'app-a'"), std::string::npos) << text;
    // The message must name tenant and client but never contain the secret itself.
    EXPECT_EQ(text.find("wrong secret"), std::string::npos) << text;
  }
  const auto log = sim.requests();
  // One logged request only: the 401 refusal is not retried by the transport chain.
  ASSERT_EQ(log.size(), 1u) << "a refusal is not retried";
  EXPECT_EQ(log[0]["status"], 401);
}

}  // namespace
}  // namespace dm::azure
