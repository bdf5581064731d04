#include "dm/azure/network_client.hpp"

#include <gtest/gtest.h>

#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "unit/azure/fake_transport.hpp"

namespace dm::azure {
namespace {

using testing::FakeTransport;
using testing::reply;

const std::string kHost = "https://management.azure.com";
const std::string kVn =
    "/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/virtualNetworks/vnet-1";

struct ClientTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ArmPipeline> pipeline =
      std::make_shared<ArmPipeline>(std::make_shared<StaticTokenCredential>("t"), kHost, kHost + "/.default",
                                    transport, [](std::chrono::milliseconds) {});
  NetworkManagementClient client{pipeline, "sub-1"};
};

TEST_F(ClientTest, EachCallReadsTheResourceManagerPathOfItsResource) {
  struct Case {
    std::function<void()> call;
    std::string url;
  };
  const std::string v = "?api-version=2024-05-01";
  const std::vector<Case> cases = {
      {[&] { client.virtual_networks.get("rg-a", "vnet-1"); }, kHost + kVn + v},
      {[&] { client.virtual_networks.list("rg-a"); },
       kHost + "/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/virtualNetworks" + v},
      {[&] { client.virtual_networks.list_all(); },
       kHost + "/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks" + v},
      {[&] { client.subnets.get("rg-a", "vnet-1", "app.tier"); }, kHost + kVn + "/subnets/app.tier" + v},
      {[&] { client.subnets.list("rg-a", "vnet-1"); }, kHost + kVn + "/subnets" + v},
      {[&] { client.route_tables.get("rg-a", "rt-1"); },
       kHost + "/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/routeTables/rt-1" + v},
      {[&] { client.route_tables.list("rg-a"); },
       kHost + "/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/routeTables" + v},
      {[&] { client.route_tables.list_all(); },
       kHost + "/subscriptions/sub-1/providers/Microsoft.Network/routeTables" + v},
      {[&] { client.virtual_network_peerings.get("rg-a", "vnet-1", "p1"); },
       kHost + kVn + "/virtualNetworkPeerings/p1" + v},
      {[&] { client.virtual_network_peerings.list("rg-a", "vnet-1"); },
       kHost + kVn + "/virtualNetworkPeerings" + v},
      // A name can never climb out of its place in the path.
      {[&] { client.subnets.get("rg-a", "vnet-1", "../../x y"); },
       kHost + kVn + "/subnets/..%2F..%2Fx%20y" + v},
  };
  for (const auto& c : cases) {
    transport->sent.clear();
    transport->enqueue(reply(200, R"({"value":[]})"));
    c.call();
    ASSERT_EQ(transport->sent.size(), 1u) << c.url;
    EXPECT_EQ(transport->sent[0].method, "GET");
    EXPECT_EQ(transport->sent[0].url, c.url);
  }
}

TEST_F(ClientTest, SubnetWriteSendsTheWholeSubnetAndReturnsTheFinalState) {
  const Document read = Document::parse(R"({"id":")" + kVn + R"(/subnets/app","name":"app","properties":{
     "addressPrefix":"10.0.1.0/24",
     "networkSecurityGroup":{"id":"/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/networkSecurityGroups/n"},
     "serviceEndpoints":[{"service":"Microsoft.Sql","locations":["westus"]}],
     "delegations":[{"name":"d","properties":{"serviceName":"Microsoft.ContainerInstance/containerGroups"}}],
     "routeTable":{"id":"/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/routeTables/old"}}})");
  transport->enqueue(reply(200, read.dump()));
  Subnet subnet = client.subnets.get("rg-a", "vnet-1", "app");
  subnet.route_table =
      SubResource{"/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Network/routeTables/new"};
  Document expected = read;
  expected["properties"]["routeTable"]["id"] = subnet.route_table->id;

  transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", kHost + "/op"}, {"Retry-After", "0"}}));
  transport->enqueue(reply(200, R"({"status":"Succeeded"})"));
  transport->enqueue(reply(200, expected.dump()));
  auto poller = client.subnets.begin_create_or_update("rg-a", "vnet-1", "app", subnet);
  EXPECT_EQ(transport->sent[1].method, "PUT");
  EXPECT_EQ(transport->sent[1].url, kHost + kVn + "/subnets/app?api-version=2024-05-01");
  EXPECT_EQ(Document::parse(transport->sent[1].body), expected);
  const Subnet done = poller.result();
  ASSERT_TRUE(done.route_table);
  EXPECT_EQ(done.route_table->id, subnet.route_table->id);
}

