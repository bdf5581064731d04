#pragma once
// dm-switch as a function of its argument vector: parse, read the input, run each VNet, summarise.
// The outside world (input, Azure, controller) is reached only through a Backend, so tests run the
// whole driver against a fake one.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "confirm.hpp"
#include "engine.hpp"
#include "options.hpp"

namespace dm::driver {

/// A VNet the run will work on, with its saved state (none before its first switch).
struct VnetPlan {
  VnetTarget target;
  std::optional<Document> state;
};

class Backend {
 public:
  virtual ~Backend() = default;
  /// Reads and checks the input and sets up logging; returns the selected VNets in input order.
  /// Sends no request. Throws ConfigError (or another error) for bad input, or ProcessExit.
  virtual std::vector<VnetTarget> load(const Options& options) = 0;
  /// The state folder when --state-dir is not given (valid after load()).
  virtual std::string defaultStateDir() const = 0;
  /// The folder of the run's log files (valid after load()); a parallel run keeps each VNet's log in a
  /// folder below it.
  virtual std::string logFolder() const = 0;
  /// Where the undo states are kept (valid after load()): by default the container of --state-url, or
  /// the folder of --state-dir, or defaultStateDir(). Throws ConfigError.
  virtual std::unique_ptr<StateStorage> openStateStore(const Options& options);
  /// The steps the driver knows (in forward order), for checking saved states before any VNet is opened.
  virtual std::vector<Step*> knownSteps() = 0;
  /// Checks, before the first change of the run, whatever can be checked of the VNets it will work on
  /// (credentials, the controller, names), each with its saved state. Sends reads only. Throws
  /// (ConfigError or another error) naming what is wrong: the run then ends, nothing changed.
  virtual void preflight(const std::vector<VnetPlan>& vnets, const Options& options) = 0;
  /// Opens a VNet for work: clients, option map, the VNet itself. Changes nothing. Throws on failure.
  virtual std::unique_ptr<VnetSession> open(const VnetTarget& target, const Options& options) = 0;
};

/// Runs dm-switch; returns the exit status. Messages of the run go to the log ("dm-switch" logger);
/// help, version, usage and input errors to `out`/`err`. `progress` (may be empty: no terminal) sees
/// each step. A switch or revert that changes the cloud without --yes asks `confirm` first; without one
/// (no terminal) it is refused and changes nothing. `program` is the dm-switch program that runs each VNet
/// of a parallel run (--parallel above 1); empty: the VNets run in this process, one after another.
int runApp(const std::vector<std::string>& args, Backend& backend, std::ostream& out, std::ostream& err,
           const ProgressFn& progress = {}, const ConfirmFn& confirm = {}, const std::string& program = {});

/// The result of a VNet that a stopped run did not start (`stoppedAt`: the VNet where it stopped, or
/// empty), with its **Alert** line.
VnetResult notStartedResult(const VnetTarget& target, const std::string& stoppedAt, Command command);

/// The summary line of one VNet, e.g. "spoke1: switched in 1.2 s -- subnets: 3 switched, 1 skipped;
/// propagation: 2; errors: 0".
std::string summaryLine(const VnetResult& result, Command command, bool dryRun);

/// The exit status for a set of VNet results.
int exitStatus(const std::vector<VnetResult>& results);

}  // namespace dm::driver
