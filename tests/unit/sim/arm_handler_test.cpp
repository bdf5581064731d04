#include <gtest/gtest.h>

#include "dm/core/errors.hpp"
#include "support/sim_fixture.hpp"

namespace dm::testing {
namespace {

using azure::HttpRequest;

const std::string S1 = "sub-1";

Document manyTables(int count) {
  std::vector<Document> resources;
  for (int i = 0; i < count; ++i)
    resources.push_back(routeTableBody(S1, "rg", "rt-" + std::to_string(i), "westus"));
  return topologyOf(resources);
}

HttpRequest request(const std::string& method, const std::string& pathAndQuery, const std::string& auth) {
  HttpRequest r{method, "https://management.azure.com" + pathAndQuery, {}, ""};
  if (!auth.empty()) r.setHeader("Authorization", auth);
  return r;
}

TEST(ArmHandlerTest, RefusesRequestsWithoutTokenOrApiVersion) {
  SimFixture sim(manyTables(1));
  const std::string path = routeTableId(S1, "rg", "rt-0");
  struct Case {
    HttpRequest request;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {request("GET", path + "?api-version=2024-05-01", ""), 401, "AuthenticationFailed"},
      {request("GET", path + "?api-version=2024-05-01", "Bearer wrong"), 401, "InvalidAuthenticationToken"},
      {request("GET", path + "?api-version=2024-05-01", "Basic abc"), 401, "InvalidAuthenticationToken"},
      {request("GET", path, "Bearer sim-test-token"), 400, "MissingApiVersionParameter"},
      {request("GET", path + "?api-version=", "Bearer sim-test-token"), 400, "MissingApiVersionParameter"},
      {request("GET", "/nothing/here?api-version=1", "Bearer sim-test-token"), 404, "NotFound"},
      {request("PATCH", path + "?api-version=1", "Bearer sim-test-token"), 405, "MethodNotAllowed"},
      {request("PUT", path + "?api-version=1", "Bearer sim-test-token"), 400, "InvalidRequestContent"},
      {request("GET", path + "?api-version=1", "Bearer sim-test-token"), 200, ""},
  };
  for (const auto& c : cases) {
    const auto response = sim.handler().handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.url;
    if (!c.code.empty()) {
      EXPECT_EQ(Document::parse(response.body)["error"]["code"], c.code) << c.request.url;
    }
    EXPECT_TRUE(response.header("x-ms-request-id").has_value());
  }
  EXPECT_EQ(sim.handler().requests().size(), cases.size());
}

TEST(ArmHandlerTest, ListsArePagedWithNextLinks) {
  sim::ArmHandlerOptions options;
  options.pageSize = 2;
  SimFixture sim(manyTables(5), options);
  const auto tables = sim.client(S1).route_tables.list("rg");
  ASSERT_EQ(tables.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tables[static_cast<std::size_t>(i)].name, "rt-" + std::to_string(i));
  const auto sent = sim.transport().requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].url.find("$skiptoken=2"), std::string::npos);
  EXPECT_NE(sent[2].url.find("$skiptoken=4"), std::string::npos);
  EXPECT_NE(sent[2].url.find("api-version=2024-05-01"), std::string::npos);
}

