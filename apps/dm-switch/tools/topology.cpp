// dm-topology: snapshots and compares states of the simulated cloud (the topology JSON that dm-armsim
// serves at /_sim/state), for the demo, the end-to-end tests and rehearsals.
//   dm-topology fetch SIM_URL CA_FILE OUT.json   save the simulator's current state
//   dm-topology diff BEFORE.json AFTER.json      show what differs; exit 0 when nothing, 1 when something
// Exit status 2 on any error.
#include <fstream>
#include <iostream>
#include <sstream>

#include "dm/azure/arm_context.hpp"
#include "topology_view.hpp"

namespace {

dm::Document readJson(const std::string& path) {
  std::ifstream in(path);
  // A missing or unreadable file throws with its path, and a parse failure is left to
  // Document::parse.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return dm::Document::parse(buffer.str());
}

int fetch(const std::string& url, const std::string& caFile, const std::string& out) {
  auto& context = dm::azure::ArmContext::current();
  // The shared context's environment is copied, given the simulator URL and CA file, and set back
  // before the transport is taken from the context.
  dm::azure::ArmEnvironment environment = context.environment();
  environment.resourceManager = url;
  environment.caFile = caFile;
  context.setEnvironment(environment);
  dm::azure::HttpRequest request;
  request.method = "GET";
  request.url = url + "/_sim/state";
  const dm::azure::HttpResponse response = context.transport()->send(request);
  // Any status other than 200 fails, naming the URL and status.
  if (response.status != 200)
    throw std::runtime_error(request.url + " answered " + std::to_string(response.status));
  std::ofstream file(out);
  // Pretty-printed with an indent of 2 and a trailing newline.
  file << dm::Document::parse(response.body).dump(2) << "\n";
  // Checked after writing, so both a failed open and a failed write are reported here.
  if (!file) throw std::runtime_error("cannot write " + out);
  return 0;
}

int diff(const std::string& before, const std::string& after) {
  const auto lines = dm::driver::topologyDiff(readJson(before), readJson(after));
  for (const auto& line : lines) std::cout << line << "\n";
  // 0 for no lines and 1 for any difference, while errors become 2 in main.
  return lines.empty() ? 0 : 1;
}

}  // namespace

#ifndef DM_VERSION
// Used when the build does not define DM_VERSION.
#define DM_VERSION "0.0.0"
#endif

constexpr const char* USAGE =
    "usage: dm-topology fetch SIM_URL CA_FILE OUT.json | dm-topology diff BEFORE.json AFTER.json\n";

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::cout
        << "dm-topology: snapshots and compares states of the simulated cloud (dm-armsim).\n"
        << USAGE
        << "  fetch  save the simulator's current state (GET SIM_URL/_sim/state, TLS verified with CA_FILE)\n"
        << "  diff   show what differs, one line per fact\n"
        << "Exit status: fetch 0 saved; diff 0 nothing differs, 1 something differs; 2 any error.\n";
    return 0;
  }
  if (argc == 2 && command == "--version") {
    std::cout << "dm-topology " << DM_VERSION << "\n";
    return 0;
  }
  try {
    // Only the exact argument counts dispatch, so a known command with the wrong count, or any
    // other word, falls through to the usage message with status 2.
    if (command == "fetch" && argc == 5) return fetch(argv[2], argv[3], argv[4]);
    if (command == "diff" && argc == 4) return diff(argv[2], argv[3]);
  } catch (const std::exception& e) {
    // Errors from either command, including unreadable files and HTTP failures, exit 2, which
    // keeps them apart from diff's 1.
    std::cerr << "dm-topology: " << e.what() << "\n";
    return 2;
  }
  std::cerr << USAGE << "(see dm-topology --help)\n";
  return 2;
}
