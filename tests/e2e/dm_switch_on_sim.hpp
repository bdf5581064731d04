#pragma once
// The real dm-switch against the real dm-armsim on the demo's topology and input: a test fixture that
// runs one command line over them and reads what the simulator served.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/armsim_process.hpp"
#include "support/child_process.hpp"
#include "support/server_process.hpp"
#include "topology_view.hpp"

namespace dm::testing {

/// `text` with its first `find` replaced; throws when the sample input no longer holds it.
inline std::string replaced(std::string text, const std::string& find, const std::string& replace) {
  const auto at = text.find(find);
  if (at == std::string::npos) throw std::runtime_error("the sample input changed: no '" + find + "'");
  return text.replace(at, find.size(), replace);
}

class DmSwitchOnSim : public ::testing::Test {
 public:
  /// The demo's topology (examples/topology.json).
  static Document demoTopology() {
    return Document::parse(readTextFile(std::filesystem::path(DM_SOURCE_DIR) / "examples" / "topology.json"));
  }

 protected:
  explicit DmSwitchOnSim(const Document& topology,
                         const std::vector<std::string>& simOptions = {"--lro-delay-ms", "20",
                                                                       "--retry-after", "0"})
      : sim_(topology, simOptions), work_(sim_.dir() / "run") {
    std::filesystem::create_directories(work_);
    sample_ = readTextFile(std::filesystem::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
    writeInput(sample_);
    before_ = sim_.state();
  }

  void writeInput(const std::string& text) { std::ofstream(work_ / "accounts.yaml") << text; }

  /// dm-switch `verb` on the input, the simulator for Azure and the controller; `extra` is appended.
  std::vector<std::string> command(const std::string& verb,
                                   const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {DM_BINARY_DIR "/bin/dm-switch",
                                     verb,
                                     "--input",
                                     "accounts.yaml",
                                     "--arm-endpoint",
                                     sim_.baseUrl(),
                                     "--authority-host",
                                     sim_.baseUrl(),
                                     "--ca-file",
                                     sim_.caFile()};
    const bool ownController = std::find(extra.begin(), extra.end(), "--controller") != extra.end();
    if (!ownController) argv.insert(argv.end(), {"--controller", sim_.baseUrl() + "/v2/api"});
    // A change is confirmed on the command line: the tests have no terminal.
    if (verb == "switch" || verb == "revert") argv.push_back("--yes");
    // One VNet after another, every line on the console, unless the test runs them at once.
    const bool parallel = std::find(extra.begin(), extra.end(), "--parallel") != extra.end();
    if ((verb == "switch" || verb == "revert" || verb == "plan") && !parallel)
      argv.insert(argv.end(), {"--parallel", "1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::map<std::string, std::string> environment() const {
    return {{"DM_SECRET_APP1", "demo-secret-app1"},
            {"DM_SECRET_CONTROLLER", "demo-secret-controller"},
            {"DM_CONTROLLER_CID", "demo-controller-cid"}};
  }
  ChildResult dmSwitch(const std::string& verb, const std::vector<std::string>& extra = {},
                       const std::map<std::string, std::string>& overrides = {}) {
    auto env = environment();
    for (const auto& [name, value] : overrides) env[name] = value;
    return runChild(command(verb, extra), work_, env);
  }

  /// Empty when the cloud is as it was at the start (every property, as dm-topology diff compares);
  /// otherwise the differences, one line each.
  std::string changesSinceStart() {
    std::string lines;
    for (const auto& line : driver::topologyDiff(before_, sim_.state())) lines += line + "\n";
    return lines;
  }

  /// Requests served since the log was last cleared that match `method` and the path pattern, as the
  /// simulator matches faults (* any text, case ignored).
  int served(const std::string& method, const std::string& pattern) {
    int count = 0;
    for (const auto& entry : sim_.requests()) {
      const std::string target = entry["target"].get<std::string>();
      const std::string path = target.substr(0, target.find('?'));
      if (entry["method"] == method && ::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0) ++count;
    }
    return count;
  }
  int writes() { return served("PUT", "*") + served("DELETE", "/subscriptions/*") + served("PATCH", "*"); }
  void forgetRequests() { sim_.control("DELETE", "/_sim/requests"); }

  /// The live (not archived) state files.
  std::vector<std::filesystem::path> liveStates() const {
    std::vector<std::filesystem::path> files;
    const auto folder = work_ / "output" / "state";
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".json" && name.find(".reverted-") == std::string::npos)
        files.push_back(entry.path());
    }
    return files;
  }

  ArmSimProcess sim_;
  std::filesystem::path work_;
  std::string sample_;
  Document before_;
};

}  // namespace dm::testing
