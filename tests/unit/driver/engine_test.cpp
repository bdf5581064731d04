/*
 * Runs `switchVnet` and `revertVnet` for one target over `FakeCloud`, a map from key to integer,
 * using the standard session's steps a, b and c (c never runs forward). Tests read the
 * `StateStore` record during and after runs. Status moves from switching to switched or stopped;
 * each step entry goes from started (with a prepared list) to done (with a record) to reverted; a
 * fully reverted VNet's record is removed. `changesBeforeCrash` lets a set number of changes
 * through and then throws `Crash`, or with `crashAsError` makes the request fail instead, to show
 * that each interruption still leaves what the revert needs. The options are given in order:
 * {true, false} is a dry run, {false, true} a forced switch.
 */
#include "engine.hpp"

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "interrupt.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dm::driver {
namespace {

using dm::testing::TempDir;
using testing::Crash;
using testing::FakeCloud;
using testing::FakeSession;
using testing::FakeStep;
using testing::standardSession;

// The target of every test here; its state key names the record on disk.
const VnetTarget TARGET{"sub-1", "spoke1"};

// Finds a step by name; an unknown name throws with the name in the message.
FakeStep& step(VnetSession& session, const std::string& name) {
  for (Step* s : session.steps()) {
    if (s->name() == name) return dynamic_cast<FakeStep&>(*s);
  }
  throw std::runtime_error("no step " + name);
}

// The starting cloud. The switch sets a's keys to 1 and b's to 2. Because b2 already holds 2, it
// is not changed and not recorded. c1 is never touched.
std::map<std::string, int> original() {
  return {{"spoke1.a1", 0}, {"spoke1.a2", 5}, {"spoke1.b1", 0}, {"spoke1.b2", 2}, {"spoke1.c1", 0}};
}

// Records hold each changed key with its old value: two entries for a and one for b. A finished
// step keeps no prepared list.
TEST(DriverEngine, SwitchRunsTheEnabledStepsInOrderAndSavesEveryRecord) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");

  const VnetResult result = switchVnet(TARGET, *session, store, {});
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(cloud.values,
            (std::map<std::string, int>{
                {"spoke1.a1", 1}, {"spoke1.a2", 1}, {"spoke1.b1", 2}, {"spoke1.b2", 2}, {"spoke1.c1", 0}}));
  EXPECT_EQ(step(*session, "c").forwards, 0);

  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "switched");
  EXPECT_EQ(state["vnet"]["name"], "spoke1");
  ASSERT_EQ(state["steps"].size(), 2u);
  EXPECT_EQ(state["steps"][0]["name"], "a");
  EXPECT_EQ(state["steps"][0]["state"], "done");
  EXPECT_EQ(state["steps"][0]["record"],
            Document::parse(R"([{"key":"spoke1.a1","old":0},{"key":"spoke1.a2","old":5}])"));
  EXPECT_FALSE(state["steps"][0].contains("prepared"));
  // b2 already had the target value: only b1 changed and is recorded.
  EXPECT_EQ(state["steps"][1]["record"], Document::parse(R"([{"key":"spoke1.b1","old":0}])"));
  EXPECT_EQ(result.counters.records.at("a"), 2u);
  EXPECT_EQ(result.counters.records.at("b"), 1u);
}

// The hook reads the state from disk during b's forward pass. a's full record is already saved,
// and b is marked started with a prepared list of every key it may touch, including b2, which will
// not change.
TEST(DriverEngine, EachStepsRecordIsOnDiskBeforeTheNextStepStarts) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  Document seen;
  step(*session, "b").onForward = [&] { seen = *store.load(TARGET.stateKey()); };

  switchVnet(TARGET, *session, store, {});
  ASSERT_EQ(seen["steps"].size(), 2u);
  EXPECT_EQ(seen["status"], "switching");
  EXPECT_EQ(seen["steps"][0]["state"], "done");
  EXPECT_EQ(seen["steps"][0]["record"].size(), 2u);
  // The running step is marked started, with what its undo needs should it stop half-way.
  EXPECT_EQ(seen["steps"][1]["state"], "started");
  EXPECT_EQ(seen["steps"][1]["prepared"],
            Document::parse(R"([{"key":"spoke1.b1","old":0},{"key":"spoke1.b2","old":2}])"));
}

