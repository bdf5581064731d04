#pragma once
// The real backend of dm-switch: the YAML input through Common, Azure through SwitchTraffic's
// operations on the clients of the current ArmContext (public cloud, a sovereign cloud or dm-armsim).
#include <memory>

#include "app.hpp"

namespace dm::driver {

/// Input keys of the switch_traffic section that the driver reads (defaults in the input schema).
inline constexpr const char* DELETE_PEERING_KEY = "delete_peering";
inline constexpr const char* CONTROLLER_PEERING_PREFIX_KEY = "controller_peering_prefix";
/// Top-level input key: the blob container of the undo states (null: the state folder).
inline constexpr const char* STATE_URL_KEY = "state_url";
/// The label of the input document this stage reads.
inline constexpr const char* ACCOUNTS_LABEL = "ACCOUNTS";
/// The environment variable that holds the controller's access identifier.
inline constexpr const char* CONTROLLER_CID_ENV = "DM_CONTROLLER_CID";

std::unique_ptr<Backend> makeAzureBackend();

}  // namespace dm::driver
