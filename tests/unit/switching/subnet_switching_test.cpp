#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/faults.hpp"
#include "spoke_topology.hpp"
#include "support/sim_fixture.hpp"
#include "support/temp_dir.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::OrgRouteTableInfo;
using arm::pivotlane::SwitchTraffic;

const std::vector<std::string> FORWARD_LINES = {
    "info|- Switch subnet to route-table association",
    "info|  found Azure GatewaySubnet -- skipped ",
    "info|  switch app from rt-app to rt-app-zentrova",
    "info|  switch db from rt-db to rt-db-zentrova",
    "info|  switch web.front from rt-app to rt-app-zentrova",
    "info|  associate plain1 to spoke1-main-1",
    "info|  associate plain2 to spoke1-main-2",
    "info|  associate plain3 to spoke1-main-1",
    "info|  spoke gw subnet zentrova-spoke-gw -- skipped",
    "info|  switch grouped from rt-db to rt-db-zentrova",
    "warning|  **Alert** orphan associated to rt-nocopy not copied -- skipped",
};

// The closing discovery, given each subnet's table in spoke1's order (GatewaySubnet first).
std::vector<std::string> discoveryLines(const std::vector<std::pair<std::string, std::string>>& subnets) {
  std::vector<std::string> out = {"info|- Discover subnet to route-table association",
                                  "info|  found Azure GatewaySubnet -- skipped "};
  for (const auto& [subnet, table] : subnets) {
    out.push_back(table.empty() ? "info|  subnet " + subnet + " has no route table"
                                : "info|  subnet " + subnet + " is associated to " + table);
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::pair<std::string, std::string>> START_TABLES = {{"app", "rt-app"},
                                                                       {"db", "rt-db"},
                                                                       {"web.front", "rt-app"},
                                                                       {"plain1", ""},
                                                                       {"plain2", "spoke1-default"},
                                                                       {"plain3", ""},
                                                                       {"zentrova-spoke-gw", "rt-app"},
                                                                       {"grouped", "rt-db"},
                                                                       {"orphan", "rt-nocopy"}};

const std::vector<std::pair<std::string, std::string>> SWITCHED_TABLES = {
    {"app", "rt-app-zentrova"},      {"db", "rt-db-zentrova"},      {"web.front", "rt-app-zentrova"},
    {"plain1", "spoke1-main-1"},     {"plain2", "spoke1-main-2"},   {"plain3", "spoke1-main-1"},
    {"zentrova-spoke-gw", "rt-app"}, {"grouped", "rt-db-zentrova"}, {"orphan", "rt-nocopy"}};

class SubnetSwitchingTest : public SwitchingTest {
 protected:
  Document forward() {
    Document map = Document::object();
    auto found = SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);
    logs.clear();
    SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), vnet(RG1, "spoke1"), map,
                                           found.orgRouteTableInfo);
    return map;
  }
  void expectTables(const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [subnet, table] : expected) EXPECT_EQ(tableOf(RG1, "spoke1", subnet), table) << subnet;
  }
};

