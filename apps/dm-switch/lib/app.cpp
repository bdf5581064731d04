#include "app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "blob_state_store.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"
#include "dm/logconf.hpp"
#include "error_echo.hpp"
#include "fleet.hpp"
#include "interrupt.hpp"
#include "report.hpp"

namespace dm::driver {
namespace {

std::shared_ptr<spdlog::logger> log() { return logconf::getLogger("dm-switch"); }

// The one line a refused or failed run writes on standard error; the log sinks clean their lines the same
// way.
void errorLine(std::ostream& err, const std::string& text) {
  err << "dm-switch: error: " << redact(text) << "\n";
}

std::string verb(Outcome outcome, Command command, bool dryRun) {
  switch (outcome) {
    case Outcome::Refused:
      return "refused";
    case Outcome::Stopped:
      return "stopped";
    case Outcome::Failed:
      return "failed";
    case Outcome::NotStarted:
      return "not started";
    case Outcome::Done:
    case Outcome::Partial:
      break;
  }
  if (command == Command::Revert) return dryRun ? "would be reverted" : "reverted";
  return dryRun ? "would be switched" : "switched";
}

// The VNet part of a state key ("<subscription>@<vnet>").
std::string vnetOfKey(const std::string& key) { return key.substr(key.find('@') + 1); }

// `key` names the VNet when the file does not (a state edited by hand).
std::string statusLine(const std::string& key, const Document& state) {
  std::ostringstream line;
  const Document& vnet = get(state, "vnet");
  const Document& name = get(vnet, "name");
  line << (name.is_string() ? name.get<std::string>() : vnetOfKey(key)) << " ("
       << toText(get(vnet, "subscription_id")) << "): " << toText(get(state, "status")) << " since "
       << toText(get(state, "updated"));
  line << " -- steps:";
  bool first = true;
  for (const auto& step : get(state, "steps")) {
    line << (first ? " " : ", ") << toText(get(step, "name")) << " " << toText(get(step, "state"));
    const Document& record = get(step, "record");
    if (record.is_array()) line << " (" << record.size() << " records)";
    first = false;
  }
  if (first) line << " none";
  if (has(state, "error")) line << " -- error: " << toText(get(state, "error"));
  return line.str();
}

int status(const std::vector<VnetTarget>& targets, const StateStorage& store, bool fromInput,
           OutputFormat format, std::ostream& out) {
  std::vector<std::string> keys;
  if (fromInput) {
    for (const auto& target : targets) keys.push_back(target.stateKey());
  } else {
    keys = store.keys();
  }
  if (format == OutputFormat::Json) {
    std::vector<std::pair<std::string, std::optional<Document>>> states;
    for (const std::string& key : keys) states.emplace_back(key, store.load(key));
    out << statusReport(states, store.where(), EXIT_DONE).dump(2) << "\n";
    return EXIT_DONE;
  }
  for (const std::string& key : keys) {
    const std::optional<Document> state = store.load(key);
    if (!state) {
      out << vnetOfKey(key) << ": not switched (no state in " << store.where() << ")\n";
      continue;
    }
    out << redact(statusLine(key, *state)) << "\n";
  }
  if (keys.empty()) out << "no switch state in " << store.where() << "\n";
  return EXIT_DONE;
}

// Whether the run leaves a VNet alone, from its state alone: a switch of a VNet that has a state (unless
// forced), a revert of one that has none.
bool refused(const Options& options, const std::optional<Document>& state) {
  return options.command == Command::Revert ? !state : (state && !options.force);
}

// Everything that can be checked before the first change of the run, for every selected VNet: its saved
// state (readable, and of the shape its undo reads), then what the backend checks (credentials, the
// controller, names). Throws StateError or the backend's error; nothing has changed then.
void preflight(const std::vector<VnetTarget>& targets, Backend& backend, const Options& options,
               const StateStorage& store) {
  std::vector<VnetPlan> plans;
  for (const VnetTarget& target : targets) {
    std::optional<Document> state = store.load(target.stateKey());
    if (refused(options, state)) continue;
    if (state) checkState(*state, backend.knownSteps(), store.locationOf(target.stateKey()));
    plans.push_back({target, std::move(state)});
  }
  backend.preflight(plans, options);
}

// `begun` becomes true once a VNet's steps may change something.
VnetResult runOne(const VnetTarget& target, Backend& backend, const Options& options,
                  const StateStorage& store, const ProgressFn& progress, bool& begun) {
  const EngineFlags flags{options.dryRun, options.force};
  // Decide refusals from the state alone, before any request for this VNet.
  const bool reverting = options.command == Command::Revert;
  if (refused(options, store.load(target.stateKey()))) {
    struct NoSession : VnetSession {
      Document facts() const override { return Document::object(); }
      std::vector<Step*> steps() override { return {}; }
    } none;
    return reverting ? revertVnet(target, none, store, flags) : switchVnet(target, none, store, flags);
  }
  std::unique_ptr<VnetSession> session;
  try {
    session = backend.open(target, options);
  } catch (const std::exception& e) {
    VnetResult result;
    result.target = target;
    result.outcome = Outcome::Failed;
    result.message = e.what();
    result.counters.errors = 1;
    log()->error("**Error** " + target.vnetName + ": " + e.what() + " -- skipped");
    return result;
  }
  begun = begun || !options.dryRun;
  return reverting ? revertVnet(target, *session, store, flags, progress)
                   : switchVnet(target, *session, store, flags, progress);
}

// Commands that only read the states still verify the storage endpoint's certificate with --ca-file.
void useCaFile(const std::string& caFile) {
  if (caFile.empty()) return;
  auto& context = azure::ArmContext::current();
  azure::ArmEnvironment environment = context.environment();
  environment.caFile = caFile;
  context.setEnvironment(environment);
}

// Who runs this: shown to a run refused by the lock.
LockHolder lockHolder(const std::vector<std::string>& args) {
  LockHolder holder;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) holder.host = host;
  const char* user = std::getenv("USER");
  if (!user || !*user) user = std::getenv("LOGNAME");
  holder.user = user ? user : "uid " + std::to_string(::getuid());
  holder.started = utcNow();
  for (const std::string& arg : args) holder.command += (holder.command.empty() ? "" : " ") + arg;
  return holder;
}

// After a stop signal: what the operator can run next, on the console and stderr.
void howToGoOn(const Options& options, const StateStorage& store, std::ostream& err) {
  std::string line;
  if (options.dryRun) {
    line = "interrupted: a dry run, nothing was changed";
  } else {
    line = "interrupted: the summary above says what was done; the state is saved in " + store.where() +
           ": " +
           (options.command == Command::Revert
                ? "run revert again to finish undoing"
                : "run switch --force to finish the switch, or revert to undo what was done") +
           " (status shows where each VNet stands)";
  }
  log()->warn("**Alert** " + line);
  err << "dm-switch: " << line << "\n";
}

}  // namespace

