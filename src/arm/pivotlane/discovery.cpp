// Route table and subnet discovery: which staged table replaces which original, and where each subnet
// is attached now. Nothing here changes Azure, so dry run makes no difference.
#include "arm/pivotlane/switch_support.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/arm/mortarkit.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::pivotlane {

using discoverylib::DiscoveryLib;
using mortarkit::Common;

std::vector<std::string> SwitchTraffic::discoverVpcCidr(const azure::VirtualNetwork& vnet,
                                                        const Document& yaml) {
  std::vector<IpNetwork> allowed;
  for (const Document& cidr : dm::at(yaml, "allow_vnet_cidrs"))
    allowed.push_back(IpNetwork::parse(cidr.get<std::string>()));
  std::vector<std::string> kept;
  for (const std::string& prefix : vnet.address_space.address_prefixes) {
    if (isExpectedVpcPrefix(prefix, allowed)) kept.push_back(prefix);
  }
  return kept;
}

void SwitchTraffic::discoverSubnetAssociation(const azure::RouteTable& rtb,
                                              std::vector<std::string>& assocs) {
  for (const azure::SubResource& subnet : rtb.subnets) assocs.push_back(subnet.id);
}

bool SwitchTraffic::isMainRtb(const azure::VirtualNetwork& vnet, const azure::RouteTable& rtb) {
  if (detail::resourceGroup(rtb.id) != detail::resourceGroup(vnet.id)) return false;
  const std::string prefix = detail::mainTablePrefix(vnet);
  return rtb.name == prefix + "-main-1" || rtb.name == prefix + "-main-2";
}

DiscoveryResult SwitchTraffic::discoverRouteTable(azure::NetworkManagementClient& network_client, bool revert,
                                                  const azure::VirtualNetwork& vnet,
                                                  Document& rtb_target_rtb_map) {
  auto log = logconf::getLogger(logconf::PIVOTLANE_LOGGER);
  const std::vector<azure::RouteTable> tables = network_client.route_tables.list_all();
  res::CIDict<const azure::RouteTable*> rtbMap;
  for (const azure::RouteTable& table : tables) rtbMap.set(table.name, &table);

  DiscoveryResult result;
  for (const azure::RouteTable& rtb : tables) {
    const std::string staged = rtb.name + ":" + detail::resourceGroup(rtb.id);
    if (isMainRtb(vnet, rtb)) {
      result.stagedUdrLst.push_back(staged);
      continue;
    }
    if (!rtb.tags.is_object()) continue;
    // Only tables tagged for this VNet; the tag key itself is exact.
    auto vnetTag = rtb.tags.find("vnet");
    if (vnetTag == rtb.tags.end() || res::ci_nequal(detail::tagText(*vnetTag), vnet.name)) continue;
    std::optional<std::string> orgTag;
    for (const auto& [key, value] : rtb.tags.items()) {
      if (res::ci_equal(key, "Org_RT")) {
        orgTag = detail::tagText(value);
        break;
      }
    }
    if (!orgTag) continue;
    if (!res::ci_startswith(*orgTag, "org_")) {
      log->warn("  **Alert** cannot find org_<routeTableId> in the Org_RT tag of new route table " + rtb.id);
      continue;
    }
    const std::string original = orgTag->substr(4);

    if (!revert) {
      const azure::RouteTable* const* originalTable = rtbMap.find(original);
      if (!originalTable || !DiscoveryLib::isRouteTableUsedInVnet(**originalTable, vnet)) continue;
      rtb_target_rtb_map[original] = rtb.name;
      result.stagedUdrLst.push_back(staged);
    } else {
      if (!DiscoveryLib::isRouteTableUsedInVnet(rtb, vnet)) continue;
      rtb_target_rtb_map[rtb.name] = original;
      // A staged table whose original is gone ends the discovery: the revert would have nowhere to go.
      if (!result.orgRouteTableInfo.contains(original))
        result.orgRouteTableInfo.set(original, *rtbMap.at(original));
      result.stagedUdrLst.push_back(staged);
    }
  }
  return result;
}

void SwitchTraffic::discoverSubnets(azure::NetworkManagementClient& network_client,
                                    const azure::VirtualNetwork& vnet) {
  auto log = logconf::getLogger(logconf::PIVOTLANE_LOGGER);
  log->info("- Discover subnet to route-table association");
  detail::logSubnetAssociations(*log, network_client.subnets.list(detail::resourceGroup(vnet.id), vnet.name));
}

void detail::logSubnetAssociations(spdlog::logger& log, const std::vector<azure::Subnet>& subnets) {
  for (const azure::Subnet& subnet : subnets) {
    if (isAzureReservedSubnet(subnet.name)) {
      log.info("  found Azure " + subnet.name + " -- skipped ");
    } else if (!subnet.route_table) {
      log.info("  subnet " + subnet.name + " has no route table");
    } else {
      log.info("  subnet " + subnet.name + " is associated to " + idPart(subnet.route_table->id, -1));
    }
  }
}

}  // namespace dm::arm::pivotlane
