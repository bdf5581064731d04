// Writes while an operation runs: refused as Azure's network provider refuses them, the resource reading
// "Updating" meanwhile, and the REST client waiting for the operation instead of failing or losing its write.
#include <gtest/gtest.h>

#include <thread>

#include "dm/core/errors.hpp"
#include "support/sim_fixture.hpp"

namespace dm::testing {
namespace {

using azure::HttpRequest;
using azure::HttpResponse;

const std::string S = "sub-1";
const std::string VNET = vnetId(S, "rg", "vnet");
const std::string OTHER_VNET = vnetId(S, "rg", "vnet2");

Document topology() {
  return topologyOf(
      {routeTableBody(S, "rg", "rt-1", "westus"), routeTableBody(S, "rg", "rt-2", "westus"),
       vnetBody(S, "rg", "vnet", "westus", {"10.0.0.0/16"},
                {subnetBody("s1", "10.0.1.0/24", routeTableId(S, "rg", "rt-1")),
                 subnetBody("s2", "10.0.2.0/24", routeTableId(S, "rg", "rt-1"))}),
       vnetBody(S, "rg", "vnet2", "westus", {"10.1.0.0/16"}, {subnetBody("x", "10.1.1.0/24")})});
}

HttpRequest call(const std::string& method, const std::string& path, const Document& body = nullptr) {
  HttpRequest r{method, "https://management.azure.com" + path + "?api-version=2024-05-01", {}, ""};
  r.setHeader("Authorization", "Bearer sim-test-token");
  if (!body.is_null()) r.body = body.dump();
  return r;
}

Document subnetOn(const std::string& prefix, const std::string& table) {
  return {
      {"properties", {{"addressPrefix", prefix}, {"routeTable", {{"id", routeTableId(S, "rg", table)}}}}}};
}

std::string stateOf(const HttpResponse& response) {
  return Document::parse(response.body)["properties"]["provisioningState"].get<std::string>();
}

std::string codeOf(const HttpResponse& response) {
  return Document::parse(response.body)["error"]["code"].get<std::string>();
}

TEST(OperationsTest, WhileAnOperationRunsItsResourceReadsUpdatingAndConflictingWritesAreRefused) {
  sim::ArmHandlerOptions options;
  options.operationPolls = 1;  // an operation ends at its second poll
  options.retryAfterSeconds = 3;
  SimFixture sim(topology(), options);
  auto& arm = sim.handler();
  const auto started = arm.handle(call("PUT", VNET + "/subnets/s1", subnetOn("10.0.1.0/24", "rt-2")));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string statusUrl = *started.header("Azure-AsyncOperation");

  EXPECT_EQ(stateOf(arm.handle(call("GET", VNET + "/subnets/s1"))), "Updating");
  const Document vnet = Document::parse(arm.handle(call("GET", VNET)).body);
  EXPECT_EQ(vnet["properties"]["subnets"][0]["properties"]["provisioningState"], "Updating");
  EXPECT_EQ(vnet["properties"]["subnets"][1]["properties"]["provisioningState"], "Succeeded");
  const Document list = Document::parse(arm.handle(call("GET", VNET + "/subnets")).body);
  EXPECT_EQ(list["value"][0]["properties"]["provisioningState"], "Updating");
  EXPECT_EQ(sim.cloud().get(VNET + "/subnets/s1")["properties"]["provisioningState"], "Succeeded")
      << "the stored state is the final one";

  const Document before = sim.snapshot();
  struct Case {
    std::string what;
    HttpRequest request;
    int status;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the same subnet again", call("PUT", VNET + "/subnets/S1", subnetOn("10.0.1.0/24", "rt-1")), 409,
       "AnotherOperationInProgress"},
      {"the same subnet deleted", call("DELETE", VNET + "/subnets/s1"), 409, "AnotherOperationInProgress"},
      {"a sibling subnet", call("PUT", VNET + "/subnets/s2", subnetOn("10.0.2.0/24", "rt-2")), 429,
       "RetryableErrorDueToAnotherOperation"},
      {"a new subnet of the VNet", call("PUT", VNET + "/subnets/s3", subnetOn("10.0.3.0/24", "rt-2")), 429,
       "RetryableErrorDueToAnotherOperation"},
      {"a sibling deleted", call("DELETE", VNET + "/subnets/s2"), 429, "RetryableErrorDueToAnotherOperation"},
      {"the VNet itself", call("PUT", VNET, sim.cloud().get(VNET)), 429,
       "RetryableErrorDueToAnotherOperation"},
  };
  for (const auto& c : cases) {
    const auto answer = arm.handle(c.request);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(codeOf(answer), c.code) << c.what;
    EXPECT_EQ(answer.header("Retry-After"), "3") << c.what;
    EXPECT_NE(Document::parse(answer.body)["error"]["message"].get<std::string>().find(
                  "Another operation on this or dependent resource is in progress. To retrieve status of the "
                  "operation use uri: " +
                  statusUrl),
              std::string::npos)
        << c.what;
  }
  EXPECT_EQ(sim.snapshot(), before) << "a refused write changes nothing";

