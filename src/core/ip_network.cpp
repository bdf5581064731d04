#include "dm/core/ip_network.hpp"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dm {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

[[noreturn]] void reject(std::string_view text, const std::string& why) {
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid IP network: " + why);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Dotted quad; every octet decimal 0..255 without leading zeros (those read as octal elsewhere).
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto part = parts[i];
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

// Groups of one to four hex digits, at most one "::", and an optional dotted quad in the last 32 bits.
std::optional<Bytes> parseIpv6(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    compressed = true;
  }
  auto readGroups = [](std::string_view part, std::vector<std::uint16_t>& groups, bool allowIpv4) -> bool {
    if (part.empty()) return true;
    const auto pieces = split(part, ':');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto piece = pieces[i];
      if (allowIpv4 && i + 1 == pieces.size() && piece.find('.') != std::string_view::npos) {
        const auto quad = parseIpv4(piece);
        if (!quad) return false;
        groups.push_back(static_cast<std::uint16_t>(((*quad)[0] << 8) | (*quad)[1]));
        groups.push_back(static_cast<std::uint16_t>(((*quad)[2] << 8) | (*quad)[3]));
        continue;
      }
      if (piece.empty() || piece.size() > 4) return false;
      unsigned value = 0;
      for (char c : piece) {
        const int digit = hexValue(c);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      groups.push_back(static_cast<std::uint16_t>(value));
    }
    return true;
  };
  if (compressed) {
    if (!readGroups(text.substr(0, gap), head, false) || !readGroups(text.substr(gap + 2), tail, true)) {
      return std::nullopt;
    }
    if (head.size() + tail.size() > 7) return std::nullopt;  // "::" stands for at least one group
  } else {
    if (!readGroups(text, head, true) || head.size() != 8) return std::nullopt;
  }
  Bytes out{};
  auto put = [&out](std::size_t group, std::uint16_t value) {
    out[group * 2] = static_cast<std::uint8_t>(value >> 8);
    out[group * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

// True when no bit at or after `prefixLength` is set.
bool hostBitsClear(const Bytes& address, int prefixLength, int totalBits) {
  for (int bit = prefixLength; bit < totalBits; ++bit) {
    if (address[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

std::string ipv6Text(const Bytes& address) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (address[i * 2] << 8) | address[i * 2 + 1];
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  std::size_t bestStart = 8, bestLength = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (bestLength < 2) bestStart = 8;
  std::string out;
  char buffer[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

}  // namespace

IpNetwork IpNetwork::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addressText = text.substr(0, slash);
  IpNetwork network;
  if (auto v4 = parseIpv4(addressText)) {
    network.version_ = 4;
    std::copy(v4->begin(), v4->end(), network.address_.begin());
  } else if (auto v6 = parseIpv6(addressText)) {
    network.version_ = 6;
    network.address_ = *v6;
  } else {
    reject(text, "bad address");
  }
  const int totalBits = network.version_ == 4 ? 32 : 128;
  network.prefixLength_ = totalBits;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = text.substr(slash + 1);
    if (lengthText.empty() || lengthText.size() > 3) reject(text, "bad prefix length");
    int length = 0;
    for (char c : lengthText) {
      if (!isDigit(c)) reject(text, "bad prefix length");
      length = length * 10 + (c - '0');
    }
    if (length > totalBits) reject(text, "prefix length above " + std::to_string(totalBits));
    network.prefixLength_ = length;
  }
  if (!hostBitsClear(network.address_, network.prefixLength_, totalBits)) reject(text, "host bits set");
  return network;
}

bool IpNetwork::contains(const IpNetwork& other) const {
  if (version_ != other.version_) {
    throw std::invalid_argument(toString() + " and " + other.toString() + " are not of the same IP version");
  }
  // Inside when this network is no smaller and the other's first address lies in it.
  if (prefixLength_ > other.prefixLength_) return false;
  for (int bit = 0; bit < prefixLength_; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((address_[byte] & mask) != (other.address_[byte] & mask)) return false;
  }
  return true;
}

std::string IpNetwork::toString() const {
  std::string out;
  if (version_ == 4) {
    out = std::to_string(address_[0]) + "." + std::to_string(address_[1]) + "." +
          std::to_string(address_[2]) + "." + std::to_string(address_[3]);
  } else {
    out = ipv6Text(address_);
  }
  return out + "/" + std::to_string(prefixLength_);
}

}  // namespace dm
