// What the run of a parallel switch makes of its VNets' reports, and its progress lines on a terminal.
#include "fleet.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app.hpp"
#include "report.hpp"
#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

VnetResult sampleResult(Outcome outcome) {
  VnetResult result;
  result.target = {"sub-2", "spoke1"};
  result.outcome = outcome;
  result.seconds = 3.25;
  result.facts = {
      {"id", "/subscriptions/sub-2/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1"}};
  result.steps =
      Document::parse(R"([{"name": "subnets", "state": "done"}, {"name": "propagation", "state": "done"},
                                      {"name": "remote_gateways", "state": "started"}])");
  Counters& c = result.counters;
  for (const auto& [step, kind, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"subnets", "change", "  switch web from web-rt to web-rt-dm"},
           {"subnets", "change", "  associate app to spoke1-main-1"},
           {"subnets", "skipped", "  found Azure GatewaySubnet -- skipped"},
           {"propagation", "skipped", "  rt-x has no staged copy -- skipped"},
           {"peerings", "alert", "  **Alert** hub is a virtual hub"},
           {"remote_gateways", "error", "  **Error** peering to-hub: (Conflict) busy"}}) {
    countLine(c, step, false, kind == "error", text);
  }
  c.records = {{"subnets", 0}, {"propagation", 2}, {"remote_gateways", 1}};
  result.records["propagation"] = Document::parse(
      R"([{"resource_group": "rg", "route_table_name": "a-dm", "disable_bgp_route_propagation": false},
          {"resource_group": "rg", "route_table_name": "b-dm", "disable_bgp_route_propagation": false}])");
  if (outcome == Outcome::Stopped) {
    result.interrupted = true;
    result.message = "interrupted at step remote_gateways";
  }
  return result;
}

// The parent's summary line and exit status for a VNet, made from the member's report, are those the
// member would have shown itself; the report entry is passed on whole.
TEST(Fleet, AVnetsReportGivesBackItsSummaryLineAndOutcome) {
  for (const Outcome outcome : {Outcome::Done, Outcome::Partial, Outcome::Stopped, Outcome::Refused}) {
    const VnetResult original = sampleResult(outcome);
    Options options;
    options.command = Command::Switch;
    const Document entry = runReport({original}, options, exitStatus({original}))["vnets"][0];
    const VnetResult rebuilt = resultFromReport(entry);
    EXPECT_EQ(summaryLine(rebuilt, Command::Switch, false), summaryLine(original, Command::Switch, false));
    EXPECT_EQ(rebuilt.outcome, original.outcome);
    EXPECT_EQ(rebuilt.interrupted, original.interrupted);
    EXPECT_EQ(exitStatus({rebuilt}), exitStatus({original}));
    EXPECT_EQ(rebuilt.target.stateKey(), "sub-2@spoke1");
    EXPECT_EQ(runReport({rebuilt}, options, 0)["vnets"][0], entry);
  }
}

// Named as its state file, so two spellings of one VNet share one folder.
TEST(Fleet, EachVnetLogsInAFolderNamedAsItsState) {
  EXPECT_EQ(memberLogFolder("out/log", "Sub-2@Spoke1"), "out/log/sub-2@spoke1");
}

// On a terminal each draw replaces the lines drawn before, one per running VNet; lines too wide are cut so
// that the erase finds every line it drew.
TEST(Fleet, TheProgressBoardRedrawsOneLinePerRunningVnetInPlace) {
  std::ostringstream out;
  ProgressBoard board(out, true, 20);
  board.set("1", "spoke1: [1/3] a");
  board.set("2", "spoke2: [2/3] b and a very long title");
  board.draw();
  EXPECT_EQ(out.str(), "spoke1: [1/3] a\nspoke2: [2/3] b and\n");
  out.str("");
  board.set("1", "spoke1: [2/3] c");
  board.remove("2");
  board.draw();
  EXPECT_EQ(out.str(),
            "\x1b[2F\x1b[J"
            "spoke1: [2/3] c\n");
  out.str("");
  board.clear();
  EXPECT_EQ(out.str(), "\x1b[1F\x1b[J");
  out.str("");
  board.clear();
  EXPECT_EQ(out.str(), "");

  std::ostringstream quiet;
  ProgressBoard off(quiet, false);
  off.set("1", "spoke1");
  off.draw();
  off.clear();
  EXPECT_EQ(quiet.str(), "");
}

// A VNet whose process cannot be started is reported failed (nothing changed), and none starts after it:
// the run still ends with a result for every VNet.
TEST(Fleet, AVnetWhoseProcessCannotStartIsReportedAndNoneStartsAfterIt) {
  dm::testing::TempDir temp;
  Options options;
  options.command = Command::Plan;
  options.parallel = 2;
  std::ostringstream err;
  const FleetResults results =
      runFleet({{"sub-1", "spoke1"}, {"sub-1", "spoke2"}},
               {options, (temp.path() / "no-such-program").string(), temp.path()}, err);
  EXPECT_TRUE(results.lockLost.empty());
  ASSERT_EQ(results.vnets.size(), 2u);
  EXPECT_EQ(results.vnets[0].outcome, Outcome::Failed);
  EXPECT_NE(results.vnets[0].message.find("cannot start its process"), std::string::npos)
      << results.vnets[0].message;
  EXPECT_EQ(results.vnets[1].outcome, Outcome::NotStarted);
}

}  // namespace
}  // namespace dm::driver
