// dm-switch end to end on the simulator program: switch and revert of one VNet with 500 subnets (on 50
// route tables with staged copies) and 20 peerings deleted and re-created at both ends. Long-running
// operations complete after 50 ms with Retry-After: 0. Reports requests sent, wall time of each command
// and the peak memory of dm-switch, and checks that the revert restored the cloud.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/armsim_process.hpp"
#include "support/child_process.hpp"
#include "topology_view.hpp"

namespace {

using dm::Document;
namespace fs = std::filesystem;

constexpr int SUBNETS = 500;
constexpr int TABLES = 50;
constexpr int PEERINGS = 20;
const std::string SPOKE_SUB = "11111111-1111-1111-1111-111111111111";
const std::string REMOTE_SUB = "22222222-2222-2222-2222-222222222222";
const std::string NET = "/providers/Microsoft.Network/";

std::string group(const std::string& sub, const std::string& rg) {
  return "/subscriptions/" + sub + "/resourceGroups/" + rg;
}

Document routeTable(const std::string& name, const Document& tags) {
  const std::string id = group(SPOKE_SUB, "big-rg") + NET + "routeTables/" + name;
  Document table = {{"id", id},
                    {"name", name},
                    {"type", "Microsoft.Network/routeTables"},
                    {"location", "westus"},
                    {"properties", {{"disableBgpRoutePropagation", false}, {"routes", Document::array()}}}};
  if (!tags.empty()) table["tags"] = tags;
  return table;
}

Document peering(const std::string& ownVnetId, const std::string& name, const std::string& remoteVnetId) {
  return {{"name", name},
          {"id", ownVnetId + "/virtualNetworkPeerings/" + name},
          {"properties",
           {{"allowVirtualNetworkAccess", true},
            {"allowForwardedTraffic", true},
            {"allowGatewayTransit", false},
            {"useRemoteGateways", false},
            {"remoteVirtualNetwork", {{"id", remoteVnetId}}},
            {"peeringState", "Connected"}}}};
}

Document vnet(const std::string& id, const std::string& name, const std::string& prefix,
              const Document& subnets, const Document& peerings) {
  return {{"id", id},
          {"name", name},
          {"type", "Microsoft.Network/virtualNetworks"},
          {"location", "westus"},
          {"properties",
           {{"addressSpace", {{"addressPrefixes", {prefix}}}},
            {"subnets", subnets},
            {"virtualNetworkPeerings", peerings}}}};
}

Document topology(const Document& principals) {
  Document resources = Document::array();
  for (int t = 0; t < TABLES; ++t) {
    const std::string name = "rt-" + std::to_string(t);
    resources.push_back(routeTable(name, Document::object()));
    resources.push_back(routeTable(name + "-dm", {{"Org_RT", "org_" + name}, {"vnet", "big-vnet"}}));
  }
  const std::string bigId = group(SPOKE_SUB, "big-rg") + NET + "virtualNetworks/big-vnet";
  Document subnets = Document::array();
  for (int s = 0; s < SUBNETS; ++s) {
    const std::string table =
        group(SPOKE_SUB, "big-rg") + NET + "routeTables/rt-" + std::to_string(s % TABLES);
    subnets.push_back(
        {{"name", "s" + std::to_string(s)},
         {"properties",
          {{"addressPrefix", "10." + std::to_string(s / 256) + "." + std::to_string(s % 256) + ".0/24"},
           {"routeTable", {{"id", table}}}}}});
  }
  Document bigPeerings = Document::array();
  for (int p = 0; p < PEERINGS; ++p) {
    const std::string remote = "remote-" + std::to_string(p);
    const std::string remoteId = group(REMOTE_SUB, "remote-rg") + NET + "virtualNetworks/" + remote;
    bigPeerings.push_back(peering(bigId, "big-to-" + remote, remoteId));
    resources.push_back(vnet(remoteId, remote, "172.16." + std::to_string(p) + ".0/24", Document::array(),
                             Document::array({peering(remoteId, remote + "-to-big", bigId)})));
  }
  resources.push_back(vnet(bigId, "big-vnet", "10.0.0.0/14", subnets, bigPeerings));
  return {{"resources", resources}, {"principals", principals}};
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample input with one account holding the big VNet and peering deletion turned on.
std::string input() {
  std::string text = readText(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
  text = text.substr(0, text.find("    vnets:\n")) + "    vnets:\n      - vnet_name: big-vnet\n";
  const std::string key = "  delete_peering: false";
  text.replace(text.find(key), key.size(), "  delete_peering: all  ");
  return text;
}

std::size_t cloudRequests(dm::testing::ArmSimProcess& sim) {
  std::size_t count = 0;
  for (const auto& entry : sim.requests())
    count += entry["target"].get<std::string>().rfind("/_sim/", 0) != 0;
  return count;
}

void BM_DmSwitchSwitchAndRevert(benchmark::State& state) {
  const Document sample = Document::parse(readText(fs::path(DM_SOURCE_DIR) / "examples" / "topology.json"));
  for (auto _ : state) {
    dm::testing::ArmSimProcess sim(topology(sample["principals"]),
                                   {"--lro-delay-ms", "50", "--retry-after", "0"});
    const fs::path work = sim.dir() / "run";
    fs::create_directories(work);
    std::ofstream(work / "accounts.yaml") << input();
    const Document before = sim.state();
    auto run = [&](const std::string& verb) {
      const std::vector<std::string> argv = {DM_BINARY_DIR "/bin/dm-switch",
                                             verb,
                                             "--yes",
                                             "--input",
                                             "accounts.yaml",
                                             "--arm-endpoint",
                                             sim.baseUrl(),
                                             "--authority-host",
                                             sim.baseUrl(),
                                             "--ca-file",
                                             sim.caFile()};
      sim.control("DELETE", "/_sim/requests");
      const auto started = std::chrono::steady_clock::now();
      const auto result = dm::testing::runChild(
          argv, work,
          {{"DM_SECRET_APP1", "demo-secret-app1"}, {"DM_SECRET_CONTROLLER", "demo-secret-controller"}},
          std::chrono::seconds(1800));
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (result.status != 0) state.SkipWithError((verb + " failed:\n" + result.err).c_str());
      state.counters[verb + "_requests"] = static_cast<double>(cloudRequests(sim));
      state.counters[verb + "_s"] = seconds;
      state.counters[verb + "_peak_rss_MiB"] = static_cast<double>(result.peakRssKiB) / 1024.0;
    };
    run("switch");
    run("revert");
    // The restore check of dm-topology diff: every property of every resource, as before the switch.
    const std::vector<std::string> differences = dm::driver::topologyDiff(before, sim.state());
    const bool restored = differences.empty();
    state.counters["restored"] = restored ? 1 : 0;
    if (!restored) {
      // Kept for a look: the simulator's folder goes with it.
      const fs::path keep = fs::temp_directory_path();
      std::ofstream(keep / "dm-bench-e2e-before.json") << before.dump(1);
      std::ofstream(keep / "dm-bench-e2e-after.json") << sim.state().dump(1);
      std::ofstream differencesFile(keep / "dm-bench-e2e-differences.txt");
      for (const auto& line : differences) differencesFile << line << "\n";
      state.SkipWithError(
          ("the revert did not restore the cloud; see " + (keep / "dm-bench-e2e-*").string()).c_str());
    }
  }
}
BENCHMARK(BM_DmSwitchSwitchAndRevert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
