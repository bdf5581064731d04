// The lock and Resource Graph clients against the official request and response examples.
#include <gtest/gtest.h>

#include <fstream>

#include "dm/azure/lock_client.hpp"
#include "dm/azure/resource_graph_client.hpp"
#include "dm/core/errors.hpp"
#include "unit/azure/fake_transport.hpp"

namespace dm::azure {
namespace {

using testing::FakeTransport;
using testing::reply;

const std::string HOST = "https://management.azure.com";

Document example(const std::string& name) {
  std::ifstream in(std::string(DM_AZURE_REST_DIR) + "/examples/" + name);
  if (!in) throw std::runtime_error("missing example " + name);
  return Document::parse(in);
}

struct ClientsTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ArmPipeline> pipeline = std::make_shared<ArmPipeline>(
      std::make_shared<StaticTokenCredential>("t"), HOST, HOST + "/.default", transport, [](std::chrono::milliseconds) {});
};

TEST_F(ClientsTest, LocksAreListedAndDeletedAtTheResourcePath) {
  const Document list = example("locks/ManagementLocks_ListAtResourceLevel.json");
  const Document& p = list["parameters"];
  transport->enqueue(reply(200, list["responses"]["200"]["body"].dump()));
  transport->enqueue(reply(200, ""));
  transport->enqueue(reply(204, ""));

  ManagementLockClient client(pipeline, p["subscriptionId"].get<std::string>());
  const auto locks = client.management_locks.list_at_resource_level(
      p["resourceGroupName"], p["resourceProviderNamespace"], p["parentResourcePath"], p["resourceType"],
      p["resourceName"]);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].name, "testlock");
  EXPECT_EQ(locks[0].level, "ReadOnly");

  // The VNet case: no parent path, so no empty segment in the URL.
  client.management_locks.delete_at_resource_level("rg", "Microsoft.Network", "", "virtualNetworks", "vnet 1", "l1");
  client.management_locks.delete_at_resource_level("rg", "Microsoft.Network", "", "virtualNetworks", "vnet1", "l2");

  ASSERT_EQ(transport->sent.size(), 3u);
  EXPECT_EQ(transport->sent[0].method, "GET");
  EXPECT_EQ(transport->sent[0].url,
            HOST + "/subscriptions/subscriptionId/resourcegroups/resourcegroupname/providers/Microsoft.Storage/"
                   "parentResourcePath/storageAccounts/teststorageaccount/providers/Microsoft.Authorization/locks"
                   "?api-version=" + p["api-version"].get<std::string>());
  EXPECT_EQ(transport->sent[1].method, "DELETE");
  EXPECT_EQ(transport->sent[1].url,
            HOST + "/subscriptions/subscriptionId/resourcegroups/rg/providers/Microsoft.Network/virtualNetworks/"
                   "vnet%201/providers/Microsoft.Authorization/locks/l1?api-version=2020-05-01");
  EXPECT_EQ(transport->sent[0].header("Authorization"), "Bearer t");
}

TEST_F(ClientsTest, RefusedLockDeleteRaisesTheArmError) {
  transport->enqueue(reply(403, R"({"error":{"code":"AuthorizationFailed","message":"no right"}})"));
  ManagementLockClient client(pipeline, "s");
  try {
    client.management_locks.delete_at_resource_level("rg", "Microsoft.Network", "", "virtualNetworks", "v", "l");
    FAIL() << "no error";
  } catch (const AzureError& error) {
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(std::string(error.what()), "(AuthorizationFailed) no right");
  }
}

TEST_F(ClientsTest, ResourceGraphSendsTheExampleRequestShapeAndReadsEveryExampleAnswer) {
  struct Case {
    std::string file;
    std::optional<std::string> skipTokenOut;
  };
  const std::vector<Case> cases = {
      {"resourcegraph/ResourcesBasicQuery.json", std::nullopt},
      {"resourcegraph/ResourcesFirstPageQuery.json", "eyAibm8iOiAibHVjayIsICJidXQiOiAibmljZSIsICJ0cnkiOiAiISIgfQ=="},
      {"resourcegraph/ResourcesNextPageQuery.json",
       "eyAibm8yIjogImx1Y2syIiwgImJ1dDIiOiAibmljZTIiLCAidHJ5MiI6ICIhIiB9"},
  };
  ResourceGraphClient client(pipeline);
  for (const auto& c : cases) {
    const Document ex = example(c.file);
    const Document& q = ex["parameters"]["query"];
    const Document& answer = ex["responses"]["200"]["body"];
    transport->enqueue(reply(200, answer.dump()));
    QueryRequest request{q["subscriptions"].get<std::vector<std::string>>(), q["query"], {}};
    const Document& options = get(q, "options");
    if (options.contains("$top")) request.options.top = options["$top"].get<int>();
    if (options.contains("$skipToken")) request.options.skip_token = options["$skipToken"].get<std::string>();

    const QueryResponse response = client.resources(request);
    EXPECT_EQ(response.total_records, answer["totalRecords"].get<std::int64_t>()) << c.file;
    EXPECT_EQ(response.count, answer["count"].get<std::int64_t>()) << c.file;
    EXPECT_EQ(response.data, answer["data"]) << c.file;
    EXPECT_EQ(response.skip_token, c.skipTokenOut) << c.file;

    const HttpRequest& sent = transport->sent.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, HOST + "/providers/Microsoft.ResourceGraph/resources?api-version=" +
                            ex["parameters"]["api-version"].get<std::string>());
    const Document body = Document::parse(sent.body);
    EXPECT_EQ(body["subscriptions"], q["subscriptions"]) << c.file;
    EXPECT_EQ(body["query"], q["query"]) << c.file;
    EXPECT_EQ(body["options"]["resultFormat"], "objectArray") << c.file;
    for (const char* key : {"$top", "$skipToken"}) EXPECT_EQ(get(body["options"], key), get(options, key)) << key;
  }
}

TEST_F(ClientsTest, ResourceGraphTableAnswersBecomeRowsKeyedByColumn) {
  transport->enqueue(reply(200, R"({"totalRecords":2,"count":2,"resultTruncated":"false","data":{
      "columns":[{"name":"name","type":"string"},{"name":"properties_gatewayType","type":"string"}],
      "rows":[["gw1","Vpn"],["gw2","ExpressRoute"]]}})"));
  ResourceGraphClient client(pipeline);
  QueryRequest request{{"s"}, "q", {}};
  request.options.result_format = "table";
  const auto response = client.resources(request);
  EXPECT_EQ(response.data, Document::parse(R"([{"name":"gw1","properties_gatewayType":"Vpn"},
                                              {"name":"gw2","properties_gatewayType":"ExpressRoute"}])"));
  EXPECT_EQ(Document::parse(transport->sent[0].body)["options"]["resultFormat"], "table");
}

}  // namespace
}  // namespace dm::azure
