// The door the simulated cloud is reached through: in-process, or (DM_TEST_DOOR=https) over HTTPS through
// the production transport. Every other test here relies on requests taking the chosen door.
#include <gtest/gtest.h>

#include "support/sim_fixture.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

TEST(DoorTest, RequestsTakeTheChosenDoorAndAreRecordedTheSameWay) {
  sim::ArmHandlerOptions options;
  options.pageSize = 1;  // the list below needs its nextLink, which must lead back through the door
  options.operationPolls = 1;
  SimFixture sim(
      topologyOf({routeTableBody(SUB, "rg", "rt-1", LOCATION), routeTableBody(SUB, "rg", "rt-2", LOCATION),
                  vnetBody(SUB, "rg", "vnet", LOCATION, {"10.0.0.0/16"},
                           {subnetBody("s1", "10.0.1.0/24", routeTableId(SUB, "rg", "rt-1"))})}),
      options);
  {
    auto client = sim.client(SUB);
    const auto tables = client.route_tables.list("rg");
    ASSERT_EQ(tables.size(), 2u);
    auto subnet = client.subnets.get("rg", "vnet", "s1");
    subnet.setRouteTable(tables[1]);
    client.subnets.begin_create_or_update("rg", "vnet", "s1", subnet).result();
    const auto after = client.subnets.get("rg", "vnet", "s1");
    ASSERT_TRUE(after.route_table.has_value());
    EXPECT_EQ(after.route_table->id, routeTableId(SUB, "rg", "rt-2"));
  }
  const auto requests = sim.requests();
  ASSERT_GE(requests.size(), 6u) << "two list pages, a GET, a PUT, a poll or more, a GET";

  if (!httpsDoorChosen()) {
    EXPECT_EQ(sim.door(), nullptr);
    EXPECT_EQ(azure::ArmContext::current().transport().get(), &sim.transport());
    return;
  }
  ASSERT_NE(sim.door(), nullptr);
  EXPECT_NE(azure::ArmContext::current().transport().get(), &sim.transport());
  std::vector<std::string> served;
  for (const auto& request : sim.door()->served()) {
    served.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    EXPECT_FALSE(request.clientRequestId.empty())
        << request.target << " did not come through the production chain";
  }
  EXPECT_EQ(served, requests);
  EXPECT_EQ(sim.door()->connectionCount(), 1u) << "one kept-alive connection for the whole exchange";
}

TEST(DoorTest, AnUnknownDoorIsRefused) {
  const char* saved = std::getenv("DM_TEST_DOOR");
  const std::string previous = saved ? saved : "";
  setenv("DM_TEST_DOOR", "htps", 1);
  EXPECT_THROW(httpsDoorChosen(), std::invalid_argument);
  setenv("DM_TEST_DOOR", "in-process", 1);
  EXPECT_FALSE(httpsDoorChosen());
  setenv("DM_TEST_DOOR", "https", 1);
  EXPECT_TRUE(httpsDoorChosen());
  if (saved) {
    setenv("DM_TEST_DOOR", previous.c_str(), 1);
  } else {
    unsetenv("DM_TEST_DOOR");
  }
}

}  // namespace
}  // namespace dm::testing