// The revert uses a new session, as a later process would. It runs each executed step's inverse
// once and never c's. It then removes the record, so the same target can be switched again.
TEST(DriverEngine, SwitchThenRevertRestoresEverythingAndArchivesTheState) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  switchVnet(TARGET, *session, store, {});

  // The revert runs in a later process: a fresh session over the same cloud.
  auto later = standardSession(cloud, "spoke1");
  const VnetResult result = revertVnet(TARGET, *later, store, {});
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original());
  EXPECT_EQ(step(*later, "a").inverses, 1);
  EXPECT_EQ(step(*later, "b").inverses, 1);
  EXPECT_EQ(step(*later, "c").inverses, 0);
  EXPECT_FALSE(store.load(TARGET.stateKey()));
  EXPECT_TRUE(store.keys().empty());
  // A VNet that was reverted can be switched again.
  EXPECT_EQ(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}).outcome, Outcome::Done);
}

// The progress callback receives each step's title, which shows undo runs from the last step to
// the first.
TEST(DriverEngine, RevertUndoesTheLatestStepFirst) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
  auto later = standardSession(cloud, "spoke1");
  std::vector<std::string> order;
  revertVnet(TARGET, *later, store, {},
             [&](std::size_t, std::size_t, const std::string& title) { order.push_back(title); });
  EXPECT_EQ(order, (std::vector<std::string>{"Undo: fake b", "Undo: fake a"}));
}

// A crash after any number of changes leaves a state from which revert restores the cloud exactly.
class CrashAtEveryPoint : public ::testing::TestWithParam<int> {};

// Parameter N lets N changes through and crashes on the next one. The record stays "switching"
// because the switch never finished.
TEST_P(CrashAtEveryPoint, RevertRestoresTheCloud) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  cloud.changesBeforeCrash = GetParam();
  EXPECT_THROW(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}), Crash);
  // -1 turns crash injection off, so the revert runs normally.
  cloud.changesBeforeCrash = -1;

  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "switching");
  const VnetResult result = revertVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original()) << "crash after " << GetParam() << " changes";
  EXPECT_FALSE(store.load(TARGET.stateKey()));
}

// The switch makes three changes (a1, a2, b1); crash before each of them.
INSTANTIATE_TEST_SUITE_P(Driver, CrashAtEveryPoint, ::testing::Values(0, 1, 2));

// A switch interrupted after any number of changes (killed, or stopped by a failed request), finished
// with --force, still leaves what the revert needs: the changes of the interrupted run are kept too.
struct Interruption {
  // Number of changes allowed before the interruption.
  int changes;
  // True: the interruption shows up as a failed request, and the switch returns Stopped instead of
  // throwing `Crash`.
  bool asError;
};

class ForcedSwitchAfterAnInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(ForcedSwitchAfterAnInterruption, RevertRestoresTheCloud) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  cloud.changesBeforeCrash = GetParam().changes;
  cloud.crashAsError = GetParam().asError;
  if (GetParam().asError) {
    EXPECT_EQ(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}).outcome, Outcome::Stopped);
  } else {
    EXPECT_THROW(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}), Crash);
  }
  cloud.changesBeforeCrash = -1;

  // A forced switch finishes over the record left by the interrupted run, and the revert still
  // restores the starting values.
  EXPECT_EQ(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {false, true}).outcome,
            Outcome::Done);
  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "switched");
  EXPECT_EQ(revertVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}).outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original()) << "interrupted after " << GetParam().changes << " changes";
}

