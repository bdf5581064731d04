// dm-switch end to end with its undo states in Blob Storage: the real program against the real simulator
// and Microsoft's Azurite emulator, both over HTTPS on 127.0.0.1 with one test certificate authority.
// Each run may be another machine: its own working folder, nothing shared but the container.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/armsim_process.hpp"
#include "support/azurite_process.hpp"
#include "support/child_process.hpp"
#include "support/server_process.hpp"
#include "topology_view.hpp"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BlobStateE2E : public ::testing::Test {
 protected:
  BlobStateE2E()
      : sim_(Document::parse(readTextFile(fs::path(DM_SOURCE_DIR) / "examples" / "topology.json")),
             {"--lro-delay-ms", "20"}),
        azurite_(sim_.dir() / "azurite", (sim_.dir() / "certs" / "server.pem").string(),
                 (sim_.dir() / "certs" / "server-key.pem").string()) {
    client_ = azurite_.client("states", sim_.caFile());
    before_ = sim_.state();
  }

  std::string stateUrl() const { return azurite_.accountUrl() + "/states/migration"; }

  // A machine: a working folder with the sample input and nothing else.
  fs::path machine(const std::string& name) {
    const fs::path dir = sim_.dir() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "accounts.yaml")
        << readTextFile(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
    return dir;
  }

  std::vector<std::string> command(const std::string& verb,
                                   const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {DM_BINARY_DIR "/bin/dm-switch",
                                     verb,
                                     "--input",
                                     "accounts.yaml",
                                     "--state-url",
                                     stateUrl(),
                                     "--arm-endpoint",
                                     sim_.baseUrl(),
                                     "--authority-host",
                                     sim_.baseUrl(),
                                     "--ca-file",
                                     sim_.caFile(),
                                     "--controller",
                                     sim_.baseUrl() + "/v2/api"};
    // A change is confirmed on the command line: the tests have no terminal.
    if (verb == "switch" || verb == "revert") argv.push_back("--yes");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // status and unlock need no input: the URL and the key are enough.
  std::vector<std::string> stateCommand(const std::string& verb,
                                        const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {
        DM_BINARY_DIR "/bin/dm-switch", verb, "--state-url", stateUrl(), "--ca-file", sim_.caFile()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::map<std::string, std::string> environment() const {
    return {{"DM_SECRET_APP1", "demo-secret-app1"},
            {"DM_SECRET_CONTROLLER", "demo-secret-controller"},
            {"DM_CONTROLLER_CID", "demo-controller-cid"},
            {"DM_STATE_ACCOUNT_KEY", AZURITE_KEY}};
  }
  ChildResult run(const fs::path& where, std::vector<std::string> argv) {
    return runChild(std::move(argv), where, environment());
  }

  // Empty when the cloud holds what it held at the start (the restore check of dm-topology diff).
  std::string changesSinceStart() {
    std::string lines;
    for (const auto& line : driver::topologyDiff(before_, sim_.state())) lines += line + "\n";
    return lines;
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& entry : sim_.requests()) {
      const std::string method = entry["method"].get<std::string>();
      const std::string target = entry["target"].get<std::string>();
      if (target.rfind("/_sim/", 0) != 0 && (method == "PUT" || method == "DELETE" || method == "PATCH"))
        out.push_back(method + " " + target);
    }
    return out;
  }
  // Blob names under the prefix: live states, archived ones, the lock.
  std::vector<std::string> blobs() { return client_->list("migration/"); }
  std::size_t count(const std::string& part) {
    std::size_t n = 0;
    for (const auto& name : blobs()) n += name.find(part) != std::string::npos;
    return n;
  }

  // Starts a switch whose write of subnet "app" hangs for `delay`; returns once that write is under way.
  std::unique_ptr<ChildProcess> switchHangingOnApp(const fs::path& where, int delayMs) {
    sim_.control(
        "POST", "/_sim/faults",
        Document::parse(R"({"faults": [{"method": "PUT", "path": "*/virtualNetworks/spoke1-vnet/subnets/app",
                                   "delayMs": )" +
                        std::to_string(delayMs) + R"(, "times": 1}]})"));
    auto child = std::make_unique<ChildProcess>(command("switch"), where, environment());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto fired = [this] { return sim_.control("GET", "/_sim/faults")["faults"][0]["fired"].get<int>(); };
    while (fired() == 0 && child->running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fired(), 1) << "the switch never reached subnet app";
    return child;
  }
  // The writes after the hanging one: none may come from a run that lost its lock.
  std::vector<std::string> writesAfterApp() {
    std::vector<std::string> all = writes(), after;
    bool seen = false;
    for (const auto& write : all) {
      if (seen) after.push_back(write);
      seen = seen || write.find("/subnets/app?") != std::string::npos;
    }
    EXPECT_TRUE(seen) << "subnet app was never written";
    return after;
  }
  // Waits until the hanging write is applied on the server's side (as on Azure, it completes although its
  // client is gone): subnet app on its staged table.
  void waitForApp() {
    auto applied = [this] {
      const Document state = sim_.state();
      for (const auto& resource : state["resources"]) {
        if (resource.value("name", "") != "spoke1-vnet") continue;
        for (const auto& subnet : resource["properties"]["subnets"]) {
          const std::string table =
              subnet["properties"].value("routeTable", Document::object()).value("id", "");
          if (subnet["name"] == "app")
            return table.size() > 9 && table.substr(table.size() - 9) == "app-rt-dm";
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!applied() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(applied());
  }

  ArmSimProcess sim_;
  AzuriteProcess azurite_;
  std::shared_ptr<azure::BlobClient> client_;
  Document before_;
};

TEST_F(BlobStateE2E, SwitchOnOneMachineAndRevertFromAnotherWithAnEmptyDisk) {
  const fs::path first = machine("first");
  const ChildResult switched = run(first, command("switch"));
  ASSERT_EQ(switched.status, 0) << switched.out << switched.err;
  EXPECT_FALSE(fs::exists(first / "output" / "state")) << "the folder store was used as well";
  EXPECT_EQ(count(".json"), 2u) << "one blob per VNet";
  EXPECT_EQ(client_->properties("migration/.lock")->leaseState, "available") << "the lock is released";

  const fs::path second = machine("second");
  const ChildResult status = run(second, stateCommand("status"));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): switched"),
            std::string::npos)
      << status.out;

  const auto writesBefore = writes().size();
  const ChildResult again = run(second, command("switch"));
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE((again.out + again.err).find("already has a switch state"), std::string::npos) << again.out;
  EXPECT_EQ(writes().size(), writesBefore) << "the refused switch wrote";

  // The second machine names the container in its input instead of on the command line.
  std::ofstream(second / "accounts.yaml", std::ios::app) << "\nstate_url: " << stateUrl() << "\n";
  std::vector<std::string> revert = command("revert");
  revert.erase(revert.begin() + 4, revert.begin() + 6);  // --state-url URL
  const ChildResult reverted = run(second, revert);
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.out;
  EXPECT_EQ(count(".reverted-"), 2u) << "reverted states are kept aside";
  EXPECT_EQ(count(".json") - count(".reverted-"), 0u) << "a live state is left";
  EXPECT_FALSE(fs::exists(second / "output" / "state"));
}

TEST_F(BlobStateE2E, ASecondRunIsRefusedAndALockBrokenMidRunStopsTheFirstBeforeItsNextWrite) {
  const fs::path first = machine("first"), second = machine("second");
  auto holder = switchHangingOnApp(first, 3000);
  const auto state = client_->properties("migration/11111111-1111-1111-1111-111111111111@spoke1-vnet.json");
  ASSERT_TRUE(state) << "the switch saved no state before its first write";

  const ChildResult refused = run(second, command("switch"));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("another dm-switch run holds the lock"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("command: " DM_BINARY_DIR "/bin/dm-switch switch"), std::string::npos)
      << refused.err;
  EXPECT_EQ(client_->properties("migration/11111111-1111-1111-1111-111111111111@spoke1-vnet.json")->etag,
            state->etag)
      << "the refused run wrote the state";

  const ChildResult shown = run(second, stateCommand("unlock"));
  EXPECT_EQ(shown.status, 1) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("--force"), std::string::npos) << shown.out;
  const ChildResult broken = run(second, stateCommand("unlock", {"--force"}));
  EXPECT_EQ(broken.status, 0) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("command: " DM_BINARY_DIR "/bin/dm-switch switch"), std::string::npos)
      << broken.out;

  const ChildResult stopped = holder->wait();
  EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
  EXPECT_NE((stopped.out + stopped.err).find("was lost"), std::string::npos) << stopped.out << stopped.err;
  EXPECT_EQ(writesAfterApp(), std::vector<std::string>{}) << "the run wrote after it lost its lock";

  const ChildResult reverted = run(second, command("revert", {"--vnet", "spoke1-vnet"}));
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.out;
}

