#pragma once
// A readable view of a simulated cloud's state (the topology document dm-armsim serves at /_sim/state):
// the facts a traffic switch changes, one line per fact, and the differences between two states.
#include <map>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::driver {

/// Fact name -> value, e.g. "subnet spoke1-vnet/web: route table" -> "web-rt". Covers subnets (route
/// table, NSG, prefix), peerings (remote VNet and flags), route tables (propagation, routes, tags), locks
/// and the controller's security-domain attachments. Volatile members (etags, states) are left out.
std::map<std::string, std::string> topologyFacts(const Document& topology);

/// The differences, one line each: "~ fact: before -> after", "- fact: before", "+ fact: after";
/// empty when the two states agree on every fact.
std::vector<std::string> topologyDiff(const Document& before, const Document& after);

}  // namespace dm::driver
