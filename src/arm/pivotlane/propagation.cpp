// Gateway route propagation on a VNet's staged route tables: off while the traffic is switched, and
// back on from the records of what was really changed.
#include <algorithm>

#include "arm/pivotlane/guarded_write.hpp"
#include "arm/pivotlane/switch_support.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::pivotlane {
namespace {

// `args.revert == False` as the driver's parsed options mean it: false, or a zero number.
bool equalsFalse(const Document& value) {
  if (value.is_boolean()) return !value.get<bool>();
  return value.is_number() && value == 0;
}

void logNotFound(const std::shared_ptr<spdlog::logger>& log, const std::string& name,
                 const std::exception& e) {
  log->info("  **Alert** " + name + " not found");
  log->debug(std::string("  **Alert** ") + e.what());
}

// Writes the table with its flag set to `disableFlag` and waits until Azure has applied it: a write that
// fails or whose operation ends Failed throws, so nothing is reported or recorded as done that is not.
void writeFlag(azure::NetworkManagementClient& client, const std::string& rgName, const std::string& rtbName,
               const azure::RouteTable& changed, bool disableFlag) {
  using guarded_write::Reapply;
  guarded_write::writeGuarded<azure::RouteTable>(
      changed, "route table " + rtbName, [&] { return client.route_tables.get(rgName, rtbName); },
      [&](azure::RouteTable& fresh) {
        if (fresh.disable_bgp_route_propagation == disableFlag) return Reapply::AlreadyDone;
        fresh.disable_bgp_route_propagation = disableFlag;
        return Reapply::Write;
      },
      [&](const azure::RouteTable& table) {
        client.route_tables.begin_create_or_update(rgName, rtbName, table).wait();
      });
}

}  // namespace

Document SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
    const Document& args, azure::NetworkManagementClient& network_client, const azure::VirtualNetwork& vnet,
    const std::vector<std::string>& stagedUdrLst, const Document& rtb_target_rtb_map, bool disableFlag) {
  auto log = logconf::getLogger(logconf::PIVOTLANE_LOGGER);
  log->info(disableFlag ? "- Disable propagate-gateway-route in UDR route table"
                        : "- Enable propagate-gateway-route in UDR route table");
  Document route_table_prop = Document::array();
  const std::string rgName = detail::resourceGroup(vnet.id);
  auto apply = [&](const std::string& rtbName) {
    Document record = setDisableRouteTablePropagation(network_client, vnet, rtbName, disableFlag);
    if (!record.is_null()) route_table_prop.push_back(std::move(record));
  };

  for (const char* suffix : {"-main-1", "-main-2"}) {
    const std::string name = vnet.name + suffix;
    if (std::find(stagedUdrLst.begin(), stagedUdrLst.end(), name + ":" + rgName) != stagedUdrLst.end())
      apply(name);
  }
  if (!rtb_target_rtb_map.empty()) {
    const bool forward = equalsFalse(dm::at(args, "revert"));
    for (const auto& [key, value] : rtb_target_rtb_map.items())
      apply(forward ? value.get<std::string>() : key);
  }
  return route_table_prop;
}

Document SwitchTraffic::setDisableRouteTablePropagation(azure::NetworkManagementClient& network_client,
                                                        const azure::VirtualNetwork& vnet,
                                                        const std::string& rtbName, bool disableFlag) {
  auto log = logconf::getLogger(logconf::PIVOTLANE_LOGGER);
  const std::string rgName = detail::resourceGroup(vnet.id);
  try {
    azure::RouteTable rtbObj = network_client.route_tables.get(rgName, rtbName);
    // An absent flag differs from both values: the table is set and recorded.
    if (rtbObj.disable_bgp_route_propagation == disableFlag) return nullptr;
    rtbObj.disable_bgp_route_propagation = disableFlag;
    log->info(
        (disableFlag ? "  disable propagate-gateway-route in " : "  enable propagate-gateway-route in ") +
        rtbName);
    if (!DryRun) writeFlag(network_client, rgName, rtbName, rtbObj, disableFlag);
    Document record = Document::object();
    record["vnet"] = vnet.name;
    record["resource_group"] = rgName;
    record["route_table_name"] = rtbName;
    record["disable_bgp_route_propagation"] = !disableFlag;
    return record;
  } catch (const std::exception& e) {
    logNotFound(log, rtbName, e);
    return nullptr;
  }
}

void SwitchTraffic::restoreRouteTablePropagationInVnet(azure::NetworkManagementClient& network_client,
                                                       const Document& rtbPropList) {
  auto log = logconf::getLogger(logconf::PIVOTLANE_LOGGER);
  log->info("- Restore propagate-gateway-route in UDR route table");
  for (const Document& record : rtbPropList) {
    const Document& rgName = dm::at(record, "resource_group");
    const Document& rtbName = dm::at(record, "route_table_name");
    const std::string shownName = detail::tagText(rtbName);
    try {
      const std::string rg = rgName.get<std::string>();
      const std::string name = rtbName.get<std::string>();
      azure::RouteTable rtbObj = network_client.route_tables.get(rg, name);
      // Already on (a revert run again, or restored by hand): nothing to write.
      const bool restored = rtbObj.disable_bgp_route_propagation == false;
      rtbObj.disable_bgp_route_propagation = false;
      log->info("  enable propagate-gateway-route in " + shownName);
      if (!DryRun && !restored) writeFlag(network_client, rg, name, rtbObj, false);
    } catch (const std::exception& e) {
      logNotFound(log, shownName, e);
    }
  }
}

}  // namespace dm::arm::pivotlane
