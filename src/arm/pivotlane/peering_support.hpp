#pragma once
// Helpers shared by the peering, remote-gateway, look-up and lock operations of SwitchTraffic.
#include <memory>
#include <spdlog/logger.h>
#include <string>

#include "dm/arm/res/yaml_context.hpp"
#include "dm/azure/models.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/core/document.hpp"

namespace dm::arm::pivotlane::peering_support {

/// The module logger "dm.arm.pivotlane".
std::shared_ptr<spdlog::logger> logger();

/// `cred` from YamlContext, or ConfigError naming the subscription when the input holds none for it.
const res::AzureCredential& requireCredential(const res::AzureCredentialPtr& cred, const std::string& subscriptionId);

/// A network client of the credential's subscription, opened through the current ArmContext.
/// Throws ConfigError when `cred` is null.
azure::NetworkManagementClient openNetworkClient(const res::AzureCredentialPtr& cred,
                                                 const std::string& subscriptionId);

/// The peering's remote_virtual_network.id; LookupError when the peering names no remote VNet.
const std::string& remoteVnetId(const azure::VirtualNetworkPeering& peering);

/// True when `exclude` is a text and `peeringName` starts with it (case-sensitive); false for null.
/// Throws ConfigError for any other kind of `exclude`.
bool isControllerPeering(const Document& exclude, const std::string& peeringName);

/// True, after logging why, when `peering` is managed elsewhere: created by the controller (name starts
/// with `exclude`) or leading to a virtual hub. Throws LookupError when it names no remote VNet.
bool isSkippedPeering(const Document& exclude, const azure::VirtualNetworkPeering& peering);

/// The peering properties map: id, name, the four flags (null when absent), remote_virtual_network {id}.
Document peeringProperties(const azure::VirtualNetworkPeering& peering);

/// The peering to send when re-creating one end from its recorded properties map.
/// Throws LookupError when the map lacks "name" or "remote_virtual_network".
azure::VirtualNetworkPeering peeringFromProperties(const Document& properties);

/// The peering to send when re-creating one end: the whole body recorded when it was deleted, without
/// what Azure computes (id, etag, states, sync level, resource GUID, address spaces and communities it
/// fills in), so subnet-level settings and every other property come back; the properties map's name,
/// flags and remote VNet over it. `body` null (records written before bodies were kept): the map alone.
azure::VirtualNetworkPeering peeringToCreate(const Document& properties, const Document& body);

/// True when `current` already holds every member that sending `wanted` would write.
bool holdsAll(const azure::VirtualNetworkPeering& current, const azure::VirtualNetworkPeering& wanted);

}  // namespace dm::arm::pivotlane::peering_support
