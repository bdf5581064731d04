#pragma once
// Many VNets at once (--parallel N): each VNet runs in a dm-switch process of its own, started by the run
// that checked the input, confirmed, ran the checks before the first change and holds the state lock.
//
// Why processes rather than threads: the switching operations keep process-wide state (the dry-run flag,
// the run context and its option map, the current clients, the loggers and the counting of log lines),
// made for one VNet at a time. A process per VNet keeps each VNet's state, log and undo state apart
// without changing them, a crash or kill of one VNet leaves the others' states whole, and the
// rate budget of the REST client still holds across processes, since it follows the counts Azure reports.
//
// A member process is `dm-switch <command> --fleet-member SUBSCRIPTION@VNET --output json ...`: it works
// on that VNet alone, logs to its own folder (memberLogFolder()), writes no console lines, prints its
// progress on standard error as "[step/steps] title" and its report on standard output (kept as
// report.json in its folder). A halt (SIGUSR1) lets its current step finish and starts no other.
#include <iosfwd>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "engine.hpp"
#include "options.hpp"
#include "state_storage.hpp"

namespace dm::driver {

/// The folder of one VNet's log files (dm.log, dm.alert.log) and report in a parallel run:
/// "<log folder>/<subscription>@<vnet>", named as its state file is.
std::string memberLogFolder(const std::string& logFolder, const std::string& stateKey);

/// What the parent of a parallel run needs to start and follow its VNets.
struct FleetRun {
  const Options& options;
  std::string program;    // the dm-switch program each VNet runs in
  std::string logFolder;  // the run's log folder
  /// Draws one progress line per running VNet on the error stream (a terminal) when true.
  bool showProgress = false;
  /// The run's lock, checked while the VNets run (null: none, a dry run).
  StateLock* lock = nullptr;
};

/// Runs every target, at most options.parallel at once, and returns their results in the targets' order,
/// each holding the VNet's own report entry. A VNet stopped by an error (switch, plan) halts the others
/// after their current step and starts no further one; a stop signal is sent on to every running VNet.
/// Each finished VNet's summary line and **Error** lines go to the run's log. A lost lock stops every
/// running VNet; the results then still say what each did.
struct FleetResults {
  std::vector<VnetResult> vnets;
  std::string lockLost;  // why the lock was lost; empty: it held
};
FleetResults runFleet(const std::vector<VnetTarget>& targets, const FleetRun& run, std::ostream& err);

/// A VNet's result rebuilt from its entry of a JSON report (the counts that the summary line shows;
/// `report` keeps the entry itself).
VnetResult resultFromReport(const Document& vnet);

/// Set-up of a member process: it stops (as on SIGTERM) when its parent dies.
void becomeFleetMember();

/// One line per running VNet, redrawn in place on a terminal: each draw() erases the lines drawn before.
class ProgressBoard {
 public:
  ProgressBoard(std::ostream& out, bool enabled, std::size_t width = 100);
  /// Sets or adds the line of `key`.
  void set(const std::string& key, const std::string& line);
  void remove(const std::string& key);
  /// Erases what was drawn, then draws the current lines.
  void draw();
  /// Erases what was drawn (before other output goes to the terminal).
  void clear();

 private:
  std::ostream& out_;
  bool enabled_;
  std::size_t width_;
  std::vector<std::pair<std::string, std::string>> lines_;
  std::size_t drawn_ = 0;
};

}  // namespace dm::driver
