// dm-switch end to end: the real program against the real simulator program over HTTPS, on the sample
// topology and input that the demo uses.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dm_switch_on_sim.hpp"
#include "support/armsim_process.hpp"
#include "support/child_process.hpp"
#include "support/hcl_subset.hpp"
#include "support/server_process.hpp"
#include "topology_view.hpp"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t lineCount(const std::string& text) {
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
  return lines;
}

class SwitchE2E : public DmSwitchOnSim {
 protected:
  // The simulator's default Retry-After, as a live operation would give it.
  explicit SwitchE2E(const Document& topology = demoTopology())
      : DmSwitchOnSim(topology, {"--lro-delay-ms", "20"}) {}

  // Requests other than the test endpoints' own, as "METHOD /path?query".
  std::vector<std::string> cloudRequests() {
    std::vector<std::string> out;
    for (const auto& entry : sim_.requests()) {
      const std::string target = entry["target"].get<std::string>();
      if (target.rfind("/_sim/", 0) != 0) out.push_back(entry["method"].get<std::string>() + " " + target);
    }
    return out;
  }
  std::vector<std::string> writeRequests() {
    std::vector<std::string> out;
    for (const auto& request : cloudRequests()) {
      if (request.rfind("PUT ", 0) == 0 || request.rfind("DELETE ", 0) == 0 ||
          request.rfind("PATCH ", 0) == 0)
        out.push_back(request);
    }
    return out;
  }

  // The association blocks in a VNet's Terraform: "resource <name>" (adopted), "removed <name>" (forgotten).
  std::vector<std::string> associations(const std::string& vnet) const {
    std::vector<std::string> out;
    const fs::path tf =
        work_ / "output" / "terraform" / "azure-spokes" / vnet / "subnet_route_table_association.tf";
    for (const auto& block : parseHcl(readTextFile(tf))) {
      if (block.type == "resource") out.push_back("resource " + block.labels.at(1));
      if (block.type == "removed") {
        const std::string from = block.attr("from").value;
        out.push_back("removed " + from.substr(from.find('.') + 1));
      }
    }
    return out;
  }
  bool terraformWritten() const { return fs::exists(work_ / "output" / "terraform"); }

  std::vector<fs::path> stateFiles() const {
    std::vector<fs::path> files;
    const fs::path folder = work_ / "output" / "state";
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path().filename());
    }
    return files;
  }
};

std::string subnetRouteTable(const Document& state, const std::string& vnet, const std::string& subnet) {
  for (const auto& resource : state["resources"]) {
    if (resource.value("name", "") != vnet) continue;
    for (const auto& entry : resource["properties"]["subnets"]) {
      if (entry["name"] != subnet) continue;
      const auto& properties = entry["properties"];
      if (!properties.contains("routeTable")) return "";
      const std::string id = properties["routeTable"]["id"].get<std::string>();
      return id.substr(id.rfind('/') + 1);
    }
  }
  return "<no such subnet>";
}