TEST_F(SubnetSwitchingTest, ForwardMovesEachSubnetAndRecordsItsAssociation) {
  start(spokeTopology());
  forward();
  EXPECT_EQ(lines(), concat(FORWARD_LINES, discoveryLines(SWITCHED_TABLES)));
  expectTables(SWITCHED_TABLES);

  // One record per switched subnet outside subnet groups, main tables alternating 0, 1, 0.
  std::vector<std::string> rnames, refs;
  for (const auto& r : tf->records) {
    rnames.push_back(r["rname"]);
    refs.push_back(r["route_table_ref"]);
  }
  EXPECT_EQ(rnames,
            (std::vector<std::string>{"spoke1_app_rt-app-zentrova", "spoke1_db_rt-db-zentrova",
                                      "spoke1_web_front_rt-app-zentrova", "spoke1_plain1_spoke1-main-1",
                                      "spoke1_plain2_spoke1-main-2", "spoke1_plain3_spoke1-main-1"}));
  EXPECT_EQ(refs, (std::vector<std::string>{
                      "module.spoke1.azurerm_route_table_zentrova_managed[\"rt-app-zentrova\"].id",
                      "module.spoke1.azurerm_route_table_zentrova_managed[\"rt-db-zentrova\"].id",
                      "module.spoke1.azurerm_route_table_zentrova_managed[\"rt-app-zentrova\"].id",
                      "module.spoke1.azurerm_route_table_zentrova_managed_main[0].id",
                      "module.spoke1.azurerm_route_table_zentrova_managed_main[1].id",
                      "module.spoke1.azurerm_route_table_zentrova_managed_main[0].id"}));
  // Keys in their order, names with dots turned to underscores, references and IDs as Azure has them.
  ASSERT_EQ(tf->records.size(), 6u);
  EXPECT_EQ(tf->records[2].dump(),
            (Document{{"vnet_name", "spoke1"},
                      {"subnet_id", subnetId(RG1, "spoke1", "web.front")},
                      {"subnet_ref", "azurerm_subnet.spoke1_web_front.id"},
                      {"route_table_id", rtId(RG1, "rt-app-zentrova")},
                      {"route_table_ref",
                       "module.spoke1.azurerm_route_table_zentrova_managed[\"rt-app-zentrova\"].id"},
                      {"rname", "spoke1_web_front_rt-app-zentrova"},
                      {"provider", "spoke_sub"}})
                .dump());
}

TEST_F(SubnetSwitchingTest, DryRunLogsAndRecordsEverythingAndChangesNothing) {
  start(spokeTopology());
  const Document before = snapshot();
  SwitchTraffic::DryRun = true;
  forward();
  SwitchTraffic::DryRun = false;
  EXPECT_EQ(lines(), concat(FORWARD_LINES, discoveryLines(START_TABLES)));
  EXPECT_EQ(tf->records.size(), 6u);
  EXPECT_EQ(changeRequests(), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SubnetSwitchingTest, RevertMovesSubnetsBackAndMainTableSubnetsToTheDefaultTable) {
  start(spokeTopology());
  forward();
  tf->records.clear();
  Document map = Document::object();
  auto found = SwitchTraffic::discoverRouteTable(client(), true, vnet(RG1, "spoke1"), map);
  logs.clear();
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), true, client(), vnet(RG1, "spoke1"), map,
                                         found.orgRouteTableInfo);

  const std::vector<std::pair<std::string, std::string>> reverted = {{"app", "rt-app"},
                                                                     {"db", "rt-db"},
                                                                     {"web.front", "rt-app"},
                                                                     {"plain1", "spoke1-default"},
                                                                     {"plain2", "spoke1-default"},
                                                                     {"plain3", "spoke1-default"},
                                                                     {"zentrova-spoke-gw", "rt-app"},
                                                                     {"grouped", "rt-db"},
                                                                     {"orphan", "rt-nocopy"}};
  EXPECT_EQ(lines(),
            concat({"info|- Switch subnet to route-table association",
                    "info|  found Azure GatewaySubnet -- skipped ",
                    "info|  switch app from rt-app-zentrova to rt-app",
                    "info|  switch db from rt-db-zentrova to rt-db",
                    "info|  switch web.front from rt-app-zentrova to rt-app",
                    "info|  re-associate plain1 from spoke1-main-1 to spoke1-default",
                    "info|  re-associate plain2 from spoke1-main-2 to spoke1-default",
                    "info|  re-associate plain3 from spoke1-main-1 to spoke1-default",
                    "info|  spoke gw subnet zentrova-spoke-gw -- skipped",
                    "info|  switch grouped from rt-db-zentrova to rt-db",
                    "warning|  **Alert** orphan is using a route table rt-nocopy that has not been copied "
                    "-- skipped"},
                   discoveryLines(reverted)));
  expectTables(reverted);
  EXPECT_TRUE(tf->records.empty());
}

