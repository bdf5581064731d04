// The client-credentials token source over a scripted authority.
#include <gtest/gtest.h>

#include <map>

#include "azure/rest/client_secret_credential.hpp"
#include "dm/azure/client_secret_credential.hpp"
#include "dm/core/document.hpp"
#include "dm/core/errors.hpp"
#include "support/log_capture.hpp"
#include "unit/rest/fake_transport.hpp"

namespace dm::azure::rest {
namespace {

using dm::Document;
using dm::testing::FakeTransport;
using dm::testing::reply;
using std::chrono::system_clock;

const std::string SCOPE = "https://management.azure.com/.default";
const std::string AUTHORITY = "https://login.example";

dm::azure::HttpResponse tokenReply(const std::string& token, long long expiresIn = 3599) {
  return reply(200, {{"Content-Type", "application/json"}},
               Document{{"token_type", "Bearer"}, {"expires_in", expiresIn}, {"access_token", token}}.dump());
}

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    const auto end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    fields[urlDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

class Credential : public ::testing::Test {
 protected:
  void SetUp() override { ClientSecretCredential::clearCache(); }
  void TearDown() override { ClientSecretCredential::clearCache(); }

  std::shared_ptr<FakeTransport> authority = std::make_shared<FakeTransport>();
  system_clock::time_point now = system_clock::from_time_t(1797076800);

  ClientSecretCredential make(const std::string& secret = "s3cr&t=+/", const std::string& client = "app-1") {
    return ClientSecretCredential("tenant-1", client, secret, AUTHORITY + "/", authority,
                                  [this] { return now; });
  }
};

TEST_F(Credential, PostsTheClientCredentialsForm) {
  authority->push(tokenReply("tok-1"));
  auto credential = make();
  const AccessToken token = credential.getToken(SCOPE);
  EXPECT_EQ(token.token, "tok-1");
  EXPECT_EQ(token.expiresOn, now + std::chrono::seconds(3599));
  const auto sent = authority->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://login.example/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(formFields(sent[0].body),
            (std::map<std::string, std::string>{{"grant_type", "client_credentials"},
                                                {"client_id", "app-1"},
                                                {"client_secret", "s3cr&t=+/"},
                                                {"scope", SCOPE}}));
}

TEST_F(Credential, OneRequestServesEveryCredentialOfThePrincipalUntilRenewal) {
  authority->push(tokenReply("tok-1"));
  authority->push(tokenReply("tok-2"));
  auto first = make();
  auto second = make();
  EXPECT_EQ(first.getToken(SCOPE).token, "tok-1");
  now += std::chrono::minutes(50);
  EXPECT_EQ(second.getToken(SCOPE).token, "tok-1")
      << "another credential of the same principal shares the token";
  EXPECT_EQ(authority->sent().size(), 1u);
  now += std::chrono::minutes(5);  // 4:59 before expiry: inside the renewal margin
  EXPECT_EQ(first.getToken(SCOPE).token, "tok-2");
  EXPECT_EQ(authority->sent().size(), 2u);
}

TEST_F(Credential, ShortLivedTokensAreRenewedHalfwayThrough) {
  authority->push(tokenReply("short-1", 60));
  authority->push(tokenReply("short-2", 60));
  auto credential = make();
  EXPECT_EQ(credential.getToken(SCOPE).token, "short-1");
  now += std::chrono::seconds(29);
  EXPECT_EQ(credential.getToken(SCOPE).token, "short-1");
  now += std::chrono::seconds(1);
  EXPECT_EQ(credential.getToken(SCOPE).token, "short-2");
}

TEST_F(Credential, CacheIsKeptApartByScopeClientAndSecret) {
  for (int i = 1; i <= 4; ++i) authority->push(tokenReply("tok-" + std::to_string(i)));
  EXPECT_EQ(make().getToken(SCOPE).token, "tok-1");
  EXPECT_EQ(make().getToken("https://other/.default").token, "tok-2");
  EXPECT_EQ(make("s3cr&t=+/", "app-2").getToken(SCOPE).token, "tok-3");
  EXPECT_EQ(make("another secret").getToken(SCOPE).token, "tok-4")
      << "a different secret must not be served the token of the first";
  EXPECT_EQ(authority->sent().size(), 4u);
}

TEST_F(Credential, RefusalsNameTenantAndClientButNeverTheSecret) {
  struct Case {
    const char* name;
    dm::testing::Outcome outcome;
    int status;
    std::string code;
    std::string detail;
  };
  const std::string echoed =
      "{\"error\":\"invalid_client\",\"error_description\":\"AADSTS7000215: Invalid client secret "
      "provided: s3cr&t=+/\\r\\nTrace ID: 1\\r\\nCorrelation ID: 2\",\"error_codes\":[7000215]}";
  const std::vector<Case> cases = {
      {"wrong secret", reply(401, {}, echoed), 401, "invalid_client",
       "AADSTS7000215: Invalid client secret provided: ***"},
      {"unknown tenant",
       reply(400, {}, "{\"error\":\"invalid_request\",\"error_description\":\"AADSTS90002\"}"), 400,
       "invalid_request", "AADSTS90002"},
      {"not JSON", reply(502, {}, "<html>bad gateway</html>"), 502, "TokenRequestRefused", "HTTP 502"},
      {"no token in reply", reply(200, {}, "{\"token_type\":\"Bearer\"}"), 200, "TokenRequestFailed", ""},
      {"no expiry in reply", reply(200, {}, "{\"access_token\":\"x\"}"), 200, "TokenRequestFailed", ""},
      {"no reply", dm::testing::dropped(), 0, "TokenRequestFailed", "connection reset by peer"},
  };
  for (const auto& c : cases) {
    ClientSecretCredential::clearCache();
    authority->push(c.outcome);
    try {
      make().getToken(SCOPE);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AzureError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.status(), c.status) << c.name;
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_NE(text.find("tenant 'tenant-1', client id 'app-1'"), std::string::npos)
          << c.name << ": " << text;
      EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("s3cr"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("Trace ID"), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST_F(Credential, TheSecretIsNeverSentWithoutTls) {
  for (const std::string host : {"http://login.example", "HTTP://login.example/", "login.example"}) {
    SCOPED_TRACE(host);
    authority->push(tokenReply("tok-plain"));
    ClientSecretCredential credential("tenant-1", "app-1", "s3cr&t=+/", host, authority,
                                      [this] { return now; });
    try {
      credential.getToken(SCOPE);
      ADD_FAILURE() << "a token was asked for without TLS";
    } catch (const ConfigError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("tenant 'tenant-1', client id 'app-1'"), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    }
    EXPECT_TRUE(authority->sent().empty());
    authority = std::make_shared<FakeTransport>();
  }
}

TEST_F(Credential, ExpiryGivenAsTextIsAccepted) {
  authority->push(reply(200, {}, "{\"access_token\":\"tok-expiry-as-text\",\"expires_in\":\"3600\"}"));
  EXPECT_EQ(make().getToken(SCOPE).expiresOn, now + std::chrono::seconds(3600));
}

TEST_F(Credential, PublicFactoryGivesTheSameTokenSource) {
  authority->push(tokenReply("tok-f"));
  auto credential = makeClientSecretCredential("tenant-9", "app-9", "secret-of-app-9", AUTHORITY, authority);
  EXPECT_EQ(credential->getToken(SCOPE).token, "tok-f");
  EXPECT_EQ(authority->sent().at(0).url, AUTHORITY + "/tenant-9/oauth2/v2.0/token");
}

}  // namespace
}  // namespace dm::azure::rest
