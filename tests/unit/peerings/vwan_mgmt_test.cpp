#include <gtest/gtest.h>

#include "dm/arm/vwan_mgmt.hpp"

namespace dm::arm::res {
namespace {

const std::string GUID = "5d1c4f0a-8b2e-4c3d-9e7f-0123456789ab";

std::string vnetId(const std::string& group, const std::string& vnet) {
  return "/subscriptions/11111111-1111-1111-1111-111111111111/resourceGroups/" + group +
         "/providers/Microsoft.Network/virtualNetworks/" + vnet;
}

TEST(VWanMgmtTest, RecognisesOnlyTheVNetsAzureManagesForAHub) {
  struct Case {
    std::string id;
    std::optional<std::string> hub;
  };
  const std::vector<Case> cases = {
      {vnetId("RG_hub1_" + GUID, "HV_hub1_" + GUID), "hub1"},
      // Hub names may carry underscores and dashes; the GUID is cut from the end.
      {vnetId("RG_west_hub-2_" + GUID, "HV_west_hub-2_" + GUID), "west_hub-2"},
      // Resource group names are case-insensitive in ARM; the hub name keeps the VNet's case.
      {vnetId("rg_Hub1_" + GUID, "HV_Hub1_" + GUID), "Hub1"},
      {vnetId("rg-spokes", "spoke-vnet"), std::nullopt},
      // Named like a hub VNet but in an ordinary group, or group and VNet naming different hubs.
      {vnetId("rg-spokes", "HV_hub1_" + GUID), std::nullopt},
      {vnetId("RG_hub2_" + GUID, "HV_hub1_" + GUID), std::nullopt},
      // No GUID, a broken GUID, an empty hub name.
      {vnetId("RG_hub1", "HV_hub1"), std::nullopt},
      {vnetId("RG_hub1_" + GUID, "HV_hub1_" + GUID.substr(1) + "x"), std::nullopt},
      {vnetId("RG__" + GUID, "HV__" + GUID), std::nullopt},
      // Not a VNet ID at all, or too short: no answer, no exception.
      {"/subscriptions/x/resourceGroups/RG_hub1_" + GUID + "/providers/Microsoft.Network/routeTables/HV_hub1_" + GUID,
       std::nullopt},
      {"/subscriptions/x/resourceGroups/RG_hub1_" + GUID, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VWanMgmt::getVHubNameFromPeering(c.id), c.hub) << c.id;
}

}  // namespace
}  // namespace dm::arm::res
