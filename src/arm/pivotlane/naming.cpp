// Gateway and prefix naming: pure functions of their arguments and the region table.
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "dm/arm/pivotlane.hpp"

namespace dm::arm::pivotlane {
namespace {

std::string regionCode(const std::string& regionId) { return toText(at(SwitchTraffic::region(), regionId)); }

// One address part as lower-case hex of at least two digits; only plain decimal digits are a number here.
std::string octetHex(const std::string& part, const std::string& cidr) {
  if (part.empty()) throw std::invalid_argument("'" + cidr + "' has an empty address part");
  unsigned long long value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument("'" + cidr +
                                  "' has an address part that is not a decimal integer: " + part);
    }
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
      throw std::invalid_argument("'" + cidr + "' has an address part that is too large: " + part);
    }
    value = value * 10 + digit;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02llx", value);
  return buffer;
}

}  // namespace

bool SwitchTraffic::isExpectedVpcPrefix(const std::string& ip, const std::vector<IpNetwork>& prefixes) {
  const IpNetwork network = IpNetwork::parse(ip);
  for (const auto& allowed : prefixes) {
    if (allowed.contains(network)) return true;
  }
  return false;
}

std::string SwitchTraffic::deduceGwName(const Document& vpcAid2GwNameMap, const Document& vpcId,
                                        const Document& vpcName, const Document& accountId) {
  const std::string key = toText(vpcId) + "-" + toText(accountId);
  if (has(vpcAid2GwNameMap, key)) return toText(vpcAid2GwNameMap[key]);
  return toText(vpcName) + "-" + toText(accountId) + "-gw";
}

std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string& regionId, const std::string& cidr) {
  const std::string code = regionCode(regionId);  // an unknown region fails before the address is read
  const std::string ip = cidr.substr(0, cidr.find('/'));
  std::string hex;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    if (start > ip.size()) throw std::invalid_argument("'" + cidr + "' has fewer than four address parts");
    const std::size_t dot = ip.find('.', start);
    const std::size_t end = dot == std::string::npos ? ip.size() : dot;
    hex += octetHex(ip.substr(start, end - start), cidr);
    start = dot == std::string::npos ? ip.size() + 1 : dot + 1;
  }
  return "azu-" + code + "-" + hex + "-gw";
}

std::string SwitchTraffic::deduceTransitNameWithRegion(const std::string& regionId) {
  return "azu-" + regionCode(regionId) + "-transit-gw";
}

}  // namespace dm::arm::pivotlane
