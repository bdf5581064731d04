#include "app.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_backend.hpp"
#include "interrupt.hpp"
#include "support/log_capture.hpp"
#include "temp_dir.hpp"

namespace dm::driver {
namespace {

using testing::FakeBackend;
using testing::FakeSession;
using testing::FakeStep;
using testing::TempDir;

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult run(FakeBackend& backend, std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "dm-switch");
  const int status = runApp(args, backend, out, err);
  return {status, out.str(), err.str()};
}

FakeStep& stepOf(FakeSession& session, const std::string& name) {
  for (Step* s : session.steps()) {
    if (s->name() == name) return dynamic_cast<FakeStep&>(*s);
  }
  throw std::runtime_error(name);
}

class DriverApp : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.stateDir = (temp.path() / "state").string();
    backend.targets = {{"sub-1", "spoke1"}, {"sub-1", "spoke2"}};
  }
  TempDir temp;
  FakeBackend backend;
  dm::testing::LogCapture capture;
};

TEST_F(DriverApp, SwitchThenRevertOfEveryVnet) {
  const auto before = backend.cloud.values;
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml"}).status, EXIT_DONE);
  EXPECT_EQ(backend.cloud.values.at("spoke2.b1"), 2);
  EXPECT_EQ(StateStore(backend.stateDir).keys(), (std::vector<std::string>{"sub-1@spoke1", "sub-1@spoke2"}));
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml"}).status, EXIT_DONE);
  for (const auto& [key, value] : backend.cloud.values)
    EXPECT_EQ(value, before.count(key) ? before.at(key) : 0) << key;
  EXPECT_TRUE(StateStore(backend.stateDir).keys().empty());
}

TEST_F(DriverApp, VnetOptionSelectsAndStateDirOverridesTheDefault) {
  const std::string dir = (temp.path() / "elsewhere").string();
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke2", "--state-dir", dir}).status,
            EXIT_DONE);
  EXPECT_EQ(StateStore(dir).keys(), (std::vector<std::string>{"sub-1@spoke2"}));
  EXPECT_FALSE(std::filesystem::exists(backend.stateDir));
  EXPECT_EQ(backend.cloud.values.count("spoke1.a1"), 0u);
}

TEST_F(DriverApp, BadInputExitsOneWithOneLineAndOpensNothing) {
  backend.loadError = "in.yaml:3:5: unknown key 'acount_info'";
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_BAD_INPUT);
  EXPECT_EQ(result.err, "dm-switch: error: in.yaml:3:5: unknown key 'acount_info'\n");
  EXPECT_EQ(backend.opens, 0);
  EXPECT_FALSE(std::filesystem::exists(backend.stateDir));
}

