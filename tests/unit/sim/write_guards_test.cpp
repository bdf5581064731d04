// Entity tags, If-Match and long-running operations that end Failed or Canceled, as Azure has them.
#include <gtest/gtest.h>

#include <regex>

#include "dm/core/errors.hpp"
#include "support/sim_fixture.hpp"

namespace dm::testing {
namespace {

using azure::HttpRequest;

const std::string S1 = "sub-1";
const std::string API = "?api-version=2024-05-01";

// Two peered VNets, one with two subnets on two tables, and a table nobody uses.
Document guardedTopology() {
  Document hub = vnetBody(S1, "rg", "hub", "westus", {"10.0.0.0/16"});
  Document spoke = vnetBody(S1, "rg", "spoke", "westus", {"10.1.0.0/16"},
                            {subnetBody("app", "10.1.1.0/24", routeTableId(S1, "rg", "rt-a")),
                             subnetBody("db", "10.1.2.0/24", routeTableId(S1, "rg", "rt-b"))});
  const auto peering = [](const std::string& name, const std::string& remote) {
    return Document{{"name", name},
                    {"properties",
                     {{"allowVirtualNetworkAccess", true},
                      {"remoteVirtualNetwork", {{"id", remote}}},
                      {"peeringState", "Connected"}}}};
  };
  spoke["properties"]["virtualNetworkPeerings"].push_back(peering("to-hub", vnetId(S1, "rg", "hub")));
  hub["properties"]["virtualNetworkPeerings"].push_back(peering("to-spoke", vnetId(S1, "rg", "spoke")));
  return topologyOf({routeTableBody(S1, "rg", "rt-a", "westus"), routeTableBody(S1, "rg", "rt-b", "westus"),
                     routeTableBody(S1, "rg", "rt-idle", "westus"), hub, spoke});
}

std::string subnetId(const std::string& name) { return vnetId(S1, "rg", "spoke") + "/subnets/" + name; }
std::string peeringId() { return vnetId(S1, "rg", "spoke") + "/virtualNetworkPeerings/to-hub"; }

std::string etagOf(SimFixture& sim, const std::string& id) {
  return sim.cloud().get(id)["etag"].get<std::string>();
}

HttpRequest write(const std::string& method, const std::string& id, const Document& body,
                  const std::optional<std::string>& ifMatch) {
  HttpRequest r{method, "https://management.azure.com" + id + API, {}, body.is_null() ? "" : body.dump()};
  r.setHeader("Authorization", "Bearer sim-test-token");
  if (ifMatch) r.setHeader("If-Match", *ifMatch);
  return r;
}

TEST(SimEtagTest, EveryResourceCarriesOneAndAWriteRenewsWhatItChanged) {
  SimFixture sim(guardedTopology());
  const std::regex weakGuid(R"(W/"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  const std::vector<std::string> ids = {routeTableId(S1, "rg", "rt-a"),
                                        routeTableId(S1, "rg", "rt-b"),
                                        routeTableId(S1, "rg", "rt-idle"),
                                        vnetId(S1, "rg", "spoke"),
                                        vnetId(S1, "rg", "hub"),
                                        subnetId("app"),
                                        subnetId("db"),
                                        peeringId()};
  std::map<std::string, std::string> before;
  for (const auto& id : ids) {
    before[id] = etagOf(sim, id);
    EXPECT_TRUE(std::regex_match(before[id], weakGuid)) << id << ": " << before[id];
  }
  // A listed subnet carries the etag its own GET shows.
  EXPECT_EQ(sim.client(S1).virtual_networks.get("rg", "spoke").subnets[0].raw["etag"],
            before[subnetId("app")]);

  // Moving "app" from rt-a to rt-b changes the subnet, its VNet and both tables' back-references.
  auto client = sim.client(S1);
  auto app = client.subnets.get("rg", "spoke", "app");
  app.route_table = azure::SubResource{routeTableId(S1, "rg", "rt-b")};
  client.subnets.begin_create_or_update("rg", "spoke", "app", app).wait();
  for (const auto& id : ids) {
    const bool renewed = id == subnetId("app") || id == vnetId(S1, "rg", "spoke") ||
                         id == routeTableId(S1, "rg", "rt-a") || id == routeTableId(S1, "rg", "rt-b");
    EXPECT_EQ(etagOf(sim, id) != before[id], renewed) << id;
  }
  // Written back unchanged, a resource still gets a new etag, as the write is a new version.
  const std::string idle = etagOf(sim, routeTableId(S1, "rg", "rt-idle"));
  const std::string used = etagOf(sim, routeTableId(S1, "rg", "rt-b"));
  client.route_tables.begin_create_or_update("rg", "rt-idle", client.route_tables.get("rg", "rt-idle"))
      .wait();
  EXPECT_NE(etagOf(sim, routeTableId(S1, "rg", "rt-idle")), idle);
  // A write elsewhere leaves a table in use as it was: the subnets it lists are references, not children
  // of its own (renewed on every write, they made each write anywhere a 412 for whoever wrote the table).
  EXPECT_EQ(etagOf(sim, routeTableId(S1, "rg", "rt-b")), used);
  EXPECT_FALSE(sim.cloud().get(routeTableId(S1, "rg", "rt-b"))["properties"]["subnets"][0].contains("etag"));
}

TEST(SimEtagTest, IfMatchRefusesAStaleTagWithAzuresErrorAndChangesNothing) {
  SimFixture sim(guardedTopology());
  const Document table = sim.cloud().get(routeTableId(S1, "rg", "rt-idle"));
  const Document subnet = sim.cloud().get(subnetId("db"));
  const Document peering = sim.cloud().get(peeringId());
  const std::string stale = R"(W/"00000000-0000-4000-8000-000000000000")";
  struct Case {
    std::string what;
    HttpRequest request;
    int status;
  };
  const std::vector<Case> cases = {
      {"route table, stale", write("PUT", routeTableId(S1, "rg", "rt-idle"), table, stale), 412},
      {"subnet, stale", write("PUT", subnetId("db"), subnet, stale), 412},
      {"peering, stale", write("PUT", peeringId(), peering, stale), 412},
      {"peering delete, stale", write("DELETE", peeringId(), nullptr, stale), 412},
      {"\"*\" on a resource that is not there", write("PUT", subnetId("new"), subnet, "*"), 412},
      {"route table, current", write("PUT", routeTableId(S1, "rg", "rt-idle"), table, table["etag"]), 200},
      {"subnet, current", write("PUT", subnetId("db"), subnet, subnet["etag"]), 200},
      {"peering, \"*\"", write("PUT", peeringId(), peering, "*"), 200},
      {"no If-Match", write("PUT", subnetId("db"), subnet, std::nullopt), 200},
  };
  for (const auto& c : cases) {
    const Document before = sim.snapshot();
    const auto response = sim.handler().handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.what;
    if (c.status != 412) continue;
    const Document error = Document::parse(response.body)["error"];
    EXPECT_EQ(error["code"], "PreconditionFailed") << c.what;
    EXPECT_TRUE(error["message"].is_string()) << c.what;
    if (c.request.header("If-Match") == stale) {
      EXPECT_EQ(error["details"][0]["code"], "PreconditionFailedEtagMismatch") << c.what;
      EXPECT_NE(error["details"][0]["message"].get<std::string>().find(stale), std::string::npos) << c.what;
    }
    EXPECT_EQ(sim.snapshot(), before) << c.what << ": a refused write changes nothing";
  }
  // The tag of a successful write is the one to send next; the one before it is stale.
  const std::string old = sim.cloud().get(subnetId("db"))["etag"];
  EXPECT_EQ(sim.handler().handle(write("PUT", subnetId("db"), subnet, old)).status, 200);
  EXPECT_EQ(sim.handler().handle(write("PUT", subnetId("db"), subnet, old)).status, 412);
}

TEST(SimOperationFaultTest, AnAcceptedWriteEndsFailedOrCanceledAndLeavesTheResourceAsItWas) {
  struct Case {
    std::string what;
    std::string fault;
    std::function<void(azure::NetworkManagementClient&)> call;
    int accepted;  // the write's first reply
    std::string code;
  };
  const std::vector<Case> cases = {
      {"route table PUT failed",
       R"([{"method": "PUT", "path": "*/routeTables/rt-a", "operation": "Failed", "times": 1}])",
       [](azure::NetworkManagementClient& c) {
         auto table = c.route_tables.get("rg", "rt-a");
         table.disable_bgp_route_propagation = true;
         c.route_tables.begin_create_or_update("rg", "rt-a", table).wait();
       },
       200, "InternalServerError"},
      {"peering PUT canceled",
       R"([{"method": "PUT", "path": "*/virtualNetworkPeerings/to-hub", "operation": "Canceled", "times": 1}])",
       [](azure::NetworkManagementClient& c) {
         auto peering = c.virtual_network_peerings.get("rg", "spoke", "to-hub");
         peering.allow_forwarded_traffic = true;
         c.virtual_network_peerings.begin_create_or_update("rg", "spoke", "to-hub", peering).result();
       },
       200, "Canceled"},
      {"peering DELETE failed with its own code",
       R"([{"method": "DELETE", "path": "*/virtualNetworkPeerings/to-hub", "operation": "Failed",
            "code": "AnotherOperationInProgress", "message": "busy", "times": 1}])",
       [](azure::NetworkManagementClient& c) {
         c.virtual_network_peerings.begin_delete("rg", "spoke", "to-hub").wait();
       },
       202, "AnotherOperationInProgress"},
  };
  for (const auto& c : cases) {
    SimFixture sim(guardedTopology());
    sim.faults().add(sim::FaultSet::parse(Document::parse(c.fault)));
    const Document before = sim.snapshot();
    auto client = sim.client(S1);
    try {
      c.call(client);
      ADD_FAILURE() << c.what << ": reported done";
    } catch (const AzureError& error) {
      EXPECT_EQ(error.code(), c.code) << c.what;
    }
    EXPECT_EQ(sim.snapshot(), before) << c.what;
    bool sawAccepted = false;
    for (const auto& served : sim.handler().requests()) {
      if (served.method != "GET") sawAccepted = served.status == c.accepted;
    }
    EXPECT_TRUE(sawAccepted) << c.what << ": the write was accepted as Azure accepts it";
    EXPECT_EQ(sim.faults().describe()["faults"][0]["fired"], 1) << c.what;
    // Used up, the same write goes through.
    c.call(client);
    EXPECT_NE(sim.snapshot(), before) << c.what;
  }
}

}  // namespace
}  // namespace dm::testing