TEST_F(SubnetSwitchingTest, RevertWithoutDefaultTableLeavesMainTableSubnetsWithoutTable) {
  Topology t;
  // Capitals in the main table's name do not hide it from the revert.
  t.table(RG1, "SPOKE1-MAIN-2").vnet(RG1, "spoke1", "10.1.0.0/16", {{"a", "10.1.1.0/24", "SPOKE1-MAIN-2"}});
  start(t);
  SwitchTraffic::updateSubnetAssociation(options(), true, client(), vnet(RG1, "spoke1"), Document::object(),
                                         {});
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Switch subnet to route-table association",
                                               "info|  re-associate a from SPOKE1-MAIN-2 to None",
                                               "info|- Discover subnet to route-table association",
                                               "info|  subnet a has no route table"}));
  EXPECT_EQ(tableOf(RG1, "spoke1", "a"), "");
}

TEST_F(SubnetSwitchingTest, RevertSkipsSubnetsWhoseOriginalIsUnknownOrUnreadable) {
  start(spokeTopology());
  forward();
  Document map = Document::object();
  auto found = SwitchTraffic::discoverRouteTable(client(), true, vnet(RG1, "spoke1"), map);
  // rt-db is not recorded; rt-app is recorded in a resource group where it does not exist.
  OrgRouteTableInfo originals;
  azure::RouteTable misplaced = found.orgRouteTableInfo.at("rt-app");
  misplaced.id = rtId("rg-elsewhere", "rt-app");
  originals.set("rt-app", misplaced);
  const std::string notFound = errorOf([&] { client().route_tables.get("rg-elsewhere", "rt-app"); });
  logs.clear();
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), true, client(), vnet(RG1, "spoke1"), map, originals);

  auto all = lines();
  const std::vector<std::string> head(all.begin(), all.begin() + 11);
  EXPECT_EQ(
      head,
      (std::vector<std::string>{
          "info|- Switch subnet to route-table association",
          "info|  found Azure GatewaySubnet -- skipped ",
          "error|  **Error** " + notFound,
          "warning|  **Alert** rt-db-zentrova region info not found -- skipped",
          "error|  **Error** " + notFound,
          "info|  re-associate plain1 from spoke1-main-1 to spoke1-default",
          "info|  re-associate plain2 from spoke1-main-2 to spoke1-default",
          "info|  re-associate plain3 from spoke1-main-1 to spoke1-default",
          "info|  spoke gw subnet zentrova-spoke-gw -- skipped",
          "warning|  **Alert** rt-db-zentrova region info not found -- skipped",
          "warning|  **Alert** orphan is using a route table rt-nocopy that has not been copied -- skipped",
      }));
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
  EXPECT_EQ(tableOf(RG1, "spoke1", "db"), "rt-db-zentrova");
  EXPECT_EQ(tableOf(RG1, "spoke1", "plain1"), "spoke1-default");
}

TEST_F(SubnetSwitchingTest, MissingMainTableEndsTheSwitchAtThatSubnet) {
  Topology t;
  t.table(RG1, "spoke1-main-1")
      .vnet(RG1, "spoke1", "10.1.0.0/16",
            {{"u1", "10.1.1.0/24", ""}, {"u2", "10.1.2.0/24", ""}, {"u3", "10.1.3.0/24", ""}});
  start(t);
  const std::string notFound = errorOf([&] { client().route_tables.get(RG1, "spoke1-main-2"); });
  SwitchTraffic::updateSubnetAssociation(options(), false, client(), vnet(RG1, "spoke1"), Document::object(),
                                         {});
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Switch subnet to route-table association",
                                               "info|  associate u1 to spoke1-main-1",
                                               "error|  **Error** " + notFound}));
  EXPECT_EQ(tableOf(RG1, "spoke1", "u1"), "spoke1-main-1");  // already written stays switched
  EXPECT_EQ(tableOf(RG1, "spoke1", "u2"), "");
  EXPECT_EQ(tableOf(RG1, "spoke1", "u3"), "");
  EXPECT_EQ(tf->records.size(), 1u);
}

TEST_F(SubnetSwitchingTest, MissingStagedTableReachesTheCaller) {
  Topology t;
  t.table(RG1, "rt-app").vnet(RG1, "spoke1", "10.1.0.0/16", {{"a", "10.1.1.0/24", "rt-app"}});
  start(t);
  Document map = {{"rt-app", "rt-app-gone"}};
  EXPECT_THROW(
      SwitchTraffic::updateSubnetAssociation(options(), false, client(), vnet(RG1, "spoke1"), map, {}),
      AzureError);
  EXPECT_EQ(tableOf(RG1, "spoke1", "a"), "rt-app");
}

