// dm-switch killed (SIGKILL) at every step boundary and in the middle of each step's writes, or stopped
// by the controller refusing the security-domain request, then reverted: the real programs over HTTPS.
// Each kill point is a known request that the simulator holds for a while (an injected delay), so the
// switch is killed exactly there; the held request is then carried out, as Azure would.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/armsim_process.hpp"
#include "support/child_process.hpp"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int HOLD_MS = 2000;  // how long the simulator holds the request the switch is killed at

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Provisioning states and etags are rewritten by any write; everything else must come back. A peering
// created again is listed after the others: lists of resources compare in the order of their IDs.
nlohmann::json settled(nlohmann::json state) {
  if (state.is_object()) {
    state.erase("provisioningState");
    state.erase("etag");
  }
  if (state.is_structured()) {
    for (auto& member : state) member = settled(member);
  }
  if (state.is_array()) {
    std::stable_sort(state.begin(), state.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      const bool named = a.is_object() && b.is_object() && a.contains("id") && b.contains("id");
      return named && a["id"].dump() < b["id"].dump();
    });
  }
  return state;
}

std::string replaced(std::string text, const std::string& find, const std::string& replace) {
  const auto at = text.find(find);
  if (at == std::string::npos) throw std::runtime_error("the sample input changed: no '" + find + "'");
  return text.replace(at, find.size(), replace);
}

// The demo's topology, with a lock on spoke1's VNet as well (the hub has one).
Document topology() {
  Document topology = Document::parse(readText(fs::path(DM_SOURCE_DIR) / "examples" / "topology.json"));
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

class InterruptedSwitchE2E : public ::testing::Test {
 protected:
  InterruptedSwitchE2E()
      : sim_(topology(), {"--lro-delay-ms", "20", "--retry-after", "0"}), work_(sim_.dir() / "run") {
    fs::create_directories(work_);
    sample_ = readText(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
    before_ = settled(nlohmann::json::parse(sim_.state().dump()));
  }

  std::vector<std::string> command(const std::string& verb) const {
    return {DM_BINARY_DIR "/bin/dm-switch",
            verb,
            "--input",
            "accounts.yaml",
            "--vnet",
            "spoke1-vnet",
            "--arm-endpoint",
            sim_.baseUrl(),
            "--authority-host",
            sim_.baseUrl(),
            "--ca-file",
            sim_.caFile(),
            "--controller",
            sim_.baseUrl() + "/v2/api"};
  }
  std::map<std::string, std::string> environment() const {
    return {{"DM_SECRET_APP1", "demo-secret-app1"},
            {"DM_SECRET_CONTROLLER", "demo-secret-controller"},
            {"DM_CONTROLLER_CID", "demo-controller-cid"}};
  }

  // Requests served so far that match `method` and the path pattern, as the simulator matches faults.
  int served(const std::string& method, const std::string& pattern) {
    int count = 0;
    for (const auto& entry : sim_.requests()) {
      const std::string target = entry["target"].get<std::string>();
      const std::string path = target.substr(0, target.find('?'));
      if (entry["method"] == method && ::fnmatch(pattern.c_str(), path.c_str(), FNM_CASEFOLD) == 0) ++count;
    }
    return count;
  }

  Document liveState() {
    for (const auto& entry : fs::directory_iterator(work_ / "output" / "state")) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".json" && name.find(".reverted-") == std::string::npos)
        return Document::parse(readText(entry.path()));
    }
    return nullptr;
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

    ChildProcess child(command("switch"), work_, environment());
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

    sim_.control("DELETE", "/_sim/requests");
    ChildResult reverted = runChild(command("revert"), work_, environment());
    if (reverted.status == 2 && reverted.out.find("run revert again") != std::string::npos) {
      reverted = runChild(command("revert"), work_, environment());
    }
    EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
    const nlohmann::json now = settled(nlohmann::json::parse(sim_.state().dump()));
    EXPECT_TRUE(now == before_) << "not restored: " << nlohmann::json::diff(before_, now).dump();
    EXPECT_TRUE(liveState().is_null()) << "the state was not archived";
  }

  void writeInput(const std::string& text) { std::ofstream(work_ / "accounts.yaml") << text; }

  ArmSimProcess sim_;
  fs::path work_;
  std::string sample_;
  nlohmann::json before_;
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
      {"subnets done, propagation not begun", "GET", "*/routeTables/web-rt-dm", 1},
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
