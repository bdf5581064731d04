#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;

constexpr const char* RG = "rg-prop";

// spoke1's staged tables with every starting flag: off, already on, and left out of the topology (the
// simulator then fills false, as Azure does, so it reads as off).
Topology propagationTopology() {
  Topology t;
  t.table(RG, "spoke1-main-1", nullptr, false)
      .table(RG, "spoke1-main-2", nullptr, true)
      .table(RG, "rt-a-z", nullptr, false)
      .table(RG, "rt-b-z", nullptr, nullptr)
      .table(RG, "rt-c-z", nullptr, true)
      .vnet(RG, "spoke1", "10.1.0.0/16", {{"a", "10.1.1.0/24", ""}});
  return t;
}

Document propRecord(const std::string& table, bool before) {
  return Document{{"vnet", "spoke1"},
                  {"resource_group", RG},
                  {"route_table_name", table},
                  {"disable_bgp_route_propagation", before}};
}

class PropagationTest : public SwitchingTest {
 protected:
  std::optional<bool> flagOf(const std::string& table) {
    return client().route_tables.get(RG, table).disable_bgp_route_propagation;
  }
  const std::vector<std::string> staged = {std::string("spoke1-main-1:") + RG,
                                           std::string("spoke1-main-2:") + RG};
  // Original -> staged, as a forward discovery leaves it; rt-gone-z does not exist.
  const Document forwardMap = {
      {"rt-a", "rt-a-z"}, {"rt-gone", "rt-gone-z"}, {"rt-b", "rt-b-z"}, {"rt-c", "rt-c-z"}};
};

TEST_F(PropagationTest, DisableRecordsOnlyTheTablesItChangedInOrder) {
  start(propagationTopology());
  const std::string notFound = errorOf([&] { client().route_tables.get(RG, "rt-gone-z"); });
  Document records = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      {{"revert", false}}, client(), vnet(RG, "spoke1"), staged, forwardMap, true);

  EXPECT_EQ(records, (Document{propRecord("spoke1-main-1", false), propRecord("rt-a-z", false),
                               propRecord("rt-b-z", false)}));
  EXPECT_EQ(records[0].dump(), propRecord("spoke1-main-1", false).dump());  // key order too
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"info|- Disable propagate-gateway-route in UDR route table",
                                      "info|  disable propagate-gateway-route in spoke1-main-1",
                                      "info|  disable propagate-gateway-route in rt-a-z",
                                      "info|  **Alert** rt-gone-z not found", "debug|  **Alert** " + notFound,
                                      "info|  disable propagate-gateway-route in rt-b-z"}));
  for (const char* table : {"spoke1-main-1", "spoke1-main-2", "rt-a-z", "rt-b-z", "rt-c-z"}) {
    EXPECT_EQ(flagOf(table), std::optional<bool>(true)) << table;
  }
}

TEST_F(PropagationTest, RestoreEnablesEveryRecordedTableWhateverTheRecordSays) {
  start(propagationTopology());
  Document records = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      {{"revert", false}}, client(), vnet(RG, "spoke1"), staged, forwardMap, true);
  records.push_back(propRecord("rt-gone-z", true));
  records.push_back(propRecord("rt-c-z", true));
  const std::string notFound = errorOf([&] { client().route_tables.get(RG, "rt-gone-z"); });
  logs.clear();
  SwitchTraffic::restoreRouteTablePropagationInVnet(client(), records);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"info|- Restore propagate-gateway-route in UDR route table",
                                      "info|  enable propagate-gateway-route in spoke1-main-1",
                                      "info|  enable propagate-gateway-route in rt-a-z",
                                      "info|  enable propagate-gateway-route in rt-b-z",
                                      "info|  **Alert** rt-gone-z not found", "debug|  **Alert** " + notFound,
                                      "info|  enable propagate-gateway-route in rt-c-z"}));
  for (const char* table : {"spoke1-main-1", "rt-a-z", "rt-b-z", "rt-c-z"}) {
    EXPECT_EQ(flagOf(table), std::optional<bool>(false)) << table;
  }
  EXPECT_EQ(flagOf("spoke1-main-2"), std::optional<bool>(true));  // never recorded, never touched

  Document broken = Document::array({{{"route_table_name", "rt-a-z"}}});
  EXPECT_THROW(SwitchTraffic::restoreRouteTablePropagationInVnet(client(), broken), LookupError);
}

TEST_F(PropagationTest, RevertArgumentsWalkTheMapKeysAndEnableWalksBack) {
  start(propagationTopology());
  // Staged -> original, as a revert discovery leaves it.
  const Document revertMap = {{"rt-a-z", "rt-a"}, {"rt-c-z", "rt-c"}};
  Document records = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      {{"revert", true}}, client(), vnet(RG, "spoke1"), {}, revertMap, false);
  EXPECT_EQ(records, Document::array({propRecord("rt-c-z", true)}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Enable propagate-gateway-route in UDR route table",
                                               "info|  enable propagate-gateway-route in rt-c-z"}));
  EXPECT_EQ(flagOf("rt-c-z"), std::optional<bool>(false));
}

TEST_F(PropagationTest, DryRunReadsLogsAndRecordsButWritesNothing) {
  start(propagationTopology());
  const Document before = snapshot();
  SwitchTraffic::DryRun = true;
  Document records = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      {{"revert", false}}, client(), vnet(RG, "spoke1"), staged, forwardMap, true);
  SwitchTraffic::restoreRouteTablePropagationInVnet(client(), records);
  SwitchTraffic::DryRun = false;
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(lines().size(), 10u);
  EXPECT_EQ(changeRequests(), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PropagationTest, EmptyInputsStillLogTheHeading) {
  start(propagationTopology());
  EXPECT_EQ(SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
                Document::object(), client(), vnet(RG, "spoke1"), {}, Document::object(), true),
            Document::array());
  SwitchTraffic::restoreRouteTablePropagationInVnet(client(), Document::array());
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Disable propagate-gateway-route in UDR route table",
                                               "info|- Restore propagate-gateway-route in UDR route table"}));
  // A main table listed under another resource group is not this VNet's.
  EXPECT_EQ(SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
                Document::object(), client(), vnet(RG, "spoke1"), {"spoke1-main-1:rg-other"},
                Document::object(), true),
            Document::array());
}

}  // namespace
}  // namespace dm::testing
