// The Resource Manager REST client against the real dm-armsim over HTTPS: paging, long-running writes,
// retries of throttling, server errors and dropped connections, errors, tokens and connection reuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "azure/rest/client_secret_credential.hpp"
#include "azure/rest/curl_transport.hpp"
#include "azure/rest/request_id_transport.hpp"
#include "azure/rest/retry_transport.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/azure/client_secret_credential.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/core/errors.hpp"
#include "support/armsim_process.hpp"
#include "support/sim_fixture.hpp"

namespace dm::azure {
namespace {

using dm::testing::routeTableBody;
using dm::testing::routeTableId;
using dm::testing::subnetBody;
using dm::testing::topologyOf;
using dm::testing::vnetBody;
using dm::testing::vnetId;

// Resource group shared by every resource in the topology and every client call.
const std::string RG = "rg-1";
const std::string NSG = "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Network/networkSecurityGroups/nsg-1";

// A subnet carrying everything a careless PUT would drop.
Document richSubnet() {
  // Subnet a starts on rt-orig, the table the PUT tests replace with rt-new.
  Document subnet = subnetBody("a", "10.1.0.0/24", routeTableId("sub-1", RG, "rt-orig"));
  auto& p = subnet["properties"];
  // Each property set below is compared after the PUT in
  // SubnetPutKeepsEveryPropertyItDidNotChange; one added here without adding its key to that
  // test's list goes unchecked.
  p["addressPrefixes"] = {"10.1.0.0/24"};
  p["networkSecurityGroup"] = {{"id", NSG}};
  p["serviceEndpoints"] = Document::parse(R"([{"service": "Microsoft.Storage", "locations": ["westus"]}])");
  p["delegations"] = Document::parse(
      R"([{"name": "d1", "properties": {"serviceName": "Microsoft.Web/serverFarms"}}])");
  p["privateEndpointNetworkPolicies"] = "Disabled";
  return subnet;
}

// Spoke VNet with subnets a, b and c and a hub with one subnet, peered both ways, plus rt-orig and
// rt-new; the principal is the one SetUp's credential uses.
Document topology() {
  Document spoke = vnetBody("sub-1", RG, "spoke", "westus", {"10.1.0.0/16"},
                            {richSubnet(), subnetBody("b", "10.1.1.0/24"), subnetBody("c", "10.1.2.0/24")});
  Document hub = vnetBody("sub-1", RG, "hub", "westus", {"10.0.0.0/16"}, {subnetBody("h", "10.0.0.0/24")});
  // A connected peering; only the name and the remote VNet id differ between the two sides.
  auto peering = [](const std::string& name, const std::string& remote) {
    return Document{{"name", name},
                    {"properties",
                     {{"remoteVirtualNetwork", {{"id", remote}}},
                      {"allowVirtualNetworkAccess", true},
                      {"allowForwardedTraffic", true},
                      {"allowGatewayTransit", false},
                      {"useRemoteGateways", false},
                      {"peeringState", "Connected"}}}};
  };
  // spoke-to-hub is the peering SlowOperations deletes.
  spoke["properties"]["virtualNetworkPeerings"] = {peering("spoke-to-hub", vnetId("sub-1", RG, "hub"))};
  hub["properties"]["virtualNetworkPeerings"] = {peering("hub-to-spoke", vnetId("sub-1", RG, "spoke"))};
  return topologyOf({routeTableBody("sub-1", RG, "rt-orig", "westus"), routeTableBody("sub-1", RG, "rt-new", "westus"),
                     spoke, hub},
                    Document{{"principals", {{{"tenantId", "tenant-1"}, {"clientId", "app-1"}, {"secret", "pw"}}}}});
}

// The production chain with short back-off, so retry cases run in milliseconds.
std::shared_ptr<HttpTransport> quickChain(const std::string& caFile) {
  // The retry layer sits between request ids and curl, so each retry goes out through curl again;
  // the 20 ms base delay keeps the 503 cases fast, while the 429 case is still checked to wait at
  // least 950 ms for Retry-After.
  rest::CurlOptions curl;
  curl.caFile = caFile;
  rest::RetryOptions retry;
  retry.baseDelay = std::chrono::milliseconds(20);
  auto retrying = std::make_shared<rest::RetryTransport>(std::make_shared<rest::CurlTransport>(curl), retry);
  return std::make_shared<rest::RequestIdTransport>(retrying);
}

class ArmOverHttps : public ::testing::Test {
 protected:
  // Extra arguments go to dm-armsim; sim is built in the constructor, so it already listens when
  // SetUp reads its URL and CA.
  explicit ArmOverHttps(std::vector<std::string> arguments = {}) : sim(topology(), std::move(arguments)) {}

