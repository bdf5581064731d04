// Moving a VNet's subnets onto their staged route tables, and back.
#include <algorithm>
#include <optional>

#include "arm/pivotlane/guarded_write.hpp"
#include "arm/pivotlane/switch_support.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::pivotlane {
namespace {

using Logger = std::shared_ptr<spdlog::logger>;

// What one call needs besides the subnet itself.
struct SwitchContext {
  azure::NetworkManagementClient& client;
  const azure::VirtualNetwork& vnet;
  const Document& yaml;
  const Document& rtbMap;
  const OrgRouteTableInfo& orgRouteTableInfo;
  Logger log;
  std::string rgName;
  std::string prefix;
  std::optional<std::string> defaultRtbName;
  std::optional<azure::RouteTable> defaultRtbObj;
  int num = 0;
};

// Where a handled subnet goes: a table, or no table at all; and the association to record once it is there.
struct Move {
  std::optional<azure::RouteTable> table;
  std::optional<Document> association;
};

// The route table `name` of `resourceGroup`: as the route-table listing made just before gave it (the
// subnet needs only its ID), else read.
azure::RouteTable tableNamed(azure::NetworkManagementClient& client, const std::string& resourceGroup,
                             const std::string& name) {
  if (auto listed = client.route_tables.listed(resourceGroup, name)) return std::move(*listed);
  return client.route_tables.get(resourceGroup, name);
}

// All keys are checked before the first subnet moves: a key found missing halfway would leave the VNet
// half switched.
void requireOptions(const Document& yaml, bool revert) {
  for (const char* key : {"default_route_table", "subscriptionId", "subscriptionInfo",
                          "migrate_non_associated_subnet", "subnet_in_subnet_groups"}) {
    dm::at(yaml, key);
  }
  if (!yaml["subnet_in_subnet_groups"].is_array()) {
    throw ConfigError("subnet_in_subnet_groups: expected a list of subnet names, got " +
                      toText(yaml["subnet_in_subnet_groups"]));
  }
  if (!revert) dm::at(dm::at(yaml, "subscriptionInfo"), "alias");
}

bool inSubnetGroup(const Document& yaml, const std::string& subnetName) {
  for (const Document& name : yaml["subnet_in_subnet_groups"]) {
    if (name.is_string() && name.get<std::string>() == subnetName) return true;
  }
  return false;
}

// Names become Terraform identifiers: dots turn into underscores, and any other name that is not one
// already (a VNet name beginning with a digit, say) is made one, so no legal Azure name stops a switch.
// The writer checks the record now, before the subnet moves; it takes it once the subnet is there, so its
// files never hold an association the cloud does not.
Document associationOf(const SwitchContext& ctx, const azure::Subnet& subnet, const azure::RouteTable& table,
                       const std::string& routeTableRef) {
  const std::string& vnetName = ctx.vnet.name;
  Document record = Document::object();
  record["vnet_name"] = vnetName;
  record["subnet_id"] = subnet.id;
  record["subnet_ref"] = "azurerm_subnet." + terraform::terraformName(vnetName + "_" + subnet.name) + ".id";
  record["route_table_id"] = table.id;
  record["route_table_ref"] = routeTableRef;
  record["rname"] = terraform::terraformName(vnetName + "_" + subnet.name + "_" + table.name);
  record["provider"] = dm::at(dm::at(ctx.yaml, "subscriptionInfo"), "alias");
  terraform::Terraform::checkSubnetAssociationTf(record);
  return record;
}

long replicationSetting() {
  Document value = res::YamlContext().getGlobalContext("configure_shared_route_table_replication");
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) {
    throw ConfigError("configure_shared_route_table_replication: expected an integer, got " + toText(value));
  }
  return value.get<long>();
}

// Forward, a subnet without a table (or on the default table): onto a main table, alternating.
// std::nullopt: skip the subnet. Throws StopSwitch when the main table cannot be read.
struct StopSwitch {};

std::optional<Move> toMainTable(SwitchContext& ctx, const azure::Subnet& subnet) {
  const Document& migrate = ctx.yaml["migrate_non_associated_subnet"];
  if (migrate.is_boolean() && !migrate.get<bool>()) {
    ctx.log->info("  subnet " + subnet.name + " without route table association -- skipped");
    return std::nullopt;
  }
  const int index = ctx.num % 2;
  const std::string name = ctx.prefix + "-main-" + std::to_string(index + 1);
  ++ctx.num;
  Move move;
  try {
    move.table = tableNamed(ctx.client, ctx.rgName, name);
  } catch (const std::exception& e) {
    ctx.log->error(std::string("  **Error** ") + e.what());
    throw StopSwitch{};
  }
  ctx.log->info("  associate " + subnet.name + " to " + name);
  if (!inSubnetGroup(ctx.yaml, subnet.name)) {
    move.association =
        associationOf(ctx, subnet, *move.table,
                      "module." + terraform::terraformName(ctx.vnet.name) +
                          ".azurerm_route_table_zentrova_managed_main[" + std::to_string(index) + "].id");
  }
  return move;
}

