// The simulated Azure AD token endpoint.
#include <gtest/gtest.h>

#include "dm/core/errors.hpp"
#include "sim/token_handler.hpp"

namespace dm::sim {
namespace {

azure::HttpRequest tokenRequest(const std::string& tenant, const std::string& body, const std::string& method = "POST") {
  azure::HttpRequest r;
  r.method = method;
  r.url = "https://127.0.0.1:9/" + tenant + "/oauth2/v2.0/token";
  r.body = body;
  return r;
}

const std::string GOOD =
    "grant_type=client_credentials&client_id=app-1&client_secret=p%40ss&scope=https%3A%2F%2Fh%2F.default";

TEST(TokenEndpoint, RefusesWhatAzureAdRefuses) {
  TokenHandler handler({{"tenant-1", "app-1", "p@ss"}, {"tenant-1", "app-2", "other"}});
  struct Case {
    const char* name;
    azure::HttpRequest request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong secret", tokenRequest("tenant-1", "grant_type=client_credentials&client_id=app-1&client_secret=nope&scope=x/.default"),
       401, "invalid_client"},
      {"another principal's secret",
       tokenRequest("tenant-1", "grant_type=client_credentials&client_id=app-1&client_secret=other&scope=x/.default"), 401,
       "invalid_client"},
      {"unknown client", tokenRequest("tenant-1", "grant_type=client_credentials&client_id=app-9&client_secret=p%40ss&scope=x/.default"),
       400, "unauthorized_client"},
      {"unknown tenant", tokenRequest("tenant-2", GOOD), 400, "invalid_request"},
      {"wrong grant", tokenRequest("tenant-1", "grant_type=password&client_id=app-1&client_secret=p%40ss&scope=x/.default"),
       400, "unsupported_grant_type"},
      {"no secret", tokenRequest("tenant-1", "grant_type=client_credentials&client_id=app-1&scope=x/.default"), 400,
       "invalid_request"},
      {"scope without /.default", tokenRequest("tenant-1", "grant_type=client_credentials&client_id=app-1&client_secret=p%40ss&scope=x"),
       400, "invalid_scope"},
      {"GET", tokenRequest("tenant-1", "", "GET"), 405, "invalid_request"},
  };
  for (const auto& c : cases) {
    const auto response = handler.handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.name;
    const auto body = Document::parse(response.body);
    EXPECT_EQ(body["error"], c.error) << c.name;
    EXPECT_TRUE(body["error_description"].get<std::string>().rfind("AADSTS", 0) == 0) << c.name;
    EXPECT_EQ(response.body.find("p@ss"), std::string::npos) << c.name;
  }
  EXPECT_EQ(handler.issued(), 0u);
}

TEST(TokenEndpoint, IssuesBearerTokensThatExpire) {
  auto now = std::chrono::system_clock::from_time_t(1797076800);
  TokenHandler handler({{"Tenant-1", "App-1", "p@ss"}}, std::chrono::seconds(60), [&now] { return now; });
  const auto response = handler.handle(tokenRequest("tenant-1", GOOD));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto body = Document::parse(response.body);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 60);
  const std::string token = body["access_token"];
  EXPECT_TRUE(handler.acceptsBearer("Bearer " + token));
  EXPECT_FALSE(handler.acceptsBearer(token)) << "scheme required";
  EXPECT_FALSE(handler.acceptsBearer("Bearer " + token + "x"));
  EXPECT_FALSE(handler.acceptsBearer("Bearer "));
  now += std::chrono::seconds(60);
  EXPECT_FALSE(handler.acceptsBearer("Bearer " + token)) << "expired";
  EXPECT_EQ(handler.issued(), 1u);
}

TEST(TokenEndpoint, OtherPathsAreNotTokenPaths) {
  TokenHandler handler({{"t", "a", "s"}});
  for (const char* path : {"/oauth2/v2.0/token", "/t/x/oauth2/v2.0/token", "/t/oauth2/token", "/subscriptions"}) {
    azure::HttpRequest r;
    r.method = "POST";
    r.url = std::string("https://h") + path;
    EXPECT_EQ(handler.handle(r).status, 404) << path;
  }
}

TEST(TokenEndpoint, PrincipalsFromTopology) {
  const auto principals = TokenHandler::principalsFrom(
      Document::parse(R"({"principals": [{"tenantId": "t", "clientId": "c", "secret": "s"}], "resources": []})"));
  ASSERT_EQ(principals.size(), 1u);
  EXPECT_EQ(principals[0].clientId, "c");
  EXPECT_TRUE(TokenHandler::principalsFrom(Document::parse("{}")).empty());
  EXPECT_THROW(TokenHandler::principalsFrom(Document::parse(R"({"principals": [{"tenantId": "t", "clientId": "c"}]})")),
               ConfigError);
  EXPECT_THROW(TokenHandler::principalsFrom(Document::parse(R"({"principals": {}})")), ConfigError);
}

}  // namespace
}  // namespace dm::sim
