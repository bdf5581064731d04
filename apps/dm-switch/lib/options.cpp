/*
 * Builds the dm-switch command line with CLI11: one subcommand per COMMANDS entry, each given only
 * the options its command reads, all bound into one shared Options object. parseCommandLine first
 * rejects an unknown first word, then lets CLI11 parse, turning help, version and parse errors
 * into std::nullopt with a status. After that it applies the checks CLI11 cannot express: a known
 * cloud name, plan implying a dry run, and the input or state location each command needs.
 * locationArguments and commandName go the other way, turning parsed Options back into argument
 * words and command names.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <ostream>

#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"

#ifndef DM_VERSION
// Used by --version when the build defines no DM_VERSION.
#define DM_VERSION "0.0.0"
#endif

namespace dm::driver {
namespace {

// Shared by the top-level footer and every subcommand's footer; the numbers match the ExitStatus
// values in options.hpp.
constexpr const char* EXIT_STATUS_TEXT =
    "Exit status: 0 done; 1 bad input or usage (nothing changed); 2 finished with items that failed or\n"
    "were skipped with an **Error** line; 3 stopped by an error part-way (the state file says where);\n"
    "130 stopped by Ctrl-C or SIGTERM after the write in flight (the state file says where).";

// name is both the subcommand word CLI11 registers and what isCommandName matches; example goes
// into both the top-level and the subcommand footer.
struct CommandSpec {
  const char* name;
  const char* help;
  Command command;
  const char* example;
};

// This order is the order of the subcommands in the help and of the example lines in the top-level
// footer.
const CommandSpec COMMANDS[] = {
    {"plan", "a switch in dry run: show what it would do, change nothing", Command::Plan,
     "dm-switch plan -f accounts.yaml --vnet spoke1"},
    {"switch", "switch the VNets' traffic and save what the revert needs", Command::Switch,
     "dm-switch switch -f accounts.yaml --vnet spoke1"},
    {"status", "show the saved switch state of the VNets", Command::Status,
     "dm-switch status -f accounts.yaml   (or: --state-dir DIR)"},
    {"revert", "undo a switch from its saved state", Command::Revert,
     "dm-switch revert -f accounts.yaml --vnet spoke1"},
    {"unlock", "show who holds the lock of a blob state store; with --force, break it", Command::Unlock,
     "dm-switch unlock --state-url https://<account>.blob.core.windows.net/<container>"},
};

// The options of one command; each command lists only those it reads.
void addOptions(CLI::App& sub, Command command, Options& options) {
  // Unlock works on the state store alone, so it gets no --vnet, --controller or --output.
  const bool unlock = command == Command::Unlock;
  sub.add_option("-f,--input", options.input, "the YAML input document (accounts.yaml)");
  if (!unlock) {
    sub.add_option("--vnet", options.vnets,
                   "a VNet of the input to work on (repeatable; default: every VNet)");
  }
  // Plan gets no --dry-run flag: parseCommandLine forces dryRun on for it after parsing.
  if (command == Command::Switch || command == Command::Revert) {
    sub.add_flag("--dry-run", options.dryRun, "show everything, change nothing, write no state");
    sub.add_flag("-y,--yes", options.yes,
                 "change without asking; without a terminal to ask on, nothing changes unless it is given");
  }
  if (command == Command::Switch || command == Command::Revert || command == Command::Plan) {
    // CLI::Range makes 0 or anything above MAX_PARALLEL a ParseError, so for example --parallel 65
    // ends with status 1 before any check here runs.
    sub.add_option("--parallel", options.parallel,
                   "VNets worked on at once, each in a process of its own (1: one after another, in input "
                   "order; default " +
                       std::to_string(DEFAULT_PARALLEL) + ")")
        ->check(CLI::Range(1, MAX_PARALLEL));
    // Set by a parallel run on the processes it starts; never by hand (hidden from the help).
    sub.add_option("--fleet-member", options.fleetMember)->group("");
  }
  // --force is bound to the same field with a different meaning for unlock; the two registrations
  // never meet in one subcommand because Switch/Plan and Unlock are disjoint, and status and
  // revert get no --force.
  if (command == Command::Switch || command == Command::Plan) {
    sub.add_flag("--force", options.force,
                 "switch again a VNet that already has a switch state (keeps its records)");
  }
  if (unlock) sub.add_flag("--force", options.force, "break the lock another run holds");
  sub.add_option("--state-dir", options.stateDir,
                 "folder of the undo state files (default: <log_output>/state)");
  sub.add_option("--state-url", options.stateUrl,
                 "keep the undo states in Azure Blob Storage instead: "
                 "https://<account>.blob.core.windows.net/<container>[/<prefix>]");
  // Status sends no request to Resource Manager, but takes the connection options too, so one command
  // line serves every command.
  sub.add_option("--cloud", options.cloud,
                 "Azure cloud: AzureCloud (default), AzureChinaCloud or AzureUSGovernment; the two options "
                 "below override it");
  sub.add_option("--arm-endpoint", options.armEndpoint, "Azure Resource Manager URL (default: the cloud's)");
  sub.add_option("--authority-host", options.authorityHost, "Azure AD authority URL (default: the cloud's)");
  sub.add_option("--ca-file", options.caFile, "CA bundle that verifies the endpoints' TLS certificates");
  if (!unlock) sub.add_option("--controller", options.controller, "the controller's API URL");
  sub.add_flag("-v,--verbose", options.verbose, "also show debug lines on the console");
  if (!unlock) {
    // Any word other than text or json fails CheckedTransformer and becomes a ParseError with
    // status 1.
    sub.add_option("-o,--output", options.output,
                   "text (default), or json: one JSON report on standard output, log lines on standard error")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, OutputFormat>{{"text", OutputFormat::Text}, {"json", OutputFormat::Json}}));
  }
}

// An exact, case-sensitive match against the COMMANDS names, used only to pre-check the first
// argument.
bool isCommandName(const std::string& word) {
  return std::any_of(std::begin(COMMANDS), std::end(COMMANDS),
                     [&](const CommandSpec& spec) { return word == spec.name; });
}

}  // namespace

// Each option becomes a flag-then-value pair only when it is non-empty, so a child process falls
// back to its own defaults for the rest. For example input a.yaml and cloud AzureChinaCloud,
// nothing else set, give {"--input", "a.yaml", "--cloud", "AzureChinaCloud"}.
std::vector<std::string> locationArguments(const Options& options) {
  std::vector<std::string> line;
  auto add = [&line](const char* flag, const std::string& value) {
    if (value.empty()) return;
    line.push_back(flag);
    line.push_back(value);
  };
  add("--input", options.input);
  add("--state-dir", options.stateDir);
  add("--state-url", options.stateUrl);
  add("--cloud", options.cloud);
  add("--arm-endpoint", options.armEndpoint);
  add("--authority-host", options.authorityHost);
  add("--ca-file", options.caFile);
  add("--controller", options.controller);
  return line;
}

// The switch covers every enumerator; "?" is reached only for a value outside the enum.
std::string commandName(Command command) {
  switch (command) {
    case Command::Switch:
      return "switch";
    case Command::Revert:
      return "revert";
    case Command::Plan:
      return "plan";
    case Command::Status:
      return "status";
    case Command::Unlock:
      return "unlock";
  }
  return "?";
}

std::optional<Options> parseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                        std::ostream& err, int& status) {
  // CLI11 writes into this object through the bindings made by addOptions during parse; it is
  // declared before app, so it outlives every binding and callback.
  Options options;
  CLI::App app{"dm-switch: switch the traffic of Azure spoke VNets onto the staged route tables, and back."};
  app.name("dm-switch");
  app.set_version_flag("--version", std::string("dm-switch ") + DM_VERSION);
  std::string examples = "Examples (see dm-switch COMMAND --help for each command's options):\n";
  for (const CommandSpec& spec : COMMANDS) examples += std::string("  ") + spec.example + "\n";
  app.footer(std::string(EXIT_STATUS_TEXT) + "\n\n" + examples);
  // Exactly one subcommand: none, or a second one, is a ParseError and gives status 1.
  app.require_subcommand(1, 1);
  for (const CommandSpec& spec : COMMANDS) {
    CLI::App* sub = app.add_subcommand(spec.name, spec.help);
    addOptions(*sub, spec.command, options);
    sub->footer(std::string(EXIT_STATUS_TEXT) + "\n\nExample:\n  " + spec.example);
    // Only the parsed subcommand's callback runs, so this records the chosen command in
    // options.command.
    sub->callback([&options, c = spec.command] { options.command = c; });
  }

  // The command comes first; say so plainly when the first word names none.
  if (args.size() > 1 && args[1].rfind("-", 0) != 0 && !isCommandName(args[1])) {
    err << "dm-switch: unknown command '" << args[1] << "' (commands: plan, switch, status, revert, unlock; "
        << "see dm-switch --help)\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }

  // With an empty args the program name is supplied, so argc is at least 1. The pointers refer
  // into args, which stays alive for this whole call.
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  if (args.empty()) argv.push_back("dm-switch");
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    // Help and version requests arrive as exceptions; each is handled below, and each of them ends
    // with status 0.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();  // the selected command's own help, when one was named
    status = EXIT_DONE;
    return std::nullopt;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    status = EXIT_DONE;
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    status = EXIT_DONE;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    // CLI11 messages can span several lines; newlines become spaces so the error stays on one line
    // of err.
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << "dm-switch: " << message << " (see dm-switch --help)\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (!options.cloud.empty()) {
    try {
      // Called only for its ConfigError on an unknown name; the result is discarded. An empty
      // cloud is not checked here.
      azure::ArmEnvironment::named(options.cloud);
    } catch (const ConfigError& e) {
      err << "dm-switch: --cloud: " << e.what() << "\n";
      status = EXIT_BAD_INPUT;
      return std::nullopt;
    }
  }
  // Set after parsing, so plan never changes anything even without --dry-run.
  if (options.command == Command::Plan) options.dryRun = true;
  // Only status and unlock can find the state without the input document; every other command
  // needs -f.
  const bool stateOnly = options.command == Command::Status || options.command == Command::Unlock;
  if (!stateOnly && options.input.empty()) {
    err << "dm-switch: " << commandName(options.command) << " needs the input document: -f/--input FILE\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  // Status accepts any one of the three ways to locate the states.
  if (options.command == Command::Status && options.input.empty() && options.stateDir.empty() &&
      options.stateUrl.empty()) {
    err << "dm-switch: status needs -f/--input FILE, --state-dir DIR or --state-url URL\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  // Unlock takes --state-url or the input document; --state-dir alone is not enough here.
  if (options.command == Command::Unlock && options.input.empty() && options.stateUrl.empty()) {
    err << "dm-switch: unlock needs --state-url URL or -f/--input FILE\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  // Set on success too, so the caller always has a defined status.
  status = EXIT_DONE;
  return options;
}

}  // namespace dm::driver
