// Peering deletion and re-creation, remote-gateway use, on two subscriptions of the simulated cloud.
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/peerings/peering_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

const Document DELETE_ALL = {{"delete_peering", "all"}, {"delete_vnet_lock", false}};

std::vector<std::string> keysOf(const Document& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(PeeringsTest, DeleteAllRecordsBothEndsDeletesThemAndSkipsHubAndControllerPeerings) {
  PeeringFixture f;
  auto spokeClient = f.client(SUB_A);
  const Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), &spokeClient, CONTROLLER_PREFIX);

  EXPECT_EQ(f.log.texts("info"), (std::vector<std::string>{
                                     "- Delete peerings",
                                     "  delete peering spoke-to-hub",
                                     "  delete peering hub-to-spoke",
                                     "  delete peering spoke-to-plain",
                                     "  delete peering plain-to-spoke",
                                     "  virtual hub connection spoke-to-vhub -- skipped",
                                     "  controller created peering zentrova-spoke-transit -- skipped",
                                 }));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(keysOf(records[0]),
            (std::vector<std::string>{"localSubscriptionId", "localRgName", "localVnetName",
                                      "localPeeringName", "localPeering", "remoteSubscriptionId",
                                      "remoteRgName", "remoteVnetName", "remotePeeringName", "remotePeering",
                                      "localPeeringBody", "remotePeeringBody"}));
  EXPECT_EQ(records[0]["localPeering"],
            Document::parse(R"({"id":")" + f.world.spoke + R"(/virtualNetworkPeerings/spoke-to-hub","name":"spoke-to-hub",
              "allow_virtual_network_access":true,"allow_forwarded_traffic":false,"allow_gateway_transit":false,
              "use_remote_gateways":true,"remote_virtual_network":{"id":")" + f.world.hub + R"("}})"));
  EXPECT_EQ(records[0]["remoteSubscriptionId"], SUB_B);
  EXPECT_EQ(records[0]["remoteRgName"], "RG-Hub");
  EXPECT_EQ(records[0]["remotePeeringName"], "hub-to-spoke");
  EXPECT_EQ(records[0]["remotePeering"]["allow_gateway_transit"], true);
  EXPECT_EQ(records[1]["localRgName"], "rg-spoke");
  EXPECT_EQ(records[1]["remotePeeringName"], "plain-to-spoke");

  const auto view = f.peeringView();
  EXPECT_EQ(view["spoke-vnet"].size(), 2u);  // only the hub and controller peerings are left
  EXPECT_TRUE(view["spoke-vnet"].contains("spoke-to-vhub"));
  EXPECT_FALSE(view["hub-vnet"].contains("hub-to-spoke"));
  EXPECT_TRUE(view["plain-vnet"].empty());
}

TEST(PeeringsTest, WithoutAllOnlyPeeringsToAGatewayTransitEndAreDeleted) {
  PeeringFixture f;
  auto spokeClient = f.client(SUB_A);
  const Document yaml = {{"delete_peering", "transit"}, {"delete_vnet_lock", false}};
  // No controller prefix given: the controller's peering is handled like any other (its far end has none).
  const Document records = SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(f.world.spoke), &spokeClient);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["localPeeringName"], "spoke-to-hub");
  const auto lines = f.log.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  peering between spoke-to-plain and plain-to-spoke -- skipped, as remote peer's "
                      "allow-gateway-transit flag is False"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  failed to found remote peering info for zentrova-spoke-transit"),
            lines.end());
  EXPECT_TRUE(f.peeringView()["plain-vnet"].contains("plain-to-spoke"));
}

TEST(PeeringsTest, AddPeeringsRestoresBothEndsConnectedWithTheirFlags) {
  PeeringFixture f;
  const auto before = f.peeringView();
  const Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  ASSERT_NE(f.peeringView(), before);
  f.log.clear();

  SwitchTraffic::addPeerings(records);
  EXPECT_EQ(f.peeringView(), before);
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Restore peerings",
                                                     "  add local peering spoke-to-hub to spoke-vnet",
                                                     "  add remote peering hub-to-spoke to hub-vnet",
                                                     "  add local peering spoke-to-plain to spoke-vnet",
                                                     "  add remote peering plain-to-spoke to plain-vnet"}));
}

TEST(PeeringsTest, LockOnTheRemoteVNetGoesFirstOnlyWhenAsked) {
  const Document locks = Document::array({lockBody(PeeringWorld().hub, "hub-lock")});
  {
    PeeringFixture f(locks);
    const Document yaml = {{"delete_peering", "transit"}, {"delete_vnet_lock", true}};
    const Document records = SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(f.log.texts("error"), std::vector<std::string>{});
    const auto lines = f.log.texts("info");
    const std::vector<std::string> expected = {"  - Delete vnet lock in hub-vnet", "    delete lock hub-lock",
                                               "  delete peering spoke-to-hub", "  delete peering hub-to-spoke"};
    EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end());
    EXPECT_FALSE(f.peeringView()["hub-vnet"].contains("hub-to-spoke"));
    EXPECT_TRUE(f.sim->snapshot()["locks"].empty());
  }
  {
    PeeringFixture f(locks);
    const Document yaml = {{"delete_peering", "transit"}, {"delete_vnet_lock", false}};
    const Document records = SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
    ASSERT_EQ(records.size(), 1u);  // kept: the local end is gone and must come back on revert
    const auto errors = f.log.texts("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("  **Error** Failed to delete peering hub-to-spoke -(ScopeLocked) ", 0), 0u) << errors[0];
    const auto view = f.peeringView();
    EXPECT_FALSE(view["spoke-vnet"].contains("spoke-to-hub"));
    EXPECT_EQ(view["hub-vnet"]["hub-to-spoke"]["state"], "Disconnected");
    EXPECT_EQ(f.sim->snapshot()["locks"].size(), 1u);
  }
}

