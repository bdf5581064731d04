// Look-ups and VNet lock removal on the simulated cloud.
#include <gtest/gtest.h>

#include "sim/handler.hpp"

#include "unit/peerings/peering_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

TEST(LookupsTest, GetVnetMatchesTheNameExactly) {
  PeeringFixture f;
  auto client = f.client(SUB_A);
  EXPECT_EQ(SwitchTraffic::getVnet("plain-vnet", client)->id, f.world.plain);
  EXPECT_FALSE(SwitchTraffic::getVnet("Plain-VNet", client).has_value());
  EXPECT_FALSE(SwitchTraffic::getVnet("hub-vnet", client).has_value());  // another subscription
}

TEST(LookupsTest, GetRemotePeeringFindsTheEndPointingBackWhateverTheCapitals) {
  PeeringFixture f;
  // The hub has three peerings; the one back to the spoke names the spoke's group "RG-SPOKE".
  const std::string localPeering = f.world.spoke + "/virtualNetworkPeerings/spoke-to-hub";
  const std::string hubAsWritten = vnetId(SUB_B, "rg-HUB", "hub-vnet");
  const auto remote = SwitchTraffic::getRemotePeering(nullptr, hubAsWritten, localPeering);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->remoteRgName, "rg-HUB");  // as the caller wrote it, not as Azure stores it
  EXPECT_EQ(remote->remoteVnetName, "hub-vnet");
  EXPECT_EQ(remote->remotePeeringName, "hub-to-spoke");
  EXPECT_EQ(remote->remotePeering.allow_gateway_transit, true);
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "debug|  local subscription id: " + SUB_A, "debug|  local resource group: rg-spoke",
                               "debug|  local vnet name: spoke-vnet", "debug|  local peering name: spoke-to-hub",
                               "debug|  expected remote subscription id: " + SUB_B,
                               "debug|  expected remote resource group: rg-HUB",
                               "debug|  expected remote vnet name: hub-vnet", "debug|  remote peering name: hub-to-spoke"}));
}

TEST(LookupsTest, GetRemotePeeringWithoutAnEndPointingBackGivesNothing) {
  PeeringFixture f;
  const auto remote = SwitchTraffic::getRemotePeering(
      nullptr, f.world.vhub, f.world.spoke + "/virtualNetworkPeerings/spoke-to-vhub");
  EXPECT_FALSE(remote.has_value());
  EXPECT_EQ(f.log.texts("info"), std::vector<std::string>{"  failed to found remote peering info for spoke-to-vhub"});
  EXPECT_THROW(SwitchTraffic::getRemotePeering(nullptr, f.world.hub, "/subscriptions/short"), LookupError);
}

TEST(LookupsTest, IsVnetWithVngTellsNoneVpnAndExpressRoute) {
  PeeringFixture f;
  struct Case {
    std::string vnet;
    std::string subscription;
    std::string type;
    bool expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {f.world.spoke, SUB_A, SwitchTraffic::VPN, false, "- vnet spoke-vnet has no VNG"},
      {f.world.hub, SUB_B, SwitchTraffic::VPN, true, "- vnet hub-vnet has VNG - Vpn"},
      {f.world.hub, SUB_B, SwitchTraffic::ER, false, "- vnet hub-vnet has VNG but NOT type ExpressRoute"},
      {f.world.er, SUB_B, SwitchTraffic::ER, true, "- vnet er-vnet has VNG - ExpressRoute"},
      {f.world.er, SUB_B, "expressroute", false, "- vnet er-vnet has VNG but NOT type expressroute"},
      // The query runs in the credential's subscription only: the hub's gateway is not seen from A.
      {f.world.hub, SUB_A, SwitchTraffic::VPN, false, "- vnet hub-vnet has no VNG"},
  };
  for (const auto& c : cases) {
    f.log.clear();
    EXPECT_EQ(SwitchTraffic::isVnetWithVng(f.cred(c.subscription), f.vnet(c.vnet), c.type), c.expected) << c.line;
    EXPECT_EQ(f.log.texts(), std::vector<std::string>{c.line});
  }
}