TEST_F(DriverApp, UsageErrorsNeverReachTheBackend) {
  EXPECT_EQ(run(backend, {"switch"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(run(backend, {"--help"}).status, EXIT_DONE);
  EXPECT_EQ(backend.loads, 0);
}

struct ExitCase {
  std::string label;
  std::function<void(FakeBackend&)> arrange;
  std::vector<std::string> args;
  int status;
};

class ExitStatusTable : public DriverApp, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatusTable, Status) {
  GetParam().arrange(backend);
  const RunResult result = run(backend, GetParam().args);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ExitStatusTable,
    ::testing::Values(
        ExitCase{"done", [](FakeBackend&) {}, {"switch", "--yes", "-f", "x"}, EXIT_DONE},
        ExitCase{"plan", [](FakeBackend&) {}, {"plan", "-f", "x"}, EXIT_DONE},
        ExitCase{
            "error_line_in_a_step",
            [](FakeBackend& b) { b.tune = [](FakeSession& s) { stepOf(s, "b").logErrorAfterFirst = true; }; },
            {"switch", "--yes", "-f", "x"},
            EXIT_PARTIAL},
        ExitCase{"vnet_cannot_be_opened",
                 [](FakeBackend& b) { b.openError = "VNet spoke1 not found"; },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_PARTIAL},
        ExitCase{"step_fails",
                 [](FakeBackend& b) {
                   b.tune = [](FakeSession& s) { stepOf(s, "a").failWith = "(InternalServerError) boom"; };
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_STOPPED},
        ExitCase{"revert_without_state", [](FakeBackend&) {}, {"revert", "--yes", "-f", "x"}, EXIT_BAD_INPUT},
        ExitCase{"every_vnet_already_switched",
                 [](FakeBackend& b) {
                   std::ostringstream out, err;
                   runApp({"dm-switch", "switch", "--yes", "-f", "x"}, b, out, err);
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_BAD_INPUT},
        ExitCase{"one_vnet_already_switched",
                 [](FakeBackend& b) {
                   std::ostringstream out, err;
                   runApp({"dm-switch", "switch", "--yes", "-f", "x", "--vnet", "spoke1"}, b, out, err);
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_PARTIAL}),
    [](const auto& info) { return info.param.label; });

TEST_F(DriverApp, AStateFolderInUseByAnotherRunChangesNothing) {
  const StateFolderLock other(backend.stateDir);
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_BAD_INPUT);
  EXPECT_NE(result.err.find("another dm-switch run"), std::string::npos) << result.err;
  EXPECT_EQ(backend.opens, 0);
  EXPECT_EQ(backend.cloud.writes, 0);
}

TEST_F(DriverApp, AStateThatCannotBeSavedAfterAChangeStopsWithThree) {
  // The first VNet's first step changes the cloud, then its record cannot be written: the target of the
  // state file's rename has become a non-empty folder.
  backend.tune = [this](FakeSession& s) {
    stepOf(s, "a").onForward = [this] {
      const auto path = StateStore(backend.stateDir).pathFor("sub-1@spoke1");
      std::filesystem::remove(path);
      std::filesystem::create_directories(path / "keep");
    };
  };
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_GT(backend.cloud.writes, 0);
  EXPECT_EQ(result.status, EXIT_STOPPED) << result.err;
  EXPECT_NE(result.err.find("cannot rename"), std::string::npos) << result.err;
  // The run stops there: the second VNet is left alone.
  EXPECT_EQ(backend.cloud.values.count("spoke2.a1"), 0u);
}

TEST_F(DriverApp, ARefusedVnetIsNotEvenOpened) {
  run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"});
  const int opens = backend.opens;
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml", "--vnet", "spoke2"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(backend.opens, opens);
}

// The info lines after the last `header` line (none when it was never logged).
std::vector<std::string> summaryLines(const dm::testing::LogCapture& capture, const std::string& header) {
  std::vector<std::string> summary;
  bool inSummary = false;
  for (const auto& text : capture.texts("info")) {
    if (text == header) {
      inSummary = true;
      summary.clear();
    } else if (inSummary) {
      summary.push_back(text);
    }
  }
  return summary;
}

TEST_F(DriverApp, TheSummaryHasALinePerVnet) {
  backend.tune = [](FakeSession& s) {
    if (s.facts()["name"] == "spoke2") stepOf(s, "b").failWith = "(Conflict) busy";
  };
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml"}).status, EXIT_STOPPED);
  const auto summary = summaryLines(capture, "- Summary of switch");
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].rfind("  spoke1: switched in ", 0), 0u) << summary[0];
  EXPECT_NE(summary[0].find("a: 2; b: 2; alerts: 0; errors: 0"), std::string::npos) << summary[0];
  EXPECT_EQ(summary[1].rfind("  spoke2: stopped in ", 0), 0u) << summary[1];
  EXPECT_NE(summary[1].find("(Conflict) busy"), std::string::npos) << summary[1];
}

TEST_F(DriverApp, ASwitchStoppedAtOneVnetLeavesTheNextOnesAloneButARevertGoesOn) {
  backend.tune = [](FakeSession& s) {
    if (s.facts()["name"] == "spoke1") stepOf(s, "b").failWith = "(AuthorizationFailed) no access";
  };
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml"}).status, EXIT_STOPPED);
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.cloud.values.count("spoke2.a1"), 0u) << "spoke2 was changed after spoke1 stopped";
  EXPECT_FALSE(StateStore(backend.stateDir).load("sub-1@spoke2"));
  const auto summary = summaryLines(capture, "- Summary of switch");
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[1].rfind("  spoke2: not started", 0), 0u) << summary[1];
  EXPECT_NE(summary[1].find("the switch stopped at spoke1"), std::string::npos) << summary[1];

  // Both switched, then spoke1's undo stops: spoke2 is still reverted.
  backend.tune = {};
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--force"}).status, EXIT_DONE);
  backend.tune = [](FakeSession& s) {
    if (s.facts()["name"] == "spoke1") stepOf(s, "a").failInverseWith = "(AuthorizationFailed) no access";
  };
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml"}).status, EXIT_STOPPED);
  EXPECT_EQ(backend.cloud.values.at("spoke2.a1"), 0);
  EXPECT_EQ(backend.cloud.values.at("spoke2.b1"), 0);
  EXPECT_TRUE(StateStore(backend.stateDir).load("sub-1@spoke1"));
  EXPECT_FALSE(StateStore(backend.stateDir).load("sub-1@spoke2"));
}

TEST_F(DriverApp, StatusOfAStateWithoutItsVnetNameUsesTheFileName) {
  StateStore(backend.stateDir).save("sub-1@spoke1", {{"status", "switched"}, {"steps", Document::array()}});
  const RunResult result = run(backend, {"status", "--state-dir", backend.stateDir});
  EXPECT_EQ(result.status, EXIT_DONE) << result.err;
  EXPECT_NE(result.out.find("spoke1 ("), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("switched"), std::string::npos) << result.out;
}

