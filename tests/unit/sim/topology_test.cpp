#include <gtest/gtest.h>

#include <filesystem>

#include "support/sim_fixture.hpp"

namespace dm::testing {
namespace {

const std::string S1 = "sub-1";

TEST(TopologyTest, SavesAndLoadsBackTheSameState) {
  Document topology = topologyOf(
      {routeTableBody(S1, "rg", "rt", "westus", {{"vnet", "v"}}, true),
       vnetBody(S1, "rg", "v", "westus", {"10.0.0.0/16"},
                {subnetBody("a", "10.0.0.0/24", routeTableId(S1, "rg", "rt"))})},
      Document{{"principals", Document::array({{{"tenantId", "t"}, {"clientId", "c"}}})}, {"future", 42}});
  topology["subscriptions"] =
      Document::array({S1, {{"subscriptionId", "sub-empty"}, {"displayName", "Empty"}}});
  sim::SimCloud cloud;
  cloud.load(topology);
  const Document saved = cloud.topology();
  EXPECT_EQ(saved["principals"], topology["principals"]);
  EXPECT_EQ(saved["future"], 42);
  EXPECT_EQ(saved["subscriptions"].size(), 2u);
  EXPECT_EQ(
      saved["resourceGroups"],
      Document::array(
          {{{"id", "/subscriptions/sub-1/resourceGroups/rg"}, {"name", "rg"}, {"location", "westus"}}}));
  // Back-references are derived from the subnets.
  EXPECT_EQ(saved["resources"][0]["properties"]["subnets"][0]["id"], vnetId(S1, "rg", "v") + "/subnets/a");

  const auto file =
      std::filesystem::temp_directory_path() / ("topology-" + std::to_string(::getpid()) + ".json");
  cloud.saveFile(file.string());
  sim::SimCloud again;
  again.loadFile(file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(again.topology(), saved);
  EXPECT_NO_THROW(again.get(vnetId("SUB-1", "RG", "V") + "/subnets/A"));
}

TEST(TopologyTest, RefusesTopologiesAzureCouldNotHold) {
  const std::string rt = routeTableId(S1, "rg", "rt");
  struct Case {
    std::string what;
    Document topology;
  };
  const std::vector<Case> cases = {
      {"not an object", Document::array()},
      {"resource without id", topologyOf({{{"name", "x"}}})},
      {"child as a top-level resource", topologyOf({{{"id", vnetId(S1, "rg", "v") + "/subnets/a"}}})},
      {"twice the same resource (case aside)",
       topologyOf({routeTableBody(S1, "rg", "rt", "westus"), routeTableBody(S1, "RG", "RT", "westus")})},
      {"subnet on a missing route table", topologyOf({vnetBody(S1, "rg", "v", "westus", {"10.0.0.0/16"},
                                                               {subnetBody("a", "10.0.0.0/24", rt)})})},
      {"subnet on a route table of another region",
       topologyOf(
           {routeTableBody(S1, "rg", "rt", "eastus"),
            vnetBody(S1, "rg", "v", "westus", {"10.0.0.0/16"}, {subnetBody("a", "10.0.0.0/24", rt)})})},
      {"bad lock", topologyOf({}, Document{{"locks", Document::array({{{"id", "/x"}}})}})},
  };
  for (const auto& c : cases) {
    sim::SimCloud cloud;
    EXPECT_THROW(cloud.load(c.topology), std::invalid_argument) << c.what;
  }
  sim::SimCloud cloud;
  EXPECT_THROW(cloud.loadFile("/nonexistent/topology.json"), std::invalid_argument);
}

}  // namespace
}  // namespace dm::testing
