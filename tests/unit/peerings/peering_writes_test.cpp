// Peering writes that can be trusted: awaited to their end, guarded against changes made meanwhile,
// re-created whole, written to the right remote end, and not repeated when already done.
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/peerings/peering_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

const Document DELETE_ALL = {{"delete_peering", "all"}, {"delete_vnet_lock", false}};

std::string peeringId(const std::string& vnet, const std::string& name) {
  return vnet + "/virtualNetworkPeerings/" + name;
}

// A peering as the cloud holds it, without what Azure rewrites on any write (a re-created peering is a
// new resource with a new GUID), as plain JSON: a re-created one may list its members in another order.
nlohmann::json settled(SimFixture& sim, const std::string& id) {
  Document body = sim.cloud().get(id);
  body.erase("etag");
  body["properties"].erase("provisioningState");
  body["properties"].erase("resourceGuid");
  return nlohmann::json::parse(body.dump());
}

bool hasPeering(SimFixture& sim, const std::string& id) {
  try {
    sim.cloud().get(id);
    return true;
  } catch (const sim::SimError&) {
    return false;
  }
}

// spoke-to-plain and plain-to-spoke peer only some subnets, with the settings Azure returns for them.
Document subnetPeeringTopology(const PeeringWorld& w) {
  Document topology = peeringTopology(w);
  for (auto& resource : topology["resources"]) {
    if (resource["id"] == w.plain) {
      Document web = subnetBody("web", "10.2.0.0/24");
      web["id"] = w.plain + "/subnets/web";
      resource["properties"]["subnets"].push_back(web);
    }
    for (auto& peering : resource["properties"]["virtualNetworkPeerings"]) {
      const std::string name = peering["name"];
      if (name != "spoke-to-plain" && name != "plain-to-spoke") continue;
      const bool local = name == "spoke-to-plain";
      Document& props = peering["properties"];
      props["peerCompleteVnets"] = false;
      props["localSubnetNames"] = Document::array({local ? "app" : "web"});
      props["remoteSubnetNames"] = Document::array({local ? "web" : "app"});
      props["enableOnlyIPv6Peering"] = false;
      props["doNotVerifyRemoteGateways"] = true;
      props["peeringSyncLevel"] = "FullyInSync";
      props["resourceGuid"] =
          local ? "5c4d3b2a-1f0e-4d9c-8b7a-695847362514" : "1a2b3c4d-5e6f-4a0b-9c8d-7e6f5a4b3c2d";
      props["remoteAddressSpace"] = {
          {"addressPrefixes", Document::array({local ? "10.2.0.0/24" : "10.1.0.0/24"})}};
      props["remoteVirtualNetworkAddressSpace"] = {
          {"addressPrefixes", Document::array({local ? "10.2.0.0/16" : "10.1.0.0/16"})}};
    }
  }
  return topology;
}

TEST(PeeringWritesTest, ARecreatedPeeringIsTheOneThatWasDeletedSubnetSettingsIncluded) {
  PeeringWorld world;
  PeeringFixture f(Document::array(), true, subnetPeeringTopology(world));
  const std::vector<std::string> ids = {
      peeringId(world.spoke, "spoke-to-plain"), peeringId(world.plain, "plain-to-spoke"),
      peeringId(world.spoke, "spoke-to-hub"), peeringId(world.hub, "hub-to-spoke")};
  std::map<std::string, nlohmann::json> before;
  for (const auto& id : ids) before[id] = settled(*f.sim, id);

  const Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(world.spoke), nullptr, CONTROLLER_PREFIX);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["localPeeringBody"]["properties"]["localSubnetNames"], Document::array({"app"}));
  EXPECT_EQ(records[1]["remotePeeringBody"]["properties"]["remoteSubnetNames"], Document::array({"app"}));
  for (const auto& id : ids) ASSERT_FALSE(hasPeering(*f.sim, id)) << id;

  f.sim->transport().clearRequests();
  SwitchTraffic::addPeerings(records);
  EXPECT_EQ(f.log.texts("error"), std::vector<std::string>{});
  for (const auto& id : ids) EXPECT_EQ(settled(*f.sim, id), before[id]) << id;
}

TEST(PeeringWritesTest, RecordsWithoutTheBodyStillRecreateFromTheFourFlags) {
  PeeringFixture f;
  const auto before = f.peeringView();
  Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  // An undo file written before the bodies were kept holds the ten keys only.
  for (auto& record : records) {
    record.erase("localPeeringBody");
    record.erase("remotePeeringBody");
  }
  f.log.clear();
  SwitchTraffic::addPeerings(records);
  EXPECT_EQ(f.log.texts("error"), std::vector<std::string>{});
  EXPECT_EQ(f.peeringView(), before);
}

