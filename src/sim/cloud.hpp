#pragma once
// The simulated cloud: one in-memory model of the Azure resources the switching stage touches, with the
// rules Azure enforces on them and Azure's error codes. Served in-process (tests) and over HTTPS (dm-armsim)
// by the same ArmHandler.
//
// Topology file (JSON, resources in the Azure REST shape):
//   {
//     "subscriptions":  [{"subscriptionId": "...", "displayName": "..."}, ...],   (or plain ID texts)
//     "resourceGroups": [{"id": "/subscriptions/<s>/resourceGroups/<rg>", "location": "westus"}, ...],
//     "resources":      [<ARM body with "id">, ...],   VNets (subnets and peerings inside, as Azure
//                        returns them), route tables, gateways, NSGs, ...; an "etag" is given to each
//                        resource, subnet and peering that has none
//     "locks":          [<ARM lock body whose id carries its scope>, ...],
//     <any other section>: kept as it was and written back (e.g. "principals")
//   }
// Subscriptions and resource groups named by a resource's ID exist even when their section leaves them out.
// Route tables' "subnets" back-references are derived from the subnets, never taken from the file.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"
#include "sim/locks.hpp"

namespace dm::sim {

/// A request Azure refuses: HTTP status, ARM error code and message. what() reads "(Code) Message".
class SimError : public std::runtime_error {
 public:
  /// `details`: a list of {"code","message"} that ARM adds to some errors; null for none.
  SimError(int status, std::string code, std::string message, Document details = nullptr);
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  /// The ARM reply: the status with {"error":{"code","message"[,"details"]}}.
  azure::HttpResponse toResponse() const;

 private:
  int status_;
  std::string code_;
  std::string message_;
  Document details_;
};

/// The pieces of a resource ID this cloud understands:
/// /subscriptions/{s}[/resourceGroups/{rg}[/providers/{ns}/{type}/{name}[/{childType}/{childName}]]]
struct ResourceRef {
  std::string subscription;
  std::string resourceGroup;
  std::string provider;  // "Microsoft.Network"
  std::string type;      // "virtualNetworks"
  std::string name;
  std::string childType;  // "subnets", "virtualNetworkPeerings" or empty
  std::string childName;

  /// Parses an ID (path); nullopt when it has another form.
  static std::optional<ResourceRef> parse(const std::string& id);
  /// "/subscriptions/s/resourceGroups/rg"
  std::string groupId() const;
  /// The top-level resource's ID (without the child part).
  std::string topId() const;
  /// "Microsoft.Network/virtualNetworks" or "Microsoft.Network/virtualNetworks/subnets".
  std::string fullType() const;
  bool isChild() const { return !childType.empty(); }
};

/// The whole state. Reached only under the cloud's lock (SimCloud::withState); the members are plain data
/// so that rule sets in other files can read and change them.
struct CloudState {
  Document subscriptions = Document::array();   // [{"subscriptionId", "displayName"?}]
  Document resourceGroups = Document::array();  // [{"id", "name", "location"?}]
  std::vector<Document> resources;              // top-level ARM bodies, in creation order
  SimLocks locks;
  Document otherSections = Document::object();  // topology sections this model does not read

  /// The top-level resource with this ID (without regard to case), or nullptr.
  Document* find(const std::string& id);
  const Document* find(const std::string& id) const;
  /// The subnet or peering with this child ID inside its VNet, or nullptr.
  Document* findChild(const ResourceRef& ref);
  /// Every top-level resource of `fullType` ("Microsoft.Network/virtualNetworkGateways"), in order.
  std::vector<const Document*> ofType(const std::string& fullType) const;
  bool hasSubscription(const std::string& subscriptionId) const;
  bool hasResourceGroup(const std::string& groupId) const;
  /// Throws SimError 404 (SubscriptionNotFound, ResourceGroupNotFound) when `ref`'s scope does not exist.
  void requireScope(const ResourceRef& ref) const;
  /// Rebuilds every route table's properties.subnets from the subnets that reference it.
  void relinkRouteTables();
};

/// A write about to happen or just done, as rule sets see it.
struct Change {
  std::string method;  // "PUT" or "DELETE"
  ResourceRef ref;
  std::string id;  // canonical ID (the stored case when the resource exists)
  Document body;   // PUT: the body as it will be stored (after: as stored); DELETE: the old body
};

/// A rule set's hook: throw SimError to refuse a write (before) or adjust related resources (after).
using ChangeRule = std::function<void(CloudState&, const Change&)>;

class SimCloud {
 public:
  /// An empty cloud with Azure's standing rules (locks, peering rules).
  SimCloud();
  SimCloud(const SimCloud&) = delete;
  SimCloud& operator=(const SimCloud&) = delete;