TEST_F(SwitchE2E, SwitchRefusesASecondSwitchAndRevertRestoresTheCloud) {
  const ChildResult switched = dmSwitch("switch");
  ASSERT_EQ(switched.status, 0) << switched.out << switched.err;
  const Document afterSwitch = sim_.state();
  // web and db are in subnet groups, which keep their own Terraform.
  const std::vector<std::string> adopted = {"resource spoke1-vnet_app_app-rt-dm",
                                            "resource spoke1-vnet_legacy_spoke1-main-main-2"};
  EXPECT_EQ(associations("spoke1-vnet"), adopted);
  EXPECT_EQ(subnetRouteTable(afterSwitch, "spoke1-vnet", "web"), "web-rt-dm");
  EXPECT_EQ(subnetRouteTable(afterSwitch, "spoke1-vnet", "db"), "spoke1-main-main-1");
  EXPECT_EQ(subnetRouteTable(afterSwitch, "spoke2-vnet", "web2"), "web2-rt-dm");
  EXPECT_EQ(stateFiles().size(), 2u);
  EXPECT_NE(switched.out.find("- Summary of switch"), std::string::npos) << switched.out;
  EXPECT_EQ(switched.out.find("demo-secret"), std::string::npos) << "a secret reached the console";

  forgetRequests();
  const ChildResult again = dmSwitch("switch");
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE((again.out + again.err).find("already has a switch state"), std::string::npos) << again.out;
  EXPECT_TRUE(writeRequests().empty()) << "the refused switch changed the cloud: " << writeRequests().front();
  const Document afterRefusal = sim_.state();
  EXPECT_TRUE(afterRefusal == afterSwitch) << Document::diff(afterSwitch, afterRefusal).dump();

  const ChildResult status = dmSwitch("status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): switched"),
            std::string::npos)
      << status.out;

  const ChildResult reverted = dmSwitch("revert");
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the cloud";
  // Applied after the revert, the Terraform forgets the associations instead of switching them back.
  std::vector<std::string> forgotten;
  for (const auto& block : adopted) forgotten.push_back("removed " + block.substr(block.find(' ') + 1));
  EXPECT_EQ(associations("spoke1-vnet"), forgotten);
  EXPECT_TRUE(stateFiles().size() == 2u) << "reverted states are kept aside for the record";

  forgetRequests();
  const ChildResult twice = dmSwitch("revert");
  EXPECT_EQ(twice.status, 1) << twice.out << twice.err;
  EXPECT_NE((twice.out + twice.err).find("has no switch state"), std::string::npos) << twice.out;
  EXPECT_TRUE(writeRequests().empty());
  EXPECT_EQ(changesSinceStart(), "");
}

// Peerings deleted at both ends come back as they were: subnet-level settings and every other property.
TEST_F(SwitchE2E, DeletedPeeringsComeBackWholeOnRevert) {
  std::string text = readTextFile(fs::path(DM_SOURCE_DIR) / "examples" / "accounts.yaml");
  const std::string keep = "delete_peering: false";
  ASSERT_NE(text.find(keep), std::string::npos) << "the sample input changed";
  text.replace(text.find(keep), keep.size(), "delete_peering: true ");
  // The hub's lock would stop the deletion of its ends.
  const std::string locked = "delete_vnet_lock: false                  # remove a management lock";
  ASSERT_NE(text.find(locked), std::string::npos) << "the sample input changed";
  text.replace(text.find(locked), locked.size(),
               "delete_vnet_lock: true                   # remove a management lock");
  writeInput(text);

  const ChildResult switched = dmSwitch("switch");
  ASSERT_EQ(switched.status, 0) << switched.out << switched.err;
  const std::string deleted =
      "/resourceGroups/spoke2-rg/providers/Microsoft.Network/virtualNetworks/spoke2-vnet/"
      "virtualNetworkPeerings/spoke2-to-hub";
  const auto sent = writeRequests();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& w) {
    return w.rfind("DELETE ", 0) == 0 && w.find(deleted) != std::string::npos;
  })) << "the subnet-level peering of spoke2 was not deleted";

  const ChildResult reverted = dmSwitch("revert");
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert did not restore the peerings whole";
}

TEST_F(SwitchE2E, PlanAndDryRunChangeNothingAndWriteNoState) {
  for (const auto& [verb, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"plan", {}}, {"switch", {"--dry-run"}}}) {
    SCOPED_TRACE(verb);
    forgetRequests();
    const ChildResult plan = dmSwitch(verb, extra);
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("switch web from web-rt to web-rt-dm"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("would be switched"), std::string::npos) << plan.out;
    EXPECT_TRUE(writeRequests().empty()) << "a dry run wrote: " << writeRequests().front();
    EXPECT_FALSE(cloudRequests().empty()) << "the plan must read the cloud";
    EXPECT_EQ(changesSinceStart(), "");
    EXPECT_TRUE(stateFiles().empty());
    EXPECT_FALSE(terraformWritten()) << "a dry run wrote Terraform that would switch traffic if applied";
  }
}

