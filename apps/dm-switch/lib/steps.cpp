#include "steps.hpp"

#include <algorithm>

#include "dm/arm/res/globals.hpp"
#include "dm/arm/res/yaml_context.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/arm/vwan_mgmt.hpp"
#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/lock_client.hpp"
#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"

namespace dm::driver {
namespace {

using arm::pivotlane::SwitchTraffic;
constexpr int SUB_I = 2;
constexpr int RG_I = 4;

std::shared_ptr<spdlog::logger> log() { return logconf::getLogger("dm-switch"); }

std::string resourceGroup(const azure::VirtualNetwork& vnet) { return idPart(vnet.id, RG_I); }

bool excluded(const VnetWork& work, const std::string& peeringName) {
  return work.exclude.is_string() && peeringName.rfind(work.exclude.get<std::string>(), 0) == 0;
}

// Joins two record lists; an entry of `later` whose identity (the values of `keys`) is already in
// `earlier` is dropped, so the earliest record of a resource, which holds its original state, wins.
Document mergeKeyed(const Document& earlier, const Document& later, const std::vector<std::string>& keys) {
  if (!earlier.is_array()) return later.is_array() ? later : Document::array();
  if (!later.is_array()) return earlier;
  auto identity = [&keys](const Document& record) {
    Document id = Document::array();
    for (const auto& key : keys) id.push_back(get(record, key));
    return id;
  };
  Document merged = earlier;
  for (const auto& record : later) {
    const Document id = identity(record);
    bool known = false;
    for (const auto& existing : merged) known = known || identity(existing) == id;
    if (!known) merged.push_back(record);
  }
  return merged;
}

// Shape checks of saved records (Step::checkRecord): each throws std::runtime_error saying what is wrong.
[[noreturn]] void badRecord(const std::string& what) { throw std::runtime_error(what); }

void requireList(const Document& record) {
  if (!record.is_array()) badRecord("is not a list");
}

// Entry `index` of a record must hold these members as texts (and `objects` as maps).
void requireEntry(const Document& entry, std::size_t index, std::initializer_list<const char*> texts,
                  std::initializer_list<const char*> objects = {}) {
  const std::string where = "entry " + std::to_string(index);
  if (!entry.is_object()) badRecord(where + " is not a map");
  for (const char* key : texts) {
    if (!get(entry, key).is_string()) badRecord(where + " has no text \"" + std::string(key) + "\"");
  }
  for (const char* key : objects) {
    if (!get(entry, key).is_object()) badRecord(where + " has no map \"" + std::string(key) + "\"");
  }
}

// A peering's properties as its re-creation or restore reads them: a name, the remote VNet's ID, flags
// that are true, false or absent.
void requirePeering(const Document& properties, std::size_t index, const char* member) {
  const std::string where = "entry " + std::to_string(index) + " \"" + member + "\"";
  if (!get(properties, "name").is_string()) badRecord(where + " has no text \"name\"");
  if (!get(get(properties, "remote_virtual_network"), "id").is_string())
    badRecord(where + " has no remote_virtual_network ID");
  for (const char* flag : {"allow_virtual_network_access", "allow_forwarded_traffic", "allow_gateway_transit",
                           "use_remote_gateways"}) {
    const Document& value = get(properties, flag);
    if (!value.is_null() && !value.is_boolean()) badRecord(where + " \"" + flag + "\" is not true or false");
  }
}

// Whether a peering is one the peering operations leave alone: created by the controller, or a virtual-hub
// connection (removed by the hub-connection step).
bool skippedPeering(const VnetWork& work, const azure::VirtualNetworkPeering& peering) {
  if (excluded(work, peering.name)) return true;
  return peering.remote_virtual_network &&
         !arm::res::VWanMgmt::getVHubNameFromPeering(peering.remote_virtual_network->id).value_or("").empty();
}

// Creates each recorded lock again (a lock PUT is idempotent).
void restoreLocks(const Document& record, const std::string& indent) {
  for (const auto& lock : record) {
    const auto object = azure::ManagementLockObject::fromJson(lock);
    log()->info(indent + "  create lock " + object.name + " (" + object.level + ")");
    if (SwitchTraffic::DryRun) continue;
    const auto cred = arm::res::YamlContext().generateAzureCredential(idPart(object.id, SUB_I));
    if (!cred) throw ConfigError("no credential for the subscription of lock " + object.id);
    const Document& properties = get(lock, "properties");
    Document body = {{"properties", Document::object()}};
    for (const char* key : {"level", "notes", "owners"}) {
      if (has(properties, key)) body["properties"][key] = properties.at(key);
    }
    azure::ArmPipeline::open(cred->getCSC())->put(object.id, azure::LOCKS_API_VERSION, body).result();
  }
}

// The first lock listed on a VNet (the one deleteVnetLock removes), as a one-entry list, or an empty list.
Document firstLock(const arm::res::AzureCredentialPtr& cred, const azure::VirtualNetwork& vnet) {
  azure::ManagementLockClient locks(cred->getSPC(), cred->getSubId());
  const auto found = locks.management_locks.list_at_resource_level(resourceGroup(vnet), "Microsoft.Network",
                                                                   "", "virtualNetworks", vnet.name);
  Document record = Document::array();
  if (!found.empty()) record.push_back(found.front().toJson());
  return record;
}

// A step whose record is a list of lock bodies: its revert re-creates each of them.
class LockRecordStep : public Step {
 public:
  explicit LockRecordStep(VnetWork& work) : work_(work) {}
  void inverse(const Document& record) override {
    log()->info(restoreHeading());
    if (!record.is_array() || record.empty()) {
      log()->info("  no vnet lock to restore");
      return;
    }
    restoreLocks(record, "");
  }
  Document merge(const Document& earlier, const Document& later) const override {
    return mergeKeyed(earlier, later, {"id"});
  }
  void checkRecord(const Document& record) const override {
    requireList(record);
    for (std::size_t i = 0; i < record.size(); ++i) {
      requireEntry(record[i], i, {"id", "name"}, {"properties"});
      if (!get(record[i]["properties"], "level").is_string())
        badRecord("lock " + std::to_string(i) + " has no level");
    }
  }
  // The lock was removed so that the later steps could change what it guards.
  bool undoWaitsForLaterSteps() const override { return true; }

