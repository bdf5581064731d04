#pragma once
// Loading the operator's YAML input: parsing, typing of scalars, and checking against the input schema.
//
// Plain scalars are typed as YAML 1.2 core schema says (true/false in any capitalisation, null, ~ and
// empty, decimal/octal/hex integers, floats); quoted scalars, and 1.1 words such as yes/no/on/off, stay
// text. Every error is one line: "<file>:<line>:<column>: <key path>: <what is wrong>".
#include <filesystem>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::core::config {

/// A loaded and checked input document.
class DM_API Config {
 public:
  Config(std::string source, Document document, std::vector<std::string> warnings)
      : source_(std::move(source)), document_(std::move(document)), warnings_(std::move(warnings)) {}

  /// The name errors and warnings use for the input (the path as given).
  const std::string& source() const { return source_; }
  /// The document with schema defaults filled in; keys keep the input's order, defaults come after.
  const Document& document() const { return document_; }
  /// One line per unknown key ("<file>:<line>:<column>: <path>: unknown key, ignored").
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::string source_;
  Document document_;
  std::vector<std::string> warnings_;
};

/// Reads, types and checks the YAML file at `path`. Unknown keys are logged at warning on the logger
/// "dm.arm.core.config" and kept in the document. Throws dm::ConfigError (one line naming file, line,
/// column and key path) on an unreadable file, a YAML syntax error, a duplicate key, a mistyped value or a
/// missing required key.
DM_API Config load_from_yaml(const std::filesystem::path& path);

/// The same for YAML text; `source` names it in messages.
DM_API Config load_from_string(const std::string& text, const std::string& source);

/// The document as ordered nested maps and lists (a copy).
DM_API Document dump_to_dict(const Config& config);

/// The VNet map of an account entry: VNet name -> VNet entry, in the order of its `vnets` list. An absent
/// or null `vnets` gives an empty map; a `vnets` that already is a map is returned as is. Throws LookupError
/// for an entry without `vnet_name`, ConfigError when two entries share a name.
DM_API Document buildVnetMap(const Document& account);

}  // namespace dm::arm::core::config