  /// Replaces the state with a topology document. Throws std::invalid_argument naming the bad entry
  /// (a resource without an ID, a subnet referencing a route table that does not exist, ...).
  void load(const Document& topology);
  /// Reads a topology file; throws std::invalid_argument (also for unreadable or malformed JSON).
  void loadFile(const std::string& path);
  /// The state as a topology document (what load() takes back).
  Document topology() const;
  /// Writes topology() to `path` atomically (temporary file, then rename). Throws std::runtime_error.
  void saveFile(const std::string& path) const;

  /// The resource (top-level or child) as ARM returns it. Throws SimError 404 (ResourceNotFound for a
  /// top-level resource or its parent, NotFound for a child, SubscriptionNotFound, ResourceGroupNotFound).
  Document get(const std::string& id) const;
  /// The resources of `fullType` under `scope` (a subscription, resource group or, for children, a VNet ID).
  /// Throws SimError 404 when the scope does not exist.
  std::vector<Document> list(const std::string& scope, const std::string& fullType) const;
  /// Creates or replaces (ARM PUT). Returns the stored body; `created` tells whether it is new.
  /// Throws SimError with Azure's status and code when Azure would refuse the request, 412 when `ifMatch`
  /// is given and does not match the resource's etag (sim/etags.hpp). Every write renews the etags of
  /// what it changed.
  Document put(const std::string& id, const Document& body, bool* created = nullptr,
               const std::optional<std::string>& ifMatch = std::nullopt);
  /// Deletes (ARM DELETE). Returns false when there was nothing to delete (Azure answers 204).
  /// Throws SimError when a rule refuses (a lock, a route table still in use, ...) or `ifMatch` fails.
  bool remove(const std::string& id, const std::optional<std::string>& ifMatch = std::nullopt);

  /// Runs `action` on the state under the cloud's lock and returns its result.
  template <class F>
  auto withState(F&& action) -> decltype(action(std::declval<CloudState&>())) {
    std::lock_guard<std::mutex> lock(mutex_);
    return action(state_);
  }
  template <class F>
  auto withState(F&& action) const -> decltype(action(std::declval<const CloudState&>())) {
    std::lock_guard<std::mutex> lock(mutex_);
    return action(state_);
  }

  /// Adds a check run before every write (in the order added), under the lock.
  void addBeforeRule(ChangeRule rule);
  /// Adds a step run after every write, under the lock.
  void addAfterRule(ChangeRule rule);

 private:
  Document putLocked(const ResourceRef& ref, const std::string& id, const Document& body, bool* created,
                     const std::optional<std::string>& ifMatch);
  bool removeLocked(const ResourceRef& ref, const std::string& id, const std::optional<std::string>& ifMatch);

  mutable std::mutex mutex_;
  CloudState state_;
  std::vector<ChangeRule> before_;
  std::vector<ChangeRule> after_;
};

/// Installs the peering rules (state of both ends, remote VNet, gateway transit) on `cloud`; called by
/// the SimCloud constructor.
void installPeeringRules(SimCloud& cloud);

/// Fills in what Azure computes on a peering: remoteVirtualNetworkAddressSpace, remoteAddressSpace (the
/// remote subnets' prefixes for a subnet-level peering) and peeringSyncLevel, from the remote VNet.
/// `always` false fills only what the body lacks (a loaded topology keeps what it says).
void completePeering(const CloudState& state, Document& peering, bool always);

/// Fills the properties the network provider always returns with their defaults where `body` (of the resource
/// type `fullType`, e.g. "Microsoft.Network/virtualNetworks/subnets") leaves them out; a VNet's subnets and
/// peerings too.
void fillServerDefaults(const std::string& fullType, Document& body);

/// Compares locations as Azure does ("West US" and "westus" are one region).
bool sameLocation(const std::string& a, const std::string& b);

}  // namespace dm::sim