TEST_F(SubnetSwitchingTest, UnreadableDefaultTableIsReportedAndItsSubnetsAreNotCopied) {
  start(spokeTopology());
  Document yaml = spokeOptions();
  yaml["default_route_table"] = "missing";
  const std::string notFound = errorOf([&] { client().route_tables.get(RG1, "spoke1-missing"); });
  Document map = {{"rt-app", "rt-app-zentrova"}};
  SwitchTraffic::updateSubnetAssociation(yaml, false, client(), vnet(RG1, "spoke1"), map, {});
  auto all = lines();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1], "info|  **Alert** spoke1-missing not found");
  EXPECT_EQ(all[2], "debug|  **Alert** " + notFound);
  // spoke1-default is an ordinary table now, without a staged copy.
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "warning|  **Alert** plain2 associated to spoke1-default not copied -- skipped"),
            all.end());
  EXPECT_EQ(tableOf(RG1, "spoke1", "plain2"), "spoke1-default");
}

TEST_F(SubnetSwitchingTest, MigrationOfUnassociatedSubnetsOffOnlyForBooleanFalse) {
  struct Case {
    Document value;
    bool moved;
  };
  const std::vector<Case> cases = {{false, false}, {true, true}, {"no", true}, {0, true}, {nullptr, true}};
  for (const auto& c : cases) {
    Topology t;
    t.table(RG1, "spoke1-main-1").vnet(RG1, "spoke1", "10.1.0.0/16", {{"u", "10.1.1.0/24", ""}});
    start(t);
    logs.clear();
    Document yaml = options();
    yaml["migrate_non_associated_subnet"] = c.value;
    SwitchTraffic::updateSubnetAssociation(yaml, false, client(), vnet(RG1, "spoke1"), Document::object(),
                                           {});
    EXPECT_EQ(tableOf(RG1, "spoke1", "u"), c.moved ? "spoke1-main-1" : "") << c.value.dump();
    EXPECT_EQ(lines()[1], c.moved ? "info|  associate u to spoke1-main-1"
                                  : "info|  subnet u without route table association -- skipped")
        << c.value.dump();
  }
}

TEST_F(SubnetSwitchingTest, AllReservedSubnetsOnlyReportAndStillRunTheClosingDiscovery) {
  Topology t;
  t.table(RG1, "rt-x")
      .vnet(RG1, "spoke1", "10.1.0.0/16",
            {{"GatewaySubnet", "10.1.0.0/27", "rt-x"}, {"AzureBastionSubnet", "10.1.1.0/26", ""}});
  start(t);
  SwitchTraffic::updateSubnetAssociation(options(), false, client(), vnet(RG1, "spoke1"), Document::object(),
                                         {});
  EXPECT_EQ(lines(), (std::vector<std::string>{"info|- Switch subnet to route-table association",
                                               "info|  found Azure GatewaySubnet -- skipped ",
                                               "info|  found Azure AzureBastionSubnet -- skipped ",
                                               "info|- Discover subnet to route-table association",
                                               "info|  found Azure GatewaySubnet -- skipped ",
                                               "info|  found Azure AzureBastionSubnet -- skipped "}));
  EXPECT_EQ(changeRequests(), std::vector<std::string>{});
}

TEST_F(SubnetSwitchingTest, MissingOptionFailsBeforeAnySubnetMoves) {
  for (const char* key : {"default_route_table", "subscriptionId", "subscriptionInfo",
                          "migrate_non_associated_subnet", "subnet_in_subnet_groups"}) {
    start(spokeTopology());
    Document map = {{"rt-app", "rt-app-zentrova"}};
    Document yaml = spokeOptions();
    yaml.erase(key);
    EXPECT_THROW(SwitchTraffic::updateSubnetAssociation(yaml, false, client(), vnet(RG1, "spoke1"), map, {}),
                 LookupError)
        << key;
    EXPECT_EQ(changeRequests(), std::vector<std::string>{}) << key;
  }
}

