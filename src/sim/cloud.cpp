// The simulated cloud's state: IDs, look-ups, reads, and the topology file.
#include "sim/cloud.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "dm/arm/res/case_insensitive.hpp"
#include "sim/etags.hpp"
#include "sim/handler.hpp"

namespace dm::sim {

using arm::res::ci_equal;

SimError::SimError(int status, std::string code, std::string message, Document details)
    : std::runtime_error("(" + code + ") " + message),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

azure::HttpResponse SimError::toResponse() const {
  if (details_.is_null()) return armError(status_, code_, message_);
  return jsonResponse(status_,
                      Document{{"error", {{"code", code_}, {"message", message_}, {"details", details_}}}});
}

std::optional<ResourceRef> ResourceRef::parse(const std::string& id) {
  std::vector<std::string> pieces = splitId(id.substr(0, id.find('?')));
  if (pieces.empty() || !pieces.front().empty()) return std::nullopt;
  pieces.erase(pieces.begin());
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();  // a trailing "/"
  for (const auto& piece : pieces) {
    if (piece.empty()) return std::nullopt;
  }
  const std::size_t n = pieces.size();
  if (n != 2 && n != 4 && n != 8 && n != 10) return std::nullopt;
  if (!ci_equal(pieces[0], "subscriptions")) return std::nullopt;
  ResourceRef ref;
  ref.subscription = pieces[1];
  if (n >= 4) {
    if (!ci_equal(pieces[2], "resourceGroups")) return std::nullopt;
    ref.resourceGroup = pieces[3];
  }
  if (n >= 8) {
    if (!ci_equal(pieces[4], "providers")) return std::nullopt;
    ref.provider = pieces[5];
    ref.type = pieces[6];
    ref.name = pieces[7];
  }
  if (n == 10) {
    ref.childType = pieces[8];
    ref.childName = pieces[9];
  }
  return ref;
}

std::string ResourceRef::groupId() const {
  return "/subscriptions/" + subscription + "/resourceGroups/" + resourceGroup;
}

std::string ResourceRef::topId() const {
  return groupId() + "/providers/" + provider + "/" + type + "/" + name;
}

std::string ResourceRef::fullType() const {
  return provider + "/" + type + (childType.empty() ? "" : "/" + childType);
}

bool sameLocation(const std::string& a, const std::string& b) {
  const auto squeeze = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c != ' ') out += c;
    }
    return toLower(out);
  };
  return squeeze(a) == squeeze(b);
}

