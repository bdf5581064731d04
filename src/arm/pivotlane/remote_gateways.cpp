// Turning remote-gateway use off in a VNet's peerings, and restoring it from the records.
#include "arm/pivotlane/guarded_write.hpp"
#include "arm/pivotlane/peering_support.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {

using peering_support::logger;

namespace {

// Writes the peering with use_remote_gateways set to `value` and waits until Azure has applied it; a
// write refused or whose operation ends Failed or Canceled throws.
void writeUseRemoteGateways(azure::NetworkManagementClient& client, const std::string& rgName,
                            const std::string& vnetName, const std::string& peeringName,
                            const azure::VirtualNetworkPeering& changed, std::optional<bool> value) {
  using guarded_write::Reapply;
  guarded_write::writeGuarded<azure::VirtualNetworkPeering>(
      changed, "peering " + peeringName + " of " + vnetName,
      [&] { return client.virtual_network_peerings.get(rgName, vnetName, peeringName); },
      [&](azure::VirtualNetworkPeering& fresh) {
        if (fresh.use_remote_gateways == value) return Reapply::AlreadyDone;
        fresh.use_remote_gateways = value;
        return Reapply::Write;
      },
      [&](const azure::VirtualNetworkPeering& peering) {
        client.virtual_network_peerings.begin_create_or_update(rgName, vnetName, peeringName, peering).wait();
      });
}

}  // namespace

Document SwitchTraffic::disableUseRemoteGwInPeering(const std::string& subscriptionId,
                                                    azure::NetworkManagementClient& local_network_client,
                                                    const azure::VirtualNetwork& vnet, const Document& exclude) {
  auto log = logger();
  Document peeringPropList = Document::array();
  const std::string rgName = idPart(vnet.id, discoverylib::DiscoveryLib::RG_I);
  log->info("- Disable use_remote_gateways in peerings");
  if (vnet.virtual_network_peerings.empty()) {
    log->info("  No peering found");
    return peeringPropList;
  }
  for (const auto& listed : vnet.virtual_network_peerings) {
    const std::string& peeringName = listed.name;
    if (peering_support::isSkippedPeering(exclude, listed)) continue;
    try {
      auto peering = local_network_client.virtual_network_peerings.get(rgName, vnet.name, peeringName);
      if (peering.use_remote_gateways != true) continue;
      log->info("  disable use_remote_gateways in peering " + peeringName);
      Document properties = peering_support::peeringProperties(peering);
      peering.use_remote_gateways = false;
      // Recorded only once Azure has applied it: a change that failed has nothing to restore.
      if (!DryRun)
        writeUseRemoteGateways(local_network_client, rgName, vnet.name, peeringName, peering, false);
      Document record = Document::object();
      record["localSubscriptionId"] = subscriptionId;
      record["localRgName"] = rgName;
      record["localVnetName"] = vnet.name;
      record["localPeeringName"] = peeringName;
      record["localPeering"] = std::move(properties);
      peeringPropList.push_back(std::move(record));
    } catch (const std::exception& error) {
      log->warn(std::string("  **Alert** ") + error.what());
    }
  }
  return peeringPropList;
}

void SwitchTraffic::restoreUseRemoteGwInPeering(azure::NetworkManagementClient& local_network_client,
                                                const Document& peeringPropList) {
  auto log = logger();
  log->info("- Restore use_remote_gateways in peering");
  if (peeringPropList.empty()) {
    log->info("  no peering needs to be restored");
    return;
  }
  for (const auto& record : peeringPropList) {
    const std::string rgName = at(record, "localRgName").get<std::string>();
    const std::string peeringName = at(record, "localPeeringName").get<std::string>();
    const std::string vnetName = at(record, "localVnetName").get<std::string>();
    const Document& value = at(at(record, "localPeering"), "use_remote_gateways");
    try {
      auto peering = local_network_client.virtual_network_peerings.get(rgName, vnetName, peeringName);
      log->info("  set use_remote_gateways to " + toText(value) + " in " + peeringName);
      const std::optional<bool> wanted =
          value.is_null() ? std::nullopt : std::optional<bool>(value.get<bool>());
      // Already as recorded (a revert run again, or restored by hand): nothing to write.
      const bool restored = peering.use_remote_gateways == wanted;
      peering.use_remote_gateways = wanted;
      if (!DryRun && !restored)
        writeUseRemoteGateways(local_network_client, rgName, vnetName, peeringName, peering, wanted);
    } catch (const std::exception& error) {
      log->warn(std::string("  **Alert** ") + error.what());
    }
  }
}

}  // namespace dm::arm::pivotlane
