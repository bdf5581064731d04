#pragma once
// One spoke VNet with every kind of subnet and route table the switch meets.
#include "switching_fixture.hpp"

namespace dm::testing {

inline constexpr const char* RG1 = "rg-spoke1";

/// spoke1 in RG1, subnets in this order:
///   GatewaySubnet -> rt-app (Azure-reserved)   app -> rt-app        db -> rt-db
///   web.front -> rt-app                        plain1 (none)        plain2 -> spoke1-default
///   plain3 (none)                              zentrova-spoke-gw -> rt-app (spoke gateway)
///   grouped -> rt-db (in a subnet group)       orphan -> rt-nocopy (no staged copy)
/// Staged copies rt-app-zentrova and rt-db-zentrova (tags in other capitals), main tables spoke1-main-1/2,
/// and tables that must not pair: tagged for another VNet, without a vnet tag, with a malformed Org_RT,
/// with a "VNET" key, a copy of an unused table, and a spoke1-main-1 in another resource group.
inline Topology spokeTopology() {
  Topology t;
  t.table(RG1, "rt-app")
      .table(RG1, "rt-db")
      .table(RG1, "rt-nocopy")
      .table(RG1, "spoke1-default")
      .table(RG1, "rt-unused")
      .table(RG1, "rt-app-zentrova", Document{{"Org_RT", "org_rt-app"}, {"vnet", "spoke1"}})
      .table(RG1, "rt-db-zentrova", Document{{"owner", "net"}, {"org_RT", "ORG_rt-db"}, {"vnet", "SPOKE1"}})
      .table(RG1, "rt-unused-zentrova", stagedTags("rt-unused", "spoke1"))
      .table(RG1, "rt-decoy", stagedTags("rt-app", "spoke2"))
      .table(RG1, "rt-novnet", Document{{"Org_RT", "org_rt-app"}})
      .table(RG1, "rt-badtag", Document{{"Org_RT", "rt-app"}, {"vnet", "spoke1"}})
      .table(RG1, "rt-vnetkey", Document{{"Org_RT", "org_rt-db"}, {"VNET", "spoke1"}})
      .table(RG1, "spoke1-main-1")
      .table(RG1, "spoke1-main-2")
      .table("rg-other", "spoke1-main-1")
      .vnet(RG1, "spoke1", "10.1.0.0/16",
            {{"GatewaySubnet", "10.1.0.0/27", "rt-app"},
             {"app", "10.1.1.0/24", "rt-app"},
             {"db", "10.1.2.0/24", "rt-db"},
             {"web.front", "10.1.3.0/24", "rt-app"},
             {"plain1", "10.1.4.0/24", ""},
             {"plain2", "10.1.5.0/24", "spoke1-default"},
             {"plain3", "10.1.6.0/24", ""},
             {"zentrova-spoke-gw", "10.1.7.0/24", "rt-app"},
             {"grouped", "10.1.8.0/24", "rt-db"},
             {"orphan", "10.1.9.0/24", "rt-nocopy"}});
  return t;
}

/// The options the driver gives spoke1: default table "default", "grouped" in a subnet group.
inline Document spokeOptions() {
  Document yaml = SwitchingTest::options("default");
  yaml["subnet_in_subnet_groups"] = Document::array({"grouped"});
  return yaml;
}

}  // namespace dm::testing