INSTANTIATE_TEST_SUITE_P(Driver, ForcedSwitchAfterAnInterruption,
                         ::testing::Values(Interruption{0, false}, Interruption{1, false},
                                           Interruption{2, false}, Interruption{0, true},
                                           Interruption{1, true}, Interruption{2, true}),
                         [](const auto& info) {
                           // Names instances such as "kill_after_1" or "error_after_2".
                           return std::string(info.param.asError ? "error" : "kill") + "_after_" +
                                  std::to_string(info.param.changes);
                         });

// b fails. The outcome is Stopped with the message "b: <error>", the record is stopped, and b
// stays started with the error saved. One error line suggests running revert. That revert undoes b
// from its prepared list of 2 entries.
TEST(DriverEngine, AFailingStepStopsTheSwitchAndRevertFinishesTheJob) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  step(*session, "b").failWith = "(Conflict) the subnet is busy";
  dm::testing::LogCapture capture;

  const VnetResult result = switchVnet(TARGET, *session, store, {});
  EXPECT_EQ(result.outcome, Outcome::Stopped);
  EXPECT_NE(result.message.find("b: (Conflict) the subnet is busy"), std::string::npos) << result.message;
  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_EQ(state["steps"][1]["state"], "started");
  EXPECT_EQ(state["steps"][1]["error"], "(Conflict) the subnet is busy");
  const auto errors = capture.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("run revert"), std::string::npos) << errors[0];

  auto later = standardSession(cloud, "spoke1");
  EXPECT_EQ(revertVnet(TARGET, *later, store, {}).outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original());
  // The stopped step's inverse ran from its prepared record.
  EXPECT_EQ(step(*later, "b").lastInverseRecord.size(), 2u);
}

// With a switched record already present, the switch is refused before any prepare or forward
// pass. The cloud and record stay as they were, and the one error line mentions `--force`.
TEST(DriverEngine, ASecondSwitchIsRefusedAndChangesNothing) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
  const Document before = *store.load(TARGET.stateKey());
  const int writes = cloud.writes;
  dm::testing::LogCapture capture;

  auto again = standardSession(cloud, "spoke1");
  const VnetResult result = switchVnet(TARGET, *again, store, {});
  EXPECT_EQ(result.outcome, Outcome::Refused);
  EXPECT_EQ(cloud.writes, writes);
  EXPECT_EQ(step(*again, "a").prepared + step(*again, "a").forwards, 0);
  EXPECT_EQ(*store.load(TARGET.stateKey()), before);
  ASSERT_EQ(capture.texts("error").size(), 1u);
  EXPECT_NE(capture.texts("error")[0].find("--force"), std::string::npos);
}

// The forced run adds new entries after the old ones instead of replacing them. a1 appears twice,
// and its first entry still holds 0.
TEST(DriverEngine, ForceRunsAgainAndKeepsTheOriginalRecords) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
  // Someone changes a1 and b2 back by hand; a forced switch changes them again.
  cloud.values["spoke1.a1"] = 7;
  cloud.values["spoke1.b2"] = 9;
  EXPECT_EQ(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {false, true}).outcome,
            Outcome::Done);
  const Document state = *store.load(TARGET.stateKey());
  // a1 keeps its first recorded old value (0), not the hand-made 7; b2 joins b's record.
  EXPECT_EQ(state["steps"][0]["record"],
            Document::parse(
                R"([{"key":"spoke1.a1","old":0},{"key":"spoke1.a2","old":5},{"key":"spoke1.a1","old":7}])"));
  EXPECT_EQ(state["steps"][1]["record"],
            Document::parse(R"([{"key":"spoke1.b1","old":0},{"key":"spoke1.b2","old":9}])"));
}

