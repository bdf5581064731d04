// Peering deletion at both ends and re-creation from the records, for the switch and its revert.
#include "arm/pivotlane/guarded_write.hpp"
#include "arm/pivotlane/peering_support.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {

namespace {

using discoverylib::DiscoveryLib;
using peering_support::logger;
using peering_support::openNetworkClient;
using peering_support::peeringProperties;
using peering_support::remoteVnetId;

// What deletePeerings needs of one peering once both of its ends are known.
struct PeeringPair {
  Document record;
  azure::NetworkManagementClient remoteClient;
  res::AzureCredentialPtr remoteCred;
  RemotePeering remote;
};

void deleteEnd(azure::NetworkManagementClient& client, const std::string& rgName, const std::string& vnetName,
               const std::string& peeringName) {
  auto log = logger();
  log->info("  delete peering " + peeringName);
  if (SwitchTraffic::DryRun) return;
  try {
    client.virtual_network_peerings.begin_delete(rgName, vnetName, peeringName).wait();
  } catch (const std::exception& error) {
    log->error("  **Error** Failed to delete peering " + peeringName + " -" + error.what());
  }
}

// The peering as Azure has it now, or nullopt when there is none.
std::optional<azure::VirtualNetworkPeering> currentPeering(azure::NetworkManagementClient& client,
                                                           const std::string& rgName,
                                                           const std::string& vnetName,
                                                           const std::string& peeringName) {
  try {
    return client.virtual_network_peerings.get(rgName, vnetName, peeringName);
  } catch (const AzureError& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

// Creates one end again from its record, unless it is already there as recorded (a revert run again).
// An end that exists with other settings is written over, guarded by the etag of its read.
void createEnd(azure::NetworkManagementClient& client, const Document& pp, const char* rgKey,
               const char* vnetKey, const char* peeringNameKey, const char* peeringKey, const char* bodyKey) {
  if (SwitchTraffic::DryRun) return;
  const std::string peeringName = at(pp, peeringNameKey).get<std::string>();
  try {
    const std::string rgName = at(pp, rgKey).get<std::string>();
    const std::string vnetName = at(pp, vnetKey).get<std::string>();
    const azure::VirtualNetworkPeering wanted =
        peering_support::peeringToCreate(at(pp, peeringKey), get(pp, bodyKey));
    const auto send = [&](const azure::VirtualNetworkPeering& peering) {
      // Applied is all that is needed: the peering is not read back.
      client.virtual_network_peerings.begin_create_or_update(rgName, vnetName, peeringName, peering).wait();
    };
    const auto current = currentPeering(client, rgName, vnetName, peeringName);
    if (!current) return send(wanted);
    if (peering_support::holdsAll(*current, wanted)) return;
    const auto over = [&wanted](const azure::VirtualNetworkPeering& existing) {
      azure::VirtualNetworkPeering peering = wanted;
      peering.raw["etag"] = get(existing.raw, "etag");
      if (!peering.raw["etag"].is_string()) peering.raw.erase("etag");
      return peering;
    };
    using guarded_write::Reapply;
    guarded_write::writeGuarded<azure::VirtualNetworkPeering>(
        over(*current), "peering " + peeringName + " of " + vnetName,
        [&] { return client.virtual_network_peerings.get(rgName, vnetName, peeringName); },
        [&](azure::VirtualNetworkPeering& fresh) {
          if (peering_support::holdsAll(fresh, wanted)) return Reapply::AlreadyDone;
          fresh = over(fresh);
          return Reapply::Write;
        },
        send);
  } catch (const std::exception& error) {
    logger()->error("  **Error** Failed to add peering " + peeringName + " -" + error.what());
  }
}

}  // namespace

Document SwitchTraffic::deletePeerings(const Document& YAML, const std::string& subscriptionId,
                                       const azure::VirtualNetwork& vnet,
                                       azure::NetworkManagementClient* local_network_client,
                                       const Document& exclude) {
  auto log = logger();
  std::optional<azure::NetworkManagementClient> ownClient;
  if (local_network_client == nullptr) {
    ownClient.emplace(
        openNetworkClient(res::YamlContext().generateAzureCredential(subscriptionId), subscriptionId));
    local_network_client = &*ownClient;
  }
  auto& localClient = *local_network_client;

  Document peeringPairList = Document::array();
  const std::string rgName = idPart(vnet.id, DiscoveryLib::RG_I);
  log->info("- Delete peerings");
  if (vnet.virtual_network_peerings.empty()) {
    log->info("  No peering found");
    return peeringPairList;
  }

  for (const auto& listed : vnet.virtual_network_peerings) {
    const std::string& peeringName = listed.name;
    if (peering_support::isSkippedPeering(exclude, listed)) continue;

    std::optional<PeeringPair> pair;
    try {
      const auto peering = localClient.virtual_network_peerings.get(rgName, vnet.name, peeringName);
      const std::string remoteSubscriptionId = idPart(remoteVnetId(peering), DiscoveryLib::SUB_I);
      auto cred = res::YamlContext().generateAzureCredential(remoteSubscriptionId);
      if (!cred) {
        log->error("  **Error** Cannot delete peering. Missing credential for remote subscription " +
                   remoteSubscriptionId);
        continue;
      }
      auto remoteClient = openNetworkClient(cred, remoteSubscriptionId);
      auto remote = getRemotePeering(cred, remoteVnetId(peering), peering.id);
      if (!remote) {
        throw LookupError(peeringName, "no peering of " + remoteVnetId(peering) + " points back at " +
                                           vnet.name + " for " + peeringName);
      }
      Document localProperties = peeringProperties(peering);
      Document remoteProperties = peeringProperties(remote->remotePeering);

      if (at(YAML, "delete_peering") != "all" && remote->remotePeering.allow_gateway_transit == false) {
        log->info("  peering between " + peeringName + " and " + remote->remotePeeringName +
                  " -- skipped, as remote peer's allow-gateway-transit flag is False");
        continue;
      }

      Document record = Document::object();
      record["localSubscriptionId"] = subscriptionId;
      record["localRgName"] = rgName;
      record["localVnetName"] = vnet.name;
      record["localPeeringName"] = peeringName;
      record["localPeering"] = std::move(localProperties);
      record["remoteSubscriptionId"] = remoteSubscriptionId;
      record["remoteRgName"] = remote->remoteRgName;
      record["remoteVnetName"] = remote->remoteVnetName;
      record["remotePeeringName"] = remote->remotePeeringName;
      record["remotePeering"] = std::move(remoteProperties);
      // Each end whole, as Azure returned it: re-created from the four flags alone, a subnet-level
      // peering would come back peering the whole VNets, and other settings would be lost.
      record["localPeeringBody"] = peering.raw;
      record["remotePeeringBody"] = remote->remotePeering.raw;
      pair.emplace(
          PeeringPair{std::move(record), std::move(remoteClient), std::move(cred), std::move(*remote)});
    } catch (const std::exception& error) {
      log->error(std::string("  **Error** ") + error.what());
      continue;
    }

    // A missing option is an input fault that ends the operation; it is read before anything is deleted.
    if (at(YAML, "delete_vnet_lock") == true) {
      // A failed look-up here must not cost the records of peerings already deleted: this peering is
      // left in place, unrecorded, and the error is logged.
      try {
        deleteVnetLock(pair->remoteCred, getVnet(pair->remote.remoteVnetName, pair->remoteClient), 2);
      } catch (const std::exception& error) {
        log->error(std::string("  **Error** ") + error.what());
        continue;
      }
    }
    peeringPairList.push_back(pair->record);

    deleteEnd(localClient, rgName, vnet.name, peeringName);
    deleteEnd(pair->remoteClient, pair->remote.remoteRgName, pair->remote.remoteVnetName,
              pair->remote.remotePeeringName);
  }
  return peeringPairList;
}

void SwitchTraffic::addPeerings(const Document& peeringPairList) {
  auto log = logger();
  log->info("- Restore peerings");
  if (peeringPairList.empty()) {
    log->info("  no peering found");
    return;
  }
  for (const auto& pp : peeringPairList) {
    const std::string localSubscriptionId = at(pp, "localSubscriptionId").get<std::string>();
    auto cred = res::YamlContext().generateAzureCredential(localSubscriptionId);
    log->info("  add local peering " + at(pp, "localPeeringName").get<std::string>() + " to " +
              at(pp, "localVnetName").get<std::string>());
    auto localClient = openNetworkClient(cred, localSubscriptionId);
    createEnd(localClient, pp, "localRgName", "localVnetName", "localPeeringName", "localPeering",
              "localPeeringBody");

    log->info("  add remote peering " + at(pp, "remotePeeringName").get<std::string>() + " to " +
              at(pp, "remoteVnetName").get<std::string>());
    const std::string remoteSubscriptionId = at(pp, "remoteSubscriptionId").get<std::string>();
    auto remoteClient = openNetworkClient(res::YamlContext().generateAzureCredential(remoteSubscriptionId),
                                          remoteSubscriptionId);
    createEnd(remoteClient, pp, "remoteRgName", "remoteVnetName", "remotePeeringName", "remotePeering",
              "remotePeeringBody");
  }
}

}  // namespace dm::arm::pivotlane
