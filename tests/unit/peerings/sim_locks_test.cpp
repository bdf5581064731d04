#include <gtest/gtest.h>

#include "sim/locks.hpp"

namespace dm::sim {
namespace {

const std::string RG = "/subscriptions/s1/resourceGroups/rg-net";
const std::string VNET = RG + "/providers/Microsoft.Network/virtualNetworks/vnet1";

SimLock lockOn(const std::string& scope, const std::string& name, const std::string& level) {
  return SimLock{scope, name, level, std::nullopt};
}

TEST(SimLocksTest, DeleteIsBlockedByAnyLockAndWriteOnlyByReadOnly) {
  struct Case {
    std::string level;
    std::string method;
    std::string target;
    int status;  // 0: allowed
  };
  const std::string peering = VNET + "/virtualNetworkPeerings/p1";
  const std::vector<Case> cases = {
      {"CanNotDelete", "DELETE", VNET, 409},
      {"CanNotDelete", "DELETE", peering, 409},
      {"CanNotDelete", "PUT", peering, 0},
      {"CanNotDelete", "GET", VNET, 0},
      {"ReadOnly", "PUT", peering, 409},
      {"ReadOnly", "PATCH", VNET, 409},
      {"ReadOnly", "DELETE", peering, 409},
      {"ReadOnly", "GET", peering, 0},
      // A sibling whose name merely starts with the locked VNet's name is not below it.
      {"CanNotDelete", "DELETE", RG + "/providers/Microsoft.Network/virtualNetworks/vnet10", 0},
      // Case differs: ARM IDs compare without regard to case.
      {"CanNotDelete", "DELETE", toLower(peering), 409},
      // The lock itself stays manageable.
      {"ReadOnly", "DELETE", VNET + "/providers/Microsoft.Authorization/locks/l1", 0},
  };
  for (const auto& c : cases) {
    SimLocks locks;
    locks.put(lockOn(VNET, "l1", c.level));
    const auto refusal = locks.refusal(c.method, c.target);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.level << " " << c.method << " " << c.target;
    if (refusal) {
      const auto body = Document::parse(refusal->body);
      EXPECT_EQ(body["error"]["code"], "ScopeLocked");
      EXPECT_NE(body["error"]["message"].get<std::string>().find("'" + VNET + "'"), std::string::npos);
    }
  }
}

TEST(SimLocksTest, LocksApplyFromAboveNearestFirstAndRemoveByScopeAndName) {
  SimLocks locks;
  locks.put(lockOn(RG, "group-lock", "CanNotDelete"));
  locks.put(lockOn(VNET, "vnet-lock", "CanNotDelete"));
  locks.put(lockOn(RG + "/providers/Microsoft.Network/virtualNetworks/other", "other-lock", "ReadOnly"));
  const auto applying = locks.applying(VNET);
  ASSERT_EQ(applying.size(), 2u);
  EXPECT_EQ(applying[0].name, "vnet-lock");
  EXPECT_EQ(applying[1].name, "group-lock");

  EXPECT_FALSE(locks.remove(VNET, "group-lock"));  // placed on the group, not on the VNet
  EXPECT_TRUE(locks.remove(toLower(VNET), "VNET-LOCK"));
  ASSERT_EQ(locks.applying(VNET).size(), 1u);
  EXPECT_EQ(locks.refusal("DELETE", VNET)->status, 409);  // the group's lock still holds
}

TEST(SimLocksTest, ArmBodiesRoundTripAndBadOnesAreRefused) {
  const Document body = {{"id", VNET + "/providers/Microsoft.Authorization/locks/keep"},
                         {"name", "keep"},
                         {"properties", {{"level", "ReadOnly"}, {"notes", "change freeze"}}}};
  const SimLock lock = SimLock::fromJson(body);
  EXPECT_EQ(lock.scope, VNET);
  EXPECT_EQ(lock.name, "keep");
  EXPECT_EQ(lock.toJson()["id"], body["id"]);
  EXPECT_EQ(lock.toJson()["properties"], body["properties"]);
  EXPECT_EQ(lock.toJson()["type"], "Microsoft.Authorization/locks");

  EXPECT_THROW(SimLock::fromJson({{"id", VNET}, {"properties", {{"level", "ReadOnly"}}}}), std::invalid_argument);
  EXPECT_THROW(SimLock::fromJson({{"id", VNET + "/providers/Microsoft.Authorization/locks/x"},
                                  {"properties", {{"level", "Sometimes"}}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace dm::sim