 protected:
  virtual std::string restoreHeading() const = 0;
  VnetWork& work_;
};

class LockStep : public LockRecordStep {
 public:
  explicit LockStep(VnetWork& work) : LockRecordStep(work) {}
  std::string name() const override { return "vnet_lock"; }
  std::string title() const override { return "Remove the VNet's lock"; }
  bool enabled() const override { return get(work_.yaml, "delete_vnet_lock") == true; }
  Document prepare() override {
    prepared_ = firstLock(work_.cred, work_.vnet);
    return prepared_;
  }
  Document forward() override {
    if (prepared_.is_null()) prepare();
    SwitchTraffic::deleteVnetLock(work_.cred, work_.vnet, 0);
    return prepared_;
  }

 private:
  std::string restoreHeading() const override { return "- Restore vnet lock in " + work_.vnet.name; }
  Document prepared_;
};

class SubnetStep : public Step {
 public:
  explicit SubnetStep(VnetWork& work) : work_(work) {}
  std::string name() const override { return "subnets"; }
  std::string title() const override { return "Switch the subnets to the staged route tables"; }
  bool enabled() const override { return true; }
  Document forward() override {
    Document map = Document::object();
    auto discovery = SwitchTraffic::discoverRouteTable(*work_.client, false, work_.vnet, map);
    work_.forwardDiscovery = discovery;
    work_.forwardMap = map;
    SwitchTraffic::updateSubnetAssociation(work_.yaml, false, *work_.client, work_.vnet, map,
                                           discovery.orgRouteTableInfo);
    return Document{{"rtb_target_rtb_map", map}, {"stagedUdrLst", discovery.stagedUdrLst}};
  }
  void inverse(const Document&) override {
    // Terraform forgets the VNet's associations first: applied later, it must not switch a subnet that
    // went back (nor one that failed to, which a second revert moves).
    arm::terraform::Terraform::revertSubnetAssociations(work_.vnet.name, work_.vnet.id);
    // The revert finds its way back from the tags of the staged tables, not from the record.
    Document map = Document::object();
    auto discovery = SwitchTraffic::discoverRouteTable(*work_.client, true, work_.vnet, map);
    SwitchTraffic::updateSubnetAssociation(work_.yaml, true, *work_.client, work_.vnet, map,
                                           discovery.orgRouteTableInfo);
  }
  void checkRecord(const Document& record) const override {
    if (!record.is_object()) badRecord("is not a map");
    if (has(record, "rtb_target_rtb_map") && !record["rtb_target_rtb_map"].is_object())
      badRecord("\"rtb_target_rtb_map\" is not a map");
    if (has(record, "stagedUdrLst") && !record["stagedUdrLst"].is_array())
      badRecord("\"stagedUdrLst\" is not a list");
  }
  Document merge(const Document& earlier, const Document& later) const override {
    if (!earlier.is_object()) return later;
    if (!later.is_object()) return earlier;
    Document merged = earlier;
    for (const auto& [key, value] : get(later, "rtb_target_rtb_map").items()) {
      if (!has(merged["rtb_target_rtb_map"], key)) merged["rtb_target_rtb_map"][key] = value;
    }
    for (const auto& entry : get(later, "stagedUdrLst")) {
      auto& list = merged["stagedUdrLst"];
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    }
    return merged;
  }

