// Reading model objects from ARM bodies and writing them back without losing what we do not model.
//
// toJson() starts from the body an object was read from and writes a member only when it differs from
// what that body already says, so an untouched object comes back byte for byte and a changed one keeps
// every property we never look at (NSG, service endpoints, delegations, routes, ...).
#include "dm/azure/models.hpp"

namespace dm::azure {
namespace {

const Document& properties(const Document& body) { return get(body, "properties"); }

std::string text(const Document& body, std::string_view key) {
  const Document& value = get(body, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<bool> flag(const Document& props, std::string_view key) {
  const Document& value = get(props, key);
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> optionalText(const Document& props, std::string_view key) {
  const Document& value = get(props, key);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<SubResource> reference(const Document& props, std::string_view key) {
  const Document& value = get(props, key);
  if (value.is_object() && get(value, "id").is_string()) return SubResource{value["id"].get<std::string>()};
  return std::nullopt;
}

Document tagsOf(const Document& body) {
  const Document& value = get(body, "tags");
  return value.is_object() ? value : Document::object();
}

Document& propertiesFor(Document& body) {
  if (!body.is_object()) body = Document::object();
  Document& props = body["properties"];
  if (!props.is_object()) props = Document::object();
  return props;
}

// Writes a top-level text member unless the body already holds that value; an empty text that the body
// never had stays absent.
void putText(Document& body, const char* key, const std::string& value, const std::string& was) {
  if (value == was && (has(body, key) || value.empty())) return;
  body[key] = value;
}

void putTags(Document& body, const Document& tags) {
  if (tagsOf(body) == tags && (has(body, "tags") || tags.empty())) return;
  body["tags"] = tags;
}

void putFlag(Document& body, const char* key, const std::optional<bool>& value) {
  if (flag(properties(body), key) == value) return;
  if (value) {
    propertiesFor(body)[key] = *value;
  } else {
    propertiesFor(body).erase(key);
  }
}

void putReference(Document& body, const char* key, const std::optional<SubResource>& value) {
  const auto was = reference(properties(body), key);
  if (was.has_value() == value.has_value() && (!was || was->id == value->id)) return;
  if (value) {
    propertiesFor(body)[key] = Document{{"id", value->id}};
  } else {
    propertiesFor(body).erase(key);
  }
}

// Writes a list of child objects (each already lossless on its own) unless it matches the body.
template <class T>
void putChildren(Document& body, const char* key, const std::vector<T>& children) {
  Document list = Document::array();
  for (const auto& child : children) list.push_back(child.toJson());
  const Document& was = get(properties(body), key);
  if (was == list || (was.is_null() && list.empty())) return;
  propertiesFor(body)[key] = std::move(list);
}

template <class T>
std::vector<T> childrenOf(const Document& props, std::string_view key) {
  std::vector<T> out;
  const Document& list = get(props, key);
  if (list.is_array()) {
    for (const auto& item : list) out.push_back(T::fromJson(item));
  }
  return out;
}

}  // namespace

RouteTable RouteTable::fromJson(const Document& body) {
  RouteTable table;
  table.id = text(body, "id");
  table.name = text(body, "name");
  table.location = text(body, "location");
  table.tags = tagsOf(body);
  const Document& props = properties(body);
  table.disable_bgp_route_propagation = flag(props, "disableBgpRoutePropagation");
  const Document& subnets = get(props, "subnets");
  if (subnets.is_array()) {
    for (const auto& item : subnets) {
      if (get(item, "id").is_string()) table.subnets.push_back(SubResource{item["id"].get<std::string>()});
    }
  }
  table.raw = body.is_object() ? body : Document::object();
  return table;
}

Document RouteTable::toJson() const {
  Document body = raw;
  const RouteTable was = fromJson(raw);
  putText(body, "id", id, was.id);
  putText(body, "name", name, was.name);
  putText(body, "location", location, was.location);
  putTags(body, tags);
  putFlag(body, "disableBgpRoutePropagation", disable_bgp_route_propagation);
  bool sameSubnets = was.subnets.size() == subnets.size();
  for (std::size_t i = 0; sameSubnets && i < subnets.size(); ++i)
    sameSubnets = was.subnets[i].id == subnets[i].id;
  if (!sameSubnets) {
    Document list = Document::array();
    for (const auto& subnet : subnets) list.push_back(Document{{"id", subnet.id}});
    propertiesFor(body)["subnets"] = std::move(list);
  }
  return body;
}

Subnet Subnet::fromJson(const Document& body) {
  Subnet subnet;
  subnet.id = text(body, "id");
  subnet.name = text(body, "name");
  subnet.route_table = reference(properties(body), "routeTable");
  subnet.raw = body.is_object() ? body : Document::object();
  return subnet;
}

Document Subnet::toJson() const {
  Document body = raw;
  const Subnet was = fromJson(raw);
  putText(body, "id", id, was.id);
  putText(body, "name", name, was.name);
  putReference(body, "routeTable", route_table);
  return body;
}

VirtualNetworkPeering VirtualNetworkPeering::fromJson(const Document& body) {
  VirtualNetworkPeering peering;
  peering.id = text(body, "id");
  peering.name = text(body, "name");
  const Document& props = properties(body);
  peering.remote_virtual_network = reference(props, "remoteVirtualNetwork");
  peering.allow_virtual_network_access = flag(props, "allowVirtualNetworkAccess");
  peering.allow_forwarded_traffic = flag(props, "allowForwardedTraffic");
  peering.allow_gateway_transit = flag(props, "allowGatewayTransit");
  peering.use_remote_gateways = flag(props, "useRemoteGateways");
  peering.peering_state = optionalText(props, "peeringState");
  peering.raw = body.is_object() ? body : Document::object();
  return peering;
}

Document VirtualNetworkPeering::toJson() const {
  Document body = raw;
  const VirtualNetworkPeering was = fromJson(raw);
  putText(body, "id", id, was.id);
  putText(body, "name", name, was.name);
  putReference(body, "remoteVirtualNetwork", remote_virtual_network);
  putFlag(body, "allowVirtualNetworkAccess", allow_virtual_network_access);
  putFlag(body, "allowForwardedTraffic", allow_forwarded_traffic);
  putFlag(body, "allowGatewayTransit", allow_gateway_transit);
  putFlag(body, "useRemoteGateways", use_remote_gateways);
  if (peering_state != was.peering_state) {
    if (peering_state) {
      propertiesFor(body)["peeringState"] = *peering_state;
    } else {
      propertiesFor(body).erase("peeringState");
    }
  }
  return body;
}

VirtualNetwork VirtualNetwork::fromJson(const Document& body) {
  VirtualNetwork vnet;
  vnet.id = text(body, "id");
  vnet.name = text(body, "name");
  vnet.location = text(body, "location");
  vnet.tags = tagsOf(body);
  const Document& props = properties(body);
  const Document& prefixes = get(get(props, "addressSpace"), "addressPrefixes");
  if (prefixes.is_array()) {
    for (const auto& prefix : prefixes) {
      if (prefix.is_string()) vnet.address_space.address_prefixes.push_back(prefix.get<std::string>());
    }
  }
  vnet.subnets = childrenOf<Subnet>(props, "subnets");
  vnet.virtual_network_peerings = childrenOf<VirtualNetworkPeering>(props, "virtualNetworkPeerings");
  vnet.raw = body.is_object() ? body : Document::object();
  return vnet;
}

Document VirtualNetwork::toJson() const {
  Document body = raw;
  const VirtualNetwork was = fromJson(raw);
  putText(body, "id", id, was.id);
  putText(body, "name", name, was.name);
  putText(body, "location", location, was.location);
  putTags(body, tags);
  if (address_space.address_prefixes != was.address_space.address_prefixes) {
    Document& space = propertiesFor(body)["addressSpace"];
    if (!space.is_object()) space = Document::object();
    space["addressPrefixes"] = address_space.address_prefixes;
  }
  putChildren(body, "subnets", subnets);
  putChildren(body, "virtualNetworkPeerings", virtual_network_peerings);
  return body;
}

ManagementLockObject ManagementLockObject::fromJson(const Document& body) {
  ManagementLockObject lock;
  lock.id = text(body, "id");
  lock.name = text(body, "name");
  const Document& props = properties(body);
  lock.level = text(props, "level");
  lock.notes = optionalText(props, "notes");
  lock.raw = body.is_object() ? body : Document::object();
  return lock;
}

Document ManagementLockObject::toJson() const {
  Document body = raw;
  const ManagementLockObject was = fromJson(raw);
  putText(body, "id", id, was.id);
  putText(body, "name", name, was.name);
  if (level != was.level || (!level.empty() && !has(properties(body), "level")))
    propertiesFor(body)["level"] = level;
  if (notes != was.notes) {
    if (notes) {
      propertiesFor(body)["notes"] = *notes;
    } else {
      propertiesFor(body).erase("notes");
    }
  }
  return body;
}

std::string toText(const VirtualNetwork& vnet) { return vnet.toJson().dump(); }

}  // namespace dm::azure
