// Removal of the management lock placed on a VNet.
#include <algorithm>

#include "arm/pivotlane/peering_support.hpp"
#include "dm/arm/discoverylib.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/azure/lock_client.hpp"

namespace dm::arm::pivotlane {

void SwitchTraffic::deleteVnetLock(const AzureCredentialPtr& cred, const std::optional<azure::VirtualNetwork>& vnet,
                                   int indent) {
  auto log = peering_support::logger();
  if (!cred || !vnet) return;
  const std::string S(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  log->info(S + "- Delete vnet lock in " + vnet->name);

  azure::ManagementLockClient client(cred->getSPC(), cred->getSubId());
  const std::string rgName = idPart(vnet->id, discoverylib::DiscoveryLib::RG_I);
  const std::string ns = "Microsoft.Network";
  const std::string parentPath;
  const std::string type = "virtualNetworks";
  try {
    // Listing inside the guard: its request is the "first fetch" of the lock pages.
    const auto locks = client.management_locks.list_at_resource_level(rgName, ns, parentPath, type, vnet->name);
    if (locks.empty()) {
      log->info(S + "  no vnet lock found");
      return;
    }
    // Only the first lock listed goes; any further lock on the VNet stays.
    const std::string& lockName = locks.front().name;
    log->info(S + "  delete lock " + lockName);
    if (DryRun) return;
    client.management_locks.delete_at_resource_level(rgName, ns, parentPath, type, vnet->name, lockName);
  } catch (const std::exception& error) {
    log->error(S + "  **Error** " + error.what());
  }
}

}  // namespace dm::arm::pivotlane