 private:
  VnetWork& work_;
};

class PropagationStep : public Step {
 public:
  explicit PropagationStep(VnetWork& work) : work_(work) {}
  std::string name() const override { return "propagation"; }
  std::string title() const override {
    return "Turn gateway route propagation off on the staged route tables";
  }
  bool enabled() const override { return truthy(get(work_.yaml, "manage_propagate_gateway_routes")); }
  Document prepare() override {
    tables();
    // The tables whose flag the step may change, recorded as the step will record them.
    const std::string rg = resourceGroup(work_.vnet);
    // One listing of the group reads every table's flag at once (the step reads each again to write it);
    // a table it does not hold, or all of them when it fails, is read by itself.
    std::vector<azure::RouteTable> listed;
    try {
      listed = work_.client->route_tables.list(rg);
    } catch (const std::exception&) {
    }
    Document record = Document::array();
    for (const std::string& name : names()) {
      try {
        auto table = std::find_if(listed.begin(), listed.end(), [&](const azure::RouteTable& t) {
          return toLower(t.name) == toLower(name);
        });
        const azure::RouteTable read =
            table != listed.end() ? *table : work_.client->route_tables.get(rg, name);
        if (read.disable_bgp_route_propagation == true) continue;
        record.push_back({{"vnet", work_.vnet.name},
                          {"resource_group", rg},
                          {"route_table_name", name},
                          {"disable_bgp_route_propagation", false}});
      } catch (const std::exception&) {
        // The step itself reports a table it cannot read.
      }
    }
    return record;
  }
  Document forward() override {
    if (!tables_) tables();
    const Document args = {{"revert", tables_->revert}};
    return SwitchTraffic::setDisableAllRouteTablePropagationInVnet(args, *work_.client, work_.vnet,
                                                                   tables_->staged, tables_->map, true);
  }
  void inverse(const Document& record) override {
    SwitchTraffic::restoreRouteTablePropagationInVnet(*work_.client,
                                                      record.is_null() ? Document::array() : record);
  }
  void checkRecord(const Document& record) const override {
    requireList(record);
    for (std::size_t i = 0; i < record.size(); ++i)
      requireEntry(record[i], i, {"resource_group", "route_table_name"});
  }
  // The operations report a table they cannot read or write as an alert.
  bool alertsAreFailures() const override { return true; }
  Document merge(const Document& earlier, const Document& later) const override {
    return mergeKeyed(earlier, later, {"resource_group", "route_table_name"});
  }

 private:
  struct Tables {
    std::vector<std::string> staged;
    Document map;
    bool revert;
  };
  // The staged tables: from this run's forward discovery, or, when the subnets were switched by an
  // earlier run, from a discovery in the revert direction (staged tables now in use).
  void tables() {
    if (work_.forwardDiscovery) {
      tables_ = Tables{work_.forwardDiscovery->stagedUdrLst, work_.forwardMap, false};
      return;
    }
    Document map = Document::object();
    auto discovery = SwitchTraffic::discoverRouteTable(*work_.client, true, work_.vnet, map);
    tables_ = Tables{discovery.stagedUdrLst, map, true};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    const std::string rg = resourceGroup(work_.vnet);
    for (const char* suffix : {"-main-1", "-main-2"}) {
      const std::string name = work_.vnet.name + suffix;
      for (const auto& entry : tables_->staged) {
        if (entry == name + ":" + rg) names.push_back(name);
      }
    }
    for (const auto& [key, value] : tables_->map.items()) {
      names.push_back(tables_->revert ? key : value.get<std::string>());
    }
    return names;
  }

