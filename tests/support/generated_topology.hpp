#pragma once
// Generated topologies for the simulator, in the shape Azure returns: the large single VNet of the
// end-to-end benchmark and fleets of spoke VNets over several subscriptions (benchmark and tests), with the
// demo input (examples/accounts.yaml) rewritten to select them.
#include <string>

#include "dm/core/document.hpp"

namespace dm::testing::generated {

inline const std::string NET = "/providers/Microsoft.Network/";

inline std::string group(const std::string& subscription, const std::string& rg) {
  return "/subscriptions/" + subscription + "/resourceGroups/" + rg;
}

inline Document routeTable(const std::string& subscription, const std::string& rg, const std::string& name,
                           const Document& tags) {
  Document table = {{"id", group(subscription, rg) + NET + "routeTables/" + name},
                    {"name", name},
                    {"type", "Microsoft.Network/routeTables"},
                    {"location", "westus"},
                    {"properties", {{"disableBgpRoutePropagation", false}, {"routes", Document::array()}}}};
  if (!tags.empty()) table["tags"] = tags;
  return table;
}

inline Document peering(const std::string& ownVnetId, const std::string& name,
                        const std::string& remoteVnetId) {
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

inline Document vnet(const std::string& id, const std::string& name, const std::string& prefix,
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

/// A fleet: `vnets` spoke VNets of `subnets` subnets each, dealt over `subscriptions` subscriptions
/// (at most 9). VNet j is "spoke-<j / subscriptions>" in subscription j % subscriptions, so each name
/// occurs once per subscription; its subnets sit on one route table with a staged copy.
struct FleetShape {
  int vnets = 8;
  int subnets = 2;
  int subscriptions = 2;
};

/// "11111111-1111-1111-1111-111111111111" for 0, "22222222-..." for 1, ... The first two are the demo's.
inline std::string fleetSubscription(int index) {
  const char c = static_cast<char>('1' + index);
  return std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" + std::string(4, c) +
         "-" + std::string(12, c);
}

inline std::string fleetVnetName(const FleetShape& shape, int j) {
  return "spoke-" + std::to_string(j / shape.subscriptions);
}

/// The fleet's resources, with the `principals` the simulated authority accepts.
inline Document fleetTopology(const FleetShape& shape, const Document& principals) {
  Document resources = Document::array();
  for (int j = 0; j < shape.vnets; ++j) {
    const std::string subscription = fleetSubscription(j % shape.subscriptions);
    const std::string name = fleetVnetName(shape, j);
    const std::string rg = name + "-rg";
    const std::string table = name + "-rt";
    resources.push_back(routeTable(subscription, rg, table, Document::object()));
    resources.push_back(
        routeTable(subscription, rg, table + "-dm", {{"Org_RT", "org_" + table}, {"vnet", name}}));
    const std::string vnetId = group(subscription, rg) + NET + "virtualNetworks/" + name;
    Document subnets = Document::array();
    for (int s = 0; s < shape.subnets; ++s) {
      subnets.push_back(
          {{"name", "s" + std::to_string(s)},
           {"id", vnetId + "/subnets/s" + std::to_string(s)},
           {"type", "Microsoft.Network/virtualNetworks/subnets"},
           {"properties",
            {{"addressPrefix", "10." + std::to_string(j / 256) + "." + std::to_string(j % 256) + "." +
                                   std::to_string(s * 8) + "/29"},
             {"routeTable", {{"id", group(subscription, rg) + NET + "routeTables/" + table}}}}}});
    }
    const std::string prefix = "10." + std::to_string(j / 256) + "." + std::to_string(j % 256) + ".0/24";
    resources.push_back(vnet(vnetId, name, prefix, subnets, Document::array()));
  }
  return {{"resources", resources}, {"principals", principals}};
}

/// The demo input (`sample`, examples/accounts.yaml) with one account per subscription of the fleet,
/// listing its VNets, and the demo's application allowed on every subscription.
inline std::string fleetInput(std::string sample, const FleetShape& shape) {
  auto replace = [&sample](const std::string& find, const std::string& with) {
    const auto at = sample.find(find);
    if (at == std::string::npos) throw std::runtime_error("the sample input changed: no '" + find + "'");
    sample.replace(at, find.size(), with);
  };
  std::string subscriptions, providers;
  for (int k = 0; k < shape.subscriptions; ++k) {
    const std::string id = fleetSubscription(k);
    subscriptions += "      - " + id + "\n";
    providers += "    - arm_subscription_id: " + id +
                 "\n      arm_application_secret_env: DM_SECRET_APP1\n"
                 "      arm_application_id: aaaaaaaa-0000-0000-0000-000000000001\n"
                 "      arm_directory_id: dddddddd-0000-0000-0000-000000000001\n"
                 "      alias: fleet" +
                 std::to_string(k) + "\n      account_name: fleet-" + std::to_string(k) + "\n";
  }
  replace("      - 11111111-1111-1111-1111-111111111111\n      - 22222222-2222-2222-2222-222222222222\n",
          subscriptions);
  const auto azurerm = sample.find("  azurerm:\n");
  const auto alert = sample.find("\n# ----", azurerm);
  if (azurerm == std::string::npos || alert == std::string::npos)
    throw std::runtime_error("the sample input changed: no azurerm section");
  sample.replace(azurerm, alert - azurerm, "  azurerm:\n" + providers);
  std::string accounts = "account_info:\n";
  for (int k = 0; k < shape.subscriptions; ++k) {
    accounts += "  - subscription_id: " + fleetSubscription(k) + "\n    account_name: fleet-" +
                std::to_string(k) + "\n    vnets:\n";
    for (int j = k; j < shape.vnets; j += shape.subscriptions)
      accounts += "      - vnet_name: " + fleetVnetName(shape, j) + "\n";
  }
  const auto info = sample.find("\naccount_info:\n");
  if (info == std::string::npos) throw std::runtime_error("the sample input changed: no account_info");
  return sample.substr(0, info + 1) + accounts;
}

}  // namespace dm::testing::generated