TEST_F(DriverApp, StatusReadsTheStatesWithOrWithoutTheInput) {
  run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"});
  const RunResult fromInput = run(backend, {"status", "-f", "in.yaml"});
  EXPECT_EQ(fromInput.status, EXIT_DONE);
  EXPECT_NE(fromInput.out.find("spoke1 (sub-1): switched since "), std::string::npos) << fromInput.out;
  EXPECT_NE(fromInput.out.find("a done (2 records), b done (2 records)"), std::string::npos) << fromInput.out;
  EXPECT_NE(fromInput.out.find("spoke2: not switched"), std::string::npos) << fromInput.out;

  const int loads = backend.loads;
  const RunResult fromFolder = run(backend, {"status", "--state-dir", backend.stateDir});
  EXPECT_EQ(fromFolder.status, EXIT_DONE);
  EXPECT_EQ(backend.loads, loads);
  EXPECT_NE(fromFolder.out.find("spoke1 (sub-1): switched"), std::string::npos) << fromFolder.out;
  EXPECT_EQ(fromFolder.out.find("spoke2"), std::string::npos) << fromFolder.out;
}

// What a run prints and where: the JSON report on stdout, **Error** lines on stderr, and a run stopped by
// a signal.
class DriverOutput : public DriverApp {
 protected:
  void TearDown() override { clearStopRequest(); }
};

TEST_F(DriverOutput, ErrorLinesOfARunAlsoReachStderr) {
  backend.tune = [](FakeSession& s) { stepOf(s, "b").logErrorAfterFirst = true; };
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_PARTIAL);
  EXPECT_NE(result.err.find("  **Error** fake failure on spoke1.b1\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("  **Error** fake failure on spoke2.b1\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "") << "text runs log through the console, not the output stream";
}

TEST_F(DriverOutput, JsonReportIsTheOnlyThingOnStdout) {
  backend.tune = [](FakeSession& s) { stepOf(s, "b").logErrorAfterFirst = true; };
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml", "-o", "json"});
  EXPECT_EQ(result.status, EXIT_PARTIAL);
  const Document report = Document::parse(result.out);  // throws on anything but one JSON document
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["command"], "switch");
  EXPECT_EQ(report["dryRun"], false);
  EXPECT_EQ(report["exitStatus"], EXIT_PARTIAL);
  ASSERT_EQ(report["vnets"].size(), 2u);
  const Document& spoke1 = report["vnets"][0];
  EXPECT_EQ(spoke1["name"], "spoke1");
  EXPECT_EQ(spoke1["outcome"], "partial");
  EXPECT_EQ(spoke1["steps"], Document::parse(R"([{"name": "a", "state": "done", "records": 2, "error": null},
                                                 {"name": "b", "state": "done", "records": 2, "error": null}])"));
  EXPECT_EQ(spoke1["errors"],
            Document::parse(R"([{"step": "b", "text": "**Error** fake failure on spoke1.b1"}])"));
  EXPECT_EQ(result.err.find("**Error**"), std::string::npos)
      << "a JSON run leaves the log lines to the console";
}

TEST_F(DriverOutput, JsonReportOfAPlanAndOfBadInput) {
  const RunResult plan = run(backend, {"plan", "-f", "in.yaml", "--output", "json"});
  EXPECT_EQ(plan.status, EXIT_DONE);
  const Document report = Document::parse(plan.out);
  EXPECT_EQ(report["dryRun"], true);
  EXPECT_EQ(report["vnets"][1]["steps"][0]["state"], "done") << "a dry run reports its steps too";

  backend.loadError = "in.yaml:3:5: unknown key 'acount_info'";
  const RunResult bad = run(backend, {"switch", "--yes", "-f", "in.yaml", "-o", "json"});
  EXPECT_EQ(bad.status, EXIT_BAD_INPUT);
  EXPECT_EQ(Document::parse(bad.out),
            Document::parse(R"({"schemaVersion": 1, "command": "switch", "dryRun": false, "exitStatus": 1,
                                "vnets": [], "errors": ["in.yaml:3:5: unknown key 'acount_info'"]})"));
  EXPECT_EQ(bad.err, "dm-switch: error: in.yaml:3:5: unknown key 'acount_info'\n");
}