TEST_F(SubnetSwitchingTest, SharedTableReplicationTakesEachSubnetsCopyFromTheDiscoveryRecord) {
  Topology t = spokeTopology();
  t.table(RG1, "rt-app-zentrova-web");
  start(t);
  config({{"configure_shared_route_table_replication", 1}});
  tf->discovery = {{"rtbSubnetGwGroupInfos",
                    {{vnetId(RG1, "spoke1"),
                      {{"rt-app",
                        {{{"subnetId", "other"}, {"rtbName", "rt-nope"}},
                         {{"subnetId", "web.front"}, {"rtbName", "rt-app-zentrova-web"}}}},
                       {"rt-db", Document::array()}}}}}};
  Document map = {{"rt-app", "rt-app-zentrova"}, {"rt-db", "rt-db-zentrova"}};
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), vnet(RG1, "spoke1"), map, {});
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
  EXPECT_EQ(tableOf(RG1, "spoke1", "web.front"), "rt-app-zentrova-web");
  EXPECT_EQ(tableOf(RG1, "spoke1", "db"), "rt-db-zentrova");
  EXPECT_EQ(tf->discoveryReads, 4);  // app, db, web.front, grouped

  // A VNet the record does not know: each such subnet is reported and left alone.
  start(spokeTopology());
  logs.clear();
  tf->discovery = {{"rtbSubnetGwGroupInfos", Document::object()}};
  const azure::VirtualNetwork spoke = vnet(RG1, "spoke1");
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), spoke, map, {});
  auto all = lines();
  EXPECT_EQ(all[2],
            "error|  fail to reassociate app - no " + azure::toText(spoke) + " info found in discovery.json");
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app");
  EXPECT_EQ(tableOf(RG1, "spoke1", "plain1"), "spoke1-main-1");
}

}  // namespace
}  // namespace dm::testing

namespace dm::testing {
namespace {

// A switch writes the whole subnet: what it does not model must come back as it was.
TEST_F(SwitchingTest, SwitchKeepsEverySubnetPropertyItDoesNotChange) {
  Topology t;
  t.table(RG1, "rt-app").table(RG1, "rt-app-zentrova", stagedTags("rt-app", "spoke1"));
  t.vnet(RG1, "spoke1", "10.1.0.0/16", {{"app", "10.1.1.0/24", "rt-app"}});
  Document topology = t.resources();
  Document& props = topology[2]["properties"]["subnets"][0]["properties"];
  props["serviceEndpoints"] = {{{"service", "Microsoft.Storage"}, {"locations", {"eastus"}}}};
  props["delegations"] = {{{"name", "d"}, {"properties", {{"serviceName", "Microsoft.Web/serverFarms"}}}}};
  props["privateEndpointNetworkPolicies"] = "Disabled";
  Topology withExtras;
  for (const auto& body : topology) withExtras.raw(body);
  start(withExtras);
  const Document before = client().subnets.get(RG1, "spoke1", "app").raw;

  Document map = Document::object();
  auto found = arm::pivotlane::SwitchTraffic::discoverRouteTable(client(), false, vnet(RG1, "spoke1"), map);
  arm::pivotlane::SwitchTraffic::updateSubnetAssociation(options(), false, client(), vnet(RG1, "spoke1"), map,
                                                         found.orgRouteTableInfo);
  Document after = client().subnets.get(RG1, "spoke1", "app").raw;
  EXPECT_EQ(after["properties"]["routeTable"]["id"], rtId(RG1, "rt-app-zentrova"));
  for (const char* key :
       {"serviceEndpoints", "delegations", "privateEndpointNetworkPolicies", "addressPrefix"}) {
    ASSERT_TRUE(before["properties"].contains(key)) << key;
    EXPECT_EQ(after["properties"][key], before["properties"][key]) << key;
  }
}

}  // namespace
}  // namespace dm::testing

