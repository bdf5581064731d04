// The door the simulated cloud is reached through: in-process, or (DM_TEST_DOOR=https) over HTTPS through
// the production transport. Every other test here relies on requests taking the chosen door.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "azure/rest/client_secret_credential.hpp"
#include "dm/core/errors.hpp"
#include "sim/token_handler.hpp"
#include "support/sim_fixture.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

// Sets DM_TEST_DOOR for its lifetime.
class DoorChoice {
 public:
  explicit DoorChoice(const std::string& door) {
    if (const char* value = std::getenv("DM_TEST_DOOR")) saved_ = value;
    setenv("DM_TEST_DOOR", door.c_str(), 1);
  }
  ~DoorChoice() {
    if (saved_) {
      setenv("DM_TEST_DOOR", saved_->c_str(), 1);
    } else {
      unsetenv("DM_TEST_DOOR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// "METHOD path" of each request, as SimFixture::requests() gives them.
std::vector<std::string> linesOf(const std::vector<sim::ServedRequest>& served) {
  std::vector<std::string> lines;
  for (const auto& request : served)
    lines.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
  return lines;
}

struct Exchange {
  std::vector<std::string> requests;
  Document after;
  std::string missingError;
};

// A paged list, a subnet switch with a polled operation and a missing resource, with a token from the
// simulated authority, on the door given.
Exchange exchangeThrough(const std::string& door) {
  DoorChoice choice(door);
  auto tokens =
      std::make_shared<sim::TokenHandler>(std::vector<sim::Principal>{{"tenant-d", "app-d", "secret-d"}});
  sim::ArmHandlerOptions options;
  options.pageSize = 1;
  options.operationPolls = 2;
  options.tokenCheck = [tokens](const std::string& token) {
    return tokens->acceptsBearer("Bearer " + token);
  };
  SimFixture sim(
      topologyOf({routeTableBody(SUB, "rg", "rt-1", LOCATION), routeTableBody(SUB, "rg", "rt-2", LOCATION),
                  vnetBody(SUB, "rg", "vnet", LOCATION, {"10.0.0.0/16"},
                           {subnetBody("s1", "10.0.1.0/24", routeTableId(SUB, "rg", "rt-1"))})}),
      options);
  sim.transport().route("login.microsoftonline.com", tokens);
  Exchange out;
  {
    azure::NetworkManagementClient client(
        std::make_shared<azure::rest::ClientSecretCredential>("tenant-d", "app-d", "secret-d", "", nullptr),
        SUB);
    const auto tables = client.route_tables.list("rg");
    auto subnet = client.subnets.get("rg", "vnet", "s1");
    subnet.setRouteTable(tables.at(1));
    client.subnets.begin_create_or_update("rg", "vnet", "s1", subnet).result();
    try {
      client.route_tables.get("rg", "rt-missing");
    } catch (const AzureError& error) {
      out.missingError = error.code() + ": " + error.what();
    }
  }
  out.requests = sim.requests();
  out.after = sim.snapshot();
  if (sim.door()) {
    auto served = linesOf(sim.door()->served());
    std::sort(served.begin(), served.end());
    auto recorded = out.requests;
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(served, recorded) << "every request crossed the HTTPS servers";
  }
  return out;
}

TEST(DoorTest, BothDoorsSendTheSameRequestsAndLeaveTheSameCloud) {
  const Exchange inProcess = exchangeThrough("in-process");
  const Exchange overHttps = exchangeThrough("https");
  EXPECT_EQ(overHttps.requests, inProcess.requests);
  EXPECT_EQ(overHttps.after, inProcess.after);
  EXPECT_EQ(overHttps.missingError, inProcess.missingError);
  EXPECT_NE(inProcess.missingError.find("ResourceNotFound"), std::string::npos) << inProcess.missingError;
  ASSERT_FALSE(inProcess.requests.empty());
  EXPECT_EQ(inProcess.requests.front(), "POST /tenant-d/oauth2/v2.0/token");
}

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
  for (const auto& request : sim.door()->served()) {
    EXPECT_FALSE(request.clientRequestId.empty())
        << request.target << " did not come through the production chain";
  }
  EXPECT_EQ(linesOf(sim.door()->served()), requests);
  EXPECT_EQ(sim.door()->connectionCount(), 1u) << "one kept-alive connection for the whole exchange";
}

TEST(DoorTest, OnlyKnownDoorsAreTaken) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"https", true}, {"in-process", false}, {"", false}, {"htps", std::nullopt}, {"HTTPS", std::nullopt}};
  for (const auto& [door, https] : cases) {
    SCOPED_TRACE(door);
    DoorChoice choice(door);
    if (https) {
      EXPECT_EQ(httpsDoorChosen(), *https);
    } else {
      EXPECT_THROW(httpsDoorChosen(), std::invalid_argument);
      EXPECT_THROW(SimFixture{}, std::invalid_argument) << "a typo must not fall back to the in-process door";
    }
  }
}

}  // namespace
}  // namespace dm::testing