TEST_F(DriverOutput, JsonStatusListsEachStateAndItsSteps) {
  ASSERT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke2"}).status, EXIT_DONE);
  const RunResult status = run(backend, {"status", "-f", "in.yaml", "-o", "json"});
  EXPECT_EQ(status.status, EXIT_DONE);
  const Document report = Document::parse(status.out);
  EXPECT_EQ(report["command"], "status");
  ASSERT_EQ(report["vnets"].size(), 2u);
  EXPECT_EQ(report["vnets"][0]["status"], "not switched");
  EXPECT_EQ(report["vnets"][1]["name"], "spoke2");
  EXPECT_EQ(report["vnets"][1]["status"], "switched");
  EXPECT_EQ(report["vnets"][1]["steps"][1]["records"], 2);
}

// A stop asked during the first step: that step finishes, nothing after it starts, the state says where,
// and a forced switch then finishes the job.
TEST_F(DriverOutput, AStopSignalFinishesTheStepInFlightAndExits130) {
  backend.tune = [](FakeSession& s) { stepOf(s, "a").onForward = [] { requestStop(); }; };
  const RunResult stopped = run(backend, {"switch", "--yes", "-f", "in.yaml", "-o", "json"});
  EXPECT_EQ(stopped.status, EXIT_INTERRUPTED);
  EXPECT_EQ(backend.cloud.values.at("spoke1.a2"), 1) << "the step in flight finished";
  EXPECT_EQ(backend.cloud.values.count("spoke1.b1"), 0u) << "a step started after the stop";
  EXPECT_EQ(backend.cloud.values.count("spoke2.a1"), 0u) << "the next VNet started after the stop";
  EXPECT_NE(stopped.err.find("run switch --force to finish the switch, or revert"), std::string::npos)
      << stopped.err;
  const Document report = Document::parse(stopped.out);
  EXPECT_EQ(report["exitStatus"], EXIT_INTERRUPTED);
  EXPECT_EQ(report["vnets"][0]["interrupted"], true);
  EXPECT_EQ(report["vnets"][1]["outcome"], "not_started");
  const auto state = StateStore(backend.stateDir).load("sub-1@spoke1");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "stopped");
  EXPECT_EQ((*state)["steps"][0]["state"], "done");

  clearStopRequest();
  backend.tune = nullptr;
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--force"}).status, EXIT_DONE);
  EXPECT_EQ(backend.cloud.values.at("spoke2.b2"), 2);
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml"}).status, EXIT_DONE);
  for (const auto& [key, value] : backend.cloud.values) EXPECT_EQ(value, 0) << key;
}

// A write refused after the stop: the step stays started with what it prepared, and the revert undoes it.
TEST_F(DriverOutput, AStopInsideAStepLeavesItStartedForTheRevert) {
  backend.tune = [](FakeSession& s) {
    stepOf(s, "b").onForward = [] {
      requestStop();
      throwIfStopRequested();  // as the transport refuses the step's first write
    };
  };
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_INTERRUPTED);
  const auto state = StateStore(backend.stateDir).load("sub-1@spoke1");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["steps"][1]["state"], "started");
  EXPECT_TRUE((*state)["steps"][1].contains("prepared"));
  clearStopRequest();
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_DONE);
  for (const auto& [key, value] : backend.cloud.values) EXPECT_EQ(value, 0) << key;
}

// A switch or revert asks before it changes anything; without anyone to ask, --yes is needed.
TEST_F(DriverApp, ChangesAreConfirmedOrNeedYes) {
  std::ostringstream out, err;
  EXPECT_EQ(runApp({"dm-switch", "switch", "-f", "in.yaml"}, backend, out, err), EXIT_BAD_INPUT);
  EXPECT_NE(err.str().find("give --yes to go on"), std::string::npos) << err.str();
  EXPECT_EQ(backend.opens, 0);

  int asked = 0;
  const ConfirmFn no = [&asked](const Options&) { return ++asked, false; };
  EXPECT_EQ(runApp({"dm-switch", "revert", "-f", "in.yaml"}, backend, out, err, {}, no), EXIT_BAD_INPUT);
  EXPECT_EQ(runApp({"dm-switch", "switch", "-f", "in.yaml"}, backend, out, err, {}, no), EXIT_BAD_INPUT);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(backend.opens, 0);
  EXPECT_EQ(backend.cloud.writes, 0);

  // Dry runs, status and --yes are never asked.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"dm-switch", "plan", "-f", "in.yaml"},
                                             {"dm-switch", "switch", "--dry-run", "-f", "in.yaml"},
                                             {"dm-switch", "status", "-f", "in.yaml"},
                                             {"dm-switch", "switch", "-y", "-f", "in.yaml"}}) {
    EXPECT_NE(runApp(args, backend, out, err, {}, no), EXIT_BAD_INPUT) << args[1];
  }
  EXPECT_EQ(asked, 2);
  const ConfirmFn yes = [](const Options&) { return true; };
  EXPECT_EQ(runApp({"dm-switch", "revert", "-f", "in.yaml"}, backend, out, err, {}, yes), EXIT_DONE);
}

}  // namespace
}  // namespace dm::driver