// A dry run still calls the forward pass once, but never creates the state folder. A revert with
// no record is refused with one warning and writes nothing.
TEST(DriverEngine, ADryRunWritesNoStateAndRevertWithoutStateChangesNothing) {
  TempDir temp;
  const StateStore store(temp.path() / "state");
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  EXPECT_EQ(switchVnet(TARGET, *session, store, {true, false}).outcome, Outcome::Done);
  EXPECT_EQ(step(*session, "a").forwards, 1);
  EXPECT_FALSE(std::filesystem::exists(store.folder()));

  cloud = FakeCloud{original()};
  dm::testing::LogCapture capture;
  auto later = standardSession(cloud, "spoke1");
  const VnetResult result = revertVnet(TARGET, *later, store, {});
  EXPECT_EQ(result.outcome, Outcome::Refused);
  EXPECT_EQ(cloud.writes, 0);
  EXPECT_EQ(step(*later, "a").inverses, 0);
  ASSERT_EQ(capture.texts("warning").size(), 1u);
  EXPECT_NE(capture.texts("warning")[0].find("no switch state"), std::string::npos);
}

// b's undo fails outright. a is still undone and marked reverted, while b stays done with the
// error saved. The record stays stopped, and the last error line says to run revert again.
TEST(DriverEngine, AFailedUndoLeavesThatStepToDoButTheRevertGoesOnWithTheOthers) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});

  // The latest step's undo fails outright (a refused request): the earlier step is still undone.
  auto first = standardSession(cloud, "spoke1");
  step(*first, "b").failInverseWith = "(AuthorizationFailed) no access";
  dm::testing::LogCapture capture;
  const VnetResult result = revertVnet(TARGET, *first, store, {});
  EXPECT_EQ(result.outcome, Outcome::Partial);
  EXPECT_NE(result.message.find("step(s) b left to do"), std::string::npos) << result.message;
  EXPECT_EQ(step(*first, "a").inverses, 1);
  EXPECT_EQ(cloud.values.at("spoke1.a1"), 0);
  EXPECT_EQ(cloud.values.at("spoke1.a2"), 5);
  EXPECT_EQ(cloud.values.at("spoke1.b1"), 2);
  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "stopped");
  EXPECT_EQ(state["steps"][0]["state"], "reverted");
  EXPECT_EQ(state["steps"][1]["state"], "done");
  EXPECT_NE(state["steps"][1]["error"].get<std::string>().find("no access"), std::string::npos);
  const auto errors = capture.texts("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("run revert again"), std::string::npos) << errors.back();

  // A second revert retries only what is left.
  auto second = standardSession(cloud, "spoke1");
  EXPECT_EQ(revertVnet(TARGET, *second, store, {}).outcome, Outcome::Done);
  // The second revert runs only b's inverse, because a is already marked reverted.
  EXPECT_EQ(step(*second, "a").inverses, 0);
  EXPECT_EQ(step(*second, "b").inverses, 1);
  EXPECT_EQ(cloud.values, original());
  EXPECT_FALSE(store.load(TARGET.stateKey()));
}

// a's inverse throws at a2 after a1 is already restored, so the outcome is Partial. A second
// revert finishes the job.
TEST(DriverEngine, AnUndoThatThrowsPartWayKeepsItsStepToDoAndASecondRevertFinishesIt) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});

  auto first = standardSession(cloud, "spoke1");
  step(*first, "a").inverseThrowsOn = {"spoke1.a2"};
  EXPECT_EQ(revertVnet(TARGET, *first, store, {}).outcome, Outcome::Partial);
  EXPECT_EQ(cloud.values.at("spoke1.a1"), 0) << "restored before the failure";
  EXPECT_EQ(cloud.values.at("spoke1.a2"), 1);
  auto second = standardSession(cloud, "spoke1");
  EXPECT_EQ(revertVnet(TARGET, *second, store, {}).outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original());
}