TEST(PeeringsTest, DryRunLogsEverythingReturnsTheRecordsAndTouchesNothing) {
  PeeringFixture f(Document::array({lockBody(PeeringWorld().hub, "hub-lock")}));
  const Document before = f.sim->snapshot();
  const Document yaml = {{"delete_peering", "all"}, {"delete_vnet_lock", true}};
  SwitchTraffic::DryRun = true;
  const Document records = SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  EXPECT_EQ(records.size(), 2u);
  SwitchTraffic::addPeerings(records);
  auto spokeClient = f.client(SUB_A);
  const Document gwRecords =
      SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, spokeClient, f.vnet(f.world.spoke), CONTROLLER_PREFIX);
  EXPECT_EQ(gwRecords.size(), 1u);
  SwitchTraffic::restoreUseRemoteGwInPeering(spokeClient, gwRecords);

  EXPECT_EQ(f.sim->snapshot(), before);
  EXPECT_EQ(f.sim->writes(), std::vector<std::string>{});
  const auto lines = f.log.texts("info");
  for (const char* expected : {"    delete lock hub-lock", "  delete peering hub-to-spoke",
                               "  add remote peering plain-to-spoke to plain-vnet",
                               "  disable use_remote_gateways in peering spoke-to-hub",
                               "  set use_remote_gateways to True in spoke-to-hub"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

TEST(PeeringsTest, MissingRemoteCredentialSkipsThePeeringWithItsOwnError) {
  PeeringFixture f(Document::array(), /*withRemoteCredential=*/false);
  const Document records = SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["localPeeringName"], "spoke-to-plain");
  EXPECT_EQ(f.log.texts("error"),
            std::vector<std::string>{"  **Error** Cannot delete peering. Missing credential for remote subscription " + SUB_B});
  EXPECT_TRUE(f.peeringView()["spoke-vnet"].contains("spoke-to-hub"));
}

TEST(PeeringsTest, EmptyListsSayWhatThereIsNot) {
  PeeringFixture f;
  auto client = f.client(SUB_A);
  const auto noPeerings = f.vnet(f.world.transit);
  EXPECT_TRUE(SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, noPeerings, &client).empty());
  SwitchTraffic::addPeerings(Document::array());
  EXPECT_TRUE(SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, noPeerings).empty());
  SwitchTraffic::restoreUseRemoteGwInPeering(client, Document::array());
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Delete peerings", "  No peering found", "- Restore peerings",
                                                     "  no peering found", "- Disable use_remote_gateways in peerings",
                                                     "  No peering found", "- Restore use_remote_gateways in peering",
                                                     "  no peering needs to be restored"}));
  EXPECT_EQ(f.sim->writes(), std::vector<std::string>{});
}

TEST(RemoteGatewayTest, DisableThenRestoreLeavesThePeeringsAsTheyWere) {
  PeeringFixture f;
  const auto before = f.peeringView();
  auto client = f.client(SUB_A);
  const Document records =
      SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke), CONTROLLER_PREFIX);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(keysOf(records[0]), (std::vector<std::string>{"localSubscriptionId", "localRgName", "localVnetName",
                                                          "localPeeringName", "localPeering"}));
  EXPECT_EQ(records[0]["localPeering"]["use_remote_gateways"], true);
  EXPECT_EQ(f.peeringView()["spoke-vnet"]["spoke-to-hub"]["useRemote"], false);
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Disable use_remote_gateways in peerings",
                                                     "  disable use_remote_gateways in peering spoke-to-hub",
                                                     "  virtual hub connection spoke-to-vhub -- skipped",
                                                     "  controller created peering zentrova-spoke-transit -- skipped"}));
  f.log.clear();
  SwitchTraffic::restoreUseRemoteGwInPeering(client, records);
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Restore use_remote_gateways in peering",
                                                     "  set use_remote_gateways to True in spoke-to-hub"}));
  EXPECT_EQ(f.peeringView(), before);
}

TEST(RemoteGatewayTest, RestoreOfAPeeringDeletedMeanwhileIsAnAlertAndTheRestGoesOn) {
  PeeringFixture f;
  auto client = f.client(SUB_A);
  Document records = SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke));
  Document gone = records[0];
  gone["localPeeringName"] = "no-such-peering";
  records.insert(records.begin(), gone);
  f.log.clear();
  SwitchTraffic::restoreUseRemoteGwInPeering(client, records);
  const auto warnings = f.log.texts("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("  **Alert** (NotFound) ", 0), 0u) << warnings[0];
  EXPECT_EQ(f.peeringView()["spoke-vnet"]["spoke-to-hub"]["useRemote"], true);
}

}  // namespace
}  // namespace dm::testing