TEST_F(SwitchE2E, NoSecretReachesTheConsoleOrTheLogsEvenWithDebugLines) {
  const ChildResult plan = dmSwitch("plan", {"--verbose"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  const std::string logs = readTextFile(work_ / "output" / "log" / "dm.log") +
                           readTextFile(work_ / "output" / "log" / "dm.alert.log");
  ASSERT_NE(logs.find("switch web from web-rt to web-rt-dm"), std::string::npos)
      << "the log file is not where expected";
  ASSERT_NE(plan.out.find("client-request-id="), std::string::npos) << "no debug request lines:\n"
                                                                    << plan.out;
  std::vector<std::string> secrets;
  for (const auto& [name, value] : environment()) secrets.push_back(value);
  // The bearer tokens the simulator handed out during the run.
  secrets.push_back("Bearer ");
  for (const std::string& secret : secrets) {
    for (const auto& [where, text] :
         {std::pair{"console", plan.out + plan.err}, std::pair{"log files", logs}}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' reached the " << where;
    }
  }
}

TEST_F(SwitchE2E, RevertAfterTheSwitchWasKilledMidwayRestoresTheCloud) {
  // The second subnet's write hangs; the switch is killed while it waits for it.
  sim_.control(
      "POST", "/_sim/faults",
      Document::parse(R"({"faults": [{"method": "PUT", "path": "*/virtualNetworks/spoke1-vnet/subnets/app",
                                   "delayMs": 1500, "times": 1}]})"));
  ChildProcess child(command("switch"), work_, environment());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto fired = [this] { return sim_.control("GET", "/_sim/faults")["faults"][0]["fired"].get<int>(); };
  while (fired() == 0 && child.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fired(), 1) << "the switch never reached the delayed subnet";
  child.kill(SIGKILL);
  const ChildResult killed = child.wait();
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_EQ(subnetRouteTable(sim_.state(), "spoke1-vnet", "web"), "web-rt-dm") << "the switch had begun";

  // The write already accepted completes on the server's side, as on Azure; the revert starts after it.
  const auto settled = std::chrono::steady_clock::now() + 30s;
  auto appWritten = [this] {
    for (const auto& request : writeRequests())
      if (request.find("/subnets/app?") != std::string::npos) return true;
    return false;
  };
  while (!appWritten() && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(appWritten());

  const ChildResult status = dmSwitch("status");
  EXPECT_NE(status.out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): switching"),
            std::string::npos)
      << status.out;

  const ChildResult reverted = dmSwitch("revert", {"--vnet", "spoke1-vnet"});
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "") << "the revert after the crash did not restore the cloud";
}

TEST_F(SwitchE2E, AnErrorQuotingTheRequestsCredentialsReachesNoLogConsoleOrState) {
  const std::string token = "eyJ0eXAiOiJKV1QifQ.eyJhdWQiOiJhcm0ifQ.c2lnbmF0dXJl";
  Document fault = Document::parse(R"({"faults": [{"method": "GET", "path": "*/routeTables", "status": 403,
                                                   "code": "AuthorizationFailed"}]})");
  fault["faults"][0]["message"] =
      "request had 'Authorization: Bearer " + token + "', secret demo-secret-app1, CID demo-controller-cid";
  sim_.control("POST", "/_sim/faults", fault);
  const ChildResult run = dmSwitch("switch", {"--vnet", "spoke1-vnet"});
  ASSERT_EQ(run.status, 3) << run.out << run.err;
  const std::string logs = readTextFile(work_ / "output" / "log" / "dm.log") +
                           readTextFile(work_ / "output" / "log" / "dm.alert.log");
  ASSERT_NE(logs.find("AuthorizationFailed"), std::string::npos) << "the error is not in the logs:\n" << logs;
  std::string states;
  for (const auto& file : stateFiles()) states += readTextFile(work_ / "output" / "state" / file);
  ASSERT_NE(states.find("AuthorizationFailed"), std::string::npos) << "the error is not in the state";
  for (const std::string& secret :
       {token, std::string("demo-secret-app1"), std::string("demo-controller-cid")}) {
    for (const auto& [where, text] : {std::pair{"console", run.out + run.err}, std::pair{"log files", logs},
                                      std::pair{"state", states}}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' reached the " << where;
    }
  }
}

// Each case breaks the input in one way; nothing may reach the cloud.
struct BadInputCase {
  std::string name;
  std::string find;  // text of the sample input to replace ("" leaves the input as it is)
  std::string replace;
  std::vector<std::string> extra;
  std::map<std::string, std::string> env;
  std::string expected;  // in the one line on stderr
};