TEST(PeeringWritesTest, AddPeeringsRunAgainWritesNothingAndLogsTheSame) {
  PeeringFixture f;
  const Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  SwitchTraffic::addPeerings(records);
  const auto restored = f.sim->snapshot();
  const auto lines = f.log.texts();
  f.log.clear();
  f.sim->transport().clearRequests();

  SwitchTraffic::addPeerings(records);
  EXPECT_EQ(f.sim->writes(), std::vector<std::string>{});
  EXPECT_EQ(f.sim->snapshot(), restored);
  const std::vector<std::string> restoreLines(std::find(lines.begin(), lines.end(), "- Restore peerings"),
                                              lines.end());
  EXPECT_EQ(f.log.texts(), restoreLines);

  // One end changed by hand since: written back to its record, the other end left alone.
  f.sim->cloud().withState([&](sim::CloudState& state) {
    auto ref = sim::ResourceRef::parse(peeringId(f.world.spoke, "spoke-to-plain"));
    (*state.findChild(*ref))["properties"]["allowForwardedTraffic"] = true;
  });
  f.sim->transport().clearRequests();
  SwitchTraffic::addPeerings(records);
  EXPECT_EQ(f.sim->writes(), std::vector<std::string>{"PUT " + peeringId(f.world.spoke, "spoke-to-plain")});
  EXPECT_EQ(f.sim->snapshot(), restored);
}

TEST(PeeringWritesTest, TheRemoteEndIsFoundByTheWholeVnetId) {
  // A spoke in a third subscription, built from the same template: same group, same VNet name. The hub
  // lists its peering to that twin first.
  PeeringWorld world;
  const std::string SUB_C = "cccccccc-0000-4000-8000-00000000000c";
  const std::string twin = vnetId(SUB_C, "rg-spoke", "spoke-vnet");
  Document topology = peeringTopology(world);
  for (auto& resource : topology["resources"]) {
    if (resource["id"] == world.hub) {
      auto& list = resource["properties"]["virtualNetworkPeerings"];
      list.insert(list.begin(), peeringBody(world.hub, "hub-to-twin", twin, true, false));
    }
  }
  Document twinVnet = vnetBody(SUB_C, "rg-spoke", "spoke-vnet", "westus", {"10.1.0.0/16"});
  twinVnet["properties"]["virtualNetworkPeerings"].push_back(
      peeringBody(twin, "twin-to-hub", world.hub, false, true));
  topology["resources"].push_back(twinVnet);
  PeeringFixture f(Document::array(), true, topology);

  const auto remote =
      SwitchTraffic::getRemotePeering(f.cred(SUB_B), world.hub, peeringId(world.spoke, "spoke-to-hub"));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->remotePeeringName, "hub-to-spoke");

  const Document yaml = {{"delete_peering", "transit"}, {"delete_vnet_lock", false}};
  const Document records =
      SwitchTraffic::deletePeerings(yaml, SUB_A, f.vnet(world.spoke), nullptr, CONTROLLER_PREFIX);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["remotePeeringName"], "hub-to-spoke");
  EXPECT_FALSE(hasPeering(*f.sim, peeringId(world.hub, "hub-to-spoke")));
  EXPECT_TRUE(hasPeering(*f.sim, peeringId(world.hub, "hub-to-twin"))) << "the twin spoke keeps its hub";
  EXPECT_EQ(f.sim->cloud().get(peeringId(twin, "twin-to-hub"))["properties"]["peeringState"], "Connected");
}

TEST(PeeringWritesTest, AFailedCreateOrDeleteOperationIsAnErrorNeverTakenAsDone) {
  PeeringFixture f;
  const Document records =
      SwitchTraffic::deletePeerings(DELETE_ALL, SUB_A, f.vnet(f.world.spoke), nullptr, CONTROLLER_PREFIX);
  f.sim->faults().add(sim::FaultSet::parse(Document::parse(
      R"([{"method": "PUT", "path": "*/virtualNetworkPeerings/hub-to-spoke", "operation": "Failed", "times": 1}])")));
  f.log.clear();
  SwitchTraffic::addPeerings(records);
  const auto errors = f.log.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("  **Error** Failed to add peering hub-to-spoke -(InternalServerError) ", 0), 0u)
      << errors[0];
  EXPECT_FALSE(hasPeering(*f.sim, peeringId(f.world.hub, "hub-to-spoke")));
  EXPECT_TRUE(hasPeering(*f.sim, peeringId(f.world.spoke, "spoke-to-plain"))) << "the next record goes on";
}

