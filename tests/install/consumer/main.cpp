// Links both libraries from the install tree and uses them: the data file must be found beside the
// installed library, the loader must read a YAML input, and each collaborator the libraries call can be
// replaced through its current instance (no link tricks) and the libraries then ask the replacement.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "dm/arm/discoverylib.hpp"
#include "dm/arm/mortarkit.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/arm/vwan_mgmt.hpp"
#include "dm/azure/arm_context.hpp"

namespace {

using dm::arm::discoverylib::DiscoveryLib;
using dm::arm::mortarkit::Common;
using dm::arm::pivotlane::SwitchTraffic;
using dm::arm::res::AzureCredential;
using dm::arm::res::AzureCredentialPtr;
using dm::arm::res::VWanMgmt;
using dm::arm::res::YamlContext;

// Throws with the given text when a check fails, so main's catch prints it and the program exits
// with status 1 without running the later checks.
void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// Credentials from the caller's own secret store instead of the input's azure_cred section.
class VaultCredentials : public YamlContext {
 protected:
  // Returns a credential for any subscription id without reading any input, so a credential
  // appears even though nothing was loaded, which tells the test this override was asked.
  AzureCredentialPtr doGenerateAzureCredential(const std::string& subscriptionId) const override {
    return std::make_shared<AzureCredential>(subscriptionId, "tenant-from-vault", "client-from-vault",
                                             "s3cret");
  }
};

class EveryPeeringIsAHub : public VWanMgmt {
 protected:
  // Answers the same hub name for every peering id, while the default gives no name for the
  // ordinary VNet id checked first.
  std::optional<std::string> doGetVHubNameFromPeering(const std::string&) const override { return "hub-x"; }
};

// A discovery stage that takes every route table as in use and names its own gateway subnets.
class LenientDiscovery : public DiscoveryLib {
 protected:
  // Counts every route table as used by any VNet; the test expects stagedTables to go from 0 to 1
  // once this class is current.
  bool doIsRouteTableUsedInVnet(const dm::azure::RouteTable&,
                                const dm::azure::VirtualNetwork&) const override {
    return true;
  }
  // One name, where the default list is expected to hold two.
  std::vector<std::string> doZentrovaSpokeSubnetNames() const override { return {"my-gw"}; }
};

// Resource Manager and the token endpoint in one: an original route table that no subnet uses and its
// staged copy.
class FakeArm : public dm::azure::HttpTransport {
 public:
  // Answers with 200 and JSON unless the URL matches neither branch; main points Resource Manager
  // and the authority host at the same host, so token and resource requests both arrive here.
  dm::azure::HttpResponse send(const dm::azure::HttpRequest& request) override {
    dm::azure::HttpResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "application/json");
    if (request.url.find("/oauth2/") != std::string::npos) {
      // A bearer token valid for one hour, enough for every call in the run.
      response.body = R"({"token_type":"Bearer","expires_in":3600,"access_token":"t"})";
    } else if (request.url.find("/providers/Microsoft.Network/routeTables") != std::string::npos) {
      const std::string group =
          "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/routeTables/";
      // Two tables in resource group rg: rt1, used by no subnet, and rt1-staged, tagged with vnet
      // spoke1 and an Org_RT value, also with no subnets.
      response.body =
          R"({"value":[{"name":"rt1","id":")" + group + R"(rt1","properties":{"subnets":[]}},)" +
          R"({"name":"rt1-staged","id":")" + group +
          R"(rt1-staged","tags":{"vnet":"spoke1","Org_RT":"org_rt1"},"properties":{"subnets":[]}}]})";
    } else {
      // Any other URL gets a 404 with an error body instead of data.
      response.status = 404;
      response.body = R"({"error":{"code":"NotFound","message":"not here"}})";
    }
    return response;
  }
};

// Counts the staged tables discoverRouteTable reports for VNet spoke1 through the installed
// transport; the credential comes from the current YamlContext, so VaultCredentials must be
// installed first because the default gives none without input.
std::size_t stagedTables() {
  const auto cred = YamlContext().generateAzureCredential("sub-1");
  dm::azure::NetworkManagementClient client(cred->getCSC(), cred->getSubId());
  dm::azure::VirtualNetwork vnet;
  vnet.name = "spoke1";
  vnet.id = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1";
  // An empty object; its contents after the call are not checked.
  dm::Document map = dm::Document::object();
  return SwitchTraffic::discoverRouteTable(client, false, vnet, map).stagedUdrLst.size();
}