// When a step that waits for later steps sees a later undo fail, it is not undone. The message
// lists both steps still to do, latest first.
TEST(DriverEngine, AnUndoThatWaitsForLaterStepsIsLeftWhileOneOfThemFailed) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});

  // "a" stands for a lock: created again before b's change is undone, it could block that undo.
  auto first = standardSession(cloud, "spoke1");
  step(*first, "a").waitsForLaterSteps = true;
  step(*first, "b").inverseFailsOn = {"spoke1.b1"};
  const VnetResult result = revertVnet(TARGET, *first, store, {});
  EXPECT_EQ(result.outcome, Outcome::Partial);
  EXPECT_EQ(step(*first, "a").inverses, 0);
  EXPECT_NE(result.message.find("b, a left to do"), std::string::npos) << result.message;

  auto second = standardSession(cloud, "spoke1");
  step(*second, "a").waitsForLaterSteps = true;
  EXPECT_EQ(revertVnet(TARGET, *second, store, {}).outcome, Outcome::Done);
  EXPECT_EQ(step(*second, "a").inverses, 1);
  EXPECT_EQ(cloud.values, original());
}

// A step whose request was refused changed nothing: its revert has nothing to undo, unless an earlier,
// interrupted run of the step may have changed something.
struct RefusedStepCase {
  std::string name;
  int crashBeforeRefusal;  // changes a first, interrupted switch makes before it is killed; -1: none
  int bInverses;           // undos of b the revert must run
};

class ARefusedStep : public ::testing::TestWithParam<RefusedStepCase> {};

// With no earlier run, or a run killed inside a, b's refused request changed nothing: b is marked
// failed and not undone. A run killed inside b left b started, so the revert undoes b once.
TEST_P(ARefusedStep, IsUndoneOnlyWhenAnEarlierRunMayHaveChangedIt) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  // An earlier killed run leaves a record, so the second switch must be forced.
  const bool forced = GetParam().crashBeforeRefusal >= 0;
  if (forced) {
    cloud.changesBeforeCrash = GetParam().crashBeforeRefusal;
    EXPECT_THROW(switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}), Crash);
    cloud.changesBeforeCrash = -1;
  }
  auto session = standardSession(cloud, "spoke1");
  step(*session, "b").refuseWith = "Attachment spoke1-gw does not exist.";
  const VnetResult result = switchVnet(TARGET, *session, store, {false, forced});
  EXPECT_EQ(result.outcome, Outcome::Stopped);
  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["steps"][1]["state"], GetParam().bInverses ? "started" : "failed");
  EXPECT_EQ(state["steps"][1]["error"], "Attachment spoke1-gw does not exist.");

  auto later = standardSession(cloud, "spoke1");
  EXPECT_EQ(revertVnet(TARGET, *later, store, {}).outcome, Outcome::Done);
  EXPECT_EQ(step(*later, "b").inverses, GetParam().bInverses);
  EXPECT_EQ(cloud.values, original());
  EXPECT_FALSE(store.load(TARGET.stateKey()));
}

INSTANTIATE_TEST_SUITE_P(Driver, ARefusedStep,
                         ::testing::Values(RefusedStepCase{"first_run", -1, 0},
                                           RefusedStepCase{"after_a_run_killed_in_a", 1, 0},
                                           RefusedStepCase{"after_a_run_killed_in_b", 2, 1}),
                         [](const auto& info) { return info.param.name; });

// a's undo fails on a1, which keeps the value 1. The record stays stopped, with a done and b
// reverted. The second revert undoes only a and then removes the record.
TEST(DriverEngine, ARevertWithErrorLinesKeepsTheStateAndASecondRevertRetriesTheFailedStep) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});

  auto first = standardSession(cloud, "spoke1");
  step(*first, "a").inverseFailsOn = {"spoke1.a1"};
  dm::testing::LogCapture capture;
  const VnetResult result = revertVnet(TARGET, *first, store, {});
  EXPECT_EQ(result.outcome, Outcome::Partial);
  EXPECT_EQ(cloud.values.at("spoke1.a1"), 1);
  // The record of the change that was not undone is still live, not archived.
  const std::optional<Document> state = store.load(TARGET.stateKey());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "stopped");
  EXPECT_EQ((*state)["steps"][0]["state"], "done");
  EXPECT_EQ((*state)["steps"][1]["state"], "reverted");
  const auto errors = capture.texts("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("run revert again"), std::string::npos) << errors.back();

  auto second = standardSession(cloud, "spoke1");
  EXPECT_EQ(revertVnet(TARGET, *second, store, {}).outcome, Outcome::Done);
  EXPECT_EQ(step(*second, "a").inverses, 1);
  EXPECT_EQ(step(*second, "b").inverses, 0);
  EXPECT_EQ(cloud.values, original());
  EXPECT_FALSE(store.load(TARGET.stateKey()));
}