  void SetUp() override {
    // Clearing the shared token cache makes each test fetch a token from its own sim; the 401 test
    // shows the sim accepts only tokens it issued.
    rest::ClientSecretCredential::clearCache();
    // saved holds the environment from before the test so TearDown can put it back.
    saved = ArmContext::current().environment();
    ArmEnvironment environment;
    environment.resourceManager = sim.baseUrl();
    environment.authorityHost = sim.baseUrl();
    environment.caFile = sim.caFile();
    ArmContext::current().setEnvironment(environment);
    ArmContext::current().setTransport(quickChain(sim.caFile()));
    // Tenant, client and secret only: authority and transport come from the context.
    credential = makeClientSecretCredential("tenant-1", "app-1", "pw");
  }
  void TearDown() override {
    // Reset so later tests and code do not keep sending to this test's sim after it stops.
    ArmContext::current().setTransport(nullptr);
    ArmContext::current().setEnvironment(saved);
    rest::ClientSecretCredential::clearCache();
  }

  NetworkManagementClient client() { return NetworkManagementClient(credential, "sub-1"); }

  // Log entries of Resource Manager and token requests (the test endpoints left out).
  std::vector<Document> traffic() {
    std::vector<Document> out;
    for (auto& entry : sim.requests()) {
      // rfind with position 0 is a starts-with test on the request target.
      if (entry["target"].get<std::string>().rfind("/_sim", 0) != 0) out.push_back(entry);
    }
    return out;
  }
  // Statuses of the requests whose path (query left out) ends with `suffix`.
  std::vector<int> statusesOf(const std::string& method, const std::string& suffix) {
    std::vector<int> out;
    for (auto& entry : traffic()) {
      const std::string target = entry["target"];
      const std::string path = target.substr(0, target.find('?'));
      if (entry["method"] == method && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // The retry cases expect status 0 logged for a dropped connection.
        out.push_back(entry["status"]);
      }
    }
    return out;
  }

  dm::testing::ArmSimProcess sim;
  ArmEnvironment saved;
  std::shared_ptr<TokenCredential> credential;
};

// A bare CurlTransport adds no token and no retries: no header and a forged token give 401, an
// issued token 200, and the same URL without its query string 400.
TEST_F(ArmOverHttps, MissingTokenOrApiVersionIsRefused) {
  const Document noToken = sim.control("GET", "/_sim/state");  // warms the control connection
  ASSERT_TRUE(noToken.is_object());
  rest::CurlOptions curl;
  curl.caFile = sim.caFile();
  rest::CurlTransport raw(curl);
  HttpRequest request;
  request.method = "GET";
  request.url = sim.baseUrl() + "/subscriptions/sub-1/resourceGroups/rg-1/providers/Microsoft.Network/"
                                "virtualNetworks/spoke?api-version=2024-05-01";
  EXPECT_EQ(raw.send(request).status, 401);
  request.setHeader("Authorization", "Bearer forged");
  EXPECT_EQ(raw.send(request).status, 401) << "only tokens the endpoint issued are accepted";
  // The scope is built on the sim's base URL, since the sim stands in for Resource Manager.
  request.setHeader("Authorization", "Bearer " + credential->getToken(sim.baseUrl() + "/.default").token);
  EXPECT_EQ(raw.send(request).status, 200);
  request.url = request.url.substr(0, request.url.find('?'));
  EXPECT_EQ(raw.send(request).status, 400);
}

// The sim's 404 must reach the caller as an AzureError carrying both status and error code.
TEST_F(ArmOverHttps, NotFoundIsResourceNotFound) {
  try {
    client().virtual_networks.get(RG, "nope");
    FAIL() << "no error";
  } catch (const AzureError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.code(), "ResourceNotFound");
  }
}

// Each case installs a fault for GETs of spoke, limited by times, and compares the logged
// statuses; the persistent 503 case expects four attempts, and 409 exactly one since it is not
// retried.
TEST_F(ArmOverHttps, RetriesTransientFailuresAndSurfacesPersistentOnes) {
  struct Case {
    const char* name;
    const char* fault;
    std::vector<int> statuses;  // of the VNet GETs, in order
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"429 with Retry-After then success",
       R"([{"method": "GET", "path": "*/virtualNetworks/spoke", "status": 429, "headers": {"Retry-After": "1"},
            "times": 1}])",
       {429, 200}, true},
      {"503 twice then success", R"([{"method": "GET", "path": "*/virtualNetworks/spoke", "status": 503, "times": 2}])",
       {503, 503, 200}, true},
      {"dropped connection then success",
       R"([{"method": "GET", "path": "*/virtualNetworks/spoke", "drop": true, "times": 1}])", {0, 200}, true},
      {"persistent 503 surfaces after the last retry",
       R"([{"method": "GET", "path": "*/virtualNetworks/spoke", "status": 503}])", {503, 503, 503, 503}, false},
      {"409 is not retried", R"([{"method": "GET", "path": "*/virtualNetworks/spoke", "status": 409, "times": 1}])",
       {409}, false},
  };
  auto network = client();
  network.virtual_networks.get(RG, "hub");  // token first, so the cases count only their own requests
  for (const auto& c : cases) {
    // Faults and log cleared first, so a leftover fault or an earlier case's requests cannot
    // change this case's statuses.
    sim.control("DELETE", "/_sim/faults");
    sim.control("DELETE", "/_sim/requests");
    sim.control("POST", "/_sim/faults", Document::parse(c.fault));
    const auto started = std::chrono::steady_clock::now();
    if (c.succeeds) {
      EXPECT_EQ(network.virtual_networks.get(RG, "spoke").name, "spoke") << c.name;
    } else {
      EXPECT_THROW(network.virtual_networks.get(RG, "spoke"), AzureError) << c.name;
    }
    EXPECT_EQ(statusesOf("GET", "/virtualNetworks/spoke"), c.statuses) << c.name;
    // Only the 429 case is timed: Retry-After of one second must outweigh the 20 ms base delay.
    if (std::string(c.name).rfind("429", 0) == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950))
          << "Retry-After: 1 must be waited";
    }
  }
}