  VnetWork& work_;
  std::optional<Tables> tables_;
};

// Both ends of every peering that deletePeerings may delete, as it records them (its own rules: peerings
// it leaves alone, and with delete_peering true only those whose remote end allows gateway transit).
Document readDeletablePeerings(const VnetWork& work) {
  Document record = Document::array();
  const arm::res::YamlContext context;
  for (const auto& peering : work.vnet.virtual_network_peerings) {
    if (skippedPeering(work, peering) || !peering.remote_virtual_network) continue;
    try {
      const std::string remoteVnetId = peering.remote_virtual_network->id;
      const std::string remoteSubscriptionId = idPart(remoteVnetId, SUB_I);
      const auto cred = context.generateAzureCredential(remoteSubscriptionId);
      if (!cred) continue;
      const auto remote = SwitchTraffic::getRemotePeering(cred, remoteVnetId, peering.id);
      if (!remote) continue;
      if (get(work.yaml, "delete_peering") != "all" && remote->remotePeering.allow_gateway_transit == false) {
        continue;
      }
      record.push_back({{"localSubscriptionId", work.subscriptionId},
                        {"localRgName", resourceGroup(work.vnet)},
                        {"localVnetName", work.vnet.name},
                        {"localPeeringName", peering.name},
                        {"localPeering", peeringProperties(peering)},
                        {"remoteSubscriptionId", remoteSubscriptionId},
                        {"remoteRgName", remote->remoteRgName},
                        {"remoteVnetName", remote->remoteVnetName},
                        {"remotePeeringName", remote->remotePeeringName},
                        {"remotePeering", peeringProperties(remote->remotePeering)},
                        {"localPeeringBody", peering.raw},
                        {"remotePeeringBody", remote->remotePeering.raw}});
    } catch (const std::exception&) {
      // The step itself reports a peering it cannot read.
    }
  }
  return record;
}

// Nothing between the steps that read it changes a peering (the lock step only records locks).
const Document& deletablePeerings(VnetWork& work) {
  if (!work.deletablePeerings) work.deletablePeerings = readDeletablePeerings(work);
  return *work.deletablePeerings;
}

class PeeringStep : public Step {
 public:
  explicit PeeringStep(VnetWork& work) : work_(work) {}
  std::string name() const override { return "peerings"; }
  std::string title() const override { return "Delete the VNet's peerings at both ends"; }
  bool enabled() const override { return truthy(get(work_.yaml, "delete_peering")); }
  Document prepare() override { return deletablePeerings(work_); }
  Document forward() override {
    return SwitchTraffic::deletePeerings(work_.yaml, work_.subscriptionId, work_.vnet, work_.client.get(),
                                         work_.exclude);
  }
  void inverse(const Document& record) override {
    SwitchTraffic::addPeerings(record.is_null() ? Document::array() : record);
  }
  void checkRecord(const Document& record) const override {
    requireList(record);
    for (std::size_t i = 0; i < record.size(); ++i) {
      requireEntry(record[i], i,
                   {"localSubscriptionId", "localRgName", "localVnetName", "localPeeringName",
                    "remoteSubscriptionId", "remoteRgName", "remoteVnetName", "remotePeeringName"},
                   {"localPeering", "remotePeering"});
      requirePeering(record[i]["localPeering"], i, "localPeering");
      requirePeering(record[i]["remotePeering"], i, "remotePeering");
    }
  }
  Document merge(const Document& earlier, const Document& later) const override {
    return mergeKeyed(earlier, later,
                      {"localSubscriptionId", "localRgName", "localVnetName", "localPeeringName"});
  }