// A failure reported only as an alert keeps the record only for steps with `alertsFail` set.
// Otherwise the revert counts as done and removes the record, even though a1 still holds 1.
TEST(DriverEngine, AnAlertDuringUndoKeepsTheStateOnlyForStepsThatReportFailuresAsAlerts) {
  struct Case {
    bool alertsAreFailures;
    Outcome outcome;
    bool stateKept;
  };
  for (const Case& c : {Case{true, Outcome::Partial, true}, Case{false, Outcome::Done, false}}) {
    SCOPED_TRACE(c.alertsAreFailures ? "alerts are failures" : "alerts are notes");
    TempDir temp;
    const StateStore store(temp.path());
    FakeCloud cloud{original()};
    switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});

    auto first = standardSession(cloud, "spoke1");
    step(*first, "a").alertsFail = c.alertsAreFailures;
    step(*first, "a").inverseFailsWithAlert = {"spoke1.a1"};
    const VnetResult result = revertVnet(TARGET, *first, store, {});
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(cloud.values.at("spoke1.a1"), 1);
    const std::optional<Document> state = store.load(TARGET.stateKey());
    ASSERT_EQ(state.has_value(), c.stateKept);
    if (!c.stateKept) continue;
    EXPECT_EQ((*state)["status"], "stopped");
    EXPECT_EQ((*state)["steps"][0]["state"], "done");

    auto second = standardSession(cloud, "spoke1");
    // No alert key is set on this session, so a's undo now succeeds.
    step(*second, "a").alertsFail = true;
    EXPECT_EQ(revertVnet(TARGET, *second, store, {}).outcome, Outcome::Done);
    EXPECT_EQ(cloud.values, original());
    EXPECT_FALSE(store.load(TARGET.stateKey()));
  }
}

// A state a revert could not undo as it stands is refused before anything is undone, naming the file.
TEST(DriverEngine, AStateOfAShapeTheUndoCannotReadIsRefusedBeforeAnyUndo) {
  // Each malformed entry is added to a valid switched record. The revert must throw `StateError`
  // naming the file, with no cloud write, no undo and the record unchanged.
  const std::vector<std::pair<std::string, Document>> cases = {
      {"unknown step", {{"name", "teleport"}, {"state", "done"}}},
      {"record edited into a text", {{"name", "a"}, {"state", "done"}, {"record", "none"}}},
      {"prepared entry without its key", {{"name", "a"}, {"state", "started"}, {"prepared", {{{"old", 1}}}}}},
  };
  for (const auto& [label, entry] : cases) {
    SCOPED_TRACE(label);
    TempDir temp;
    const StateStore store(temp.path());
    FakeCloud cloud{original()};
    switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
    Document state = *store.load(TARGET.stateKey());
    state["steps"].push_back(entry);
    store.save(TARGET.stateKey(), state);
    const int writes = cloud.writes;

    auto later = standardSession(cloud, "spoke1");
    try {
      revertVnet(TARGET, *later, store, {});
      ADD_FAILURE() << "not refused";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(store.pathFor(TARGET.stateKey()).string()), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(cloud.writes, writes);
    EXPECT_EQ(step(*later, "b").inverses, 0);
    EXPECT_EQ(*store.load(TARGET.stateKey()), state);
  }
}

// An entry for an unknown step that is already reverted needs no undo, so the revert completes.
TEST(DriverEngine, ARevertedOrFailedEntryOfAnUnknownStepIsNoObstacle) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  switchVnet(TARGET, *standardSession(cloud, "spoke1"), store, {});
  Document state = *store.load(TARGET.stateKey());
  state["steps"].push_back({{"name", "retired"}, {"state", "reverted"}});
  store.save(TARGET.stateKey(), state);
  EXPECT_EQ(revertVnet(TARGET, *standardSession(cloud, "spoke1"), store, {}).outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original());
}

