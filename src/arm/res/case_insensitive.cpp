#include "dm/arm/res/case_insensitive.hpp"

#include <cctype>

namespace dm::arm::res {
namespace {
bool sameLetter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}
}  // namespace

bool case_insensitive_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameLetter(a[i], b[i])) return false;
  }
  return true;
}

bool case_insensitive_not_equal(std::string_view a, std::string_view b) { return !case_insensitive_equal(a, b); }

bool case_insensitive_startswith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && case_insensitive_equal(text.substr(0, prefix.size()), prefix);
}

}  // namespace dm::arm::res
