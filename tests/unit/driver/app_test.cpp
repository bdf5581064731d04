/*
 * Runs `runApp` from start to finish against `FakeBackend` and checks the exit status, the stderr
 * text, the state folder and the fake cloud's values for switch, revert, plan and status. Each
 * test gets a fresh temporary state folder and two targets in subscription sub-1. The backend's
 * counters (`opens`, `loads`, `cloud.writes`, `preflighted`) show how far a run got: argument
 * parsing, input loading, preflight, or the point where a VNet is opened. Per-test `tune` hooks
 * adjust each opened `FakeSession`'s steps, so one step of one VNet can fail, alert or log errors.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_backend.hpp"
#include "interrupt.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

using dm::testing::TempDir;
using testing::FakeBackend;
using testing::FakeSession;
using testing::FakeStep;

// The exit status of one `runApp` call, plus everything it wrote to each of the two streams.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Puts "dm-switch" in front as the program name, because `runApp` takes the whole argument vector.
// New streams are made on each call so that output never mixes between runs. The backend is shared
// across calls, so a switch followed by a revert in one test sees the same cloud and state folder.
RunResult run(FakeBackend& backend, std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "dm-switch");
  const int status = runApp(args, backend, out, err);
  return {status, out.str(), err.str()};
}

// Finds a session step by name. A name that matches no step throws `runtime_error` carrying the
// name, which fails the test from inside a `tune` hook. A step that is not a `FakeStep` makes the
// reference `dynamic_cast` throw `bad_cast`.
FakeStep& stepOf(FakeSession& session, const std::string& name) {
  for (Step* s : session.steps()) {
    if (s->name() == name) return dynamic_cast<FakeStep&>(*s);
  }
  throw std::runtime_error(name);
}

class DriverApp : public ::testing::Test {
 protected:
  // The state folder is only named here, not created, so tests can check that a run refused early
  // never creates it. The two targets give the state keys "sub-1@spoke1" and "sub-1@spoke2".
  void SetUp() override {
    backend.stateDir = (temp.path() / "state").string();
    backend.targets = {{"sub-1", "spoke1"}, {"sub-1", "spoke2"}};
  }
  TempDir temp;
  FakeBackend backend;
  // Collects the log lines of every run in the test; `summaryLines` reads them back.
  dm::testing::LogCapture capture;
};

// A key that exists only after the switch counts as restored when it reads 0 after the revert.
// After the revert, no state keys remain.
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

// `--vnet spoke2` limits the run to one target, and `--state-dir` moves its state. The default
// folder is never created, and spoke1's key is never written.
TEST_F(DriverApp, VnetOptionSelectsAndStateDirOverridesTheDefault) {
  const std::string dir = (temp.path() / "elsewhere").string();
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke2", "--state-dir", dir}).status,
            EXIT_DONE);
  EXPECT_EQ(StateStore(dir).keys(), (std::vector<std::string>{"sub-1@spoke2"}));
  EXPECT_FALSE(std::filesystem::exists(backend.stateDir));
  EXPECT_EQ(backend.cloud.values.count("spoke1.a1"), 0u);
}

// With `loadError` set, loading the input fails. The message is printed after the "dm-switch:
// error: " prefix and a newline follows. No VNet is opened and no state folder appears.
TEST_F(DriverApp, BadInputExitsOneWithOneLineAndOpensNothing) {
  backend.loadError = "in.yaml:3:5: unknown key 'acount_info'";
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_BAD_INPUT);
  EXPECT_EQ(result.err, "dm-switch: error: in.yaml:3:5: unknown key 'acount_info'\n");
  EXPECT_EQ(backend.opens, 0);
  EXPECT_FALSE(std::filesystem::exists(backend.stateDir));
}

// A switch without `-f` is a usage error, and `--help` exits done. In neither case is the input
// loaded.
TEST_F(DriverApp, UsageErrorsNeverReachTheBackend) {
  EXPECT_EQ(run(backend, {"switch"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(run(backend, {"--help"}).status, EXIT_DONE);
  EXPECT_EQ(backend.loads, 0);
}

// One row of the exit-status table. `arrange` prepares the backend, or runs an earlier command,
// before `args` is run; `label` becomes the test instance's name.
struct ExitCase {
  std::string label;
  std::function<void(FakeBackend&)> arrange;
  std::vector<std::string> args;
  int status;
};

// Inherits the fixture, so every table row starts from a new temp folder and backend.
class ExitStatusTable : public DriverApp, public ::testing::WithParamInterface<ExitCase> {};

// The captured stderr is printed only when the status does not match, to show why.
TEST_P(ExitStatusTable, Status) {
  GetParam().arrange(backend);
  const RunResult result = run(backend, GetParam().args);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
}

// An alert line makes the run partial only when its step has `alertsFail` set; compare the two
// alert rows. Refusing every VNet gives `EXIT_BAD_INPUT`, while refusing only some gives
// `EXIT_PARTIAL`.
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
        ExitCase{"alert_in_a_step_that_reports_failures_as_alerts",
                 [](FakeBackend& b) {
                   // Both flags together: the step reports failures as alerts and logs one alert
                   // after its first item, so one item counts as failed.
                   b.tune = [](FakeSession& s) {
                     stepOf(s, "b").alertsFail = true;
                     stepOf(s, "b").logAlertAfterFirst = true;
                   };
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_PARTIAL},
        ExitCase{
            "alert_in_another_step",
            [](FakeBackend& b) { b.tune = [](FakeSession& s) { stepOf(s, "b").logAlertAfterFirst = true; }; },
            {"switch", "--yes", "-f", "x"},
            EXIT_DONE},
        ExitCase{"failed_undo",
                 [](FakeBackend& b) {
                   // Switches both VNets first so the revert has state to work from. The `tune`
                   // hook is set afterwards, so the failing undo affects only the revert.
                   std::ostringstream out, err;
                   runApp({"dm-switch", "switch", "--yes", "-f", "x"}, b, out, err);
                   b.tune = [](FakeSession& s) { stepOf(s, "b").failInverseWith = "(Conflict) busy"; };
                 },
                 {"revert", "--yes", "-f", "x"},
                 EXIT_PARTIAL},
        ExitCase{"preflight_refuses",
                 [](FakeBackend& b) { b.preflightError = "no controller"; },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_BAD_INPUT},
        ExitCase{"vnet_cannot_be_opened",
                 [](FakeBackend& b) { b.openError = "VNet spoke1 not found"; },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_PARTIAL},
        ExitCase{"step_fails",
                 [](FakeBackend& b) {
                   // Step a fails on the first VNet opened, which stops the whole switch.
                   b.tune = [](FakeSession& s) { stepOf(s, "a").failWith = "(InternalServerError) boom"; };
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_STOPPED},
        ExitCase{"revert_without_state", [](FakeBackend&) {}, {"revert", "--yes", "-f", "x"}, EXIT_BAD_INPUT},
        ExitCase{"every_vnet_already_switched",
                 [](FakeBackend& b) {
                   // Both VNets are already switched, so the second run refuses every target.
                   std::ostringstream out, err;
                   runApp({"dm-switch", "switch", "--yes", "-f", "x"}, b, out, err);
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_BAD_INPUT},
        ExitCase{"one_vnet_already_switched",
                 [](FakeBackend& b) {
                   // Only spoke1 is switched beforehand. The later run refuses spoke1 but switches
                   // spoke2, which is a partial result.
                   std::ostringstream out, err;
                   runApp({"dm-switch", "switch", "--yes", "-f", "x", "--vnet", "spoke1"}, b, out, err);
                 },
                 {"switch", "--yes", "-f", "x"},
                 EXIT_PARTIAL}),
    [](const auto& info) { return info.param.label; });

// The test holds the folder's lock for the whole run. The run must fail with a message naming
// another run, before any open or cloud write.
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
    // This hook runs during step a's forward pass, after it has written to the cloud. It replaces
    // the state file's path with a folder that has a child, so the later rename onto that path
    // fails.
    stepOf(s, "a").onForward = [this] {
      const auto path = StateStore(backend.stateDir).pathFor("sub-1@spoke1");
      std::filesystem::remove(path);
      std::filesystem::create_directories(path / "keep");
    };
  };
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_GT(backend.cloud.writes, 0);
  // A record that cannot be saved after a change stops the run (`EXIT_STOPPED`), not just this
  // VNet.
  EXPECT_EQ(result.status, EXIT_STOPPED) << result.err;
  EXPECT_NE(result.err.find("cannot rename"), std::string::npos) << result.err;
  // The run stops there: the second VNet is left alone.
  EXPECT_EQ(backend.cloud.values.count("spoke2.a1"), 0u);
}

// spoke1 is switched first. A second switch of spoke1, and a revert of spoke2 (never switched),
// are both refused without opening either VNet, so the open count stays the same.
TEST_F(DriverApp, ARefusedVnetIsNotEvenOpened) {
  run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"});
  const int opens = backend.opens;
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml", "--vnet", "spoke2"}).status, EXIT_BAD_INPUT);
  EXPECT_EQ(backend.opens, opens);
}

// The info lines after the last `header` line (none when it was never logged).
std::vector<std::string> summaryLines(const dm::testing::LogCapture& capture, const std::string& header) {
  // A later header clears what was collected, so only the last summary is returned. Lines before
  // any header are ignored.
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

// spoke2 fails in step b. The summary still has one line per VNet: spoke1's shows per-step record
// counts and zero alerts and errors, and spoke2's carries the error text.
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

// spoke1 stops the switch, so only one VNet is opened. spoke2 gets no change and no state, and its
// summary line says "not started" and names the VNet where the switch stopped.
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

  // Both switched, then spoke1's undo fails: spoke2 is still reverted.
  backend.tune = {};
  // `--force` lets the switch run again over spoke1's state left by the stopped run.
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--force"}).status, EXIT_DONE);
  backend.tune = [](FakeSession& s) {
    if (s.facts()["name"] == "spoke1") stepOf(s, "a").failInverseWith = "(AuthorizationFailed) no access";
  };
  // spoke1's undo fails, but the revert still goes on to restore spoke2 fully. spoke1 keeps its
  // state and spoke2's is removed.
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml"}).status, EXIT_PARTIAL);
  EXPECT_EQ(backend.cloud.values.at("spoke2.a1"), 0);
  EXPECT_EQ(backend.cloud.values.at("spoke2.b1"), 0);
  EXPECT_TRUE(StateStore(backend.stateDir).load("sub-1@spoke1"));
  EXPECT_FALSE(StateStore(backend.stateDir).load("sub-1@spoke2"));
}

// The saved state has no vnet section, only a status and an empty step list. The status output
// must still name the VNet "spoke1".
TEST_F(DriverApp, StatusOfAStateWithoutItsVnetNameUsesTheFileName) {
  StateStore(backend.stateDir).save("sub-1@spoke1", {{"status", "switched"}, {"steps", Document::array()}});
  const RunResult result = run(backend, {"status", "--state-dir", backend.stateDir});
  EXPECT_EQ(result.status, EXIT_DONE) << result.err;
  EXPECT_NE(result.out.find("spoke1 ("), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("switched"), std::string::npos) << result.out;
}

// With `-f`, status loads the input and lists every target, including ones never switched, with
// each step's record count. With only `--state-dir`, it does not load the input and lists only
// stored states, so spoke2 is absent.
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

// Checked from the `tune` hook, which runs when a session opens: by then the run's preflight list
// must already be recorded. `preflighted` holds one list per run. Switch entries carry no state;
// revert entries carry each VNet's loaded state.
TEST_F(DriverApp, PreflightSeesEveryVnetTheRunWorksOnBeforeAnyIsOpened) {
  backend.tune = [this](FakeSession&) {
    EXPECT_EQ(backend.preflighted.size(), 1u) << "opened before the check";
  };
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_DONE);
  ASSERT_EQ(backend.preflighted.size(), 1u);
  ASSERT_EQ(backend.preflighted[0].size(), 1u);
  EXPECT_FALSE(backend.preflighted[0][0].state);

  // spoke1 is refused (already switched): only spoke2 is checked. The revert checks both, with states.
  backend.tune = {};
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml"}).status, EXIT_PARTIAL);
  ASSERT_EQ(backend.preflighted[1].size(), 1u);
  EXPECT_EQ(backend.preflighted[1][0].target.vnetName, "spoke2");
  EXPECT_EQ(run(backend, {"revert", "--yes", "-f", "in.yaml"}).status, EXIT_DONE);
  ASSERT_EQ(backend.preflighted[2].size(), 2u);
  EXPECT_EQ((*backend.preflighted[2][1].state)["status"], "switched");
}

// The preflight message is shown exactly, after the usual prefix. Nothing is opened, written or
// saved.
TEST_F(DriverApp, ARefusalBeforeTheFirstChangeChangesNothingAndSaysWhyOnOneLine) {
  backend.preflightError = "--controller http://ctl/v2/api: the controller's URL must start with https://";
  const RunResult result = run(backend, {"switch", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_BAD_INPUT);
  EXPECT_EQ(result.err, "dm-switch: error: " + backend.preflightError + "\n");
  EXPECT_EQ(backend.opens, 0);
  EXPECT_EQ(backend.cloud.writes, 0);
  EXPECT_TRUE(StateStore(backend.stateDir).keys().empty());
}

// Any VNet's state that a revert could not read refuses the whole run before its first change.
TEST_F(DriverApp, AStateRecordOfTheWrongShapeRefusesTheRunBeforeTheFirstChange) {
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml"}).status, EXIT_DONE);
  const StateStore store(backend.stateDir);
  Document state = *store.load("sub-1@spoke2");
  state["steps"][1]["record"] = "[]";  // the list edited into a text
  store.save("sub-1@spoke2", state);
  const auto switched = backend.cloud.values;
  const int opens = backend.opens;

  const RunResult result = run(backend, {"revert", "--yes", "-f", "in.yaml"});
  EXPECT_EQ(result.status, EXIT_BAD_INPUT);
  EXPECT_NE(result.err.find(store.pathFor("sub-1@spoke2").string()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("step b"), std::string::npos) << result.err;
  EXPECT_EQ(backend.opens, opens);
  EXPECT_EQ(backend.cloud.values, switched) << "spoke1 was reverted before spoke2's state was refused";
  EXPECT_TRUE(store.load("sub-1@spoke1"));
}

// Step a reports failures as alerts and logs one alert, so the summary line names step a with a
// failure count of 1 and the exit is partial.
TEST_F(DriverApp, TheSummaryNamesTheStepsWhoseItemsFailed) {
  backend.tune = [](FakeSession& s) {
    stepOf(s, "a").alertsFail = true;
    stepOf(s, "a").logAlertAfterFirst = true;
  };
  EXPECT_EQ(run(backend, {"switch", "--yes", "-f", "in.yaml", "--vnet", "spoke1"}).status, EXIT_PARTIAL);
  const auto summary = summaryLines(capture, "- Summary of switch");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("alerts: 1; errors: 0 -- items failed in step(s) a (1)"), std::string::npos)
      << summary[0];
}

}  // namespace
}  // namespace dm::driver