// One error line from a step makes the outcome Partial and counts one error. The record is still
// saved as switched.
TEST(DriverEngine, ErrorLinesOfTheOperationsMakeTheOutcomePartial) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  step(*session, "a").logErrorAfterFirst = true;
  const VnetResult result = switchVnet(TARGET, *session, store, {});
  EXPECT_EQ(result.outcome, Outcome::Partial);
  EXPECT_EQ(result.counters.errors, 1);
  EXPECT_EQ(store.load(TARGET.stateKey())->at("status"), "switched");
}

// Operations that report a failed item only as an **Alert** line: for their steps the switch is not done.
TEST(DriverEngine, AlertLinesOfAStepThatReportsFailuresSoMakeTheSwitchPartialNamingTheStep) {
  // The alert is counted either way. Only with `alertsFail` set does it make the outcome Partial
  // and name the step with its failure count.
  for (const bool alertsFail : {true, false}) {
    SCOPED_TRACE(alertsFail ? "alerts are failures" : "alerts are notes");
    TempDir temp;
    const StateStore store(temp.path());
    FakeCloud cloud{original()};
    auto session = standardSession(cloud, "spoke1");
    step(*session, "a").alertsFail = alertsFail;
    step(*session, "a").logAlertAfterFirst = true;
    const VnetResult result = switchVnet(TARGET, *session, store, {});
    EXPECT_EQ(result.counters.alerts, 1);
    EXPECT_EQ(result.counters.errors, 0);
    if (alertsFail) {
      EXPECT_EQ(result.outcome, Outcome::Partial);
      EXPECT_EQ(result.message, "items failed in step(s) a (1)");
    } else {
      EXPECT_EQ(result.outcome, Outcome::Done);
      EXPECT_EQ(result.message, "");
    }
  }
}

// Another VNet of a parallel run stopped: the step under way finishes with all its writes, no other starts,
// and the revert undoes what was done. A revert is never halted: each VNet it restores counts.
TEST(DriverEngine, AHaltFinishesTheStepUnderWayAndStartsNoOther) {
  TempDir temp;
  const StateStore store(temp.path());
  FakeCloud cloud{original()};
  auto session = standardSession(cloud, "spoke1");
  // Asks for a halt while a's forward pass runs. a finishes both of its writes, b never starts,
  // and the result is not marked interrupted.
  step(*session, "a").onForward = [] { requestHalt(); };

  const VnetResult result = switchVnet(TARGET, *session, store, {});
  // The halt request persists after the call, so it is cleared before the checks and again after
  // the revert, to keep it out of the following steps and tests.
  clearStopRequest();
  EXPECT_EQ(result.outcome, Outcome::Stopped);
  EXPECT_FALSE(result.interrupted);
  EXPECT_NE(result.message.find("before step b"), std::string::npos) << result.message;
  EXPECT_EQ(cloud.values["spoke1.a1"], 1);
  EXPECT_EQ(cloud.values["spoke1.a2"], 1);
  EXPECT_EQ(step(*session, "b").forwards, 0);
  const Document state = *store.load(TARGET.stateKey());
  EXPECT_EQ(state["status"], "stopped");
  ASSERT_EQ(state["steps"].size(), 1u);
  EXPECT_EQ(state["steps"][0]["state"], "done");

  // The revert is started with a halt already requested and still restores everything.
  requestHalt();
  auto later = standardSession(cloud, "spoke1");
  const VnetResult reverted = revertVnet(TARGET, *later, store, {});
  clearStopRequest();
  EXPECT_EQ(reverted.outcome, Outcome::Done);
  EXPECT_EQ(cloud.values, original());
}

}  // namespace
}  // namespace dm::driver
