// dm-switch killed (SIGKILL) at every step boundary and in the middle of each step's writes, or stopped
// by the controller refusing the security-domain request, then reverted: the real programs over HTTPS.
// Each kill point is a known request that the simulator holds for a while (an injected delay), so the
// switch is killed exactly there; the held request is then carried out, as Azure would.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dm_switch_on_sim.hpp"

namespace dm::testing {
namespace {

using namespace std::chrono_literals;

constexpr int HOLD_MS = 2000;  // how long the simulator holds the request the switch is killed at

// The demo's topology, with a lock on spoke1's VNet as well (the hub has one).
Document topology() {
  Document topology = DmSwitchOnSim::demoTopology();
  topology["locks"].push_back(Document::parse(R"({
      "id": "/subscriptions/11111111-1111-1111-1111-111111111111/resourceGroups/spoke1-rg/providers/Microsoft.Network/virtualNetworks/spoke1-vnet/providers/Microsoft.Authorization/locks/spoke1-vnet-lock",
      "name": "spoke1-vnet-lock", "type": "Microsoft.Authorization/locks",
      "properties": {"level": "CanNotDelete", "notes": "spoke network"}})"));
  return topology;
}

// Where the switch is interrupted: the request matching method and path (after `skip` such requests)
// is held and the switch killed while it waits; or, with `status`, the request fails instead.
struct Interruption {
  std::string name;
  std::string method;
  std::string path;
  int skip = 0;
  int status = 0;  // 0: hold and kill
};

class InterruptedSwitchE2E : public DmSwitchOnSim {
 protected:
  InterruptedSwitchE2E() : DmSwitchOnSim(topology()) {}

  std::vector<std::string> spoke1(const std::string& verb) const {
    return command(verb, {"--vnet", "spoke1-vnet"});
  }

  Document liveState() const {
    const auto files = liveStates();
    return files.empty() ? Document(nullptr) : Document::parse(readTextFile(files.front()));
  }

  // Switches until the interruption, checks `afterwards` on the state left, then reverts (a second time
  // only when the first says so) and checks the cloud is back and the state archived.
  void interruptAndRevert(const Interruption& at,
                          const std::function<void(const Document&)>& afterwards = {}) {
    SCOPED_TRACE(at.name);
    sim_.control("DELETE", "/_sim/faults");
    Document fault = {{"method", at.method}, {"path", at.path}, {"skip", at.skip}, {"times", 1}};
    if (at.status) {
      fault["status"] = at.status;
      fault["message"] = "injected";
    } else {
      fault["delayMs"] = HOLD_MS;
    }
    sim_.control("POST", "/_sim/faults", {{"faults", {fault}}});
    const int servedBefore = served(at.method, at.path);

    ChildProcess child(spoke1("switch"), work_, environment());
    auto fired = [this] { return sim_.control("GET", "/_sim/faults")["faults"][0]["fired"].get<int>(); };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fired() == 0 && child.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fired(), 1) << "the switch never sent the request";
    if (at.status) {
      const ChildResult stopped = child.wait();
      ASSERT_EQ(stopped.status, 3) << stopped.out << stopped.err;
    } else {
      child.kill(SIGKILL);
      ASSERT_EQ(child.wait().status, 128 + SIGKILL);
      // The held request is carried out after the kill; the revert starts once it was.
      const auto settledBy = std::chrono::steady_clock::now() + 30s;
      while (served(at.method, at.path) <= servedBefore + at.skip &&
             std::chrono::steady_clock::now() < settledBy)
        std::this_thread::sleep_for(20ms);
      ASSERT_GT(served(at.method, at.path), servedBefore + at.skip);
    }
    if (afterwards) afterwards(liveState());

