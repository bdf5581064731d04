#include "topology_view.hpp"

namespace dm::driver {
namespace {

std::string lastPiece(const std::string& id) {
  const auto slash = id.find_last_of('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

std::string text(const Document& value) {
  if (value.is_null()) return "none";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string flag(const Document& properties, const char* key) {
  const Document& value = get(properties, key);
  return value.is_boolean() ? (value.get<bool>() ? "true" : "false") : "unset";
}

std::string typeOf(const Document& resource) {
  const std::string type =
      get(resource, "type").is_string() ? toLower(get(resource, "type").get<std::string>()) : "";
  if (!type.empty()) return type;
  // Fall back to the ID: /subscriptions/s/resourceGroups/rg/providers/<ns>/<type>/<name>
  const auto pieces = splitId(get(resource, "id").is_string() ? get(resource, "id").get<std::string>() : "");
  return pieces.size() > 7 ? toLower(pieces[6] + "/" + pieces[7]) : "";
}

void vnetFacts(const Document& vnet, std::map<std::string, std::string>& facts) {
  const std::string name = text(get(vnet, "name"));
  const Document& properties = get(vnet, "properties");
  for (const auto& subnet : get(properties, "subnets")) {
    const std::string key = "subnet " + name + "/" + text(get(subnet, "name"));
    const Document& sp = get(subnet, "properties");
    const Document& table = get(get(sp, "routeTable"), "id");
    facts[key + ": route table"] = table.is_string() ? lastPiece(table.get<std::string>()) : "none";
    const Document& nsg = get(get(sp, "networkSecurityGroup"), "id");
    if (nsg.is_string()) facts[key + ": nsg"] = lastPiece(nsg.get<std::string>());
    facts[key + ": prefix"] = text(get(sp, "addressPrefix"));
  }
  for (const auto& peering : get(properties, "virtualNetworkPeerings")) {
    const Document& pp = get(peering, "properties");
    const Document& remote = get(get(pp, "remoteVirtualNetwork"), "id");
    facts["peering " + name + "/" + text(get(peering, "name"))] =
        "remote " + (remote.is_string() ? lastPiece(remote.get<std::string>()) : "none") + ", access " +
        flag(pp, "allowVirtualNetworkAccess") + ", forwarded " + flag(pp, "allowForwardedTraffic") +
        ", gateway transit " + flag(pp, "allowGatewayTransit") + ", remote gateways " +
        flag(pp, "useRemoteGateways");
  }
}

void routeTableFacts(const Document& table, std::map<std::string, std::string>& facts) {
  const std::string id = text(get(table, "id"));
  const auto pieces = splitId(id);
  const std::string key =
      "route table " + (pieces.size() > 4 ? pieces[4] : std::string("?")) + "/" + text(get(table, "name"));
  const Document& properties = get(table, "properties");
  facts[key + ": propagation"] = get(properties, "disableBgpRoutePropagation") == true ? "off" : "on";
  Document routes = Document::array();
  for (const auto& route : get(properties, "routes")) {
    const Document& rp = get(route, "properties");
    routes.push_back(
        text(get(route, "name")) + " " + text(get(rp, "addressPrefix")) + " " + text(get(rp, "nextHopType")) +
        (get(rp, "nextHopIpAddress").is_string() ? " " + text(get(rp, "nextHopIpAddress")) : ""));
  }
  facts[key + ": routes"] = routes.dump();
  if (!get(table, "tags").empty()) facts[key + ": tags"] = get(table, "tags").dump();
}

}  // namespace

std::map<std::string, std::string> topologyFacts(const Document& topology) {
  std::map<std::string, std::string> facts;
  for (const auto& resource : get(topology, "resources")) {
    const std::string type = typeOf(resource);
    if (type == "microsoft.network/virtualnetworks") vnetFacts(resource, facts);
    if (type == "microsoft.network/routetables") routeTableFacts(resource, facts);
  }
  for (const auto& lock : get(topology, "locks")) {
    const std::string id = text(get(lock, "id"));
    const auto at = toLower(id).find("/providers/microsoft.authorization/locks/");
    const std::string scope = at == std::string::npos ? id : id.substr(0, at);
    facts["lock " + lastPiece(scope) + "/" + text(get(lock, "name"))] =
        text(get(get(lock, "properties"), "level"));
  }
  for (const auto& domain : get(get(topology, "controller"), "security_domains")) {
    facts["security domain " + text(get(domain, "name")) + ": attachments"] =
        get(domain, "attachments").dump();
  }
  return facts;
}

std::vector<std::string> topologyDiff(const Document& before, const Document& after) {
  const auto old = topologyFacts(before);
  const auto now = topologyFacts(after);
  std::vector<std::string> lines;
  for (const auto& [key, value] : old) {
    const auto found = now.find(key);
    if (found == now.end()) {
      lines.push_back("- " + key + ": " + value);
    } else if (found->second != value) {
      lines.push_back("~ " + key + ": " + value + " -> " + found->second);
    }
  }
  for (const auto& [key, value] : now) {
    if (!old.count(key)) lines.push_back("+ " + key + ": " + value);
  }
  return lines;
}

}  // namespace dm::driver