namespace dm::testing {
namespace {

// Azure names that are no Terraform identifiers (a VNet beginning with a digit, dots, non-ASCII) get
// valid names, so the writer takes every record and the switch goes on past the first subnet.
TEST_F(SubnetSwitchingTest, AnyLegalAzureNameGetsTerraformNamesTheWriterTakes) {
  Topology t;
  t.table(RG1, "rt-app")
      .table(RG1, "rt-app-z")
      .table(RG1, "1spoke.b-main-1")
      .vnet(
          RG1, "1spoke.b", "10.1.0.0/16",
          {{"app", "10.1.1.0/24", "rt-app"}, {"café.1", "10.1.2.0/24", "rt-app"}, {"u", "10.1.3.0/24", ""}});
  start(t);
  const auto folder = std::filesystem::temp_directory_path() / ("dm-tf-names-" + std::to_string(::getpid()));
  auto writer = std::make_shared<arm::terraform::FileTerraformWriter>(folder);
  arm::terraform::Terraform::setWriter(writer);
  Document map = {{"rt-app", "rt-app-z"}};
  SwitchTraffic::updateSubnetAssociation(options(), false, client(), vnet(RG1, "1spoke.b"), map, {});
  arm::terraform::Terraform::setWriter(tf);

  EXPECT_EQ(tableOf(RG1, "1spoke.b", "app"), "rt-app-z");
  EXPECT_EQ(tableOf(RG1, "1spoke.b", "café.1"), "rt-app-z");
  EXPECT_EQ(tableOf(RG1, "1spoke.b", "u"), "1spoke.b-main-1");
  std::ifstream file(folder / "1spoke.b" / "subnet_route_table_association.json");
  const Document records = Document::parse(file);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["rname"], "_1spoke_b_app_rt-app-z");
  EXPECT_EQ(records[0]["subnet_ref"], "azurerm_subnet._1spoke_b_app.id");
  EXPECT_EQ(records[0]["route_table_ref"],
            "module._1spoke_b.azurerm_route_table_zentrova_managed[\"rt-app-z\"].id");
  EXPECT_EQ(records[1]["rname"], "_1spoke_b_caf_c3_a9_1_rt-app-z");
  EXPECT_EQ(records[2]["route_table_ref"],
            "module._1spoke_b.azurerm_route_table_zentrova_managed_main[0].id");
}

// The writer over a folder, counting the files it replaces.
class CountingWriter : public arm::terraform::FileTerraformWriter {
 public:
  using FileTerraformWriter::FileTerraformWriter;
  int replaced = 0;