// Forward, a subnet on an original table: onto its staged copy.
std::optional<Move> toStagedTable(SwitchContext& ctx, const azure::Subnet& subnet,
                                  const std::string& current) {
  if (detail::isSpokeGatewaySubnet(subnet.name)) {
    ctx.log->info("  spoke gw subnet " + subnet.name + " -- skipped");
    return std::nullopt;
  }
  if (!ctx.rtbMap.is_object() || !ctx.rtbMap.contains(current)) {
    ctx.log->warn("  **Alert** " + subnet.name + " associated to " + current + " not copied -- skipped");
    return std::nullopt;
  }
  std::string name = ctx.rtbMap[current].get<std::string>();
  if (replicationSetting() > 0) {
    // Shared tables are replicated per subnet group: the discovery record names the copy of each subnet.
    Document info = terraform::Terraform::readDiscoveryInfo();
    const Document& groups = dm::at(info, "rtbSubnetGwGroupInfos");
    if (!dm::has(groups, ctx.vnet.id)) {
      ctx.log->error("  fail to reassociate " + subnet.name + " - no " + azure::toText(ctx.vnet) +
                     " info found in discovery.json");
      return std::nullopt;
    }
    for (const Document& entry : dm::at(dm::at(groups, ctx.vnet.id), current)) {
      if (dm::at(entry, "subnetId") == subnet.name) {
        name = dm::at(entry, "rtbName").get<std::string>();
        break;
      }
    }
  }
  Move move;
  move.table = tableNamed(ctx.client, ctx.rgName, name);
  ctx.log->info("  switch " + subnet.name + " from " + current + " to " + name);
  if (!inSubnetGroup(ctx.yaml, subnet.name)) {
    move.association = associationOf(ctx, subnet, *move.table,
                                     "module." + terraform::terraformName(ctx.vnet.name) +
                                         ".azurerm_route_table_zentrova_managed[\"" + name + "\"].id");
  }
  return move;
}

// Revert: from a staged table back to the original, from a main table back to the default table or none.
std::optional<Move> backToOriginal(SwitchContext& ctx, const azure::Subnet& subnet) {
  if (!subnet.route_table) {
    ctx.log->warn("  **Alert** Subnet " + subnet.name +
                  " without route table detected during revert traffic -- skipped");
    return std::nullopt;
  }
  if (detail::isSpokeGatewaySubnet(subnet.name)) {
    ctx.log->info("  spoke gw subnet " + subnet.name + " -- skipped");
    return std::nullopt;
  }
  const std::string current = idPart(subnet.route_table->id, -1);
  if (res::ci_startswith(current, ctx.prefix + "-main-")) {
    ctx.log->info("  re-associate " + subnet.name + " from " + current + " to " +
                  (ctx.defaultRtbObj ? *ctx.defaultRtbName : std::string("None")));
    return Move{ctx.defaultRtbObj, std::nullopt};
  }
  if (!ctx.rtbMap.is_object() || !ctx.rtbMap.contains(current)) {
    ctx.log->warn("  **Alert** " + subnet.name + " is using a route table " + current +
                  " that has not been copied -- skipped");
    return std::nullopt;
  }
  std::string name;
  Move move;
  try {
    name = ctx.rtbMap[current].get<std::string>();
    const azure::RouteTable* original = ctx.orgRouteTableInfo.find(name);
    if (!original) {
      ctx.log->warn("  **Alert** " + current + " region info not found -- skipped");
      return std::nullopt;
    }
    move.table = tableNamed(ctx.client, detail::resourceGroup(original->id), name);
  } catch (const std::exception& e) {
    ctx.log->error(std::string("  **Error** ") + e.what());
    return std::nullopt;
  }
  ctx.log->info("  switch " + subnet.name + " from " + current + " to " + name);
  return move;
}

// The route table a subnet uses, as a lower-case ID ("" for none): IDs compare without regard to case.
std::string tableOf(const azure::Subnet& subnet) {
  return subnet.route_table ? toLower(subnet.route_table->id) : std::string();
}