TEST_F(SwitchE2E, BadInputExitsOneWithOneLineAndSendsNothing) {
  const std::string sample = readTextFile(work_ / "accounts.yaml");
  const std::vector<BadInputCase> cases = {
      {"broken YAML", "log_output: ./output", "log_output: [./output", {}, {}, "accounts.yaml:"},
      {"unknown VNet", "", "", {"--vnet", "no-such-vnet"}, {}, "unknown VNet 'no-such-vnet'"},
      {"no credential for the subscription",
       "      - 11111111-1111-1111-1111-111111111111\n      - 22222222",
       "      - 22222222",
       {},
       {},
       "11111111-1111-1111-1111-111111111111"},
      {"secret variable not set", "", "", {}, {{"DM_SECRET_APP1", ChildProcess::UNSET}}, "DM_SECRET_APP1"},
      // Values that would otherwise be read as "delete the peerings at both ends".
      {"delete_peering quoted",
       "delete_peering: false ",
       "delete_peering: \"false\" ",
       {},
       {},
       "switch_traffic.delete_peering: expected a boolean or 'all', got 'false' (quoted, so a text)"},
      {"delete_peering some",
       "delete_peering: false ",
       "delete_peering: some ",
       {},
       {},
       "switch_traffic.delete_peering: expected a boolean or 'all', got 'some'"},
      {"delete_peering All",
       "delete_peering: false ",
       "delete_peering: All ",
       {},
       {},
       "switch_traffic.delete_peering: expected a boolean or 'all', got 'All'"},
      {"a document of another stage",
       "label: ACCOUNTS ",
       "label: PRESTAGE ",
       {},
       {},
       "expected a document with label: ACCOUNTS, got label: PRESTAGE"},
      {"a second document",
       "log_output: ./output",
       "log_output: ./output\n---\nlabel: ACCOUNTS",
       {},
       {},
       "a second YAML document begins here"},
      {"bytes that are not UTF-8", "spoke1-gw ", "spoke1-gw\xe9 ", {}, {}, "the input is not UTF-8 text"},
      {"azure_cred missing",
       "\nazure_cred:",
       "\nazure_credentials:",
       {},
       {},
       "accounts.yaml: YAML missing 'azure_cred' definition"},
      {"an alias inside its own anchor",
       "log_output: ./output",
       "log_output: ./output\nloop: &x [*x]",
       {},
       {},
       "would repeat that node without end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = sample;
    if (!c.find.empty()) {
      const auto at = text.find(c.find);
      ASSERT_NE(at, std::string::npos) << "the sample input changed";
      text.replace(at, c.find.size(), c.replace);
    }
    if (c.name == "no credential for the subscription") {
      // Without this, the controller's own credentials would stand in for the subscription.
      const auto from = text.find("  zentrova:", text.find("azure_cred:"));
      const auto to = text.find("  app1:\n");
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
      text.erase(from, to - from);
    }
    writeInput(text);
    forgetRequests();
    const ChildResult result = dmSwitch("switch", c.extra, c.env);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_TRUE(cloudRequests().empty()) << "sent: " << cloudRequests().front();
    EXPECT_TRUE(stateFiles().empty());
  }
  EXPECT_EQ(changesSinceStart(), "");
}

// spoke1-vnet with subnets "web.b" and "web_b", whose associations would get one Terraform name.
Document withSubnetsOfOneTerraformName() {
  Document topology = DmSwitchOnSim::demoTopology();
  for (auto& resource : topology["resources"]) {
    if (resource["name"] != "spoke1-vnet") continue;
    for (const char* name : {"web.b", "web_b"}) {
      const std::string prefix = std::string(name) == "web.b" ? "10.1.6.0/24" : "10.1.7.0/24";
      resource["properties"]["subnets"].push_back(
          {{"name", name},
           {"id", resource["id"].get<std::string>() + "/subnets/" + name},
           {"properties", {{"addressPrefix", prefix}}}});
    }
  }
  return topology;
}

class SwitchNamesE2E : public SwitchE2E {
 protected:
  SwitchNamesE2E() : SwitchE2E(withSubnetsOfOneTerraformName()) {}
};

// Checked for every VNet before the first change of the run: nothing of any VNet moves.
TEST_F(SwitchNamesE2E, NamesThatWouldMeetInTerraformStopTheRunBeforeAnythingMoves) {
  const ChildResult result = dmSwitch("switch");
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(lineCount(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("subnets 'web.b' and 'web_b'"), std::string::npos) << result.err;
  EXPECT_TRUE(writeRequests().empty()) << "written: " << writeRequests().front();
  EXPECT_TRUE(stateFiles().empty());
  EXPECT_FALSE(fs::exists(work_ / "output" / "terraform" / "azure-spokes" / "spoke1-vnet"));
}

// Ctrl-C while a subnet write hangs: the write finishes, no other starts, the run says how to go on and
// exits 130; a second Ctrl-C ends it at once. Either way the revert restores the cloud.
TEST_F(SwitchE2E, StopSignalsFinishOrAbandonTheWriteAndLeaveAStateTheRevertUses) {
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " signal(s)");
    sim_.control("DELETE", "/_sim/faults");
    sim_.control(
        "POST", "/_sim/faults",
        Document::parse(R"({"faults": [{"method": "PUT", "path": "*/virtualNetworks/spoke1-vnet/subnets/app",
                                     "delayMs": 1500, "times": 1}]})"));
    forgetRequests();
    ChildProcess child(command("switch"), work_, environment());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto fired = [this] { return sim_.control("GET", "/_sim/faults")["faults"][0]["fired"].get<int>(); };
    while (fired() == 0 && child.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fired(), 1) << "the switch never reached the delayed subnet";
    const auto signalled = std::chrono::steady_clock::now();
    for (int i = 0; i < signals; ++i) {
      child.kill(i == 0 ? SIGINT : SIGTERM);
      std::this_thread::sleep_for(100ms);
    }
    const ChildResult stopped = child.wait();
    EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    if (signals == 1) {
      EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1000ms)
          << "did not wait for the write in flight";
      EXPECT_NE(stopped.err.find("stopping after the write in flight"), std::string::npos) << stopped.err;
      EXPECT_NE(stopped.err.find("run switch --force to finish the switch, or revert"), std::string::npos)
          << stopped.err;
      EXPECT_NE(stopped.out.find("spoke1-vnet: interrupted"), std::string::npos) << stopped.out;
      EXPECT_NE(dmSwitch("status").out.find("spoke1-vnet (11111111-1111-1111-1111-111111111111): stopped"),
                std::string::npos);
    } else {
      EXPECT_NE(stopped.err.find("stopped at once by a second signal"), std::string::npos) << stopped.err;
    }
    // A write abandoned by the second signal still completes on the server's side, as on Azure; the
    // revert starts after it.
    if (signals == 2) std::this_thread::sleep_for(1600ms);
    // The request log lists a request once answered: the delayed write comes last, nothing after it.
    const std::vector<std::string> sent = writeRequests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().find("/subnets/app?"), std::string::npos)
        << "a write started after the signal: " << sent.back();
    const ChildResult reverted = dmSwitch("revert", {"--vnet", "spoke1-vnet"});
    EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
    EXPECT_EQ(changesSinceStart(), "") << "the revert after the signal did not restore the cloud";
  }
}