 protected:
  void replaceFile(const std::filesystem::path& path, std::string_view content) override {
    ++replaced;
    FileTerraformWriter::replaceFile(path, content);
  }
};

Document recordsIn(const std::filesystem::path& folder, const std::string& vnet) {
  std::ifstream file(folder / vnet / "subnet_route_table_association.json");
  return file ? Document::parse(file) : Document::array();
}

std::vector<std::string> subnetsOf(const Document& records) {
  std::vector<std::string> names;
  for (const Document& record : records) names.push_back(idPart(record["subnet_id"].get<std::string>(), -1));
  return names;
}

// The discovery listing just made gives every route table the subnets go to: no table is read again per
// subnet, and the subnets are listed once, the closing discovery showing what the writes made of them.
TEST_F(SubnetSwitchingTest, EachStepListsTheSubnetsOnceAndReadsNoRouteTable) {
  for (const bool revert : {false, true}) {
    SCOPED_TRACE(revert ? "revert" : "forward");
    start(spokeTopology());
    if (revert) forward();
    Document map = Document::object();
    auto found = SwitchTraffic::discoverRouteTable(client(), revert, vnet(RG1, "spoke1"), map);
    const std::size_t before = sim().requests().size();
    logs.clear();
    SwitchTraffic::updateSubnetAssociation(spokeOptions(), revert, client(), vnet(RG1, "spoke1"), map,
                                           found.orgRouteTableInfo);
    const auto all = sim().requests();
    int subnetLists = 0, tableReads = 0, writes = 0;
    for (auto line = all.begin() + static_cast<long>(before); line != all.end(); ++line) {
      subnetLists += *line == "GET " + vnetId(RG1, "spoke1") + "/subnets";
      tableReads += line->find("/routeTables/") != std::string::npos;
      writes += line->rfind("PUT ", 0) == 0;
    }
    EXPECT_EQ(subnetLists, 1);
    EXPECT_EQ(tableReads, 0);
    EXPECT_EQ(writes, 7);
    // The closing discovery as a fresh listing shows the subnets now.
    const auto lines = this->lines();
    const auto closing =
        std::find(lines.begin(), lines.end(), "info|- Discover subnet to route-table association");
    ASSERT_NE(closing, lines.end());
    const std::vector<std::string> logged(closing, lines.end());
    logs.clear();
    SwitchTraffic::discoverSubnets(client(), vnet(RG1, "spoke1"));
    EXPECT_EQ(logged, this->lines());
  }
}

// A table that the listing did not hold (a discovery record naming another copy, a caller that listed
// nothing) is still read, with the errors of a read.
TEST_F(SubnetSwitchingTest, ATableTheListingDidNotHoldIsRead) {
  start(spokeTopology());
  Document map = {{"rt-app", "rt-app-zentrova"}};
  const std::size_t before = sim().requests().size();
  SwitchTraffic::updateSubnetAssociation(spokeOptions(), false, client(), vnet(RG1, "spoke1"), map, {});
  const auto all = sim().requests();
  const std::vector<std::string> reads(all.begin() + static_cast<long>(before), all.end());
  EXPECT_NE(std::find(reads.begin(), reads.end(), "GET " + rtId(RG1, "rt-app-zentrova")), reads.end());
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
}

// The associations of a VNet are written once for the step, whatever its size; when a write fails half
// way, once too, holding the subnets that moved before it and none other.
TEST_F(SubnetSwitchingTest, TheTerraformOfAVnetIsWrittenOnceAndHoldsOnlyTheSubnetsThatMoved) {
  struct Case {
    std::string what;
    std::string failingSubnet;  // "" for none
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"every subnet moves", "", {"app", "db", "web.front", "plain1", "plain2", "plain3"}},
      {"the write of db fails", "db", {"app"}},
      {"the write of plain2 fails", "plain2", {"app", "db", "web.front", "plain1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(spokeTopology());
    TempDir folder;
    auto writer = std::make_shared<CountingWriter>(folder.path());
    arm::terraform::Terraform::setWriter(writer);
    if (!c.failingSubnet.empty()) {
      sim().faults().add(
          sim::FaultSet::parse(Document::parse(R"([{"method": "PUT", "path": "*/subnets/)" + c.failingSubnet +
                                               R"(", "status": 400, "times": 1}])")));
      EXPECT_THROW(forward(), AzureError);
    } else {
      forward();
    }
    arm::terraform::Terraform::setWriter(tf);
    EXPECT_EQ(writer->replaced, 2) << "the records and the .tf, once each";
    EXPECT_EQ(subnetsOf(recordsIn(folder.path(), "spoke1")), c.recorded);
  }
}

// A record the writer refuses stops the subnet before it moves, as when each record was written at once.
TEST_F(SubnetSwitchingTest, ARecordTheWriterRefusesStopsItsSubnetBeforeItMoves) {
  start(spokeTopology());
  TempDir folder;
  // db's association name is already another subnet's in the VNet's folder.
  const Document foreign = {
      {"vnet_name", "spoke1"},
      {"subnet_id", subnetId(RG1, "spoke1", "elsewhere")},
      {"subnet_ref", "azurerm_subnet.spoke1_elsewhere.id"},
      {"route_table_id", rtId(RG1, "rt-db-zentrova")},
      {"route_table_ref", "module.spoke1.azurerm_route_table_zentrova_managed[\"x\"].id"},
      {"rname", "spoke1_db_rt-db-zentrova"},
      {"provider", "spoke_sub"}};
  arm::terraform::FileTerraformWriter(folder.path()).createSubnetAssociationTf(foreign);
  auto writer = std::make_shared<CountingWriter>(folder.path());
  arm::terraform::Terraform::setWriter(writer);
  EXPECT_THROW(forward(), ConfigError);
  arm::terraform::Terraform::setWriter(tf);
  EXPECT_EQ(tableOf(RG1, "spoke1", "app"), "rt-app-zentrova");
  EXPECT_EQ(tableOf(RG1, "spoke1", "db"), "rt-db");
  EXPECT_EQ(subnetsOf(recordsIn(folder.path(), "spoke1")), (std::vector<std::string>{"elsewhere", "app"}));
}

}  // namespace
}  // namespace dm::testing