TEST(VnetLockTest, RemovesTheFirstLockOnlyAndHonoursDryRun) {
  const std::string hub = PeeringWorld().hub;
  PeeringFixture f(Document::array({lockBody(hub, "first"), lockBody(hub, "second", "ReadOnly")}));
  SwitchTraffic::deleteVnetLock(f.cred(SUB_B), f.vnet(hub), 2);
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"  - Delete vnet lock in hub-vnet", "    delete lock first"}));
  ASSERT_EQ(f.sim->snapshot()["locks"].size(), 1u);
  EXPECT_EQ(f.sim->snapshot()["locks"][0]["name"], "second");

  f.log.clear();
  SwitchTraffic::DryRun = true;
  SwitchTraffic::deleteVnetLock(f.cred(SUB_B), f.vnet(hub));
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Delete vnet lock in hub-vnet", "  delete lock second"}));
  EXPECT_EQ(f.sim->snapshot()["locks"].size(), 1u);

  f.log.clear();
  SwitchTraffic::DryRun = false;
  SwitchTraffic::deleteVnetLock(f.cred(SUB_A), f.vnet(f.world.plain));
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Delete vnet lock in plain-vnet", "  no vnet lock found"}));

  f.log.clear();
  f.sim->transport().clearRequests();
  SwitchTraffic::deleteVnetLock(f.cred(SUB_A), std::nullopt);
  SwitchTraffic::deleteVnetLock(nullptr, f.vnet(f.world.plain));
  f.sim->transport().clearRequests();
  SwitchTraffic::deleteVnetLock(nullptr, std::nullopt, 4);
  EXPECT_EQ(f.log.texts(), std::vector<std::string>{});
  EXPECT_TRUE(f.sim->transport().requests().empty());
}

// Refuses lock deletions, as a principal without the right to delete locks sees Azure do.
class RefuseLockDeletes : public sim::Handler {
 public:
  explicit RefuseLockDeletes(std::shared_ptr<sim::Handler> next) : next_(std::move(next)) {}
  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    if (request.method == "DELETE" && request.url.find("/locks/") != std::string::npos) {
      return {403, {}, R"({"error":{"code":"AuthorizationFailed","message":"no right to delete locks"}})"};
    }
    return next_->handle(request);
  }

 private:
  std::shared_ptr<sim::Handler> next_;
};

TEST(VnetLockTest, AFailedDeleteIsLoggedWithItsIndentAndTheCallReturns) {
  const std::string hub = PeeringWorld().hub;
  PeeringFixture f(Document::array({lockBody(hub, "keep")}));
  auto arm = std::shared_ptr<sim::Handler>(&f.sim->handler(), [](sim::Handler*) {});
  f.sim->transport().route("management.azure.com", std::make_shared<RefuseLockDeletes>(arm));
  SwitchTraffic::deleteVnetLock(f.cred(SUB_B), f.vnet(hub), 2);
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{"info|  - Delete vnet lock in hub-vnet", "info|    delete lock keep",
                                                     "error|    **Error** (AuthorizationFailed) no right to delete locks"}));
  EXPECT_EQ(f.sim->snapshot()["locks"].size(), 1u);
}

TEST(VnetLockTest, AFailedRemoteLockStepLeavesThatPeeringAloneAndUnrecorded) {
  const std::string hub = PeeringWorld().hub;
  PeeringFixture f(Document::array({lockBody(hub, "hub-lock")}));
  // The far subscription's VNets cannot be listed: the lock step fails for the hub peering only.
  class RefuseListing : public sim::Handler {
   public:
    explicit RefuseListing(std::shared_ptr<sim::Handler> next) : next_(std::move(next)) {}
    azure::HttpResponse handle(const azure::HttpRequest& request) override {
      if (request.method == "GET" && azure::UrlParts::parse(request.url).path ==
                                         "/subscriptions/" + SUB_B + "/providers/Microsoft.Network/virtualNetworks") {
        return {403, {}, R"({"error":{"code":"AuthorizationFailed","message":"cannot list"}})"};
      }
      return next_->handle(request);
    }

   private:
    std::shared_ptr<sim::Handler> next_;
  };
  auto arm = std::shared_ptr<sim::Handler>(&f.sim->handler(), [](sim::Handler*) {});
  f.sim->transport().route("management.azure.com", std::make_shared<RefuseListing>(arm));
  const Document yaml = {{"delete_peering", "all"}, {"delete_vnet_lock", true}};
  const Document records = SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["localPeeringName"], "spoke-to-plain");
  EXPECT_EQ(f.log.texts("error"), std::vector<std::string>{"  **Error** (AuthorizationFailed) cannot list"});
  const auto view = f.peeringView();
  EXPECT_EQ(view["spoke-vnet"]["spoke-to-hub"]["state"], "Connected");
  EXPECT_EQ(view["hub-vnet"]["hub-to-spoke"]["state"], "Connected");
  EXPECT_FALSE(view["spoke-vnet"].contains("spoke-to-plain"));
}

}  // namespace
}  // namespace dm::testing
