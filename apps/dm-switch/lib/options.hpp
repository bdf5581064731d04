#pragma once
// The command line of dm-switch: its commands, options and exit statuses.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace dm::driver {

/// Exit statuses of dm-switch.
enum ExitStatus : int {
  EXIT_DONE = 0,           // every selected VNet done
  EXIT_BAD_INPUT = 1,      // bad input or usage; nothing changed
  EXIT_PARTIAL = 2,        // finished, with items that failed or were skipped with an **Error** line
  EXIT_STOPPED = 3,        // stopped by an error part-way; the state file says where
  EXIT_INTERRUPTED = 130,  // stopped by SIGINT or SIGTERM (128 + SIGINT, as shells report it)
};

enum class Command { Switch, Revert, Plan, Status, Unlock };

/// VNets run at once by default (--parallel); see README, "Many VNets at once".
inline constexpr int DEFAULT_PARALLEL = 8;
/// The most --parallel takes: each VNet runs in a process of its own.
inline constexpr int MAX_PARALLEL = 64;

/// What goes to standard output: the log lines and summary (text), or one JSON report (json; the log
/// lines then go to standard error and the log files).
enum class OutputFormat { Text, Json };

struct Options {
  Command command = Command::Status;
  std::string input;               // -f/--input
  std::vector<std::string> vnets;  // --vnet, repeatable; empty: every VNet of the input
  bool dryRun = false;             // --dry-run (plan implies it)
  bool force = false;              // --force: switch a VNet that already has a switch state
  std::string stateDir;            // --state-dir; empty: "<log_output>/state" of the input
  std::string stateUrl;            // --state-url: a blob container of the states; empty: the input's
  std::string cloud;               // --cloud: a named Azure cloud; empty: the public cloud
  std::string armEndpoint;         // --arm-endpoint
  std::string authorityHost;       // --authority-host
  std::string caFile;              // --ca-file
  std::string controller;          // --controller
  bool yes = false;                // -y/--yes: change without asking (needed without a terminal)
  bool verbose = false;            // -v/--verbose
  OutputFormat output = OutputFormat::Text;  // -o/--output
  int parallel = DEFAULT_PARALLEL;           // --parallel: VNets run at once (plan, switch, revert)
  /// Internal (--fleet-member SUBSCRIPTION@VNET, hidden): this process runs that one VNet for a parallel
  /// run whose parent already checked the input, confirmed, ran the checks before the first change and
  /// holds the state lock. Empty: an ordinary run.
  std::string fleetMember;
};

/// Parses an argument vector (args[0] is the program name). Returns the options, or std::nullopt after
/// writing help or the version to `out` (`status` 0) or a usage error to `err` (`status` 1).
std::optional<Options> parseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err, int& status);

/// The options that say where the input, the undo states, Azure and the controller are, as given
/// (`--input FILE --state-dir DIR ...`): what another dm-switch process started for this run must be told.
std::vector<std::string> locationArguments(const Options& options);

/// "switch", "revert", "plan", "status", "unlock".
std::string commandName(Command command);

}  // namespace dm::driver