VnetResult notStartedResult(const VnetTarget& target, const std::string& stoppedAt, Command command) {
  VnetResult result;
  result.target = target;
  result.outcome = Outcome::NotStarted;
  result.message = std::string("the ") + commandName(command) +
                   (stopRequested() ? " was interrupted" : " stopped") +
                   (stoppedAt.empty() ? "" : " at " + stoppedAt);
  log()->warn("**Alert** " + target.vnetName + " not started: " + result.message + " -- skipped");
  return result;
}

std::unique_ptr<StateStorage> Backend::openStateStore(const Options& options) {
  return openStateStorage(options.stateUrl, options.stateDir.empty() ? defaultStateDir() : options.stateDir,
                          nullptr);
}

std::string summaryLine(const VnetResult& result, Command command, bool dryRun) {
  std::ostringstream line;
  line.setf(std::ios::fixed);
  line.precision(1);
  line << result.target.vnetName << ": "
       << (result.interrupted ? "interrupted" : verb(result.outcome, command, dryRun)) << " in "
       << result.seconds << " s";
  const Counters& c = result.counters;
  line << " -- subnets: " << c.subnetsSwitched << " switched, " << c.subnetsSkipped << " skipped";
  for (const auto& [step, count] : c.records) {
    if (step != "subnets") line << "; " << step << ": " << count;
  }
  line << "; alerts: " << c.alerts << "; errors: " << c.errors;
  if (!result.message.empty()) line << " -- " << result.message;
  return line.str();
}

