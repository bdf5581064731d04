// Writes to the simulated cloud (ARM PUT and DELETE) and the rules Azure applies to them.
#include "dm/arm/res/case_insensitive.hpp"
#include "sim/cloud.hpp"
#include "sim/etags.hpp"

namespace dm::sim {

using arm::res::ci_equal;

namespace {

constexpr const char* VNET_TYPE = "Microsoft.Network/virtualNetworks";
constexpr const char* ROUTE_TABLE_TYPE = "Microsoft.Network/routeTables";

std::string textOf(const Document& body, std::string_view key) {
  const Document& value = get(body, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

const Document& propertiesOf(const Document& body) { return get(body, "properties"); }

// `incoming`'s members, in the order `existing` had them, new ones after: a write that changes one
// member leaves the stored body's order as it was, so a change undone compares equal to the start.
Document inExistingOrder(const Document& existing, const Document& incoming) {
  if (!existing.is_object() || !incoming.is_object()) return incoming;
  Document out = Document::object();
  for (const auto& [key, value] : existing.items()) {
    if (incoming.contains(key)) out[key] = incoming[key];
  }
  for (const auto& [key, value] : incoming.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

// A lock refusal comes as a ready reply; turn it back into the error it carries.
SimError errorFrom(const azure::HttpResponse& response) {
  const Document body = Document::parse(response.body, nullptr, false);
  const Document& error = get(body, "error");
  return SimError(response.status, textOf(error, "code"), textOf(error, "message"));
}

// A subnet may only use an existing route table of its own subscription and region.
void checkRouteTableReference(const CloudState& state, const std::string& subnetId, const Document& subnet,
                              const Document& vnet) {
  const std::string table = textOf(get(propertiesOf(subnet), "routeTable"), "id");
  if (!has(propertiesOf(subnet), "routeTable")) return;
  const Document* found = table.empty() ? nullptr : state.find(table);
  const auto tableRef = ResourceRef::parse(table);
  if (!found || !tableRef || !ci_equal(tableRef->fullType(), ROUTE_TABLE_TYPE)) {
    throw SimError(400, "InvalidResourceReference",
                   "Resource " + table + " referenced by resource " + subnetId +
                       " was not found. Please make sure that the referenced resource exists, and that both "
                       "resources are in the same region.");
  }
  const auto subnetRef = ResourceRef::parse(subnetId);
  if (!ci_equal(tableRef->subscription, subnetRef->subscription)) {
    throw SimError(
        400, "InvalidResourceReference",
        "Resource " + table + " referenced by resource " + subnetId +
            " is in another subscription. A subnet can only use a route table of its own subscription.");
  }
  if (!sameLocation(textOf(*found, "location"), textOf(vnet, "location"))) {
    throw SimError(400, "InvalidResourceReference",
                   "Resource " + table + " referenced by resource " + subnetId + " is in region '" +
                       textOf(*found, "location") + "' but the virtual network is in region '" +
                       textOf(vnet, "location") + "'. Both resources must be in the same region.");
  }
}

// A child as stored: name, id, properties and type, in the order the stored child had them.
Document storedChild(const std::string& id, const std::string& name, Document props, const Document* existing,
                     const std::string& list) {
  Document stored = {{"name", name},
                     {"id", id},
                     {"properties", Document::object()},
                     {"type", std::string(VNET_TYPE) + "/" + list}};
  if (existing && existing->contains("etag")) stored["etag"] = (*existing)["etag"];
  stored["properties"] = existing ? inExistingOrder(propertiesOf(*existing), props) : std::move(props);
  return existing ? inExistingOrder(*existing, stored) : stored;
}

// The subnet as stored: the request's properties (ARM PUT replaces, it does not merge), with the
// server-managed members kept.
Document storedSubnet(const std::string& id, const std::string& name, const Document& request,
                      const Document* existing) {
  if (!propertiesOf(request).is_object()) {
    throw SimError(400, "InvalidRequestFormat", "Cannot parse the request: the subnet has no properties.");
  }
  const Document& props = propertiesOf(request);
  if (!get(props, "addressPrefix").is_string() && !get(props, "addressPrefixes").is_array()) {
    throw SimError(400, "NoAddressPrefixOrPoolProvided",
                   "Subnet " + id + " must have an addressPrefix or addressPrefixes.");
  }
  Document newProps = props;
  newProps["provisioningState"] = "Succeeded";
  for (const char* managed : {"ipConfigurations", "purpose"}) {
    newProps.erase(managed);
    if (existing && has(propertiesOf(*existing), managed))
      newProps[managed] = (*existing)["properties"][managed];
  }
  // A delegation's actions are the service's to say: a client that leaves them out (they are read-only) keeps
  // those the server gave the same service.
  if (existing && newProps["delegations"].is_array()) {
    for (auto& delegation : newProps["delegations"]) {
      const Document& service = get(get(delegation, "properties"), "serviceName");
      if (!delegation.is_object() || has(get(delegation, "properties"), "actions")) continue;
      for (const auto& old : get(propertiesOf(*existing), "delegations")) {
        const Document& oldActions = get(get(old, "properties"), "actions");
        if (get(get(old, "properties"), "serviceName") == service && oldActions.is_array()) {
          delegation["properties"]["actions"] = oldActions;
        }
      }
    }
  }
  Document stored = storedChild(id, name, std::move(newProps), existing, "subnets");
  fillServerDefaults(stored["type"].get<std::string>(), stored);
  return stored;
}

Document storedPeering(const std::string& id, const std::string& name, const Document& request,
                       const Document* existing) {
  if (!propertiesOf(request).is_object()) {
    throw SimError(400, "InvalidRequestFormat", "Cannot parse the request: the peering has no properties.");
  }
  Document props = propertiesOf(request);
  props["provisioningState"] = "Succeeded";
  Document stored = storedChild(id, name, std::move(props), existing, "virtualNetworkPeerings");
  fillServerDefaults(stored["type"].get<std::string>(), stored);
  return stored;
}

// A top-level resource as stored: canonical name, id and type first, then what the request gave.
Document storedTopLevel(const ResourceRef& ref, const std::string& id, const Document& request,
                        const Document* existing) {
  if (!request.is_object()) throw SimError(400, "InvalidRequestFormat", "Cannot parse the request body.");
  const std::string location = textOf(request, "location");
  if (location.empty())
    throw SimError(400, "LocationRequired", "The location property is required for this definition.");
  if (existing && !sameLocation(textOf(*existing, "location"), location)) {
    throw SimError(400, "InvalidResourceLocation",
                   "The resource '" + ref.name + "' already exists in location '" +
                       textOf(*existing, "location") + "' in resource group '" + ref.resourceGroup +
                       "'. A resource with the same name cannot be created in location '" + location +
                       "'. Please select a new resource name.");
  }
  Document stored = {{"name", existing ? textOf(*existing, "name") : ref.name},
                     {"id", id},
                     {"type", existing ? textOf(*existing, "type") : ref.provider + "/" + ref.type},
                     {"location", existing ? textOf(*existing, "location") : location}};
  for (const auto& [key, value] : request.items()) {
    if (key != "name" && key != "id" && key != "type" && key != "location" && key != "etag")
      stored[key] = value;
  }
  Document& props = stored["properties"];
  if (!props.is_object()) props = Document::object();
  props["provisioningState"] = "Succeeded";
  fillServerDefaults(ref.provider + "/" + ref.type, stored);
  if (!existing) return stored;
  props = inExistingOrder(propertiesOf(*existing), props);
  return inExistingOrder(*existing, stored);
}

}  // namespace

SimCloud::SimCloud() {
  before_.push_back([](CloudState& state, const Change& change) {
    if (auto refusal = state.locks.refusal(change.method, change.id)) throw errorFrom(*refusal);
  });
  installPeeringRules(*this);
}

Document SimCloud::put(const std::string& id, const Document& body, bool* created,
                       const std::optional<std::string>& ifMatch) {
  const auto ref = ResourceRef::parse(id);
  if (!ref || ref->name.empty())
    throw SimError(400, "InvalidResourceId", "'" + id + "' is not a resource ID.");
  std::lock_guard<std::mutex> lock(mutex_);
  return putLocked(*ref, id, body, created, ifMatch);
}

Document SimCloud::putLocked(const ResourceRef& ref, const std::string& id, const Document& body,
                             bool* created, const std::optional<std::string>& ifMatch) {
  state_.requireScope(ref);
  const std::vector<Document> before = state_.resources;
  Change change{"PUT", ref, id, nullptr};
  Document* top = state_.find(ref.topId());
  if (ref.isChild()) {
    const char* key = ci_equal(ref.childType, "subnets")                  ? "subnets"
                      : ci_equal(ref.childType, "virtualNetworkPeerings") ? "virtualNetworkPeerings"
                                                                          : nullptr;
    if (!key || !ci_equal(ref.provider + "/" + ref.type, VNET_TYPE)) {
      throw SimError(400, "InvalidResourceType",
                     "The resource type '" + ref.fullType() + "' is not supported.");
    }
    if (!top) {
      throw SimError(404, "ResourceNotFound",
                     "The Resource '" + ref.provider + "/" + ref.type + "/" + ref.name +
                         "' under resource group '" + ref.resourceGroup + "' was not found.");
    }
    const Document* existing = state_.findChild(ref);
    const std::string canonical =
        existing ? textOf(*existing, "id") : textOf(*top, "id") + "/" + key + "/" + ref.childName;
    const std::string name = existing ? textOf(*existing, "name") : ref.childName;
    change.id = canonical;
    checkIfMatch(existing, ifMatch, canonical);
    if (std::string(key) == "subnets") {
      change.body = storedSubnet(canonical, name, body, existing);
      checkRouteTableReference(state_, canonical, change.body, *top);
    } else {
      change.body = storedPeering(canonical, name, body, existing);
    }
    for (const auto& rule : before_) rule(state_, change);
    top = state_.find(ref.topId());  // a rule may have changed the list
    Document* slot = state_.findChild(ref);
    if (slot) {
      *slot = change.body;
    } else {
      Document& list = (*top)["properties"][key];
      if (!list.is_array()) list = Document::array();
      list.push_back(change.body);
    }
    if (created) *created = existing == nullptr;
  } else {
    const Document* existing = top;
    change.id = existing ? textOf(*existing, "id") : ref.topId();
    checkIfMatch(existing, ifMatch, change.id);
    change.body = storedTopLevel(ref, change.id, body, existing);
    if (ci_equal(ref.provider + "/" + ref.type, VNET_TYPE)) {
      Document& props = change.body["properties"];
      // Subnets come with the VNet body or stay as they are; peerings are written on their own.
      if (props.contains("subnets") && props["subnets"].is_array()) {
        Document subnets = Document::array();
        for (const auto& subnet : props["subnets"]) {
          const std::string name = textOf(subnet, "name");
          if (name.empty())
            throw SimError(400, "InvalidRequestFormat", "A subnet in the request has no name.");
          const Document* old = nullptr;
          if (existing) {
            for (const auto& candidate : dm::get(propertiesOf(*existing), "subnets")) {
              if (ci_equal(textOf(candidate, "name"), name)) old = &candidate;
            }
          }
          const std::string subnetId = old ? textOf(*old, "id") : change.id + "/subnets/" + name;
          subnets.push_back(storedSubnet(subnetId, old ? textOf(*old, "name") : name, subnet, old));
          checkRouteTableReference(state_, subnetId, subnets.back(), change.body);
        }
        props["subnets"] = std::move(subnets);
      } else if (existing && has(propertiesOf(*existing), "subnets")) {
        props["subnets"] = (*existing)["properties"]["subnets"];
      }
      props.erase("virtualNetworkPeerings");
      if (existing && has(propertiesOf(*existing), "virtualNetworkPeerings")) {
        props["virtualNetworkPeerings"] = (*existing)["properties"]["virtualNetworkPeerings"];
      }
    }
    if (ci_equal(ref.provider + "/" + ref.type, ROUTE_TABLE_TYPE)) {
      // Who uses the table is the server's to say; relinking below fills it in.
      Document& props = change.body["properties"];
      props.erase("subnets");
      if (existing && has(propertiesOf(*existing), "subnets")) {
        props["subnets"] = (*existing)["properties"]["subnets"];
        props = inExistingOrder(propertiesOf(*existing), props);
      }
    }
    for (const auto& rule : before_) rule(state_, change);
    if (Document* slot = state_.find(change.id)) {
      *slot = change.body;
    } else {
      state_.resources.push_back(change.body);
    }
    if (created) *created = existing == nullptr;
  }
  state_.relinkRouteTables();
  for (const auto& rule : after_) rule(state_, change);
  refreshEtags(before, state_.resources, change.id);
  Document result = ref.isChild() ? *state_.findChild(ref) : *state_.find(change.id);
  return result;
}

bool SimCloud::remove(const std::string& id, const std::optional<std::string>& ifMatch) {
  const auto ref = ResourceRef::parse(id);
  if (!ref || ref->name.empty())
    throw SimError(400, "InvalidResourceId", "'" + id + "' is not a resource ID.");
  std::lock_guard<std::mutex> lock(mutex_);
  return removeLocked(*ref, id, ifMatch);
}

bool SimCloud::removeLocked(const ResourceRef& ref, const std::string& id,
                            const std::optional<std::string>& ifMatch) {
  state_.requireScope(ref);
  const std::vector<Document> before = state_.resources;
  Change change{"DELETE", ref, id, nullptr};
  if (ref.isChild()) {
    Document* child = state_.findChild(ref);
    if (ifMatch) checkIfMatch(child, ifMatch, id);
    if (!child) return false;
    change.id = textOf(*child, "id");
    change.body = *child;
    const Document& inUse = dm::get(propertiesOf(*child), "ipConfigurations");
    if (ci_equal(ref.childType, "subnets") && inUse.is_array() && !inUse.empty()) {
      throw SimError(
          400, "InUseSubnetCannotBeDeleted",
          "Subnet " + ref.childName + " is in use by " + textOf(inUse[0], "id") + " and cannot be deleted.");
    }
    for (const auto& rule : before_) rule(state_, change);
    Document& list = (*state_.find(
        ref.topId()))["properties"]
                     [ci_equal(ref.childType, "subnets") ? "subnets" : "virtualNetworkPeerings"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (ci_equal(textOf(*it, "id"), change.id)) {
        list.erase(it);
        break;
      }
    }
  } else {
    Document* top = state_.find(id);
    if (ifMatch) checkIfMatch(top, ifMatch, id);
    if (!top) return false;
    change.id = textOf(*top, "id");
    change.body = *top;
    if (ci_equal(ref.provider + "/" + ref.type, ROUTE_TABLE_TYPE)) {
      const Document& users = dm::get(propertiesOf(*top), "subnets");
      if (users.is_array() && !users.empty()) {
        throw SimError(400, "InUseRouteTableCannotBeDeleted",
                       "Route table " + change.id + " is in use and cannot be deleted.");
      }
    }
    for (const auto& rule : before_) rule(state_, change);
    for (auto it = state_.resources.begin(); it != state_.resources.end(); ++it) {
      if (ci_equal(textOf(*it, "id"), change.id)) {
        state_.resources.erase(it);
        break;
      }
    }
  }
  state_.relinkRouteTables();
  for (const auto& rule : after_) rule(state_, change);
  refreshEtags(before, state_.resources, change.id);
  return true;
}

}  // namespace dm::sim