 private:
  VnetWork& work_;
};

// deletePeerings removes the lock of each remote VNet when delete_vnet_lock is set; this step, run just
// before it, records those locks so the revert can create them again after the peerings are back.
class RemoteLockStep : public LockRecordStep {
 public:
  explicit RemoteLockStep(VnetWork& work) : LockRecordStep(work) {}
  std::string name() const override { return "remote_locks"; }
  std::string title() const override { return "Record the locks of the peered VNets"; }
  bool enabled() const override {
    return truthy(get(work_.yaml, "delete_peering")) && get(work_.yaml, "delete_vnet_lock") == true;
  }
  // The lock of the remote VNet of each peering the next step may delete (that step removes it).
  Document forward() override {
    Document record = Document::array();
    const arm::res::YamlContext context;
    for (const auto& pair : deletablePeerings(work_)) {
      try {
        const std::string subscriptionId = pair["remoteSubscriptionId"].get<std::string>();
        const auto cred = context.generateAzureCredential(subscriptionId);
        if (!cred) continue;
        azure::VirtualNetwork remote;
        remote.name = pair["remoteVnetName"].get<std::string>();
        remote.id = "/subscriptions/" + subscriptionId + "/resourceGroups/" +
                    pair["remoteRgName"].get<std::string>() +
                    "/providers/Microsoft.Network/virtualNetworks/" + remote.name;
        for (const auto& lock : firstLock(cred, remote)) {
          if (std::find(record.begin(), record.end(), lock) == record.end()) record.push_back(lock);
        }
      } catch (const std::exception&) {
        // A remote VNet that cannot be read keeps its lock: the peering step cannot reach it either.
      }
    }
    return record;
  }

 private:
  std::string restoreHeading() const override { return "- Restore vnet locks of peered VNets"; }
};

class RemoteGatewayStep : public Step {
 public:
  explicit RemoteGatewayStep(VnetWork& work) : work_(work) {}
  std::string name() const override { return "remote_gateways"; }
  std::string title() const override { return "Turn remote-gateway use off in the VNet's peerings"; }
  bool enabled() const override { return !truthy(get(work_.yaml, "delete_peering")); }
  Document prepare() override {
    Document record = Document::array();
    for (const auto& peering : work_.vnet.virtual_network_peerings) {
      if (skippedPeering(work_, peering) || peering.use_remote_gateways != true) continue;
      record.push_back({{"localSubscriptionId", work_.subscriptionId},
                        {"localRgName", resourceGroup(work_.vnet)},
                        {"localVnetName", work_.vnet.name},
                        {"localPeeringName", peering.name},
                        {"localPeering", peeringProperties(peering)}});
    }
    return record;
  }
  Document forward() override {
    return SwitchTraffic::disableUseRemoteGwInPeering(work_.subscriptionId, *work_.client, work_.vnet,
                                                      work_.exclude);
  }
  void inverse(const Document& record) override {
    SwitchTraffic::restoreUseRemoteGwInPeering(*work_.client, record.is_null() ? Document::array() : record);
  }
  void checkRecord(const Document& record) const override {
    requireList(record);
    for (std::size_t i = 0; i < record.size(); ++i) {
      requireEntry(record[i], i, {"localRgName", "localVnetName", "localPeeringName"}, {"localPeering"});
      const Document& flag = get(record[i]["localPeering"], "use_remote_gateways");
      if (!flag.is_null() && !flag.is_boolean())
        badRecord("entry " + std::to_string(i) + " use_remote_gateways is not true or false");
    }
  }
  // The operations report a peering they cannot read or write as an alert.
  bool alertsAreFailures() const override { return true; }
  Document merge(const Document& earlier, const Document& later) const override {
    return mergeKeyed(earlier, later, {"localRgName", "localVnetName", "localPeeringName"});
  }

