#include <gtest/gtest.h>

#include <stdexcept>

#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
namespace {

std::vector<IpNetwork> networks(const std::vector<std::string>& texts) {
  std::vector<IpNetwork> out;
  for (const auto& text : texts) out.push_back(IpNetwork::parse(text));
  return out;
}

TEST(GatewayNamingTest, PrefixIsExpectedWhenAnAllowedNetworkHoldsIt) {
  struct Case {
    std::string ip;
    std::vector<std::string> allowed;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", {"10.0.0.0/8"}, true},
      {"10.1.0.0/16", {"10.1.0.0/16"}, true},
      {"10.1.0.0/16", {"10.1.0.0/24"}, false},
      {"10.1.0.0/16", {}, false},
      {"10.1.0.0/16", {"172.16.0.0/12", "10.0.0.0/8"}, true},
      {"10.1.2.3", {"10.1.0.0/16"}, true},
      {"fd00:1::/32", {"fd00::/8"}, true},
      {"fd00:1::/32", {"fd00:2::/32"}, false},
      // The walk stops at the first container, so a later other-version network is never reached.
      {"10.1.0.0/16", {"10.0.0.0/8", "fd00::/8"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchTraffic::isExpectedVpcPrefix(c.ip, networks(c.allowed)), c.expected) << c.ip;
  }
}

TEST(GatewayNamingTest, BadPrefixOrMixedVersionsAreErrors) {
  struct Case {
    std::string ip;
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"10.1.0.1/16", {"10.0.0.0/8"}},              // host bits set
      {"10.1.0.1/16", {}},                          // whatever the list
      {"10.1.0.0/16", {"fd00::/8", "10.0.0.0/8"}},  // IPv6 element met first
      {"10.1.0.0/16", {"172.16.0.0/12", "::/0"}},   // no IPv4 match before the IPv6 element
      {"not-a-prefix", {"10.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(SwitchTraffic::isExpectedVpcPrefix(c.ip, networks(c.allowed)), std::invalid_argument)
        << c.ip;
  }
}

TEST(GatewayNamingTest, GatewayNameFromTheMapOrTheDefaultPattern) {
  const Document map = {{"vnet1-acct1", "gw-a"}, {"7-12", "gw-numeric"}};
  struct Case {
    Document vpcId;
    Document vpcName;
    Document accountId;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vnet1", "myvnet", "acct1", "gw-a"},
      {"vnet1", "myvnet", "acct2", "myvnet-acct2-gw"},
      {7, "myvnet", 12, "gw-numeric"},
      {"vnet2", "other", 12, "other-12-gw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchTraffic::deduceGwName(map, c.vpcId, c.vpcName, c.accountId), c.expected);
  }
}

TEST(GatewayNamingTest, GatewayNameFromRegionAndSubnetAddress) {
  struct Case {
    std::string region;
    std::string cidr;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"eastus", "10.1.0.0/16", "azu-use-0a010000-gw"},
      {"japaneast", "192.168.10.0/24", "azu-jae-c0a80a00-gw"},
      {"westus", "172.16.5.4", "azu-usw-ac100504-gw"},
      {"westus", "10.1.2.3.99/24", "azu-usw-0a010203-gw"},  // parts after the fourth are ignored
      {"eastus", "10.256.0.0/16", "azu-use-0a1000000-gw"},  // above 255 gives more digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.cidr), c.expected) << c.cidr;
  }
}

TEST(GatewayNamingTest, TransitNameFromRegion) {
  EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("chinanorth2"), "azu-chn2-transit-gw");
  EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("westus2"), "azu-usw2-transit-gw");
}

TEST(GatewayNamingTest, UnknownRegionIsALookupError) {
  for (const std::string region : {"EastUS", "eastus2", ""}) {
    EXPECT_THROW(SwitchTraffic::deduceTransitNameWithRegion(region), LookupError) << region;
    // The region is looked up before the address, so a bad address does not hide it.
    EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr(region, "10.1"), LookupError) << region;
  }
}

TEST(GatewayNamingTest, AddressPartsMustBeFourDecimalIntegers) {
  for (const std::string cidr : {"10.1.0/16", "10", "", "10.1.0./16", "10.1.x.0/16", "10.-1.0.0",
                                 "10.0x1.0.0", "10. 1.0.0", "10.99999999999999999999999.0.0"}) {
    EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", cidr), std::invalid_argument) << cidr;
  }
}

}  // namespace
}  // namespace dm::arm::pivotlane
