#pragma once
// The step engine: runs the documented sequence of steps of one VNet, saving each step's undo record
// before the next step starts, and runs the inverse steps from the saved records on revert.
//
// State file of a VNet (one JSON object):
//   {"format": "dm-switch-state/1", "vnet": {...facts...}, "status": "switching" | "switched" |
//    "stopped" | "reverting", "created": time, "updated": time, "error": text (when stopped),
//    "steps": [{"name": ..., "state": "started" | "done" | "failed" | "reverted", "prepared": ...,
//               "record": ..., "error": ...}, ...]}
// "prepared" is what a step's inverse needs should the step stop half-way (saved before it starts);
// "record" is what the step returned. A revert hands the inverse both, merged, after checking that each is
// of the shape the inverse reads. "failed": the step failed before changing anything (its request was
// refused), so a revert has nothing to undo for it; "started" and "done" steps are undone.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "state_store.hpp"
#include "summary.hpp"

namespace dm::driver {

/// Thrown by Step::forward() when it failed before changing anything (its one request was refused, or
/// never sent): the revert has nothing of this run to undo for the step.
class UnchangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One reversible step of the sequence.
class Step {
 public:
  virtual ~Step() = default;
  /// Short name kept in the state file ("subnets", "propagation", ...); never changes between versions.
  virtual std::string name() const = 0;
  /// What the step does, for progress lines.
  virtual std::string title() const = 0;
  /// Whether a switch runs this step with the current input.
  virtual bool enabled() const = 0;
  /// What the inverse needs should the forward change stop half-way (null: nothing). Changes nothing.
  virtual Document prepare() { return nullptr; }
  /// Makes the change; returns the record its inverse needs (null: nothing).
  virtual Document forward() = 0;
  /// Undoes the change from a record (forward's, the prepared one, or both merged).
  virtual void inverse(const Document& record) = 0;
  /// Merges two records of this step (an earlier and a later run); default: lists joined without
  /// repeating equal entries, otherwise the later non-null one.
  virtual Document merge(const Document& earlier, const Document& later) const;
  /// Throws std::runtime_error saying what is wrong when a saved record or prepared record of this step
  /// (never null here) is not of the shape inverse() reads. A record edited by hand must be refused, never
  /// read as "nothing to undo".
  virtual void checkRecord(const Document& record) const { (void)record; }
  /// Whether an **Alert** line logged by the step (either way) means an item failed. Some operations
  /// report a failed request as an alert rather than an error; for them a switch must not report
  /// success, nor a revert archive the records as if everything were back.
  virtual bool alertsAreFailures() const { return false; }
  /// Whether the undo must wait until every later step is undone: a lock created again while a change it
  /// guards is still to be undone could block that undo for good.
  virtual bool undoWaitsForLaterSteps() const { return false; }
};

/// The VNet being worked on: its identity and its steps.
class VnetSession {
 public:
  virtual ~VnetSession() = default;
  /// Facts saved in the state file: at least "name" and "subscription_id".
  virtual Document facts() const = 0;
  /// Every step the driver knows, in forward order (a revert finds steps by name among them).
  virtual std::vector<Step*> steps() = 0;
};

/// A VNet selected by the input.
struct VnetTarget {
  std::string subscriptionId;
  std::string vnetName;
  /// The state key: "<subscription id>@<VNet name>".
  std::string stateKey() const { return subscriptionId + "@" + vnetName; }
};

enum class Outcome {
  Done,        // every step done (or nothing to do)
  Partial,     // done, with **Error** lines on the way
  Refused,     // nothing changed: already switched (switch), or no state (revert)
  Failed,      // the VNet could not be opened (not found, unreadable); nothing changed
  Stopped,     // an error stopped the steps part-way; the state says where
  NotStarted,  // left alone: the run stopped at an earlier VNet
};

struct VnetResult {
  VnetTarget target;
  Outcome outcome = Outcome::Done;
  std::string message;       // why refused or stopped
  bool interrupted = false;  // Stopped by a signal (SIGINT, SIGTERM) rather than an error
  Counters counters;
  double seconds = 0;
  /// The state's step entries as the run left them (also in a dry run, where nothing is saved).
  Document steps = Document::array();
  /// The VNet's facts ("id", "name", ...) when it was opened.
  Document facts = Document::object();
  /// Per step name, the record this run returned (switch) or undid (revert).
  std::map<std::string, Document> records;
  /// The VNet's entry of the JSON report when another process made it (a parallel run); null: the
  /// report is made from this result.
  Document report;
};

struct EngineFlags {
  bool dryRun = false;
  bool force = false;
};

/// Called at the start of each step: index from 1, count, title.
using ProgressFn = std::function<void(std::size_t, std::size_t, const std::string&)>;

/// Refuses, with a StateError naming `file`, a state whose steps a revert could not undo: a step this
/// dm-switch does not know still to be undone, or a record or prepared record of the wrong shape.
void checkState(const Document& state, const std::vector<Step*>& steps, const std::string& file);

/// Switches one VNet. With a state present and no `force`, refuses and changes nothing. Dry runs read
/// and write no state. Throws StateError when the state cannot be saved (the run must stop).
VnetResult switchVnet(const VnetTarget& target, VnetSession& session, const StateStorage& store,
                      const EngineFlags& flags, const ProgressFn& progress = {});

/// Reverts one VNet from its state (latest step first); archives the state when every step is undone.
/// A step whose undo fails (throws, or logs **Error** lines, or **Alert** lines for steps that report
/// failures so) stays to do and the revert goes on with the steps before it, except those whose undo waits
/// for it; the state is then kept (Outcome::Partial, naming the steps left), so a second revert retries
/// them. A step that failed before changing anything is not undone. Without a state, says so and changes
/// nothing (Outcome::Refused). Throws StateError, also for a state that checkState() refuses.
VnetResult revertVnet(const VnetTarget& target, VnetSession& session, const StateStorage& store,
                      const EngineFlags& flags, const ProgressFn& progress = {});

}  // namespace dm::driver
