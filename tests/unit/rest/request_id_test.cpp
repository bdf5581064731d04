// Request ids and the debug log of the transport chain: one id per request, no secret in any line.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "azure/rest/request_id_transport.hpp"
#include "azure/rest/retry_transport.hpp"
#include "support/log_capture.hpp"
#include "unit/rest/fake_transport.hpp"

namespace dm::azure::rest {
namespace {

using dm::testing::FakeTransport;
using dm::testing::reply;

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

TEST(RequestId, EachRequestGetsAFreshUuid) {
  auto fake = std::make_shared<FakeTransport>(std::vector<dm::testing::Outcome>{reply(200)});
  fake->repeatLast();
  RequestIdTransport transport(fake);
  for (int i = 0; i < 50; ++i) transport.send(request("GET", "https://h/p"));
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& sent : fake->sent()) {
    const auto id = sent.header("x-ms-client-request-id");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(RequestId, KeepsAnIdTheCallerSet) {
  auto fake = std::make_shared<FakeTransport>(std::vector<dm::testing::Outcome>{reply(200)});
  RequestIdTransport transport(fake);
  auto r = request("GET", "https://h/p");
  r.setHeader("x-ms-client-request-id", "mine");
  transport.send(r);
  EXPECT_EQ(fake->sent().at(0).header("x-ms-client-request-id"), "mine");
}

TEST(RequestId, RetriesKeepTheIdOfTheirRequest) {
  auto fake = std::make_shared<FakeTransport>(
      std::vector<dm::testing::Outcome>{reply(503), reply(200), reply(200)});
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) {};
  auto retrying = std::make_shared<RetryTransport>(fake, RetryOptions{}, hooks);
  RequestIdTransport transport(retrying);
  transport.send(request("GET", "https://h/a"));
  transport.send(request("GET", "https://h/b"));
  const auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("x-ms-client-request-id"), sent[1].header("x-ms-client-request-id"));
  EXPECT_NE(sent[1].header("x-ms-client-request-id"), sent[2].header("x-ms-client-request-id"));
}

TEST(RequestId, LogsMethodPathStatusAndIdsButNoQueryHeaderOrBody) {
  dm::testing::LogCapture capture;
  auto fake = std::make_shared<FakeTransport>(std::vector<dm::testing::Outcome>{
      reply(200, {{"x-ms-request-id", "server-7"}}, "{\"access_token\":\"tok-SECRET-1\"}"), dm::testing::dropped()});
  RequestIdTransport transport(fake, [] { return std::string("id-1"); });
  auto r = request("POST", "https://login.example/tenant/oauth2/v2.0/token?sig=QUERY-SECRET");
  r.setHeader("Authorization", "Bearer HEADER-SECRET");
  r.body = "client_secret=BODY-SECRET";
  transport.send(r);
  EXPECT_THROW(transport.send(r), TransportError);
  EXPECT_EQ(capture.texts("debug"),
            (std::vector<std::string>{
                "POST /tenant/oauth2/v2.0/token 200 client-request-id=id-1 request-id=server-7",
                "POST /tenant/oauth2/v2.0/token failed client-request-id=id-1: connection reset by peer"}));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dm::azure::rest
