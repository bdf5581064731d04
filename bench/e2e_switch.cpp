// dm-switch end to end on the simulator program, Retry-After: 0 on every long-running operation. The first
// two on one VNet with 500 subnets (on 50 route tables with staged copies):
// - BM_DmSwitchSwitchAndRevert: switch and revert with 20 peerings deleted and re-created at both ends,
//   operations of 50 ms. Reports requests, wall time and peak memory of each command, and checks that the
//   revert restored the cloud.
// - BM_DmSwitchOneVnetLowerBound: the switch alone, without peerings, operations of 200 ms, against its
//   lower bound: the simulator's operation times plus one round trip per request it cannot do without
//   (the listings, the token, each write and one poll of it). Reports the ratio, requests per subnet, and
//   the CPU time and peak memory of dm-switch; the revert is checked as above.
// - BM_FleetSwitchAndRevert: a fleet of VNets over four subscriptions switched and reverted with --parallel
//   (below), against its bound; the revert is checked as above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dm/azure/arm_context.hpp"
#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/client_secret_credential.hpp"
#include "support/armsim_process.hpp"
#include "support/child_process.hpp"
#include "support/generated_topology.hpp"
#include "topology_view.hpp"

namespace {

using dm::Document;
namespace fs = std::filesystem;

constexpr int SUBNETS = 500;
constexpr int TABLES = 50;
constexpr int PEERINGS = 20;
const std::string SPOKE_SUB = "11111111-1111-1111-1111-111111111111";
const std::string REMOTE_SUB = "22222222-2222-2222-2222-222222222222";
using dm::testing::generated::group;
using dm::testing::generated::NET;
using dm::testing::generated::peering;
using dm::testing::generated::vnet;
namespace generated = dm::testing::generated;

Document routeTable(const std::string& name, const Document& tags) {
  return generated::routeTable(SPOKE_SUB, "big-rg", name, tags);
}

Document topology(const Document& principals, int peerings = PEERINGS) {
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
  for (int p = 0; p < peerings; ++p) {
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

// The sample input with one account holding the big VNet, peering deletion turned on or left off.
std::string input(bool deletePeerings = true) {
  std::string text = readText(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
  text = text.substr(0, text.find("    vnets:\n")) + "    vnets:\n      - vnet_name: big-vnet\n";
  const std::string key = "  delete_peering: false";
  if (deletePeerings) text.replace(text.find(key), key.size(), "  delete_peering: all  ");
  return text;
}

const std::map<std::string, std::string> SECRETS = {{"DM_SECRET_APP1", "demo-secret-app1"},
                                                    {"DM_SECRET_CONTROLLER", "demo-secret-controller"}};

// dm-switch `verb` against the simulator, in `work`, with `extra` options.
dm::testing::ChildResult runDmSwitch(dm::testing::ArmSimProcess& sim, const std::string& verb,
                                     const fs::path& work, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {DM_BINARY_DIR "/bin/dm-switch",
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
  argv.insert(argv.end(), extra.begin(), extra.end());
  return dm::testing::runChild(argv, work, SECRETS, std::chrono::seconds(7200));
}

std::size_t cloudRequests(dm::testing::ArmSimProcess& sim) {
  std::size_t count = 0;
  for (const auto& entry : sim.requests())
    count += entry["target"].get<std::string>().rfind("/_sim/", 0) != 0;
  return count;
}

// One dm-switch command, timed, with the simulator's request log cleared first.
struct Timed {
  int status = -1;
  std::string err;  // the exit status and the end of both outputs, for a failure message
  double seconds = 0;
  double peakRssMiB = 0;
};

Timed timedDmSwitch(dm::testing::ArmSimProcess& sim, const fs::path& work, const std::string& verb,
                    const std::vector<std::string>& extra = {}) {
  sim.control("DELETE", "/_sim/requests");
  const auto started = std::chrono::steady_clock::now();
  const auto result = runDmSwitch(sim, verb, work, extra);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string output = result.out + result.err;
  return {result.status,
          "exit status " + std::to_string(result.status) + ":\n" +
              output.substr(std::max<std::size_t>(output.size(), 3000) - 3000),
          seconds, static_cast<double>(result.peakRssKiB) / 1024.0};
}

// The restore check of dm-topology diff: every property of every resource, as before the switch. On a
// difference the states and differences are kept in the temporary folder as dm-bench-<name>-*.
void checkRestored(benchmark::State& state, const Document& before, dm::testing::ArmSimProcess& sim,
                   const std::string& name) {
  const std::vector<std::string> differences = dm::driver::topologyDiff(before, sim.state());
  const bool restored = differences.empty();
  state.counters["restored"] = restored ? 1 : 0;
  if (restored) return;
  // Kept for a look: the simulator's folder goes with it.
  const fs::path keep = fs::temp_directory_path();
  std::ofstream(keep / ("dm-bench-" + name + "-before.json")) << before.dump(1);
  std::ofstream(keep / ("dm-bench-" + name + "-after.json")) << sim.state().dump(1);
  std::ofstream differencesFile(keep / ("dm-bench-" + name + "-differences.txt"));
  for (const auto& line : differences) differencesFile << line << "\n";
  state.SkipWithError(
      ("the revert did not restore the cloud; see " + (keep / ("dm-bench-" + name + "-*")).string()).c_str());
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
    for (const std::string verb : {"switch", "revert"}) {
      const Timed run = timedDmSwitch(sim, work, verb);
      if (run.status != 0) state.SkipWithError((verb + " failed: " + run.err).c_str());
      state.counters[verb + "_requests"] = static_cast<double>(cloudRequests(sim));
      state.counters[verb + "_s"] = run.seconds;
      state.counters[verb + "_peak_rss_MiB"] = run.peakRssMiB;
    }
    checkRestored(state, before, sim, "e2e");
  }
}
BENCHMARK(BM_DmSwitchSwitchAndRevert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int LRO_MS = 200;

// What the simulator served, sorted by what the lower bound needs of it, with the time the simulator
// itself spent answering (its elapsedMs: on this topology a subnet PUT costs it several milliseconds of
// copying its state, part of that request's round trip whoever sends it).
struct RequestCounts {
  int total = 0;
  int writes = 0;               // PUT and DELETE: each a long-running operation of LRO_MS
  int polls = 0;                // GETs of an operation's status
  int listings = 0;             // GETs of a collection
  int reads = 0;                // GETs of one resource
  int posts = 0;                // tokens, queries
  double requiredServerMs = 0;  // server time of the listings, posts and writes
  double pollServerMs = 0;      // server time of all polls
  int required() const { return listings + posts + 2 * writes; }  // each write and one poll of it
  // The server time of the required requests: one poll per write at the polls' mean.
  double serverMsOfRequired() const { return requiredServerMs + (polls ? pollServerMs / polls * writes : 0); }
};

// A collection path has an odd number of segments after its provider namespace ("virtualNetworks",
// "virtualNetworks/v/subnets"); a resource path an even one.
bool isCollection(const std::string& path) {
  const auto providers = path.rfind("/providers/");
  if (providers == std::string::npos) return false;
  std::size_t segments = 0;
  std::size_t at = path.find('/', providers + std::string("/providers/").size());  // past the namespace
  while (at != std::string::npos && at + 1 < path.size()) {
    ++segments;
    at = path.find('/', at + 1);
  }
  return segments % 2 == 1;
}

RequestCounts countRequests(dm::testing::ArmSimProcess& sim) {
  RequestCounts counts;
  for (const auto& entry : sim.requests()) {
    const std::string target = entry["target"].get<std::string>();
    if (target.rfind("/_sim/", 0) == 0) continue;
    const std::string path = target.substr(0, target.find('?'));
    const std::string method = entry["method"].get<std::string>();
    const double serverMs = entry.value("elapsedMs", 0.0);
    ++counts.total;
    if (method == "PUT" || method == "DELETE") {
      ++counts.writes;
      counts.requiredServerMs += serverMs;
    } else if (method != "GET") {
      ++counts.posts;
      counts.requiredServerMs += serverMs;
    } else if (path.find("/operations/") != std::string::npos ||
               path.find("/operationResults/") != std::string::npos) {
      ++counts.polls;
      counts.pollServerMs += serverMs;
    } else if (isCollection(path)) {
      ++counts.listings;
      counts.requiredServerMs += serverMs;
    } else {
      ++counts.reads;
    }
  }
  return counts;
}

// The mean round trip of a small authenticated GET to the simulator, on one kept-alive connection, as
// dm-switch's requests go.
double roundTripMs(dm::testing::ArmSimProcess& sim, const Document& principal) {
  dm::azure::ArmEnvironment environment;
  environment.resourceManager = sim.baseUrl();
  environment.authorityHost = sim.baseUrl();
  environment.caFile = sim.caFile();
  dm::azure::ArmContext::current().setEnvironment(environment);
  auto pipeline = dm::azure::ArmPipeline::open(dm::azure::makeClientSecretCredential(
      principal["tenantId"].get<std::string>(), principal["clientId"].get<std::string>(),
      principal["secret"].get<std::string>()));
  const std::string table = group(SPOKE_SUB, "big-rg") + NET + "routeTables/rt-0";
  pipeline->get(table, "2024-05-01");  // the token and the connection
  constexpr int ROUNDS = 50;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) pipeline->get(table, "2024-05-01");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() /
         ROUNDS;
}

void BM_DmSwitchOneVnetLowerBound(benchmark::State& state) {
  const Document sample = Document::parse(readText(fs::path(DM_SOURCE_DIR) / "examples" / "topology.json"));
  for (auto _ : state) {
    dm::testing::ArmSimProcess sim(topology(sample["principals"], 0),
                                   {"--lro-delay-ms", std::to_string(LRO_MS), "--retry-after", "0"});
    const fs::path work = sim.dir() / "run";
    fs::create_directories(work);
    std::ofstream(work / "accounts.yaml") << input(false);
    const Document before = sim.state();
    const double rttMs = roundTripMs(sim, sample["principals"][0]);

    sim.control("DELETE", "/_sim/requests");
    const auto started = std::chrono::steady_clock::now();
    const auto result = runDmSwitch(sim, "switch", work);
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (result.status != 0) state.SkipWithError(("switch failed:\n" + result.err).c_str());
    const RequestCounts counts = countRequests(sim);
    // The round trip of a small GET for each required request, plus what the simulator spent on it.
    const double boundMs = counts.writes * LRO_MS + counts.required() * rttMs + counts.serverMsOfRequired();
    state.counters["wall_s"] = wallMs / 1000;
    state.counters["bound_s"] = boundMs / 1000;
    state.counters["ratio"] = wallMs / boundMs;
    state.counters["rtt_ms"] = rttMs;
    state.counters["server_s"] = counts.serverMsOfRequired() / 1000;
    state.counters["requests_per_subnet"] = static_cast<double>(counts.total) / SUBNETS;
    state.counters["writes"] = counts.writes;
    state.counters["polls"] = counts.polls;
    state.counters["listings"] = counts.listings;
    state.counters["reads"] = counts.reads;
    state.counters["cpu_s"] = result.cpuSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(result.peakRssKiB) / 1024.0;

    const auto revert = runDmSwitch(sim, "revert", work);
    if (revert.status != 0) state.SkipWithError(("revert failed:\n" + revert.err).c_str());
    const bool restored = dm::driver::topologyDiff(before, sim.state()).empty();
    state.counters["restored"] = restored ? 1 : 0;
    if (!restored) state.SkipWithError("the revert did not restore the cloud");
  }
}
BENCHMARK(BM_DmSwitchOneVnetLowerBound)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A fleet (DM_BENCH_FLEET_VNETS VNets, default 200, of 10 subnets over 4 subscriptions) switched and
// reverted with --parallel N (the benchmark's argument; DM_BENCH_FLEET_PARALLEL="4,8,16" runs several),
// long-running operations of 1 s, Azure's published request buckets. The bound is ceil(VNets / N) times
// one VNet's chain, the wall of `dm-switch switch` of a single VNet of the same shape measured first. The
// speed-up is over --parallel 1 on DM_BENCH_FLEET_SEQUENTIAL_VNETS of them (default 16, 0 skips it),
// scaled to the fleet (one VNet after another costs the same per VNet).
int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

constexpr int FLEET_SUBNETS = 10;
constexpr int FLEET_SUBSCRIPTIONS = 4;
const std::vector<std::string> FLEET_SIM = {"--lro-delay-ms", "1000", "--retry-after", "0", "--throttle"};

std::size_t throttledReplies(dm::testing::ArmSimProcess& sim) {
  std::size_t count = 0;
  for (const auto& entry : sim.requests()) count += entry["status"] == 429;
  return count;
}

// A simulator holding a fleet of `vnets`, with the demo input rewritten for it in its "run" folder.
struct FleetSim {
  FleetSim(int vnets, const Document& principals)
      : shape{vnets, FLEET_SUBNETS, std::min(vnets, FLEET_SUBSCRIPTIONS)},
        sim(generated::fleetTopology(shape, principals), FLEET_SIM),
        work(sim.dir() / "run") {
    fs::create_directories(work);
    std::ofstream(work / "accounts.yaml")
        << generated::fleetInput(readText(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml"), shape);
  }
  generated::FleetShape shape;
  dm::testing::ArmSimProcess sim;
  fs::path work;
};

void BM_FleetSwitchAndRevert(benchmark::State& state) {
  const Document principals =
      Document::parse(readText(fs::path(DM_SOURCE_DIR) / "examples" / "topology.json"))["principals"];
  const int parallel = static_cast<int>(state.range(0));
  const int vnets = envNumber("DM_BENCH_FLEET_VNETS", 200);
  const int sequentialVnets = envNumber("DM_BENCH_FLEET_SEQUENTIAL_VNETS", 16);
  for (auto _ : state) {
    double chain = 0;
    {
      FleetSim one(1, principals);
      const Timed run = timedDmSwitch(one.sim, one.work, "switch");
      if (run.status != 0) state.SkipWithError(("one VNet's switch failed:\n" + run.err).c_str());
      chain = run.seconds;
    }
    FleetSim fleet(vnets, principals);
    const Document before = fleet.sim.state();
    const std::string n = std::to_string(parallel);
    const Timed switched = timedDmSwitch(fleet.sim, fleet.work, "switch", {"--parallel", n});
    if (switched.status != 0) state.SkipWithError(("switch failed: " + switched.err).c_str());
    state.counters["switch_throttled"] = static_cast<double>(throttledReplies(fleet.sim));
    const Timed reverted = timedDmSwitch(fleet.sim, fleet.work, "revert", {"--parallel", n});
    if (reverted.status != 0) state.SkipWithError(("revert failed: " + reverted.err).c_str());
    checkRestored(state, before, fleet.sim, "fleet");

    const double bound = std::ceil(static_cast<double>(vnets) / parallel) * chain;
    state.counters["chain_s"] = chain;
    state.counters["switch_s"] = switched.seconds;
    state.counters["revert_s"] = reverted.seconds;
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = switched.seconds / bound;
    if (sequentialVnets > 0) {
      FleetSim few(sequentialVnets, principals);
      const Timed one = timedDmSwitch(few.sim, few.work, "switch", {"--parallel", "1"});
      if (one.status != 0) state.SkipWithError(("--parallel 1 failed: " + one.err).c_str());
      const double sequential = one.seconds * vnets / sequentialVnets;
      state.counters["parallel1_s"] = sequential;
      state.counters["speedup"] = sequential / switched.seconds;
    }
  }
}

void fleetArguments(benchmark::internal::Benchmark* benchmark) {
  const char* list = std::getenv("DM_BENCH_FLEET_PARALLEL");
  std::istringstream values(list && *list ? list : "16");
  for (std::string value; std::getline(values, value, ',');) benchmark->Arg(std::atoi(value.c_str()));
}
BENCHMARK(BM_FleetSwitchAndRevert)
    ->Apply(fleetArguments)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