int exitStatus(const std::vector<VnetResult>& results) {
  bool stopped = false, partial = false, refused = false, ran = false;
  for (const auto& result : results) {
    switch (result.outcome) {
      case Outcome::Stopped:
      case Outcome::NotStarted:
        stopped = true;
        break;
      case Outcome::Partial:
      case Outcome::Failed:
        partial = true;
        break;
      case Outcome::Refused:
        refused = true;
        break;
      case Outcome::Done:
        ran = true;
        break;
    }
  }
  if (stopped) return EXIT_STOPPED;
  if (partial || (refused && ran)) return EXIT_PARTIAL;
  if (refused) return EXIT_BAD_INPUT;
  return EXIT_DONE;
}

int runApp(const std::vector<std::string>& args, Backend& backend, std::ostream& out, std::ostream& err,
           const ProgressFn& terminalProgress, const ConfirmFn& confirm, const std::string& program) {
  int parseStatus = EXIT_DONE;
  const std::optional<Options> parsed = parseCommandLine(args, out, err, parseStatus);
  if (!parsed) return parseStatus;
  const Options& options = *parsed;
  const bool member = !options.fleetMember.empty();
  ProgressFn progress = terminalProgress;
  if (member) {
    becomeFleetMember();
    // The parent shows the progress of each of its VNets from these lines.
    progress = [&err](std::size_t index, std::size_t count, const std::string& title) {
      err << "[" << index << "/" << count << "] " << title << std::endl;
    };
  }
  const bool json = options.output == OutputFormat::Json;
  // A run that ends before any VNet: the message on stderr and, for scripts, in the report.
  auto failedRun = [&](const std::string& message, int exitStatus) {
    errorLine(err, message);
    if (json) out << failedRunReport(options, redact(message), exitStatus).dump(2) << "\n";
    return exitStatus;
  };
  const bool stateOnly = options.command == Command::Status || options.command == Command::Unlock;
  if (stateOnly && options.input.empty()) {
    try {
      useCaFile(options.caFile);
      const auto store = openStateStorage(options.stateUrl, options.stateDir, nullptr);
      if (options.command == Command::Unlock) return store->unlock(options.force, out);
      return status({}, *store, false, options.output, out);
    } catch (const std::exception& e) {
      return failedRun(e.what(), EXIT_BAD_INPUT);
    }
  }

  std::vector<VnetTarget> targets;
  try {
    targets = backend.load(options);
  } catch (const ProcessExit& exit) {
    if (!exit.reason.empty()) errorLine(err, options.input + ": " + exit.reason);
    const int exitStatus = exit.status == 0 ? EXIT_BAD_INPUT : exit.status;
    if (json)
      out << failedRunReport(options,
                             exit.reason.empty() ? "the input was refused (see the log)" : exit.reason,
                             exitStatus)
                 .dump(2)
          << "\n";
    return exitStatus;
  } catch (const std::exception& e) {
    return failedRun(e.what(), EXIT_BAD_INPUT);
  }
  // The console (stdout, or stderr for a JSON run) shows every line; text runs echo errors to stderr too,
  // from here on: a refused input has already said why in its one line on stderr.
  std::optional<ErrorEchoScope> echoErrors;
  if (!json) echoErrors.emplace(err);
  // A change to a live estate is confirmed first, as terraform apply asks (or needs -auto-approve).
  if (needsConfirmation(options)) {
    if (!confirm) {
      return failedRun(commandName(options.command) +
                           " changes the cloud and there is no terminal to confirm on: give --yes to go on",
                       EXIT_BAD_INPUT);
    }
    if (!confirm(options)) return failedRun("not confirmed: nothing was changed", EXIT_BAD_INPUT);
  }
  std::vector<VnetResult> results;
  bool begun = false;
  std::unique_ptr<StateStorage> opened;
  try {
    opened = backend.openStateStore(options);
  } catch (const ConfigError& e) {
    errorLine(err, e.what());
    return EXIT_BAD_INPUT;
  }
  const StateStorage& store = *opened;
  try {
    if (options.command == Command::Status) return status(targets, store, true, options.output, out);
    if (options.command == Command::Unlock) return store.unlock(options.force, out);

    // A VNet of a parallel run: its parent holds the lock and ran the checks for every VNet.
    std::unique_ptr<StateLock> lock;
    if (!options.dryRun && !member) lock = store.lock(lockHolder(args));
    try {
      if (!member) preflight(targets, backend, options, store);
    } catch (const StateError&) {
      throw;
    } catch (const std::exception& e) {
      return failedRun(e.what(), EXIT_BAD_INPUT);
    }
    // A switch stopped by an error at one VNet goes no further: what stopped it (an outage, lost access,
    // throttling) would most likely leave the next VNets half-switched too. A revert goes on, since each
    // VNet it restores is one less left switched.
    // The members of a parallel run share a folder's lock through the descriptor they inherit; a blob
    // lease is renewed and checked by the one process that holds it, so with one the VNets run one after
    // another.
    bool parallel = options.parallel > 1 && targets.size() > 1 && !program.empty();
    if (parallel && lock && lock->sharedDescriptor() < 0) {
      log()->info(
          "- The VNets run one after another: the states are kept in Blob Storage, whose lock is not "
          "shared with other processes");
      parallel = false;
    }
    if (parallel) {
      begun = !options.dryRun;
      FleetResults fleet = runFleet(
          targets, {options, program, backend.logFolder(), static_cast<bool>(progress), lock.get()}, err);
      results = std::move(fleet.vnets);
      // Reported with what each VNet did before its process stopped.
      if (!fleet.lockLost.empty()) throw StateError(fleet.lockLost);
    } else {
      const VnetTarget* stoppedAt = nullptr;
      for (const VnetTarget& target : targets) {
        if (stoppedAt) {
          results.push_back(notStartedResult(target, stoppedAt->vnetName, options.command));
          continue;
        }
        results.push_back(runOne(target, backend, options, store, progress, begun));
        // A signal stops every command; an error stops a switch only.
        if (stopRequested() ||
            (results.back().outcome == Outcome::Stopped && options.command != Command::Revert))
          stoppedAt = &target;
      }
    }
    log()->info("");
    log()->info(std::string("- Summary of ") + commandName(options.command) +
                (options.dryRun ? " (dry run)" : ""));
    for (const auto& result : results)
      log()->info("  " + summaryLine(result, options.command, options.dryRun));
    const int exit = stopRequested() ? EXIT_INTERRUPTED : exitStatus(results);
    if (exit == EXIT_INTERRUPTED) howToGoOn(options, store, err);
    if (json) out << runReport(results, options, exit).dump(2) << "\n";
    return exit;
  } catch (const StateError& e) {
    // A state that cannot be read or written stops the run; before any VNet's steps began nothing has
    // changed.
    const int exit = begun ? EXIT_STOPPED : EXIT_BAD_INPUT;
    log()->error("**Error** " + std::string(e.what()));
    if (json) {
      Document report = runReport(results, options, exit);
      report["errors"].push_back(e.what());
      out << report.dump(2) << "\n";
    }
    return exit;
  }
}

}  // namespace dm::driver