  // Writes elsewhere go ahead: another VNet's subnet, a route table.
  EXPECT_EQ(arm.handle(call("PUT", OTHER_VNET + "/subnets/x",
                            Document{{"properties", {{"addressPrefix", "10.1.1.0/24"}}}}))
                .status,
            200);
  EXPECT_EQ(
      arm.handle(call("PUT", routeTableId(S, "rg", "rt-2"), sim.cloud().get(routeTableId(S, "rg", "rt-2"))))
          .status,
      200);

  // The operation ends: the subnet reads Succeeded and the sibling's write goes through.
  EXPECT_EQ(Document::parse(arm.handle(call("GET", azure::UrlParts::parse(statusUrl).path)).body)["status"],
            "InProgress");
  EXPECT_EQ(Document::parse(arm.handle(call("GET", azure::UrlParts::parse(statusUrl).path)).body)["status"],
            "Succeeded");
  EXPECT_EQ(stateOf(arm.handle(call("GET", VNET + "/subnets/s1"))), "Succeeded");
  EXPECT_EQ(arm.handle(call("PUT", VNET + "/subnets/s2", subnetOn("10.0.2.0/24", "rt-2"))).status, 200);
}

TEST(OperationsTest, APeeringBeingDeletedCannotBeWrittenUntilTheDeleteEnds) {
  sim::ArmHandlerOptions options;
  options.operationPolls = 1;
  Document peering = {{"properties", {{"remoteVirtualNetwork", {{"id", OTHER_VNET}}}}}};
  SimFixture sim(topology(), options);
  auto& arm = sim.handler();
  const std::string path = VNET + "/virtualNetworkPeerings/to-vnet2";
  const auto created = arm.handle(call("PUT", path, peering));
  ASSERT_EQ(created.status, 201) << created.body;
  for (int poll = 0; poll < 2; ++poll)
    arm.handle(call("GET", azure::UrlParts::parse(*created.header("Azure-AsyncOperation")).path));
  const auto deleting = arm.handle(call("DELETE", path));
  ASSERT_EQ(deleting.status, 202);
  EXPECT_EQ(arm.handle(call("PUT", path, peering)).status, 409);
  const std::string location = azure::UrlParts::parse(*deleting.header("Location")).path;
  EXPECT_EQ(arm.handle(call("GET", location)).status, 202);
  EXPECT_EQ(arm.handle(call("GET", location)).status, 204);
  EXPECT_EQ(arm.handle(call("PUT", path, peering)).status, 201);
}

// The client's write meets another party's operation on the same subnet, then on a sibling: it waits for it
// and goes through, on both doors.
TEST(OperationsTest, TheClientWaitsForAnotherOperationAndItsWriteIsNeitherLostNorReportedEarly) {
  sim::ArmHandlerOptions options;
  options.operationDelay = std::chrono::milliseconds(150);
  SimFixture sim(topology(), options);
  auto client = sim.client(S);
  for (const std::string other : {"s1", "s2"}) {
    SCOPED_TRACE("another operation on " + other);
    const std::string prefix = other == "s1" ? "10.0.1.0/24" : "10.0.2.0/24";
    ASSERT_EQ(sim.handler().handle(call("PUT", VNET + "/subnets/" + other, subnetOn(prefix, "rt-2"))).status,
              200);
    const auto startedAt = std::chrono::steady_clock::now();
    sim.handler().clearRequests();
    auto subnet = client.subnets.get("rg", "vnet", "s1");
    EXPECT_EQ(subnet.raw["properties"]["provisioningState"], other == "s1" ? "Updating" : "Succeeded");
    const std::string wanted = other == "s1" ? "rt-1" : "rt-2";
    subnet.setRouteTable(client.route_tables.get("rg", wanted));
    auto poller = client.subnets.begin_create_or_update("rg", "vnet", "s1", subnet);
    poller.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - startedAt, options.operationDelay) << "it waited";
    EXPECT_EQ(sim.cloud().get(VNET + "/subnets/s1")["properties"]["routeTable"]["id"],
              routeTableId(S, "rg", wanted));
    std::vector<int> putStatuses;
    for (const auto& served : sim.handler().requests()) {
      if (served.method == "PUT") putStatuses.push_back(served.status);
    }
    ASSERT_GE(putStatuses.size(), 2u);
    EXPECT_EQ(putStatuses.front(), other == "s1" ? 409 : 429);
    EXPECT_EQ(putStatuses.back(), 200);
    std::this_thread::sleep_for(options.operationDelay);  // the client's own operation ends too
  }
}

}  // namespace
}  // namespace dm::testing