    forgetRequests();
    ChildResult reverted = runChild(spoke1("revert"), work_, environment());
    if (reverted.status == 2 && reverted.out.find("run revert again") != std::string::npos) {
      reverted = runChild(spoke1("revert"), work_, environment());
    }
    EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
    EXPECT_EQ(changesSinceStart(), "") << "not restored";
    EXPECT_TRUE(liveStates().empty()) << "the state was not archived";
  }
};

// The names of a step's prepared peerings in a state.
std::vector<std::string> preparedPeerings(const Document& state, const std::string& step) {
  std::vector<std::string> names;
  for (const auto& entry : state["steps"]) {
    if (entry["name"] != step) continue;
    for (const auto& record : entry.value("prepared", Document::array()))
      names.push_back(record["localPeeringName"].get<std::string>());
  }
  return names;
}

// Remote-gateway use turned off (the sample input): subnets, propagation, remote_gateways, domain.
TEST_F(InterruptedSwitchE2E, RemoteGatewaySwitchKilledAnywhereIsRevertedWhole) {
  writeInput(sample_);
  const std::vector<Interruption> points = {
      {"before the first change", "GET", "*/subscriptions/*/providers/Microsoft.Network/routeTables"},
      {"between two subnet writes", "PUT", "*/subnets/app"},
      {"subnets done, propagation not begun", "GET",
       "*/resourceGroups/spoke1-rg/providers/Microsoft.Network/routeTables"},
      {"between two route-table writes", "PUT", "*/routeTables/app-rt-dm"},
      {"propagation done, remote gateways not begun", "GET", "*/virtualNetworkPeerings/spoke1-to-hub"},
      {"during the attach to the security domain", "POST", "*/v2/api", 1},
      {"the controller fails the attach (503)", "POST", "*/v2/api", 1, 503},
  };
  for (const auto& point : points) interruptAndRevert(point);

  // Killed while the peering write is held: the prepared record names only the peering the step may
  // change, not the virtual-hub connection it leaves alone.
  interruptAndRevert({"during the peering write", "PUT", "*/virtualNetworkPeerings/spoke1-to-hub"},
                     [](const Document& state) {
                       EXPECT_EQ(preparedPeerings(state, "remote_gateways"),
                                 std::vector<std::string>{"spoke1-to-hub"});
                     });

  // The controller refuses the attach: nothing was attached, so the revert asks for no detach.
  interruptAndRevert({"the controller refuses the attach (400)", "POST", "*/v2/api", 1, 400},
                     [](const Document& state) { EXPECT_EQ(state["steps"].back()["state"], "failed"); });
  EXPECT_EQ(served("POST", "*/v2/api"), 0) << "the revert asked the controller to detach";
}

// Peerings deleted at both ends, with locks: vnet_lock, subnets, propagation, remote_locks, peerings, domain.
TEST_F(InterruptedSwitchE2E, PeeringDeletionKilledAnywhereIsRevertedWhole) {
  std::string input = replaced(sample_, "  delete_vnet_lock: false                  # remove",
                               "  delete_vnet_lock: true                   # remove");
  writeInput(replaced(input, "  delete_peering: false ", "  delete_peering: true  "));
  const std::vector<Interruption> points = {
      {"before the first step", "GET",
       "*/virtualNetworks/spoke1-vnet/providers/Microsoft.Authorization/locks"},
      {"during the lock's delete", "DELETE", "*/locks/spoke1-vnet-lock"},
      {"propagation done, remote locks not begun", "GET",
       "*/virtualNetworks/hub-vnet/virtualNetworkPeerings"},
      {"remote locks done, peerings not begun", "GET", "*/virtualNetworks/hub-vnet/virtualNetworkPeerings",
       1},
      {"during the remote lock's delete", "DELETE", "*/locks/hub-vnet-lock"},
      {"between the two ends of a peering", "DELETE", "*/virtualNetworkPeerings/hub-to-spoke1"},
      {"peerings done, during the attach", "POST", "*/v2/api", 1},
  };
  for (const auto& point : points) interruptAndRevert(point);
}

}  // namespace
}  // namespace dm::testing