TEST_F(BlobStateE2E, ARunKilledHoldingTheLockIsUnlockedByForceAndReverted) {
  const fs::path first = machine("first"), second = machine("second");
  auto killed = switchHangingOnApp(first, 1500);
  killed->kill(SIGKILL);
  ASSERT_EQ(killed->wait().status, 128 + SIGKILL);
  waitForApp();

  const ChildResult refused = run(second, command("revert"));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("unlock --state-url"), std::string::npos) << refused.err;
  const ChildResult unlocked = run(second, stateCommand("unlock", {"--force"}));
  EXPECT_EQ(unlocked.status, 0) << unlocked.out << unlocked.err;

  const ChildResult status = run(second, stateCommand("status"));
  EXPECT_NE(status.out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): switching"),
            std::string::npos)
      << status.out;
  const ChildResult reverted = run(second, command("revert", {"--vnet", "spoke1-vnet"}));
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert after the crash did not restore the cloud:\n"
                                     << reverted.out;
}

TEST_F(BlobStateE2E, StorageGoneMidSwitchStopsItBeforeItsNextWriteAndLosesNothing) {
  const fs::path first = machine("first"), second = machine("second");
  auto holder = switchHangingOnApp(first, 3000);
  azurite_.stop();
  const ChildResult stopped = holder->wait();
  EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
  EXPECT_EQ(writesAfterApp(), std::vector<std::string>{}) << "the switch went on without its state store";
  EXPECT_EQ(stopped.out.find(AZURITE_KEY), std::string::npos) << "the account key reached the console";

  azurite_.start();
  const ChildResult unlocked = run(second, stateCommand("unlock", {"--force"}));
  EXPECT_EQ(unlocked.status, 0) << unlocked.out << unlocked.err;
  const ChildResult status = run(second, stateCommand("status"));
  EXPECT_NE(status.out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): switching"),
            std::string::npos)
      << "the state saved before the outage is gone: " << status.out;
  const ChildResult reverted = run(second, command("revert", {"--vnet", "spoke1-vnet"}));
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud:\n" << reverted.out;
}

}  // namespace
}  // namespace dm::testing
