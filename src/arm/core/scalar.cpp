#include "arm/core/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>

namespace dm::arm::core::config {
namespace {

const std::string CORE_TAG = "tag:yaml.org,2002:";

std::optional<bool> asBool(const std::string& text) {
  const std::string lower = toLower(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

bool isNull(const std::string& text) { return text.empty() || text == "~" || toLower(text) == "null"; }

/// Decimal, 0o octal or 0x hexadecimal; nullopt when the text is not an integer.
std::optional<Document> asInt(const std::string& text) {
  static const std::regex decimal("[-+]?[0-9]+");
  static const std::regex octal("0o[0-7]+");
  static const std::regex hex("0x[0-9a-fA-F]+");
  int base = 10;
  std::string digits = text;
  if (std::regex_match(text, octal)) {
    base = 8;
    digits = text.substr(2);
  } else if (std::regex_match(text, hex)) {
    base = 16;
    digits = text.substr(2);
  } else if (!std::regex_match(text, decimal)) {
    return std::nullopt;
  }
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits = digits.substr(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw ScalarError("integer out of range: '" + shortened(text) + "'");
  }
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ScalarError("integer out of range: '" + shortened(text) + "'");
    }
    return Document(static_cast<std::int64_t>(magnitude));
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > limit) throw ScalarError("integer out of range: '" + shortened(text) + "'");
  if (magnitude == limit) return Document(std::numeric_limits<std::int64_t>::min());
  return Document(-static_cast<std::int64_t>(magnitude));
}

std::optional<double> asFloat(const std::string& text) {
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex infinity(R"([-+]?\.(inf|Inf|INF))");
  static const std::regex nan(R"(\.(nan|NaN|NAN))");
  if (std::regex_match(text, infinity)) {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  if (std::regex_match(text, nan)) return std::numeric_limits<double>::quiet_NaN();
  if (!std::regex_match(text, number)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Document typeScalar(const std::string& text, const std::string& tag) {
  if (tag == "!" || tag == CORE_TAG + "str") return text;
  if (tag == "?" || tag.empty()) {
    if (isNull(text)) return nullptr;
    if (auto b = asBool(text)) return *b;
    if (auto i = asInt(text)) return *i;
    if (auto f = asFloat(text)) return *f;
    return text;
  }
  if (tag == CORE_TAG + "null" && isNull(text)) return nullptr;
  if (tag == CORE_TAG + "bool") {
    if (auto b = asBool(text)) return *b;
  }
  if (tag == CORE_TAG + "int") {
    if (auto i = asInt(text)) return *i;
  }
  if (tag == CORE_TAG + "float") {
    if (auto i = asInt(text)) return static_cast<double>(i->get<std::int64_t>());
    if (auto f = asFloat(text)) return *f;
  }
  if (tag.rfind(CORE_TAG, 0) == 0) {
    throw ScalarError("'" + shortened(text) + "' is not a valid !!" + tag.substr(CORE_TAG.size()));
  }
  throw ScalarError("unsupported tag '" + shortened(tag) + "'");
}

}  // namespace dm::arm::core::config
