#pragma once
// Checks made before the first change of a run, for every VNet it will work on, so that whatever can be
// found wrong is found while nothing has changed yet. They send reads only (token requests, listings,
// the controller's gateway list) and throw ConfigError naming the VNet and what is wrong.
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/document.hpp"

namespace dm::driver::preflight {

/// One VNet the run will work on.
struct Vnet {
  VnetTarget target;
  const std::optional<Document>* state;       // its saved state (none before its first switch)
  Document entry;                             // its entry in the input's account_info
  Document vnetEntries;                       // every VNet entry of its account, by name
  std::optional<azure::VirtualNetwork> vnet;  // as readVnets() found it (switch and plan)
};

/// The run as the checks see it.
struct Run {
  const Options& options;
  std::string input;          // the input file, for messages
  const Document& document;   // the converted input
  const Document& optionMap;  // the run's option map (global options)
  std::string controllerCid;  // the controller's access identifier ("" when not given)
};

/// Whether the run will send requests to the controller for this VNet: the switch attaches its spoke
/// gateway to a security domain, or the revert detaches it.
bool usesController(const Run& run, const Vnet& vnet);

/// A switch (or plan) reads each VNet as it is now, for the checks that need its subnets and peerings.
/// A VNet that cannot be read is left unread: the credential check says why, or opening it reports it.
void readVnets(const Run& run, std::vector<Vnet>& vnets);

/// The controller's URL must be https (the access identifier travels in the request body), and given,
/// with the access identifier, when a VNet needs the controller.
void checkController(const Run& run, const std::vector<Vnet>& vnets);

/// With alert.check_gateway_existence on, the spoke gateway of every VNet the switch attaches to a
/// security domain must be listed by the controller.
void checkGateways(const Run& run, const std::vector<Vnet>& vnets);

/// A token from the authority for the credential of every subscription the run will use: the VNets' own,
/// the remote ends of the peerings a switch may delete, and those the saved records name. A subscription
/// without a credential is refused too.
void checkCredentials(const Run& run, const std::vector<Vnet>& vnets);

}  // namespace dm::driver::preflight
