// What the confirmation shows and runs before a switch or revert.
#include "confirm.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dm::driver {
namespace {

// Builds a set of `Options` with two VNets, an input, an endpoint and a CA file, so the preview
// has every flag to repeat.
Options optionsFor(Command command) {
  Options options;
  options.command = command;
  options.input = "accounts.yaml";
  options.vnets = {"spoke1", "spoke2"};
  options.armEndpoint = "https://127.0.0.1:9";
  options.caFile = "ca.pem";
  return options;
}

// Confirmation is asked only for Switch or Revert with neither `dryRun` nor `yes` set. Plan,
// Status and Unlock are never asked.
TEST(Confirm, OnlyChangesWithoutYesAreAsked) {
  struct Case {
    Command command;
    bool dryRun;
    bool yes;
    bool asked;
  };
  const std::vector<Case> cases = {
      {Command::Switch, false, false, true},  {Command::Revert, false, false, true},
      {Command::Switch, false, true, false},  {Command::Switch, true, false, false},
      {Command::Plan, true, false, false},    {Command::Status, false, false, false},
      {Command::Unlock, false, false, false},
  };
  for (const auto& c : cases) {
    Options options = optionsFor(c.command);
    options.dryRun = c.dryRun;
    options.yes = c.yes;
    EXPECT_EQ(needsConfirmation(options), c.asked) << commandName(c.command) << c.dryRun << c.yes;
  }
}

// A switch previews as the "plan" command, while a revert previews as "revert --dry-run". Flags
// come in a fixed order, `--force` is carried over, and "--output json" is always last.
TEST(Confirm, ThePreviewIsTheDryRunOfTheSameCommandAsJson) {
  Options forced = optionsFor(Command::Switch);
  forced.force = true;
  EXPECT_EQ(previewCommandLine(forced),
            (std::vector<std::string>{"plan", "--vnet", "spoke1", "--vnet", "spoke2", "--force", "--input",
                                      "accounts.yaml", "--arm-endpoint", "https://127.0.0.1:9", "--ca-file",
                                      "ca.pem", "--output", "json"}));
  // A revert's preview reads the states where the revert will: in Blob Storage too.
  Options fromBlobs = optionsFor(Command::Revert);
  // `stateUrl` appears as `--state-url` right after the input, so the dry run reads states from
  // the same place as the revert.
  fromBlobs.stateUrl = "https://acct.blob.core.windows.net/states";
  EXPECT_EQ(previewCommandLine(fromBlobs),
            (std::vector<std::string>{"revert", "--dry-run", "--vnet", "spoke1", "--vnet", "spoke2",
                                      "--input", "accounts.yaml", "--state-url",
                                      "https://acct.blob.core.windows.net/states", "--arm-endpoint",
                                      "https://127.0.0.1:9", "--ca-file", "ca.pem", "--output", "json"}));
}

TEST(Confirm, OnlyYesGoesOn) {
  const Document report = Document::parse(R"({"vnets": [{"name": "spoke1", "message": null, "skipped": [{}],
      "changes": [{"resourceId": "/x/subnets/web", "property": "routeTable", "old": "rt", "new": "rt-dm"},
                  {"resourceId": "/x/subnets/db", "property": "routeTable", "old": null, "new": "main-1"}]}]})");
  // Each VNet gets a change count and one line per change. A null old value prints as "(none)",
  // and skipped items are counted on a line of their own.
  const std::string preview = previewText(report);
  EXPECT_EQ(preview,
            "spoke1: 2 change(s)\n"
            "  /x/subnets/web routeTable: rt -> rt-dm\n"
            "  /x/subnets/db routeTable: (none) -> main-1\n"
            "  (1 item(s) skipped)\n");
  // Only the exact text "yes" goes on. "y", "YES", "no" and empty input (end of stream) are all
  // refused.
  for (const auto& [answer, goes] : std::vector<std::pair<std::string, bool>>{
           {"yes\n", true}, {"y\n", false}, {"YES\n", false}, {"no\n", false}, {"", false}}) {
    std::istringstream in(answer);
    std::ostringstream out;
    EXPECT_EQ(askToGoOn(optionsFor(Command::Switch), preview, in, out), goes) << answer;
    // The preview and the prompt are written whatever the answer.
    EXPECT_NE(out.str().find(preview), std::string::npos);
    EXPECT_NE(out.str().find("Do you want to switch these VNets? Only 'yes' will be accepted: "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace dm::driver