TEST_F(ClientTest, AWriteOfWhatWasReadCarriesTheEtagOfThatReadAndNoneWithout) {
  struct Case {
    std::string what;
    std::string read;  // the body the object was read from
    std::optional<std::string> ifMatch;
  };
  const std::vector<Case> cases = {
      {"read with an etag", R"({"name":"p1","etag":"W/\"4f1c\"","properties":{"useRemoteGateways":true}})",
       "W/\"4f1c\""},
      {"read without one", R"({"name":"p1","properties":{"useRemoteGateways":true}})", std::nullopt},
  };
  for (const auto& c : cases) {
    transport->sent.clear();
    auto peering = VirtualNetworkPeering::fromJson(Document::parse(c.read));
    peering.use_remote_gateways = false;
    transport->enqueue(reply(200, c.read));
    client.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-1", "p1", peering);
    ASSERT_EQ(transport->sent.size(), 1u) << c.what;
    EXPECT_EQ(transport->sent[0].header("If-Match"), c.ifMatch) << c.what;
  }
  // Refused because the resource moved on: the ARM error with its status, for the caller to read again.
  transport->enqueue(
      reply(412, R"({"error":{"code":"PreconditionFailed","message":"Precondition failed."}})"));
  try {
    client.route_tables.begin_create_or_update("rg-a", "rt-1",
                                               RouteTable::fromJson(Document::parse(R"({"etag":"x"})")));
    ADD_FAILURE() << "a 412 passed";
  } catch (const AzureError& error) {
    EXPECT_EQ(error.status(), 412);
    EXPECT_EQ(error.code(), "PreconditionFailed");
  }
}

TEST_F(ClientTest, ListsMapEveryPageToModels) {
  transport->enqueue(reply(
      200, Document{{"value", {{{"name", "rt1"}, {"properties", {{"disableBgpRoutePropagation", false}}}}}},
                    {"nextLink", kHost + "/next"}}
               .dump()));
  transport->enqueue(reply(200, Document{{"value", {{{"name", "rt2"}}}}}.dump()));
  const auto tables = client.route_tables.list_all();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].disable_bgp_route_propagation, std::optional<bool>(false));
  EXPECT_EQ(tables[1].name, "rt2");
  EXPECT_FALSE(tables[1].disable_bgp_route_propagation);
}

TEST_F(ClientTest, PeeringDeleteWaitsForTheOperation) {
  transport->enqueue(reply(202, "", {{"Location", kHost + "/res"}, {"Retry-After", "0"}}));
  transport->enqueue(reply(200));
  auto poller = client.virtual_network_peerings.begin_delete("rg-a", "vnet-1", "p1");
  EXPECT_EQ(transport->sent[0].method, "DELETE");
  EXPECT_TRUE(poller.result());
  EXPECT_EQ(transport->sent.size(), 2u);
}

TEST_F(ClientTest, MissingResourceRaisesNotFound) {
  transport->enqueue(reply(404, R"({"error":{"code":"NotFound","message":"Resource not found."}})"));
  try {
    client.subnets.get("rg-a", "vnet-1", "gone");
    ADD_FAILURE();
  } catch (const AzureError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "(NotFound) Resource not found.");
  }
}

TEST(ArmContextTest, ClientsUseTheInstalledTransportAndEnvironment) {
  ArmContext& context = ArmContext::current();
  const ArmEnvironment saved = context.environment();
  auto transport = std::make_shared<FakeTransport>();
  context.setTransport(transport);
  ArmEnvironment sim;
  sim.resourceManager = "https://127.0.0.1:8443";
  context.setEnvironment(sim);
  EXPECT_EQ(context.transport(), transport) << "an installed transport survives a change of environment";
  transport->enqueue(reply(200, R"({"name":"vnet-1"})"));
  NetworkManagementClient client(std::make_shared<StaticTokenCredential>("t"), "sub-1");
  EXPECT_EQ(client.virtual_networks.get("rg-a", "vnet-1").name, "vnet-1");
  EXPECT_EQ(transport->sent.at(0).url, "https://127.0.0.1:8443" + kVn + "?api-version=2024-05-01");
  context.setTransport(nullptr);
  context.setEnvironment(saved);
}

TEST(ArmContextTest, NamedEnvironments) {
  struct Case {
    std::string name;
    std::string resourceManager;
    std::string scope;
    std::string authorityHost;
  };
  const std::vector<Case> cases = {
      {"AzureCloud", "https://management.azure.com", "https://management.azure.com/.default",
       "https://login.microsoftonline.com"},
      {"public", "https://management.azure.com", "https://management.azure.com/.default",
       "https://login.microsoftonline.com"},
      {"AZURECHINACLOUD", "https://management.chinacloudapi.cn",
       "https://management.chinacloudapi.cn/.default", "https://login.chinacloudapi.cn"},
      {"AzureUSGovernment", "https://management.usgovcloudapi.net",
       "https://management.usgovcloudapi.net/.default", "https://login.microsoftonline.us"},
  };
  for (const auto& c : cases) {
    const auto environment = ArmEnvironment::named(c.name);
    EXPECT_EQ(environment.resourceManager, c.resourceManager) << c.name;
    EXPECT_EQ(environment.scope(), c.scope) << c.name;
    EXPECT_EQ(environment.authorityHost, c.authorityHost) << c.name;
  }
  EXPECT_THROW(ArmEnvironment::named("AzureMoonCloud"), ConfigError);
  ArmEnvironment slash;
  slash.resourceManager = "https://127.0.0.1:9/";
  EXPECT_EQ(slash.scope(), "https://127.0.0.1:9/.default");
}

}  // namespace
}  // namespace dm::azure
