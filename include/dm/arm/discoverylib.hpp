#pragma once
// What the switching logic takes from the discovery stage: resource-ID positions, the in-use test of a
// route table, and the name fragments of the vendor's spoke gateway subnets.
//
// Process-wide: the operations answer through one current instance, replaceable with setCurrent() (a
// caller whose discovery stage judges differently installs its own subclass). The static operations
// are safe from several threads; setCurrent() may run while they do (a call in flight finishes on the
// instance it started with).
#include <memory>
#include <string>
#include <vector>

#include "dm/azure/models.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::discoverylib {

class DM_API DiscoveryLib {
 public:
  static constexpr int SUB_I = 2;
  static constexpr int RG_I = 4;
  static constexpr int VNET_I = 8;
  static constexpr int PEER_I = -1;

  virtual ~DiscoveryLib() = default;

  /// True when the route table is associated with at least one subnet of `vnet`, as the current instance
  /// judges (default: doIsRouteTableUsedInVnet below).
  static bool isRouteTableUsedInVnet(const azure::RouteTable& routeTable, const azure::VirtualNetwork& vnet);

  /// A subnet whose name contains one of these (case-sensitive) holds a spoke gateway; the current
  /// instance's list (default: "zentrova-spoke-gw" and "zentrova-spoke-hagw").
  static std::vector<std::string> zentrovaSpokeSubnetNames();

  /// The instance the operations above ask; the default one until setCurrent() installs another.
  static DiscoveryLib& current();
  /// Replaces the current instance; nullptr restores the default.
  static void setCurrent(std::shared_ptr<DiscoveryLib> instance);

 protected:
  /// Default: one of the route table's subnet references (its `subnets`) is a subnet of `vnet`, an ID
  /// "<vnet id>/subnets/<name>" compared without regard to case. False for a VNet without an ID.
  virtual bool doIsRouteTableUsedInVnet(const azure::RouteTable& routeTable,
                                        const azure::VirtualNetwork& vnet) const;
  /// Default: the subnets the gateway deployment stage creates for the primary and the HA spoke gateway.
  virtual std::vector<std::string> doZentrovaSpokeSubnetNames() const;
};

}  // namespace dm::arm::discoverylib