// A forced switch of a switched VNet finds every change in place, the controller's attachment included.
TEST_F(SwitchE2E, ForcedSwitchOfASwitchedVnetIsIdempotent) {
  ASSERT_EQ(dmSwitch("switch").status, 0);
  const Document afterSwitch = sim_.state();
  forgetRequests();
  const ChildResult again = dmSwitch("switch", {"--force"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("is already in security domain"), std::string::npos) << again.out;
  EXPECT_TRUE(writeRequests().empty()) << "the forced switch wrote: " << writeRequests().front();
  EXPECT_TRUE(sim_.state() == afterSwitch);
  const ChildResult reverted = dmSwitch("revert");
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(changesSinceStart(), "");
}

// --output json: one document on stdout, the log on stderr; the plan lists the changes it would make.
TEST_F(SwitchE2E, JsonOutputOfAPlanListsTheChanges) {
  const ChildResult plan = dmSwitch("plan", {"-o", "json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const Document report = Document::parse(plan.out);
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["exitStatus"], 0);
  EXPECT_NE(plan.err.find("switch web from web-rt to web-rt-dm"), std::string::npos)
      << "log lines go to stderr";
  bool found = false;
  for (const auto& vnet : report["vnets"]) {
    for (const auto& change : vnet["changes"]) {
      const std::string id = change["resourceId"].get<std::string>();
      if (change["property"] == "routeTable" &&
          id.find("/virtualNetworks/spoke1-vnet/subnets/web") != std::string::npos &&
          change["old"] == "web-rt" && change["new"] == "web-rt-dm")
        found = true;
    }
  }
  EXPECT_TRUE(found) << report.dump(2);
  EXPECT_EQ(changesSinceStart(), "");
}

// The programs' own command lines: per-command help, unknown commands, versions.
TEST(ProgramsCommandLine, HelpVersionAndUnknownCommands) {
  const fs::path bin = fs::path(DM_BINARY_DIR) / "bin";
  const fs::path here = fs::temp_directory_path();
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;  // expected in stdout
    std::string err;  // expected in stderr
  };
  const std::vector<Case> cases = {
      {{"dm-switch", "revert", "--help"}, 0, "--dry-run", ""},
      {{"dm-switch", "status", "--help"}, 0, "--state-dir", ""},
      {{"dm-switch", "swap"}, 1, "", "unknown command 'swap'"},
      {{"dm-switch", "--version"}, 0, "dm-switch ", ""},
      {{"dm-armsim", "--version"}, 0, "dm-armsim ", ""},
      {{"dm-topology", "--version"}, 0, "dm-topology ", ""},
      {{"dm-topology", "--help"}, 0, "dm-topology fetch SIM_URL", ""},
      {{"dm-topology", "bogus"}, 2, "", "usage: dm-topology"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = (bin / argv[0]).string();
    const ChildResult result = runChild(argv, here);
    EXPECT_EQ(result.status, c.status) << c.argv[0] << " " << c.argv[1];
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
  EXPECT_EQ(runChild({(bin / "dm-switch").string(), "status", "--help"}, here).out.find("--dry-run"),
            std::string::npos);
}

// Confirmation before a change: without a terminal a switch or revert changes nothing unless --yes; on a
// terminal (a pseudo-terminal here) it shows the plan's changes and goes on only after "yes".
ChildResult onTerminal(const std::vector<std::string>& argv, const fs::path& dir,
                       const std::map<std::string, std::string>& environment, const std::string& answer) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ChildResult result;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has ended
    result.out.append(buffer, static_cast<std::size_t>(n));
    if (!answered && result.out.find("Only 'yes' will be accepted: ") != std::string::npos) {
      const std::string line = answer + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
      answered = true;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST_F(SwitchE2E, ASwitchAsksOnATerminalAndNeedsYesWithoutOne) {
  // No terminal, no --yes: refused before any request.
  std::vector<std::string> unconfirmed = command("switch");
  unconfirmed.erase(std::find(unconfirmed.begin(), unconfirmed.end(), "--yes"));
  forgetRequests();
  const ChildResult refused = runChild(unconfirmed, work_, environment());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
  EXPECT_TRUE(cloudRequests().empty()) << cloudRequests().front();

  // On a terminal: the plan's changes, then the question; anything but "yes" changes nothing.
  const ChildResult declined = onTerminal(unconfirmed, work_, environment(), "no");
  EXPECT_EQ(declined.status, 1) << declined.out;
  EXPECT_NE(declined.out.find("spoke1-vnet/subnets/web routeTable: web-rt -> web-rt-dm"), std::string::npos)
      << declined.out;
  EXPECT_NE(declined.out.find("Do you want to switch these VNets?"), std::string::npos) << declined.out;
  EXPECT_TRUE(writeRequests().empty()) << writeRequests().front();
  EXPECT_TRUE(stateFiles().empty());

  const ChildResult confirmed = onTerminal(unconfirmed, work_, environment(), "yes");
  EXPECT_EQ(confirmed.status, 0) << confirmed.out;
  EXPECT_EQ(subnetRouteTable(sim_.state(), "spoke1-vnet", "web"), "web-rt-dm");

  std::vector<std::string> revert = command("revert");
  revert.erase(std::find(revert.begin(), revert.end(), "--yes"));
  const ChildResult reverted = onTerminal(revert, work_, environment(), "yes");
  EXPECT_EQ(reverted.status, 0) << reverted.out;
  EXPECT_NE(reverted.out.find("Do you want to revert these VNets?"), std::string::npos) << reverted.out;
  EXPECT_EQ(changesSinceStart(), "");
}

}  // namespace
}  // namespace dm::testing
