// README's table of dm-switch options says, per command, exactly what that command's --help lists.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "options.hpp"

namespace dm::driver {
namespace {

const std::vector<std::string> COMMANDS = {"plan", "switch", "status", "revert", "unlock"};

// Long options per command from the README table whose header names the commands.
std::map<std::string, std::set<std::string>> readmeOptions() {
  std::ifstream in(std::string(DM_SOURCE_DIR) + "/README.md");
  std::map<std::string, std::set<std::string>> options;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| Option | plan | switch | status | revert | unlock |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.rfind("|", 0) != 0) break;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < COMMANDS.size() + 2 || cells[0].find("--") == std::string::npos)
      continue;  // the |---| line
    std::smatch name;
    if (!std::regex_search(cells[0], name, std::regex("--[a-z-]+"))) continue;
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
      if (cells[i + 1].find("yes") != std::string::npos) options[COMMANDS[i]].insert(name.str());
    }
  }
  return options;
}

std::set<std::string> helpOptions(const std::string& command) {
  std::ostringstream out, err;
  int status = -1;
  parseCommandLine({"dm-switch", command, "--help"}, out, err, status);
  std::set<std::string> options;
  std::istringstream lines(out.str());
  const std::regex optionLine(R"(^\s+(-\w,)?(--[a-z-]+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, optionLine)) options.insert(match[2].str());
  }
  return options;
}

TEST(ReadmeReference, OptionsTableMatchesEachCommandsHelp) {
  const auto readme = readmeOptions();
  ASSERT_FALSE(readme.empty()) << "no option table in README.md";
  for (const auto& command : COMMANDS) {
    const auto listed = helpOptions(command);
    EXPECT_FALSE(listed.empty()) << command;
    EXPECT_EQ(readme.count(command) ? readme.at(command) : std::set<std::string>{}, listed) << command;
  }
}

}  // namespace
}  // namespace dm::driver
