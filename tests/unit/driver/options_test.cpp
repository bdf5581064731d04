/*
 * Tests for parseCommandLine, which takes the whole argument list with the program name first,
 * writes help and version text to `out` and errors to `err`, sets `status`, and returns options
 * only when the program should go on to run a command. A parameterized table pairs each command
 * line with its expected status, whether options come back, and part of the error text. The other
 * tests check that each option lands in its field, that the hidden per-VNet selector stays out of
 * help, that plan is a dry run, what each help page lists, and the version line.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dm::driver {
namespace {

// One row of the table: `label` names the generated test, `args` follows the program name, and an
// empty `errContains` means the error text is not checked.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  int status;
  bool parsed;
  std::string errContains;  // for failures
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, StatusAndMessage) {
  const ParseCase& c = GetParam();
  std::ostringstream out, err;
  // Preset to -1 so that a parser that never writes the status fails the check against the
  // expected 0 or 1.
  int status = -1;
  // parseCommandLine expects the program name first, so it is prepended here; several rows expect
  // errors to start with "dm-switch:".
  std::vector<std::string> args{"dm-switch"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto options = parseCommandLine(args, out, err, status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(options.has_value(), c.parsed);
  // A substring match, so the rows stay valid if the wording around the quoted option or value
  // changes.
  if (!c.errContains.empty()) {
    EXPECT_NE(err.str().find(c.errContains), std::string::npos) << err.str();
  }
  // Only rows expected to fail with EXIT_BAD_INPUT get this stricter check; a successful parse or
  // a help request is not held to it.
  if (!c.parsed && c.status == EXIT_BAD_INPUT) {
    // One clear line, nothing on standard output.
    const std::string text = err.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(out.str().empty());
  }
}

// Rows of note: options placed before the command are rejected, and so are two commands. Plan
// rejects --dry-run, revert with --force is not in the table, and status rejects --parallel. For
// --parallel, 16 is accepted while 0, 65 and "all" are refused. For --cloud, the two named clouds
// parse and "mars" is refused.
INSTANTIATE_TEST_SUITE_P(
    Driver, ParseTable,
    ::testing::Values(
        ParseCase{"switch", {"switch", "-f", "a.yaml"}, 0, true, ""},
        ParseCase{"revert_with_vnet", {"revert", "-f", "a.yaml", "--vnet", "v1"}, 0, true, ""},
        ParseCase{"command_options_before_command", {"-f", "a.yaml", "revert"}, 1, false, "dm-switch:"},
        ParseCase{"status_with_state_dir_only", {"status", "--state-dir", "s"}, 0, true, ""},
        ParseCase{"no_command", {"-f", "a.yaml"}, 1, false, "dm-switch:"},
        ParseCase{"two_commands", {"switch", "revert", "-f", "a.yaml"}, 1, false, "dm-switch:"},
        ParseCase{"unknown_command", {"swap", "-f", "a.yaml"}, 1, false, "unknown command 'swap'"},
        ParseCase{
            "option_of_another_command", {"status", "--state-dir", "s", "--force"}, 1, false, "--force"},
        ParseCase{"plan_is_always_a_dry_run", {"plan", "-f", "a.yaml", "--dry-run"}, 1, false, "--dry-run"},
        ParseCase{"unknown_option", {"switch", "-f", "a.yaml", "--bogus"}, 1, false, "--bogus"},
        ParseCase{"switch_without_input", {"switch"}, 1, false, "-f/--input"},
        ParseCase{"plan_without_input", {"plan", "--vnet", "v"}, 1, false, "-f/--input"},
        ParseCase{"status_without_input_or_dir", {"status"}, 1, false, "--state-dir"},
        ParseCase{"input_without_value", {"switch", "-f"}, 1, false, "dm-switch:"},
        ParseCase{"parallel", {"switch", "-f", "a.yaml", "--parallel", "16"}, 0, true, ""},
        ParseCase{"parallel_zero", {"revert", "-f", "a.yaml", "--parallel", "0"}, 1, false, "--parallel"},
        ParseCase{"parallel_too_many", {"plan", "-f", "a.yaml", "--parallel", "65"}, 1, false, "--parallel"},
        ParseCase{
            "parallel_not_a_number", {"plan", "-f", "a.yaml", "--parallel", "all"}, 1, false, "--parallel"},
        ParseCase{"status_runs_no_vnet_at_all",
                  {"status", "-f", "a.yaml", "--parallel", "2"},
                  1,
                  false,
                  "--parallel"},
        ParseCase{"china_cloud", {"switch", "-f", "a.yaml", "--cloud", "AzureChinaCloud"}, 0, true, ""},
        ParseCase{
            "us_government_cloud", {"plan", "-f", "a.yaml", "--cloud", "AzureUSGovernment"}, 0, true, ""},
        ParseCase{"unknown_cloud", {"switch", "-f", "a.yaml", "--cloud", "mars"}, 1, false, "'mars'"}),
    [](const auto& info) { return info.param.label; });

TEST(DriverOptions, EveryOptionLandsInItsField) {
  std::ostringstream out, err;
  int status = -1;
  // Every option at once, with --vnet given twice to show that repeats collect in order rather
  // than overwrite.
  const auto options = parseCommandLine({"dm-switch",
                                         "switch",
                                         "-f",
                                         "in.yaml",
                                         "--vnet",
                                         "v1",
                                         "--vnet",
                                         "v2",
                                         "--dry-run",
                                         "--force",
                                         "--state-dir",
                                         "st",
                                         "--cloud",
                                         "china",
                                         "--arm-endpoint",
                                         "https://127.0.0.1:1",
                                         "--authority-host",
                                         "https://127.0.0.1:2",
                                         "--ca-file",
                                         "ca.pem",
                                         "--controller",
                                         "https://127.0.0.1:3",
                                         "--parallel",
                                         "12",
                                         "-v"},
                                        out, err, status);
  ASSERT_TRUE(options) << err.str();
  EXPECT_EQ(options->command, Command::Switch);
  EXPECT_EQ(options->input, "in.yaml");
  EXPECT_EQ(options->vnets, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(options->dryRun);
  EXPECT_TRUE(options->force);
  EXPECT_EQ(options->stateDir, "st");
  // "china" is stored exactly as typed, so any mapping to a cloud happens after parsing.
  EXPECT_EQ(options->cloud, "china");
  EXPECT_EQ(options->armEndpoint, "https://127.0.0.1:1");
  EXPECT_EQ(options->authorityHost, "https://127.0.0.1:2");
  EXPECT_EQ(options->caFile, "ca.pem");
  EXPECT_EQ(options->controller, "https://127.0.0.1:3");
  EXPECT_EQ(options->parallel, 12);
  EXPECT_TRUE(options->verbose);
  // --fleet-member was not given, so the field stays empty.
  EXPECT_TRUE(options->fleetMember.empty());
}

// The selector of one VNet of a parallel run is set by the run on its own processes: never shown.
TEST(DriverOptions, AParallelRunsMemberSelectsOneVnetOfOneSubscriptionAndIsNotInTheHelp) {
  std::ostringstream out, err;
  int status = -1;
  const auto options = parseCommandLine(
      {"dm-switch", "revert", "-f", "a.yaml", "--fleet-member", "sub-2@spoke1"}, out, err, status);
  ASSERT_TRUE(options) << err.str();
  EXPECT_EQ(options->fleetMember, "sub-2@spoke1");
  // Giving only --fleet-member leaves --parallel at its default.
  EXPECT_EQ(options->parallel, DEFAULT_PARALLEL);
  for (const char* command : {"plan", "switch", "revert"}) {
    std::ostringstream help;
    // --help yields no options, since nothing should run; `err` and `status` are reused across
    // loop turns.
    EXPECT_FALSE(parseCommandLine({"dm-switch", command, "--help"}, help, err, status));
    // The selector must be absent from every command's help, while --parallel must appear on each
    // of them.
    EXPECT_EQ(help.str().find("fleet-member"), std::string::npos) << command;
    EXPECT_NE(help.str().find("--parallel"), std::string::npos) << command;
  }
}

TEST(DriverOptions, PlanIsADryRunAndSwitchIsNot) {
  std::ostringstream out, err;
  int status = -1;
  EXPECT_TRUE(parseCommandLine({"dm-switch", "plan", "-f", "a.yaml"}, out, err, status)->dryRun);
  EXPECT_FALSE(parseCommandLine({"dm-switch", "switch", "-f", "a.yaml"}, out, err, status)->dryRun);
  EXPECT_EQ(parseCommandLine({"dm-switch", "plan", "-f", "a.yaml"}, out, err, status)->command,
            Command::Plan);
}

TEST(DriverOptions, HelpShowsCommandsExitStatusesAndExamples) {
  std::ostringstream out, err;
  int status = -1;
  // Top-level help goes to standard output with status 0; the last check below requires standard
  // error to stay empty.
  EXPECT_FALSE(parseCommandLine({"dm-switch", "--help"}, out, err, status));
  EXPECT_EQ(status, 0);
  for (const char* text : {"switch", "revert", "plan", "status", "--version", "Examples",
                           "dm-switch switch -f accounts.yaml", "dm-switch COMMAND --help", "3 stopped"}) {
    EXPECT_NE(out.str().find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(err.str().empty());
}

// Each command's help lists the options that command reads, and no other command's.
TEST(DriverOptions, EachCommandsHelpListsItsOwnOptions) {
  struct Case {
    std::string command;
    std::vector<std::string> listed;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> endpoints = {"--cloud", "--arm-endpoint", "--authority-host", "--ca-file",
                                              "--controller"};
  // `listed` must appear in the command's help and `absent` must not; the endpoint options are
  // added to `listed` in the loop below.
  std::vector<Case> cases = {
      {"plan", {"--input", "--vnet", "--force", "--state-dir", "--verbose"}, {"--dry-run", "--yes"}},
      {"switch", {"--input", "--vnet", "--dry-run", "--yes", "--force", "--state-dir", "--verbose"}, {}},
      {"revert", {"--input", "--vnet", "--dry-run", "--yes", "--state-dir", "--verbose"}, {"--force"}},
      {"status", {"--input", "--vnet", "--state-dir", "--verbose"}, {"--dry-run", "--force"}},
      {"unlock", {"--input", "--state-url", "--force"}, {"--vnet", "--dry-run", "--controller", "--output"}},
  };
  for (auto& c : cases) {
    for (const auto& option : endpoints) {
      // Every command gets all five endpoint options, except that unlock does not get
      // --controller, which its `absent` list requires to be missing.
      if (c.command != "unlock" || option != "--controller") c.listed.push_back(option);
    }
    std::ostringstream out, err;
    int status = -1;
    EXPECT_FALSE(parseCommandLine({"dm-switch", c.command, "--help"}, out, err, status));
    EXPECT_EQ(status, 0);
    const std::string help = out.str();
    // The help must name its own command, for example "dm-switch revert".
    EXPECT_NE(help.find("dm-switch " + c.command), std::string::npos) << help;
    EXPECT_NE(help.find("Exit status"), std::string::npos) << c.command;
    for (const auto& option : c.listed)
      EXPECT_NE(help.find(option), std::string::npos) << c.command << " " << option;
    for (const auto& option : c.absent)
      EXPECT_EQ(help.find(option), std::string::npos) << c.command << " " << option;
  }
}

TEST(DriverOptions, VersionPrintsTheProgramAndItsVersion) {
  std::ostringstream out, err;
  int status = -1;
  EXPECT_FALSE(parseCommandLine({"dm-switch", "--version"}, out, err, status));
  EXPECT_EQ(status, 0);
  // `rfind` starting at position 0 can only match at the start, so this checks that the output
  // begins with the program name and a space.
  EXPECT_EQ(out.str().rfind("dm-switch ", 0), 0u) << out.str();
}

}  // namespace
}  // namespace dm::driver