 private:
  VnetWork& work_;
};

class DomainStep : public Step {
 public:
  explicit DomainStep(VnetWork& work) : work_(work) {}
  std::string name() const override { return "domain"; }
  std::string title() const override { return "Attach the spoke gateway to its security domain"; }
  bool enabled() const override {
    return truthy(get(work_.yaml, "configure_gw_name")) && !get(work_.yaml, "domain").is_null();
  }
  // The attachment the request asks for, saved before it is sent: a request without a reply may still
  // have been carried out.
  Document prepare() override {
    return {{"domain", get(work_.yaml, "domain")}, {"spoke_gw_name", get(work_.yaml, "spoke_gw_name")}};
  }
  Document forward() override {
    arm::res::Globals::yaml = work_.yaml;
    const std::string gateway = toText(get(work_.yaml, "spoke_gw_name"));
    const std::string domain = toText(get(work_.yaml, "domain"));
    Document record = prepare();
    record["attached"] = true;
    try {
      SwitchTraffic::attach_spoke_domain(true);
    } catch (const ControllerError& e) {
      // Already attached to this very domain (a forced switch again, or attached by hand): the change is
      // in place. The revert then detaches it only if a switch attached it.
      if (std::string(e.what()).find(gateway + " is already in security domain " + domain + ".") !=
          std::string::npos) {
        log()->info("  " + gateway + " is already in security domain " + domain + " -- nothing to change");
        record["attached"] = false;
        return record;
      }
      if (e.refused()) throw UnchangedError(e.what());
      throw;
    }
    return record;
  }
  void inverse(const Document& record) override {
    if (get(record, "attached") == false) {
      log()->info("- Leave " + toText(get(record, "spoke_gw_name")) + " in domain " +
                  toText(get(record, "domain")) + ": it was attached before the switch");
      return;
    }
    Document yaml = work_.yaml;
    // Detach from the domain the switch attached to, even if the input has changed since.
    for (const char* key : {"domain", "spoke_gw_name"}) {
      if (has(record, key)) yaml[key] = record[key];
    }
    yaml["configure_gw_name"] = true;
    arm::res::Globals::yaml = yaml;
    try {
      SwitchTraffic::attach_spoke_domain(false);
    } catch (const ControllerError& e) {
      // An attach that got no reply may never have happened: a detach the controller refuses then finds
      // the gateway as it was before the switch. An attach the controller confirmed must be undone.
      if (!e.refused() || get(record, "attached") == true) throw;
      log()->warn("  **Alert** the controller refused the detach (" + std::string(e.what()) +
                  "); the attach of the stopped switch had not been carried out -- skipped");
    }
  }
  Document merge(const Document& earlier, const Document& later) const override {
    if (!earlier.is_object()) return later;
    if (!later.is_object()) return earlier;
    Document merged = earlier;
    if (get(later, "attached") == true) merged["attached"] = true;
    return merged;
  }
  void checkRecord(const Document& record) const override {
    if (!record.is_object()) badRecord("is not a map");
    if (!get(record, "domain").is_primitive() || get(record, "domain").is_null())
      badRecord("has no \"domain\"");
    if (!get(record, "spoke_gw_name").is_string()) badRecord("has no text \"spoke_gw_name\"");
    if (has(record, "attached") && !record["attached"].is_boolean())
      badRecord("\"attached\" is not true or false");
  }

 private:
  VnetWork& work_;
};

}  // namespace

Document peeringProperties(const azure::VirtualNetworkPeering& peering) {
  Document properties = {{"id", peering.id}, {"name", peering.name}};
  auto flag = [&properties](const char* key, const std::optional<bool>& value) {
    if (value) properties[key] = *value;
  };
  flag("allow_virtual_network_access", peering.allow_virtual_network_access);
  flag("allow_forwarded_traffic", peering.allow_forwarded_traffic);
  flag("allow_gateway_transit", peering.allow_gateway_transit);
  flag("use_remote_gateways", peering.use_remote_gateways);
  if (peering.remote_virtual_network)
    properties["remote_virtual_network"] = {{"id", peering.remote_virtual_network->id}};
  return properties;
}

std::vector<std::unique_ptr<Step>> makeSteps(VnetWork& work) {
  std::vector<std::unique_ptr<Step>> steps;
  steps.push_back(std::make_unique<LockStep>(work));
  steps.push_back(std::make_unique<SubnetStep>(work));
  steps.push_back(std::make_unique<PropagationStep>(work));
  steps.push_back(std::make_unique<RemoteLockStep>(work));
  steps.push_back(std::make_unique<PeeringStep>(work));
  steps.push_back(std::make_unique<RemoteGatewayStep>(work));
  steps.push_back(std::make_unique<DomainStep>(work));
  return steps;
}

}  // namespace dm::driver
