// Many VNets at once (--parallel): the real programs over HTTPS on generated fleets whose VNet names repeat
// across subscriptions. A parallel switch and revert restore the cloud, every property; one VNet stopped by
// an error halts the others after their step; a parallel switch killed (the run and every process it
// started) is reverted whole; and a fleet of 200 VNets meets Azure's published request limits without a
// 429 and without a failed item.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "dm_switch_on_sim.hpp"
#include "support/generated_topology.hpp"

namespace dm::testing {
namespace {

using namespace std::chrono_literals;
using generated::FleetShape;

// "pid (comm) state ppid ..." of /proc/<pid>/stat, read after the command (which may hold blanks);
// state 0 when the process is gone.
std::pair<char, pid_t> stateAndParent(pid_t pid) {
  const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0 && stateAndParent(pid).second == parent) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// Waits until the process has ended (a zombie left to a parent that does not reap counts as ended).
void awaitEnd(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    const char state = stateAndParent(pid).first;
    if (state == 0 || state == 'Z' || state == 'X') return;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> simOptions(const std::vector<std::string>& more) {
  std::vector<std::string> options = {"--lro-delay-ms", "20", "--retry-after", "0"};
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

class FleetOnSim : public DmSwitchOnSim {
 protected:
  /// `simArguments` are added to the fixture's simulator options (short operations, Retry-After: 0).
  FleetOnSim(const FleetShape& shape, const std::vector<std::string>& simArguments = {})
      : DmSwitchOnSim(generated::fleetTopology(shape, demoTopology()["principals"]),
                      simOptions(simArguments)),
        shape_(shape) {
    writeInput(generated::fleetInput(sample_, shape));
  }

  Document report(const ChildResult& run) {
    const Document parsed = Document::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.out << run.err;
    return parsed.is_discarded() ? Document::object() : parsed;
  }

  /// Each VNet's outcome in the report, by "<subscription>@<name>".
  std::map<std::string, std::string> outcomes(const Document& report) {
    std::map<std::string, std::string> byKey;
    for (const auto& vnet : get(report, "vnets"))
      byKey[toText(get(vnet, "subscriptionId")) + "@" + toText(get(vnet, "name"))] =
          toText(get(vnet, "outcome"));
    return byKey;
  }

  /// The **Alert** and **Error** lines of every VNet's log, for failure messages.
  std::string alertLogs() const {
    std::string text;
    for (int j = 0; j < shape_.vnets; ++j) {
      std::istringstream log(readTextFile(work_ / "output" / "log" / toLower(key(j)) / "dm.log"));
      for (std::string line; std::getline(log, line);) {
        if (line.find("**Alert**") != std::string::npos || line.find("**Error**") != std::string::npos)
          text += key(j) + ": " + line + "\n";
      }
    }
    return text;
  }

  std::string key(int j) const {
    return generated::fleetSubscription(j % shape_.subscriptions) + "@" + generated::fleetVnetName(shape_, j);
  }

  FleetShape shape_;
};

class ParallelSwitchE2E : public FleetOnSim {
 protected:
  ParallelSwitchE2E() : FleetOnSim({12, 2, 3}) {}

  /// The simulator holds the first PUT of `subnet` of VNet `j` for 3 s.
  void holdSubnetWrite(int j, const std::string& subnet) {
    const std::string path = "/subscriptions/" + generated::fleetSubscription(j % shape_.subscriptions) +
                             "/resourceGroups/" + generated::fleetVnetName(shape_, j) + "-rg/*/subnets/" +
                             subnet;
    sim_.control("POST", "/_sim/faults",
                 {{"faults", {{{"method", "PUT"}, {"path", path}, {"delayMs", 3000}, {"times", 1}}}}});
  }

  /// Once the held write is sent, stops `run` (SIGSTOP), so it starts no other process, and returns the
  /// processes it started.
  std::vector<pid_t> freezeWhenHeld(ChildProcess& run) {
    auto fired = [this] { return sim_.control("GET", "/_sim/faults")["faults"][0]["fired"].get<int>(); };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fired() == 0 && run.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired(), 1) << "the switch never sent the held write";
    ::kill(run.pid(), SIGSTOP);
    return childrenOf(run.pid());
  }

  /// A revert of the fleet after a killed switch: the VNets the switch had not started have no state
  /// (the revert says so, exit status 2), the others are undone whole. Returns how many were undone.
  int revertRestoresEveryVnet() {
    const ChildResult reverted = dmSwitch("revert", {"--parallel", "4", "--output", "json"});
    EXPECT_TRUE(reverted.status == 0 || reverted.status == 2) << reverted.out << reverted.err;
    int undone = 0;
    for (const auto& [vnet, what] : outcomes(report(reverted))) {
      EXPECT_TRUE(what == "done" || what == "refused") << vnet << ": " << what;
      undone += what == "done";
    }
    EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.err;
    EXPECT_TRUE(liveStates().empty());
    return undone;
  }
};

TEST_F(ParallelSwitchE2E, SwitchAndRevertInParallelRestoreTheCloudEachVnetWithItsOwnLog) {
  const ChildResult switched = dmSwitch("switch", {"--parallel", "4", "--output", "json"});
  ASSERT_EQ(switched.status, 0) << switched.out << switched.err;
  const Document report = this->report(switched);
  EXPECT_EQ(get(report, "exitStatus"), 0);
  // Every VNet once, in the input's order (account by account), each switched: same-named VNets of
  // different subscriptions are told apart.
  std::vector<std::string> order;
  for (const auto& vnet : get(report, "vnets")) {
    order.push_back(toText(get(vnet, "subscriptionId")) + "@" + toText(get(vnet, "name")));
    EXPECT_EQ(get(vnet, "outcome"), "done") << vnet.dump();
    EXPECT_EQ(get(vnet, "changes").size(), 3u) << "two subnets and one table's propagation: " << vnet.dump();
  }
  std::vector<std::string> expected;
  for (int k = 0; k < shape_.subscriptions; ++k)
    for (int j = k; j < shape_.vnets; j += shape_.subscriptions) expected.push_back(key(j));
  EXPECT_EQ(order, expected);
  EXPECT_EQ(liveStates().size(), 12u);
  for (int j = 0; j < shape_.vnets; ++j) {
    // Each VNet's lines in a file of its own, with no line of another VNet.
    const std::string log = readTextFile(work_ / "output" / "log" / (toLower(key(j))) / "dm.log");
    const std::string banner = "Vnet Name : " + generated::fleetVnetName(shape_, j) + "\n";
    EXPECT_NE(log.find(banner), std::string::npos) << key(j) << ":\n" << log;
    std::size_t banners = 0;
    for (auto at = log.find("Vnet Name : "); at != std::string::npos; at = log.find("Vnet Name : ", at + 1))
      ++banners;
    EXPECT_EQ(banners, 1u) << key(j) << ":\n" << log;
    EXPECT_NE(log.find("Subscription ID :  " + generated::fleetSubscription(j % shape_.subscriptions)),
              std::string::npos);
  }
  // The run's own log tells where each VNet's is, and sums up every VNet.
  const std::string runLog = readTextFile(work_ / "output" / "log" / "dm.log");
  EXPECT_NE(runLog.find("4 at once"), std::string::npos) << runLog;
  EXPECT_NE(runLog.find("- Summary of switch"), std::string::npos) << runLog;

  const ChildResult reverted = dmSwitch("revert", {"--parallel", "4"});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err << alertLogs();
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.out;
  EXPECT_TRUE(liveStates().empty());
  // The text summary lists every VNet once.
  for (int j = 0; j < shape_.vnets; ++j) {
    const std::string line = "  " + generated::fleetVnetName(shape_, j) + ": reverted in ";
    EXPECT_NE(reverted.out.find(line), std::string::npos) << line << "\n" << reverted.out;
  }
}

TEST_F(ParallelSwitchE2E, AVnetStoppedByAnErrorHaltsTheOthersAndTheRevertRestoresAll) {
  // The route-table listings of the second subscription are refused: the first step of each of its VNets
  // stops it. Its first VNet (the second account's first) starts after the first account's.
  sim_.control("POST", "/_sim/faults",
               {{"faults",
                 {{{"method", "GET"},
                   {"path", "/subscriptions/" + generated::fleetSubscription(1) +
                                "/providers/Microsoft.Network/routeTables"},
                   {"status", 403},
                   {"message", "injected"}}}}});
  const ChildResult switched = dmSwitch("switch", {"--parallel", "3", "--output", "json"});
  ASSERT_EQ(switched.status, 3) << switched.out << switched.err;
  const auto outcome = outcomes(report(switched));
  ASSERT_EQ(outcome.size(), 12u);
  EXPECT_EQ(outcome.at(key(1)), "stopped");
  int notStarted = 0;
  for (const auto& [vnet, what] : outcome) {
    notStarted += what == "not_started";
    // A VNet halted by the stop finished its step and went no further; none failed half-way.
    EXPECT_TRUE(what == "done" || what == "stopped" || what == "not_started") << vnet << ": " << what;
  }
  EXPECT_GT(notStarted, 0) << switched.out;

  sim_.control("DELETE", "/_sim/faults");
  // The VNets not started have no state to revert (exit status 2, saying so).
  const ChildResult reverted = dmSwitch("revert", {"--parallel", "3", "--output", "json"});
  ASSERT_EQ(reverted.status, notStarted > 0 ? 2 : 0) << reverted.out << reverted.err << alertLogs();
  for (const auto& [vnet, what] : outcomes(report(reverted)))
    EXPECT_EQ(what, outcome.at(vnet) == "not_started" ? "refused" : "done") << vnet;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.out;
  EXPECT_TRUE(liveStates().empty());
}

TEST_F(ParallelSwitchE2E, AParallelSwitchKilledWithItsProcessesIsRevertedWhole) {
  // A subnet write of the seventh VNet is held, so the run is killed in the middle of the fleet.
  holdSubnetWrite(6, "s1");
  ChildProcess run(command("switch", {"--parallel", "4"}), work_, environment());
  const std::vector<pid_t> members = freezeWhenHeld(run);
  EXPECT_FALSE(members.empty());
  for (const pid_t member : members) ::kill(member, SIGKILL);
  run.kill(SIGKILL);
  ::kill(run.pid(), SIGCONT);
  EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  for (const pid_t member : members) awaitEnd(member);
  ASSERT_FALSE(liveStates().empty());
  std::this_thread::sleep_for(3500ms);  // the held write is carried out, as Azure would

  EXPECT_GE(revertRestoresEveryVnet(), static_cast<int>(members.size()));
}

TEST_F(ParallelSwitchE2E, TheVnetsOfARunKilledAloneStopAfterTheirWriteAndKeepTheStatesLockedTillThen) {
  holdSubnetWrite(4, "s0");
  ChildProcess run(command("switch", {"--parallel", "4"}), work_, environment());
  const std::vector<pid_t> members = freezeWhenHeld(run);
  run.kill(SIGKILL);
  ::kill(run.pid(), SIGCONT);
  EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  // While the member whose write is held still runs, the states are still locked: no second run
  // writes over what it is about to save.
  const ChildResult meanwhile = dmSwitch("revert", {"--parallel", "4"});
  EXPECT_EQ(meanwhile.status, 1) << meanwhile.out << meanwhile.err;
  EXPECT_NE(meanwhile.err.find("another dm-switch run is using the state folder"), std::string::npos)
      << meanwhile.err;
  for (const pid_t member : members) awaitEnd(member);
  // Each member stopped after its write in flight, as on SIGTERM: the held one saved its step as stopped.
  bool stoppedOne = false;
  for (const auto& file : liveStates())
    stoppedOne = stoppedOne || readTextFile(file).find("interrupted") != std::string::npos;
  EXPECT_TRUE(stoppedOne);

  revertRestoresEveryVnet();
}

// Azure Resource Manager's published buckets (per subscription and principal: reads 250 refilled 25 per
// second, writes 200 refilled 10 per second): a fleet that sends more than the buckets hold follows the
// counts each reply reports and is never refused.
class ThrottledFleetE2E : public FleetOnSim {
 protected:
  ThrottledFleetE2E() : FleetOnSim({200, 2, 4}, {"--throttle"}) {}
};

TEST_F(ThrottledFleetE2E, TwoHundredVnetsWithinTheDefaultBucketsMeetNo429AndNoFailedItem) {
  const ChildResult switched = dmSwitch("switch", {"--output", "json"}, {});
  ASSERT_EQ(switched.status, 0) << switched.err.substr(0, 4000);
  const auto outcome = outcomes(report(switched));
  EXPECT_EQ(outcome.size(), 200u);
  for (const auto& [vnet, what] : outcome) EXPECT_EQ(what, "done") << vnet;
  int throttled = 0;
  std::map<std::string, std::map<std::string, int>> perSubscription;  // subscription -> method -> count
  for (const auto& entry : sim_.requests()) {
    throttled += entry["status"] == 429;
    const std::string target = entry["target"].get<std::string>();
    if (target.rfind("/subscriptions/", 0) == 0)
      ++perSubscription[target.substr(15, 36)][entry["method"].get<std::string>()];
  }
  EXPECT_EQ(throttled, 0);
  // The fleet did go past the read bucket of each subscription: the budget, not the fleet's size, kept
  // it from 429s.
  ASSERT_EQ(perSubscription.size(), 4u);
  for (const auto& [subscription, counts] : perSubscription)
    EXPECT_GT(counts.at("GET"), 2 * 250)
        << subscription << ": " << counts.at("GET") << " reads, " << counts.at("PUT") << " writes";
}

}  // namespace
}  // namespace dm::testing