TEST(ArmHandlerTest, WritesAreLongRunningOperations) {
  sim::ArmHandlerOptions options;
  options.operationPolls = 2;
  SimFixture sim(manyTables(1), options);
  auto client = sim.client(S1);
  auto table = client.route_tables.get("rg", "rt-0");
  table.disable_bgp_route_propagation = true;
  sim.transport().clearRequests();
  auto poller = client.route_tables.begin_create_or_update("rg", "rt-0", table);
  EXPECT_FALSE(poller.done());
  // The change is already visible while the operation runs; result() waits for its end.
  EXPECT_EQ(sim.cloud().get(routeTableId(S1, "rg", "rt-0"))["properties"]["disableBgpRoutePropagation"],
            true);
  const auto done = poller.result();
  EXPECT_EQ(done.disable_bgp_route_propagation, std::optional<bool>(true));
  const auto lines = sim.requests();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "PUT " + routeTableId(S1, "rg", "rt-0"));
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(
        lines[static_cast<std::size_t>(i)].find("/providers/Microsoft.Network/locations/westus/operations/"),
        std::string::npos)
        << lines[static_cast<std::size_t>(i)];
  EXPECT_EQ(lines[4], "GET " + routeTableId(S1, "rg", "rt-0"));

  // A new resource answers 201; a delete 202 with both links; deleting nothing 204.
  const auto created = sim.handler().handle(
      request("PUT", routeTableId(S1, "rg", "rt-new") + "?api-version=2024-05-01", "Bearer sim-test-token"));
  EXPECT_EQ(created.status, 400) << "no body: refused";
  HttpRequest put =
      request("PUT", routeTableId(S1, "rg", "rt-new") + "?api-version=2024-05-01", "Bearer sim-test-token");
  put.body = R"({"location":"westus","properties":{}})";
  const auto answer = sim.handler().handle(put);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(Document::parse(answer.body)["properties"]["provisioningState"], "Updating");
  EXPECT_TRUE(answer.header("Azure-AsyncOperation").has_value());
  EXPECT_EQ(answer.header("Retry-After"), "0");
  // Its operation runs until polled twice: meanwhile a delete is refused as Azure refuses it.
  const auto early = sim.handler().handle(request(
      "DELETE", routeTableId(S1, "rg", "rt-new") + "?api-version=2024-05-01", "Bearer sim-test-token"));
  EXPECT_EQ(early.status, 409);
  const std::string status = azure::UrlParts::parse(*answer.header("Azure-AsyncOperation")).path;
  for (const char* expected : {"InProgress", "InProgress", "Succeeded"}) {
    const auto poll =
        sim.handler().handle(request("GET", status + "?api-version=2024-05-01", "Bearer sim-test-token"));
    EXPECT_EQ(Document::parse(poll.body)["status"], expected);
  }
  const auto removed = sim.handler().handle(request(
      "DELETE", routeTableId(S1, "rg", "rt-new") + "?api-version=2024-05-01", "Bearer sim-test-token"));
  EXPECT_EQ(removed.status, 202);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_NE(removed.header("Location").value_or("").find("/locations/westus/operationResults/"),
            std::string::npos);
  const std::string results =
      azure::UrlParts::parse(*removed.header("Location")).path + "?api-version=2024-05-01";
  for (int expected : {202, 202, 204}) {
    EXPECT_EQ(sim.handler().handle(request("GET", results, "Bearer sim-test-token")).status, expected);
  }
  const auto again = sim.handler().handle(request(
      "DELETE", routeTableId(S1, "rg", "rt-new") + "?api-version=2024-05-01", "Bearer sim-test-token"));
  EXPECT_EQ(again.status, 204);
}

TEST(ArmHandlerTest, ExtraRoutesAnswerFirst) {
  SimFixture sim(manyTables(1));
  sim.handler().addRoute([](const HttpRequest& r) -> std::optional<azure::HttpResponse> {
    if (r.url.find("/providers/Microsoft.Example/") == std::string::npos) return std::nullopt;
    return azure::HttpResponse{200, {}, R"({"data":[]})"};
  });
  EXPECT_EQ(sim.handler()
                .handle(request("POST", "/providers/Microsoft.Example/things?api-version=2021-03-01",
                                "Bearer sim-test-token"))
                .status,
            200);
  EXPECT_EQ(sim.handler()
                .handle(request("POST", "/providers/Microsoft.Example/things", "Bearer sim-test-token"))
                .status,
            400);
  EXPECT_EQ(sim.client(S1).route_tables.list("rg").size(), 1u);
}

}  // namespace
}  // namespace dm::testing
