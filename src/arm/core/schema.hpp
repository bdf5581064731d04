#pragma once
// The input schema: one rule per key the tool reads, addressed by its path in the document.
#include <map>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::arm::core::config {

/// Kinds a value may have; a rule allows any combination.
enum Kind : unsigned {
  kNull = 1u << 0,
  kBool = 1u << 1,
  kInt = 1u << 2,
  kFloat = 1u << 3,  // a number: integers are accepted too
  kText = 1u << 4,
  kList = 1u << 5,
  kMap = 1u << 6,
  kAny = (1u << 7) - 1,
};

enum class Presence {
  Optional,  // absence means something to the reader; nothing is filled in
  Required,  // absence is an input error
  Default,   // read without a guard: filled with `defaultValue` when absent
};

/// Path syntax: sections and keys joined by ".", "[]" for every element of a list, "*" for any key of a
/// map whose keys are the operator's own names (e.g. the entries of azure_cred).
struct KeyRule {
  std::string path;
  unsigned kinds;
  Presence presence;
  Document defaultValue;
  /// A map whose keys are not checked (free-form tags, provider blocks); no unknown-key warnings inside.
  bool open = false;
  /// No two elements of one list may share this key's value, compared without regard to case (Azure names).
  bool unique = false;
  /// When not empty, the only texts the key takes (compared exactly); its other kinds are unaffected.
  std::vector<std::string> texts;
};

/// Rules by path, and the rules of each map's direct children in table order.
struct Schema {
  std::map<std::string, KeyRule> byPath;
  std::map<std::string, std::vector<const KeyRule*>> children;

  const KeyRule* find(const std::string& path) const;
};

/// The schema of the input document (built once).
const Schema& inputSchema();

/// "a boolean", "a text or null", "a boolean or 'all'", ... for messages.
std::string describeKinds(unsigned kinds, const std::vector<std::string>& texts = {});

/// The kind of a converted value.
Kind kindOf(const Document& value);

}  // namespace dm::arm::core::config
