#include "options.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"

#ifndef DM_VERSION
#define DM_VERSION "0.0.0"
#endif

namespace dm::driver {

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
  Options options;
  CLI::App app{"dm-switch: switch the traffic of Azure spoke VNets onto the staged route tables, and back."};
  app.name("dm-switch");
  app.set_version_flag("--version", std::string("dm-switch ") + DM_VERSION);
  app.footer(
      "Exit status: 0 done; 1 bad input or usage (nothing changed); 2 finished with items that failed or\n"
      "were skipped with an **Error** line; 3 stopped by an error part-way (the state file says where).\n\n"
      "Example:\n"
      "  dm-switch plan   -f accounts.yaml --vnet spoke1   # show what a switch would do\n"
      "  dm-switch switch -f accounts.yaml --vnet spoke1\n"
      "  dm-switch status -f accounts.yaml\n"
      "  dm-switch revert -f accounts.yaml --vnet spoke1");
  app.require_subcommand(1, 1);

  app.add_option("-f,--input", options.input, "the YAML input document (accounts.yaml)");
  app.add_option("--vnet", options.vnets, "a VNet of the input to work on (repeatable; default: every VNet)");
  app.add_flag("--dry-run", options.dryRun, "show everything, change nothing, write no state");
  app.add_flag("--force", options.force,
               "switch again a VNet that already has a switch state (keeps its records)");
  app.add_option("--state-dir", options.stateDir,
                 "folder of the undo state files (default: <log_output>/state)");
  app.add_option("--state-url", options.stateUrl,
                 "keep the undo states in Azure Blob Storage instead: "
                 "https://<account>.blob.core.windows.net/<container>[/<prefix>]");
  app.add_option("--cloud", options.cloud,
                 "Azure cloud: AzureCloud (default) or AzureChinaCloud; the two options below override it");
  app.add_option("--arm-endpoint", options.armEndpoint, "Azure Resource Manager URL (default: the cloud's)");
  app.add_option("--authority-host", options.authorityHost, "Azure AD authority URL (default: the cloud's)");
  app.add_option("--ca-file", options.caFile, "CA bundle that verifies the endpoints' TLS certificates");
  app.add_option("--controller", options.controller, "the controller's API URL");
  app.add_flag("-v,--verbose", options.verbose, "also show debug lines on the console");

  struct Sub {
    const char* name;
    const char* help;
    Command command;
  };
  const Sub subs[] = {
      {"switch", "switch the VNets' traffic and save what the revert needs", Command::Switch},
      {"revert", "undo a switch from its saved state", Command::Revert},
      {"plan", "a switch in dry run: show what it would do", Command::Plan},
      {"status", "show the saved switch state of the VNets", Command::Status},
      {"unlock", "show who holds the lock of a blob state store; with --force, break it", Command::Unlock},
  };
  for (const Sub& sub : subs) {
    CLI::App* command = app.add_subcommand(sub.name, sub.help);
    command->fallthrough();
    command->callback([&options, c = sub.command] { options.command = c; });
  }

  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  if (args.empty()) argv.push_back("dm-switch");
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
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
    err << "dm-switch: " << e.what() << " (see dm-switch --help)\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (!options.cloud.empty()) {
    try {
      azure::ArmEnvironment::named(options.cloud);
    } catch (const ConfigError& e) {
      err << "dm-switch: --cloud: " << e.what() << "\n";
      status = EXIT_BAD_INPUT;
      return std::nullopt;
    }
  }
  if (options.command == Command::Plan) options.dryRun = true;
  const bool stateOnly = options.command == Command::Status || options.command == Command::Unlock;
  if (!stateOnly && options.input.empty()) {
    err << "dm-switch: " << commandName(options.command) << " needs the input document: -f/--input FILE\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (options.command == Command::Status && options.input.empty() && options.stateDir.empty() &&
      options.stateUrl.empty()) {
    err << "dm-switch: status needs -f/--input FILE, --state-dir DIR or --state-url URL\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  if (options.command == Command::Unlock && options.input.empty() && options.stateUrl.empty()) {
    err << "dm-switch: unlock needs --state-url URL or -f/--input FILE\n";
    status = EXIT_BAD_INPUT;
    return std::nullopt;
  }
  status = EXIT_DONE;
  return options;
}

}  // namespace dm::driver