// Writes the subnet moved from the table it was read with to its new one, and waits until Azure has
// applied it. Someone else's change in between is not overwritten: the move is made again on a fresh
// read only when the subnet is still on the table it was moved from.
void writeSubnet(SwitchContext& ctx, const azure::Subnet& moved, const std::string& fromTable) {
  using guarded_write::Reapply;
  auto& client = ctx.client;
  const std::string& vnetName = ctx.vnet.name;
  guarded_write::writeGuarded<azure::Subnet>(
      moved, "subnet " + moved.name + " of " + vnetName,
      [&] { return client.subnets.get(ctx.rgName, vnetName, moved.name); },
      [&](azure::Subnet& fresh) {
        if (tableOf(fresh) == tableOf(moved)) return Reapply::AlreadyDone;
        if (tableOf(fresh) != fromTable) return Reapply::Changed;
        fresh.route_table = moved.route_table;
        return Reapply::Write;
      },
      [&](const azure::Subnet& subnet) {
        client.subnets.begin_create_or_update(ctx.rgName, vnetName, subnet.name, subnet).wait();
      });
}

// Moves each subnet in list order. Keeps `subnets` as Azure holds them: a subnet's table changes there
// once its write is done. Returns false when a main table could not be read (the step ends there).
bool moveSubnets(SwitchContext& ctx, bool revert, std::vector<azure::Subnet>& subnets) {
  for (azure::Subnet& subnet : subnets) {
    if (detail::isAzureReservedSubnet(subnet.name)) {
      ctx.log->info("  found Azure " + subnet.name + " -- skipped ");
      continue;
    }
    std::optional<Move> move;
    if (revert) {
      move = backToOriginal(ctx, subnet);
    } else if (!subnet.route_table ||
               (ctx.defaultRtbName && idPart(subnet.route_table->id, -1) == *ctx.defaultRtbName)) {
      try {
        move = toMainTable(ctx, subnet);
      } catch (const StopSwitch&) {
        return false;
      }
    } else {
      move = toStagedTable(ctx, subnet, idPart(subnet.route_table->id, -1));
    }
    if (!move) continue;

    azure::Subnet moved = subnet;
    if (move->table) {
      moved.setRouteTable(*move->table);
    } else {
      moved.route_table.reset();
    }
    if (!SwitchTraffic::DryRun) {
      writeSubnet(ctx, moved, tableOf(subnet));
      subnet.route_table = moved.route_table;
    }
    if (move->association) terraform::Terraform::createSubnetAssociationTf(*move->association);
  }
  return true;
}

}  // namespace

void SwitchTraffic::updateSubnetAssociation(const Document& yaml, bool revert,
                                            azure::NetworkManagementClient& network_client,
                                            const azure::VirtualNetwork& vnet,
                                            const Document& rtb_target_rtb_map,
                                            const OrgRouteTableInfo& orgRouteTableInfo) {
  SwitchContext ctx{network_client,
                    vnet,
                    yaml,
                    rtb_target_rtb_map,
                    orgRouteTableInfo,
                    logconf::getLogger(logconf::PIVOTLANE_LOGGER),
                    {},
                    {},
                    {},
                    {},
                    0};
  ctx.log->info("- Switch subnet to route-table association");
  ctx.rgName = detail::resourceGroup(vnet.id);
  std::vector<azure::Subnet> subnets = network_client.subnets.list(ctx.rgName, vnet.name);

  requireOptions(yaml, revert);
  const Document& defaultTable = yaml["default_route_table"];
  if (!defaultTable.is_null()) {
    ctx.defaultRtbName = vnet.name + "-" + detail::tagText(defaultTable);
    try {
      ctx.defaultRtbObj = tableNamed(network_client, ctx.rgName, *ctx.defaultRtbName);
    } catch (const std::exception& e) {
      ctx.log->info("  **Alert** " + *ctx.defaultRtbName + " not found");
      ctx.log->debug(std::string("  **Alert** ") + e.what());
    }
  }
  ctx.prefix = detail::mainTablePrefix(vnet);

  // The VNet's associations are written once, when the subnets have moved, or when an error stops them:
  // the files then hold the associations of the subnets that did move, and no other.
  std::optional<terraform::AssociationBatch> associations;
  if (!revert) associations.emplace(vnet.name);
  bool finished = false;
  try {
    finished = moveSubnets(ctx, revert, subnets);
  } catch (...) {
    try {
      if (associations) associations->write();
    } catch (const std::exception& e) {
      ctx.log->error(std::string("  **Error** ") + e.what());
    }
    throw;
  }
  if (associations) associations->write();
  if (!finished) return;
  // Each write was awaited to its end, so the list read above, with the writes made, is what Azure holds
  // now: the closing discovery logs it without listing the subnets again.
  ctx.log->info("- Discover subnet to route-table association");
  detail::logSubnetAssociations(*ctx.log, subnets);
}

}  // namespace dm::arm::pivotlane