TEST(RemoteGatewayWritesTest, AnOperationThatEndsFailedOrCanceledIsAnAlertAndNotRecorded) {
  for (const std::string end : {"Failed", "Canceled"}) {
    PeeringFixture f;
    f.sim->faults().add(sim::FaultSet::parse(Document::parse(
        R"([{"method": "PUT", "path": "*/virtualNetworkPeerings/spoke-to-hub", "operation": ")" + end +
        R"(", "times": 1}])")));
    auto client = f.client(SUB_A);
    const Document records = SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke));
    EXPECT_TRUE(records.empty()) << end;
    const auto warnings = f.log.texts("warning");
    ASSERT_EQ(warnings.size(), 1u) << end;
    EXPECT_EQ(
        warnings[0].rfind(
            "  **Alert** (" + std::string(end == "Failed" ? "InternalServerError" : "Canceled") + ") ", 0),
        0u)
        << warnings[0];
    EXPECT_EQ(f.peeringView()["spoke-vnet"]["spoke-to-hub"]["useRemote"], true) << end;
  }
  // The restore's write failing is an alert too, and the flag stays off.
  PeeringFixture f;
  auto client = f.client(SUB_A);
  const Document records = SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke));
  f.sim->faults().add(sim::FaultSet::parse(Document::parse(
      R"([{"method": "PUT", "path": "*/virtualNetworkPeerings/spoke-to-hub", "operation": "Failed", "times": 1}])")));
  f.log.clear();
  SwitchTraffic::restoreUseRemoteGwInPeering(client, records);
  ASSERT_EQ(f.log.texts("warning").size(), 1u);
  EXPECT_EQ(f.peeringView()["spoke-vnet"]["spoke-to-hub"]["useRemote"], false);
}

TEST(RemoteGatewayWritesTest, RestoreOfAPeeringAlreadyRestoredWritesNothing) {
  PeeringFixture f;
  auto client = f.client(SUB_A);
  const Document records = SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke));
  SwitchTraffic::restoreUseRemoteGwInPeering(client, records);
  f.log.clear();
  f.sim->transport().clearRequests();
  SwitchTraffic::restoreUseRemoteGwInPeering(client, records);
  EXPECT_EQ(f.log.texts(), (std::vector<std::string>{"- Restore use_remote_gateways in peering",
                                                     "  set use_remote_gateways to True in spoke-to-hub"}));
  EXPECT_EQ(f.sim->writes(), std::vector<std::string>{});
}

TEST(RemoteGatewayWritesTest, AChangeMadeMeanwhileIsKeptAndTheFlagWrittenOverIt) {
  struct Case {
    std::string what;
    int meddles;  // other writes, each just before one of ours
    bool recorded;
  };
  for (const Case& c : {Case{"once: read again and written", 1, true},
                        Case{"twice: stopped, naming the peering", 2, false}}) {
    PeeringFixture f;
    const std::string id = peeringId(f.world.spoke, "spoke-to-hub");
    f.sim->meddle("*/virtualNetworkPeerings/spoke-to-hub", c.meddles, [&id](sim::SimCloud& cloud) {
      Document peering = cloud.get(id);
      peering["properties"]["allowForwardedTraffic"] = true;
      cloud.put(id, peering);
    });
    auto client = f.client(SUB_A);
    const Document records = SwitchTraffic::disableUseRemoteGwInPeering(SUB_A, client, f.vnet(f.world.spoke));
    EXPECT_EQ(records.size(), c.recorded ? 1u : 0u) << c.what;
    const auto view = f.peeringView()["spoke-vnet"]["spoke-to-hub"];
    EXPECT_EQ(view["forwarded"], true) << c.what << ": the other change is never overwritten";
    EXPECT_EQ(view["useRemote"], !c.recorded) << c.what;
    const auto warnings = f.log.texts("warning");
    if (c.recorded) {
      EXPECT_EQ(warnings, std::vector<std::string>{}) << c.what;
      EXPECT_EQ(records[0]["localPeering"]["use_remote_gateways"], true);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.what;
      EXPECT_EQ(
          warnings[0],
          "  **Alert** (PreconditionFailed) peering spoke-to-hub of spoke-vnet was changed by someone else "
          "twice while it was being written; it was left as it is");
    }
  }
}

}  // namespace
}  // namespace dm::testing