// Checks three defaults, installs replacements, checks the libraries ask them, then sets each back
// to nullptr and checks the defaults answer again; the ArmContext environment and transport are
// not restored, so the rest of main keeps FakeArm.
void replaceCollaborators() {
  const std::string hubVnet =
      "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v";
  // The baseline: with no input loaded the default source gives no credential.
  expect(!YamlContext().generateAzureCredential("sub-1"), "a credential without any input loaded");
  expect(!VWanMgmt::getVHubNameFromPeering(hubVnet), "an ordinary VNet taken for a hub");
  expect(DiscoveryLib::zentrovaSpokeSubnetNames().size() == 2, "default spoke gateway subnet names");

  YamlContext::setCurrent(std::make_shared<VaultCredentials>());
  VWanMgmt::setCurrent(std::make_shared<EveryPeeringIsAHub>());
  // The environment is copied, changed and set back whole so its other fields keep their values;
  // both URLs go to one host that FakeArm stands in for.
  auto& arm = dm::azure::ArmContext::current();
  dm::azure::ArmEnvironment environment = arm.environment();
  environment.resourceManager = environment.authorityHost = "https://arm.invalid";
  arm.setEnvironment(environment);
  arm.setTransport(std::make_shared<FakeArm>());

  const auto cred = YamlContext().generateAzureCredential("sub-1");
  expect(cred && cred->tenantId() == "tenant-from-vault", "the replaced credential source was not asked");
  expect(VWanMgmt::getVHubNameFromPeering(hubVnet) == "hub-x", "the replaced VWanMgmt was not asked");
  // The switching library itself asks the discovery library whether the original table is in use.
  expect(stagedTables() == 0, "an unused original table was staged");
  // Installed only after the first stagedTables call, so the same call is seen once with the
  // default and once with the replacement.
  DiscoveryLib::setCurrent(std::make_shared<LenientDiscovery>());
  expect(stagedTables() == 1, "discoverRouteTable did not ask the replaced discovery library");
  expect(DiscoveryLib::zentrovaSpokeSubnetNames() == std::vector<std::string>{"my-gw"}, "spoke subnet names");

  // The checks below expect nullptr to bring back each default.
  YamlContext::setCurrent(nullptr);
  VWanMgmt::setCurrent(nullptr);
  DiscoveryLib::setCurrent(nullptr);
  expect(!YamlContext().generateAzureCredential("sub-1"), "the default credential source was not restored");
  expect(DiscoveryLib::zentrovaSpokeSubnetNames().size() == 2,
         "the default discovery library was not restored");
}

}  // namespace

// One argument, a writable folder for the YAML input; exit code 2 means wrong usage, 1 a failed
// check or exception.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer <scratch folder>\n";
    return 2;
  }
  try {
    const auto subnets = Common::AZURE_SUBNET();
    // An empty list fails too, before index 0 is read.
    if (subnets.empty() || subnets[0] != "GatewaySubnet") {
      std::cerr << "unexpected AZURE_SUBNET " << subnets.dump() << "\n";
      return 1;
    }
    replaceCollaborators();
    const std::string input = std::string(argv[1]) + "/accounts.yaml";
    // The temporary stream is flushed and closed at the end of the statement, before the loader
    // reads the file.
    std::ofstream(input) << "label: ACCOUNTS\nconfig:\n  configure_gw_name: true\n";
    dm::Document options = dm::Document::object();
    // The YAML becomes JSON and its config section fills options; configure_gw_name must come out
    // as boolean true and DryRun must still be false.
    Common::readGlobalConfigOption(Common::convert_yaml_to_json(input), options);
    if (options["configure_gw_name"] != true || SwitchTraffic::DryRun) {
      std::cerr << "unexpected options " << options.dump() << "\n";
      return 1;
    }
    std::cout << "consumer: data from " << Common::get_data_path() << ", region eastus is "
              << SwitchTraffic::region()["eastus"].get<std::string>() << "; collaborators replaced\n";
  } catch (const std::exception& e) {
    std::cerr << "consumer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
