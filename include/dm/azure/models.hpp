#pragma once
// Azure network model objects under the attribute names the switching logic uses.
//
// Each object keeps the whole JSON body it was read from (`raw`). toJson() sends that body back with
// only the members below replaced, because ARM PUT replaces the resource: a subnet written without its
// NSG, service endpoints or delegations would lose them.
#include <optional>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

struct DM_API SubResource {
  std::string id;
};

struct DM_API RouteTable {
  std::string id;
  std::string name;
  std::string location;
  Document tags = Document::object();                 // string to string; {} when absent
  std::optional<bool> disable_bgp_route_propagation;  // absent in the body: nullopt
  std::vector<SubResource> subnets;                   // read-only back-references
  Document raw = Document::object();

  static RouteTable fromJson(const Document& body);
  Document toJson() const;
};

struct DM_API Subnet {
  std::string id;
  std::string name;
  std::optional<SubResource> route_table;  // nullopt: no association
  Document raw = Document::object();

  static Subnet fromJson(const Document& body);
  Document toJson() const;
  /// Accepts a whole route table, as the switching logic assigns one.
  void setRouteTable(const RouteTable& table) { route_table = SubResource{table.id}; }
};

struct DM_API AddressSpace {
  std::vector<std::string> address_prefixes;
};

struct DM_API VirtualNetworkPeering {
  std::string id;
  std::string name;
  std::optional<SubResource> remote_virtual_network;
  std::optional<bool> allow_virtual_network_access;
  std::optional<bool> allow_forwarded_traffic;
  std::optional<bool> allow_gateway_transit;
  std::optional<bool> use_remote_gateways;
  std::optional<std::string> peering_state;  // read-only: Initiated, Connected, Disconnected
  Document raw = Document::object();

  static VirtualNetworkPeering fromJson(const Document& body);
  Document toJson() const;
};

struct DM_API VirtualNetwork {
  std::string id;
  std::string name;
  std::string location;
  Document tags = Document::object();
  AddressSpace address_space;
  std::vector<Subnet> subnets;
  std::vector<VirtualNetworkPeering> virtual_network_peerings;
  Document raw = Document::object();

  static VirtualNetwork fromJson(const Document& body);
  Document toJson() const;
};

struct DM_API ManagementLockObject {
  std::string id;
  std::string name;
  std::string level;  // "CanNotDelete" or "ReadOnly"
  std::optional<std::string> notes;
  Document raw = Document::object();

  static ManagementLockObject fromJson(const Document& body);
  Document toJson() const;
};

/// The text form of a model object, as a log line shows it (its JSON body).
DM_API std::string toText(const VirtualNetwork& vnet);

}  // namespace dm::azure