// Ten rounds of three calls, one list_all from the second client and one token request make 32
// logged requests; any extra token fetch or retry changes that count.
TEST_F(ArmOverHttps, OneTokenAndOneConnectionForAWholeRun) {
  auto network = client();
  for (int i = 0; i < 10; ++i) {
    network.virtual_networks.get(RG, "spoke");
    network.subnets.list(RG, "spoke");
    network.route_tables.list(RG);
  }
  auto again = client();  // another client of the same principal shares the token
  again.virtual_networks.list_all();
  const auto log = traffic();
  int tokenRequests = 0;
  std::set<std::string> connections;
  for (const auto& entry : log) {
    if (entry["target"] == "/tenant-1/oauth2/v2.0/token") ++tokenRequests;
    // Each distinct client value in the log counts as one connection, so a single value shows
    // keep-alive held across token and Resource Manager requests.
    connections.insert(entry["client"].get<std::string>());
  }
  EXPECT_EQ(log.size(), 32u);
  EXPECT_EQ(tokenRequests, 1);
  EXPECT_EQ(connections.size(), 1u) << "token and Resource Manager requests share one TLS connection";
}

// Reads subnet a, changes only its route table and PUTs it back; the stored copy must keep every
// property richSubnet set.
TEST_F(ArmOverHttps, SubnetPutKeepsEveryPropertyItDidNotChange) {
  auto network = client();
  Subnet subnet = network.subnets.get(RG, "spoke", "a");
  subnet.setRouteTable(network.route_tables.get(RG, "rt-new"));
  const Subnet updated = network.subnets.begin_create_or_update(RG, "spoke", "a", subnet).result();
  ASSERT_TRUE(updated.route_table.has_value());
  // Ids are compared lower-cased because Resource Manager ids are case-insensitive and the casing
  // returned can differ.
  EXPECT_EQ(toLower(updated.route_table->id), toLower(routeTableId("sub-1", RG, "rt-new")));

  Document stored;
  const Document state = sim.state();
  // Read from the sim's stored state rather than through the client, so the check sees what the
  // PUT stored, not what the client parses back.
  for (const auto& resource : state["resources"]) {
    if (resource["name"] == "spoke") {
      for (const auto& s : resource["properties"]["subnets"]) {
        if (s["name"] == "a") stored = s;
      }
    }
  }
  ASSERT_TRUE(stored.is_object());
  const Document before = richSubnet()["properties"];
  for (const char* key : {"addressPrefix", "addressPrefixes", "networkSecurityGroup", "serviceEndpoints", "delegations",
                          "privateEndpointNetworkPolicies"}) {
    EXPECT_EQ(stored["properties"][key], before[key]) << key;
  }
  EXPECT_EQ(toLower(stored["properties"]["routeTable"]["id"].get<std::string>()),
            toLower(routeTableId("sub-1", RG, "rt-new")));
}