namespace {

std::string textOf(const Document& body, std::string_view key) {
  const Document& value = get(body, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The list inside a VNet body that holds children of `childType`, or nullptr.
const char* childList(const std::string& childType) {
  if (ci_equal(childType, "subnets")) return "subnets";
  if (ci_equal(childType, "virtualNetworkPeerings")) return "virtualNetworkPeerings";
  return nullptr;
}

std::string typeOf(const Document& body) {
  const std::string id = textOf(body, "id");
  if (auto ref = ResourceRef::parse(id)) return ref->fullType();
  return {};
}

}  // namespace

Document* CloudState::find(const std::string& id) {
  for (auto& resource : resources) {
    if (ci_equal(textOf(resource, "id"), id)) return &resource;
  }
  return nullptr;
}

const Document* CloudState::find(const std::string& id) const {
  return const_cast<CloudState*>(this)->find(id);
}

Document* CloudState::findChild(const ResourceRef& ref) {
  const char* key = childList(ref.childType);
  Document* parent = find(ref.topId());
  if (!key || !parent) return nullptr;
  Document& list = (*parent)["properties"][key];
  if (!list.is_array()) return nullptr;
  for (auto& child : list) {
    if (ci_equal(textOf(child, "name"), ref.childName)) return &child;
  }
  return nullptr;
}

std::vector<const Document*> CloudState::ofType(const std::string& fullType) const {
  std::vector<const Document*> out;
  for (const auto& resource : resources) {
    if (ci_equal(typeOf(resource), fullType)) out.push_back(&resource);
  }
  return out;
}

bool CloudState::hasSubscription(const std::string& subscriptionId) const {
  for (const auto& entry : subscriptions) {
    if (ci_equal(textOf(entry, "subscriptionId"), subscriptionId)) return true;
  }
  return false;
}

bool CloudState::hasResourceGroup(const std::string& groupId) const {
  for (const auto& entry : resourceGroups) {
    if (ci_equal(textOf(entry, "id"), groupId)) return true;
  }
  return false;
}

void CloudState::relinkRouteTables() {
  std::map<std::string, Document> users;  // lower-case route table ID -> [{"id": subnet}]
  for (const auto& resource : resources) {
    const Document& subnets = get(get(resource, "properties"), "subnets");
    if (!ci_equal(typeOf(resource), "Microsoft.Network/virtualNetworks") || !subnets.is_array()) continue;
    for (const auto& subnet : subnets) {
      const std::string table = textOf(get(get(subnet, "properties"), "routeTable"), "id");
      if (!table.empty()) users[toLower(table)].push_back(Document{{"id", textOf(subnet, "id")}});
    }
  }
  for (auto& resource : resources) {
    if (!ci_equal(typeOf(resource), "Microsoft.Network/routeTables")) continue;
    Document& props = resource["properties"];
    if (!props.is_object()) props = Document::object();
    auto it = users.find(toLower(textOf(resource, "id")));
    if (it == users.end()) {
      props.erase("subnets");
    } else {
      props["subnets"] = it->second;
    }
  }
}

void CloudState::requireScope(const ResourceRef& ref) const {
  if (!hasSubscription(ref.subscription)) {
    throw SimError(404, "SubscriptionNotFound",
                   "The subscription '" + ref.subscription + "' could not be found.");
  }
  if (!ref.resourceGroup.empty() && !hasResourceGroup(ref.groupId())) {
    throw SimError(404, "ResourceGroupNotFound",
                   "Resource group '" + ref.resourceGroup + "' could not be found.");
  }
}

void SimCloud::addBeforeRule(ChangeRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  before_.push_back(std::move(rule));
}

void SimCloud::addAfterRule(ChangeRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  after_.push_back(std::move(rule));
}

namespace {

SimError notFound(const ResourceRef& ref) {
  return SimError(404, "ResourceNotFound",
                  "The Resource '" + ref.provider + "/" + ref.type + "/" + ref.name +
                      "' under resource group '" + ref.resourceGroup +
                      "' was not found. For more details please go to " +
                      "https://aka.ms/ARMResourceNotFoundFix");
}

}  // namespace

Document SimCloud::get(const std::string& id) const {
  const auto ref = ResourceRef::parse(id);
  if (!ref || ref->name.empty())
    throw SimError(400, "InvalidResourceId", "'" + id + "' is not a resource ID.");
  std::lock_guard<std::mutex> lock(mutex_);
  state_.requireScope(*ref);
  const Document* top = state_.find(ref->topId());
  if (!top) throw notFound(*ref);
  if (!ref->isChild()) return *top;
  if (!childList(ref->childType)) {
    throw SimError(400, "InvalidResourceType",
                   "The resource type '" + ref->fullType() + "' is not supported.");
  }
  const Document* child = const_cast<CloudState&>(state_).findChild(*ref);
  if (!child) throw SimError(404, "NotFound", "Resource " + id + " not found.");
  return *child;
}

std::vector<Document> SimCloud::list(const std::string& scope, const std::string& fullType) const {
  const auto ref = ResourceRef::parse(scope);
  if (!ref) throw SimError(400, "InvalidResourceId", "'" + scope + "' is not a scope.");
  std::lock_guard<std::mutex> lock(mutex_);
  state_.requireScope(*ref);
  std::vector<Document> out;
  if (!ref->name.empty()) {  // children of one resource
    const Document* parent = state_.find(ref->topId());
    if (!parent) throw notFound(*ref);
    const auto slash = fullType.rfind('/');
    const char* key = childList(fullType.substr(slash == std::string::npos ? 0 : slash + 1));
    const Document& children = key ? dm::get(dm::get(*parent, "properties"), key) : Document();
    if (children.is_array()) out.assign(children.begin(), children.end());
    return out;
  }
  for (const Document* resource : state_.ofType(fullType)) {
    const auto at = ResourceRef::parse(textOf(*resource, "id"));
    if (!ci_equal(at->subscription, ref->subscription)) continue;
    if (!ref->resourceGroup.empty() && !ci_equal(at->resourceGroup, ref->resourceGroup)) continue;
    out.push_back(*resource);
  }
  return out;
}

// ---- topology file ----

namespace {

std::invalid_argument badTopology(const std::string& what) {
  return std::invalid_argument("topology: " + what);
}

void addSubscription(CloudState& state, const std::string& id) {
  if (!state.hasSubscription(id)) state.subscriptions.push_back(Document{{"subscriptionId", id}});
}

void addGroup(CloudState& state, const ResourceRef& ref, const std::string& location) {
  addSubscription(state, ref.subscription);
  if (state.hasResourceGroup(ref.groupId())) return;
  Document group = {{"id", ref.groupId()}, {"name", ref.resourceGroup}};
  if (!location.empty()) group["location"] = location;
  state.resourceGroups.push_back(std::move(group));
}

// Fills the ID and type of every subnet and peering inside a VNet body from their names.
void completeChildren(Document& vnet, const std::string& vnetId) {
  for (const char* key : {"subnets", "virtualNetworkPeerings"}) {
    Document& list = vnet["properties"][key];
    if (list.is_null()) {
      vnet["properties"].erase(key);
      continue;
    }
    if (!list.is_array())
      throw badTopology("properties." + std::string(key) + " of " + vnetId + " is not a list");
    for (auto& child : list) {
      const std::string name = textOf(child, "name");
      if (name.empty()) throw badTopology("a child of " + vnetId + " has no name");
      if (!has(child, "id")) child["id"] = vnetId + "/" + key + "/" + name;
      if (!has(child, "type")) child["type"] = std::string("Microsoft.Network/virtualNetworks/") + key;
    }
  }
}

}  // namespace

void SimCloud::load(const Document& topology) {
  if (!topology.is_object()) throw badTopology("the document is not a JSON object");
  CloudState state;
  for (const auto& [key, value] : topology.items()) {
    if (key != "subscriptions" && key != "resourceGroups" && key != "resources" && key != "locks") {
      state.otherSections[key] = value;
    }
  }
  for (const auto& entry : dm::get(topology, "subscriptions")) {
    const std::string id = entry.is_string() ? entry.get<std::string>() : textOf(entry, "subscriptionId");
    if (id.empty()) throw badTopology("a subscription without subscriptionId: " + entry.dump());
    if (!state.hasSubscription(id)) {
      state.subscriptions.push_back(entry.is_string() ? Document{{"subscriptionId", id}} : entry);
    }
  }
  for (const auto& entry : dm::get(topology, "resourceGroups")) {
    const auto ref = ResourceRef::parse(textOf(entry, "id"));
    if (!ref || ref->resourceGroup.empty() || !ref->name.empty()) {
      throw badTopology("a resource group without a valid id: " + entry.dump());
    }
    addSubscription(state, ref->subscription);
    if (!state.hasResourceGroup(ref->groupId())) {
      Document group = entry;
      if (!has(group, "name")) group["name"] = ref->resourceGroup;
      state.resourceGroups.push_back(std::move(group));
    }
  }
  for (const auto& entry : dm::get(topology, "resources")) {
    const std::string id = textOf(entry, "id");
    const auto ref = ResourceRef::parse(id);
    if (!ref || ref->name.empty() || ref->isChild())
      throw badTopology("a resource without a valid id: " + id);
    if (state.find(id)) throw badTopology("the resource " + id + " appears twice");
    Document body = entry;
    if (!has(body, "name")) body["name"] = ref->name;
    if (!has(body, "type")) body["type"] = ref->provider + "/" + ref->type;
    if (!dm::get(body, "properties").is_object()) body["properties"] = Document::object();
    if (ci_equal(ref->fullType(), "Microsoft.Network/virtualNetworks")) completeChildren(body, id);
    fillServerDefaults(ref->fullType(), body);
    addMissingEtags(body);
    addGroup(state, *ref, textOf(body, "location"));
    state.resources.push_back(std::move(body));
  }
  // Every subnet's route table must exist in the same subscription and region, as Azure guarantees.
  for (const Document* vnet : state.ofType("Microsoft.Network/virtualNetworks")) {
    for (const auto& subnet : dm::get(dm::get(*vnet, "properties"), "subnets")) {
      const std::string table = textOf(dm::get(dm::get(subnet, "properties"), "routeTable"), "id");
      if (table.empty()) continue;
      const Document* found = state.find(table);
      if (!found || !ci_equal(typeOf(*found), "Microsoft.Network/routeTables")) {
        throw badTopology("the subnet " + textOf(subnet, "id") + " references the route table " + table +
                          ", which is not in the topology");
      }
      if (!ci_equal(ResourceRef::parse(table)->subscription,
                    ResourceRef::parse(textOf(*vnet, "id"))->subscription) ||
          !sameLocation(textOf(*found, "location"), textOf(*vnet, "location"))) {
        throw badTopology("the subnet " + textOf(subnet, "id") + " references the route table " + table +
                          " of another subscription or region");
      }
    }
  }
  for (const auto& entry : dm::get(topology, "locks")) {
    try {
      state.locks.put(SimLock::fromJson(entry));
    } catch (const std::invalid_argument& e) {
      throw badTopology(std::string("a lock: ") + e.what());
    }
  }
  state.relinkRouteTables();
  for (auto& resource : state.resources) {
    if (!ci_equal(typeOf(resource), "Microsoft.Network/virtualNetworks")) continue;
    Document& peerings = resource["properties"]["virtualNetworkPeerings"];
    if (!peerings.is_array()) {
      if (peerings.is_null()) resource["properties"].erase("virtualNetworkPeerings");
      continue;
    }
    for (auto& peering : peerings) completePeering(state, peering, false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(state);
}

void SimCloud::loadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("topology: cannot read " + path);
  const Document topology = Document::parse(in, nullptr, false);
  if (topology.is_discarded()) throw std::invalid_argument("topology: " + path + " is not valid JSON");
  load(topology);
}

Document SimCloud::topology() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Document out = Document::object();
  out["subscriptions"] = state_.subscriptions;
  out["resourceGroups"] = state_.resourceGroups;
  out["resources"] = Document::array();
  for (const auto& resource : state_.resources) out["resources"].push_back(resource);
  out["locks"] = Document::array();
  for (const auto& lock : state_.locks.all()) out["locks"].push_back(lock.toJson());
  for (const auto& [key, value] : state_.otherSections.items()) out[key] = value;
  return out;
}

void SimCloud::saveFile(const std::string& path) const {
  const std::string text = topology().dump(2) + "\n";
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

}  // namespace dm::sim
