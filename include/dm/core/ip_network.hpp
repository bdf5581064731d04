#pragma once
// An IP network (IPv4 or IPv6): first address and prefix length, parsed strictly from CIDR text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dm/core/export.hpp"

namespace dm {

class DM_API IpNetwork {
 public:
  /// Parses "a.b.c.d/len", IPv6 text with "/len", or a bare address (a single-address network).
  /// Strict: no blanks, no leading zeros in IPv4 parts, no zone index. Throws std::invalid_argument for
  /// text that is not a network, or whose host bits are set.
  static IpNetwork parse(std::string_view text);

  /// 4 or 6.
  int version() const { return version_; }
  /// 0..32 (IPv4) or 0..128 (IPv6).
  int prefixLength() const { return prefixLength_; }
  /// True when `other` lies inside this network (equal counts). Throws std::invalid_argument when the
  /// IP versions differ.
  bool contains(const IpNetwork& other) const;
  /// Canonical text ("10.0.0.0/16", "fd00::/8").
  std::string toString() const;
  bool operator==(const IpNetwork& other) const = default;

 private:
  int version_ = 4;
  int prefixLength_ = 32;
  std::array<std::uint8_t, 16> address_{};  // first address; IPv4 uses the first 4 bytes
};

}  // namespace dm
