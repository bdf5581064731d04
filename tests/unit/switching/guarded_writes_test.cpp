// Subnet and route-table writes that can be trusted: awaited to their end, never overwriting a change
// someone else made meanwhile, and not repeated by a restore that finds the value already back.
#include "spoke_topology.hpp"
#include "support/sim_fixture.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

constexpr const char* RG = "rg-guard";

Topology tablesTopology() {
  Topology t;
  t.table(RG, "spoke1-main-1", nullptr, false)
      .table(RG, "spoke1-main-2", nullptr, false)
      .vnet(RG, "spoke1", "10.1.0.0/16", {{"a", "10.1.1.0/24", ""}});
  return t;
}

const std::vector<std::string> STAGED = {std::string("spoke1-main-1:") + RG,
                                         std::string("spoke1-main-2:") + RG};

class GuardedWritesTest : public SwitchingTest {
 protected:
  std::optional<bool> flagOf(const std::string& table) {
    return client().route_tables.get(RG, table).disable_bgp_route_propagation;
  }
  Document disable() {
    return SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
        {{"revert", false}}, client(), vnet(RG, "spoke1"), STAGED, Document::object(), true);
  }
  void fault(const std::string& json) { sim().faults().add(sim::FaultSet::parse(Document::parse(json))); }
};

TEST_F(GuardedWritesTest, APropagationWriteWhoseOperationEndsFailedIsAnAlertAndNotRecorded) {
  for (const std::string end : {"Failed", "Canceled"}) {
    start(tablesTopology());
    logs.clear();
    fault(R"([{"method": "PUT", "path": "*/routeTables/spoke1-main-1", "operation": ")" + end +
          R"(", "times": 1}])");
    const Document records = disable();
    ASSERT_EQ(records.size(), 1u) << end;
    EXPECT_EQ(records[0]["route_table_name"], "spoke1-main-2") << end;
    const auto text = lines();
    ASSERT_EQ(text.size(), 5u) << end;
    EXPECT_EQ(text[1], "info|  disable propagate-gateway-route in spoke1-main-1");
    EXPECT_EQ(text[2], "info|  **Alert** spoke1-main-1 not found");
    EXPECT_EQ(text[3].rfind("debug|  **Alert** (" +
                                std::string(end == "Failed" ? "InternalServerError" : "Canceled") + ") ",
                            0),
              0u)
        << text[3];
    EXPECT_EQ(flagOf("spoke1-main-1"), std::optional<bool>(false)) << end << ": left as it was";

    // The restore's write failing is reported the same way; the table stays off.
    fault(R"([{"method": "PUT", "path": "*/routeTables/spoke1-main-2", "operation": ")" + end +
          R"(", "times": 1}])");
    logs.clear();
    SwitchTraffic::restoreRouteTablePropagationInVnet(client(), records);
    EXPECT_EQ(lines()[2], "info|  **Alert** spoke1-main-2 not found") << end;
    EXPECT_EQ(flagOf("spoke1-main-2"), std::optional<bool>(true)) << end;
  }
}

TEST_F(GuardedWritesTest, ARestoreFindingTheTableAlreadyOnWritesNothingAndLogsTheSame) {
  start(tablesTopology());
  const Document records = disable();
  SwitchTraffic::restoreRouteTablePropagationInVnet(client(), records);
  const Document restored = snapshot();
  logs.clear();
  clearRequests();
  SwitchTraffic::restoreRouteTablePropagationInVnet(client(), records);
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Restore propagate-gateway-route in UDR route table",
                                               "info|  enable propagate-gateway-route in spoke1-main-1",
                                               "info|  enable propagate-gateway-route in spoke1-main-2"}));
  EXPECT_EQ(changeRequests(), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), restored);
}

TEST_F(GuardedWritesTest, ATableChangedMeanwhileKeepsThatChangeOrStopsAfterTheSecondTry) {
  struct Case {
    std::string what;
    int meddles;
    bool recorded;
  };
  for (const Case& c : {Case{"once: read again and written over the change", 1, true},
                        Case{"twice: stopped, naming the table", 2, false}}) {
    start(tablesTopology());
    logs.clear();
    const std::string id = rtId(RG, "spoke1-main-1");
    sim().meddle("*/routeTables/spoke1-main-1", c.meddles, [&id](sim::SimCloud& cloud) {
      Document table = cloud.get(id);
      table["tags"] = {{"owner", "someone-else"}};
      cloud.put(id, table);
    });
    const Document records = disable();
    EXPECT_EQ(records.size(), c.recorded ? 2u : 1u) << c.what;
    const auto table = client().route_tables.get(RG, "spoke1-main-1");
    EXPECT_EQ(table.tags, (Document{{"owner", "someone-else"}})) << c.what << ": never overwritten";
    EXPECT_EQ(table.disable_bgp_route_propagation, std::optional<bool>(c.recorded)) << c.what;
    if (!c.recorded) {
      EXPECT_EQ(lines()[3],
                "debug|  **Alert** (PreconditionFailed) route table spoke1-main-1 was changed by someone "
                "else twice "
                "while it was being written; it was left as it is");
    }
  }
}

class GuardedSubnetTest : public SwitchingTest {
 protected:
  void forward() {
    Document map = Document::object();
    auto found = SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);
    logs.clear();
    SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), vnet(RG1, "spoke1"), map,
                                           found.orgRouteTableInfo);
  }
};

TEST_F(GuardedSubnetTest, ASubnetChangedMeanwhileIsMovedOverTheChangeButNeverOffAnotherTable) {
  const std::string app = subnetId(RG1, "spoke1", "app");
  // Someone adds a service endpoint: the move is made again on the fresh read, keeping it.
  start(spokeTopology());
  sim().meddle("*/subnets/app", 1, [&app](sim::SimCloud& cloud) {
    Document subnet = cloud.get(app);
    subnet["properties"]["serviceEndpoints"] = Document::array({{{"service", "Microsoft.Storage"}}});
    cloud.put(app, subnet);
  });
  forward();
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
  EXPECT_EQ(sim().cloud().get(app)["properties"]["serviceEndpoints"][0]["service"], "Microsoft.Storage");

  // Someone moves the subnet to another table: not ours to override; the switch stops naming it.
  start(spokeTopology());
  sim().meddle("*/subnets/app", 1, [&app](sim::SimCloud& cloud) {
    Document subnet = cloud.get(app);
    subnet["properties"]["routeTable"]["id"] = rtId(RG1, "rt-unused");
    cloud.put(app, subnet);
  });
  const std::string error = errorOf([&] { forward(); });
  EXPECT_EQ(error,
            "(PreconditionFailed) subnet app of spoke1 was changed by someone else while it was being "
            "written, and no longer holds the value the change was made from; it was left as it is");
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-unused");
}

TEST_F(GuardedSubnetTest, ASubnetWriteWhoseOperationFailsStopsTheSwitchAtThatSubnet) {
  start(spokeTopology());
  sim().faults().add(sim::FaultSet::parse(
      Document::parse(R"([{"method": "PUT", "path": "*/subnets/db", "operation": "Failed", "times": 1}])")));
  const std::string error = errorOf([&] { forward(); });
  EXPECT_EQ(error.rfind("(InternalServerError) ", 0), 0u) << error;
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
  EXPECT_EQ(tableOf(RG1, "spoke1", "db"), "rt-db");
}

}  // namespace
}  // namespace dm::testing