class SmallPages : public ArmOverHttps {
 protected:
  // One item per page, so the three subnets take three GETs, each following the previous nextLink.
  SmallPages() : ArmOverHttps({"--page-size", "1"}) {}
};

TEST_F(SmallPages, ListsFollowEveryNextLink) {
  auto network = client();
  std::vector<std::string> names;
  for (const auto& subnet : network.subnets.list(RG, "spoke")) names.push_back(subnet.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(statusesOf("GET", "/virtualNetworks/spoke/subnets"), (std::vector<int>{200, 200, 200}));
  // Two route tables and two VNets also span two pages each.
  EXPECT_EQ(network.route_tables.list_all().size(), 2u);
  EXPECT_EQ(network.virtual_networks.list(RG).size(), 2u);
}

class SlowOperations : public ArmOverHttps {
 protected:
  // Each write stays in progress for 300 ms and the sim asks for Retry-After of one second, so
  // awaiting one takes about a second.
  SlowOperations() : ArmOverHttps({"--lro-delay-ms", "300", "--retry-after", "1"}) {}
};

TEST_F(SlowOperations, SubnetPutAndPeeringDeleteAreAwaited) {
  auto network = client();
  Subnet subnet = network.subnets.get(RG, "spoke", "b");
  subnet.setRouteTable(network.route_tables.get(RG, "rt-new"));
  const auto started = std::chrono::steady_clock::now();
  const Subnet updated = network.subnets.begin_create_or_update(RG, "spoke", "b", subnet).result();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950)) << "Retry-After honoured";
  ASSERT_TRUE(updated.route_table.has_value());

  // The DELETE is answered 202 and result() waits for it; afterwards the spoke has no peerings
  // left.
  EXPECT_TRUE(network.virtual_network_peerings.begin_delete(RG, "spoke", "spoke-to-hub").result());
  EXPECT_EQ(network.virtual_network_peerings.list(RG, "spoke").size(), 0u);

  // Each write: the request, at least one status poll, and for the PUT a final read.
  std::vector<std::string> shape;
  // Consecutive polls fold into one entry so the shape does not depend on how many polls fit in
  // the delay; POST 200 is the token request, and the PUT is answered 200 yet still polled.
  for (const auto& entry : traffic()) {
    const std::string target = entry["target"];
    const std::string path = target.substr(0, target.find('?'));
    if (entry["method"] != "GET") {
      shape.push_back(entry["method"].get<std::string>() + " " + std::to_string(entry["status"].get<int>()));
    } else if (path.find("/operations/") != std::string::npos || path.find("/operationResults/") != std::string::npos) {
      if (shape.empty() || shape.back() != "poll") shape.push_back("poll");
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"POST 200", "PUT 200", "poll", "DELETE 202", "poll"}));
}

// Runs its own sim outside the fixture: stop must return 0 within 8 s even with a client
// connection open, and the saved file must equal the state read before stopping.
TEST(ArmSimProgram, StopsOnSigtermWithClientsConnectedAndSavesItsState) {
  // The process id in the file name keeps test processes running at the same time from sharing one
  // file.
  const std::string saved = (std::filesystem::temp_directory_path() /
                             ("dm-armsim-saved-" + std::to_string(::getpid()) + ".json"))
                                .string();
  dm::testing::ArmSimProcess sim(topology(), {"--save-on-exit", saved});
  const Document before = sim.state();
  rest::CurlOptions curl;
  curl.caFile = sim.caFile();
  rest::CurlTransport idle(curl);  // keeps its keep-alive connection open across the stop
  HttpRequest request;
  request.method = "GET";
  request.url = sim.baseUrl() + "/_sim/requests";
  ASSERT_EQ(idle.send(request).status, 200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  std::ifstream in(saved);
  ASSERT_TRUE(in.good()) << sim.output();
  EXPECT_EQ(Document::parse(in), before);
  // The printed listen line must name the port the program chose.
  EXPECT_NE(sim.output().find("listening on https://127.0.0.1:" + std::to_string(sim.port())), std::string::npos);
  std::filesystem::remove(saved);
}

}  // namespace
}  // namespace dm::azure
