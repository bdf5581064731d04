#include "switching_fixture.hpp"

#include "dm/arm/res/yaml_context.hpp"

namespace dm::testing {

std::string rtId(const std::string& rg, const std::string& name) {
  return std::string("/subscriptions/") + SUB + "/resourceGroups/" + rg +
         "/providers/Microsoft.Network/routeTables/" + name;
}

std::string vnetId(const std::string& rg, const std::string& name) {
  return std::string("/subscriptions/") + SUB + "/resourceGroups/" + rg +
         "/providers/Microsoft.Network/virtualNetworks/" + name;
}

std::string subnetId(const std::string& rg, const std::string& vnet, const std::string& name) {
  return vnetId(rg, vnet) + "/subnets/" + name;
}

Document stagedTags(const std::string& original, const std::string& vnet) {
  return Document{{"Org_RT", "org_" + original}, {"vnet", vnet}};
}

Topology& Topology::table(const std::string& rg, const std::string& name, Document tags,
                          Document disableBgp) {
  Document body = {{"id", rtId(rg, name)},
                   {"name", name},
                   {"type", "Microsoft.Network/routeTables"},
                   {"location", LOCATION}};
  if (!tags.is_null()) body["tags"] = tags;
  // Every body as Azure returns it, provisioning state included, so a written resource compares equal.
  body["properties"] = {{"provisioningState", "Succeeded"}};
  if (!disableBgp.is_null()) body["properties"]["disableBgpRoutePropagation"] = disableBgp;
  body["properties"]["routes"] = Document::array();
  resources_.push_back(body);
  return *this;
}

Topology& Topology::vnet(const std::string& rg, const std::string& name, const std::string& cidr,
                         const std::vector<SubnetShape>& subnets) {
  Document list = Document::array();
  for (const auto& subnet : subnets) {
    Document props = {{"provisioningState", "Succeeded"}, {"addressPrefix", subnet.prefix}};
    if (!subnet.table.empty())
      props["routeTable"] = {{"id", rtId(subnet.tableRg.empty() ? rg : subnet.tableRg, subnet.table)}};
    list.push_back({{"id", subnetId(rg, name, subnet.name)},
                    {"name", subnet.name},
                    {"type", "Microsoft.Network/virtualNetworks/subnets"},
                    {"properties", props}});
  }
  resources_.push_back({{"id", vnetId(rg, name)},
                        {"name", name},
                        {"type", "Microsoft.Network/virtualNetworks"},
                        {"location", LOCATION},
                        {"properties",
                         {{"addressSpace", {{"addressPrefixes", {cidr}}}},
                          {"subnets", list},
                          {"virtualNetworkPeerings", Document::array()}}}});
  return *this;
}

void SwitchingTest::SetUp() {
  arm::pivotlane::SwitchTraffic::DryRun = false;
  config(Document::object());
  previousWriter_ = arm::terraform::Terraform::setWriter(tf);
}

void SwitchingTest::TearDown() {
  arm::pivotlane::SwitchTraffic::DryRun = false;
  arm::terraform::Terraform::setWriter(previousWriter_);
  arm::res::YamlContext::reset();
  world_.reset();
}

void SwitchingTest::config(Document options) { arm::res::YamlContext::load(Document{{"config", options}}); }

Document SwitchingTest::options(Document defaultRouteTable) {
  return Document{{"default_route_table", defaultRouteTable},
                  {"subscriptionId", SUB},
                  {"subscriptionInfo", {{"alias", "spoke_sub"}, {"sub_id", SUB}}},
                  {"migrate_non_associated_subnet", true},
                  {"subnet_in_subnet_groups", Document::array()}};
}

std::vector<std::string> SwitchingTest::lines() const {
  std::vector<std::string> out;
  for (const auto& entry : logs.entries()) {
    if (entry.logger == "dm.arm.pivotlane") out.push_back(entry.level + "|" + entry.text);
  }
  return out;
}

azure::VirtualNetwork SwitchingTest::vnet(const std::string& rg, const std::string& name) {
  return client().virtual_networks.get(rg, name);
}

std::string SwitchingTest::tableOf(const std::string& rg, const std::string& vnet,
                                   const std::string& subnet) {
  auto found = client().subnets.get(rg, vnet, subnet);
  return found.route_table ? idPart(found.route_table->id, -1) : "";
}

}  // namespace dm::testing
