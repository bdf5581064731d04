#include "dm/core/ip_network.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dm {
namespace {

TEST(IpNetworkTest, ParsesNetworksAndBareAddresses) {
  struct Case {
    std::string text;
    int version;
    int prefixLength;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", 4, 8, "10.0.0.0/8"},
      {"10.1.0.0/16", 4, 16, "10.1.0.0/16"},
      {"172.16.5.4", 4, 32, "172.16.5.4/32"},
      {"0.0.0.0/0", 4, 0, "0.0.0.0/0"},
      {"255.255.255.255/32", 4, 32, "255.255.255.255/32"},
      {"fd00::/8", 6, 8, "fd00::/8"},
      {"2001:DB8:0:0:0:0:0:0/32", 6, 32, "2001:db8::/32"},
      {"2001:db8:0:1:0:0:0:0/64", 6, 64, "2001:db8:0:1::/64"},
      {"::1", 6, 128, "::1/128"},
      {"::", 6, 128, "::/128"},
      {"1:0:0:2:0:0:0:3", 6, 128, "1:0:0:2::3/128"},
      {"1:0:2:3:4:5:6:7", 6, 128, "1:0:2:3:4:5:6:7/128"},
      {"::ffff:10.1.2.3", 6, 128, "::ffff:a01:203/128"},
      {"1:2:3:4:5:6:7::", 6, 128, "1:2:3:4:5:6:7:0/128"},
  };
  for (const auto& c : cases) {
    const IpNetwork network = IpNetwork::parse(c.text);
    EXPECT_EQ(network.version(), c.version) << c.text;
    EXPECT_EQ(network.prefixLength(), c.prefixLength) << c.text;
    EXPECT_EQ(network.toString(), c.canonical) << c.text;
  }
}

TEST(IpNetworkTest, RejectsWhatIsNotAStrictNetwork) {
  const std::vector<std::string> bad = {
      "",
      "10.1.0.1/16",  // host bits set
      "10.0.0.0/33",
      "10.0.0.0/",
      "10.0.0.0/-1",
      "10.0.0.0/1a",
      "10.0.0/8",
      "10.0.0.0.0/8",
      "256.0.0.0/8",
      "010.0.0.0/8",
      "10..0.0/8",
      " 10.0.0.0/8",
      "10.0.0.0/8 ",
      "fd00::1/8",  // host bits
      "fd00::/129",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      ":1::",
      "1.2.3.4::",
      "fe80::1%eth0",
      "g::",
      "abc",
  };
  for (const auto& text : bad)
    EXPECT_THROW(IpNetwork::parse(text), std::invalid_argument) << "'" << text << "'";
}

TEST(IpNetworkTest, ContainmentByFirstAndLastAddress) {
  struct Case {
    std::string outer;
    std::string inner;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.0.0/16", true},       {"10.1.0.0/16", "10.1.0.0/16", true},
      {"10.1.0.0/24", "10.1.0.0/16", false},     {"10.1.0.0/16", "10.2.0.0/16", false},
      {"10.1.0.0/16", "10.1.255.255", true},     {"10.1.0.0/16", "10.2.0.0", false},
      {"0.0.0.0/0", "192.168.10.0/24", true},    {"172.16.0.0/12", "172.31.0.0/16", true},
      {"172.16.0.0/12", "172.32.0.0/16", false}, {"fd00::/8", "fd12:3456::/32", true},
      {"fd00::/8", "fe00::/8", false},           {"2001:db8::/32", "2001:db8:ffff:ffff::/64", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpNetwork::parse(c.outer).contains(IpNetwork::parse(c.inner)), c.inside)
        << c.outer << " > " << c.inner;
  }
}

TEST(IpNetworkTest, ContainmentAcrossVersionsIsAnError) {
  EXPECT_THROW(IpNetwork::parse("::/0").contains(IpNetwork::parse("10.0.0.0/8")), std::invalid_argument);
  EXPECT_THROW(IpNetwork::parse("0.0.0.0/0").contains(IpNetwork::parse("::1")), std::invalid_argument);
}

}  // namespace
}  // namespace dm
