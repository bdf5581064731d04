#pragma once
// A strict reader for the part of HCL that the Terraform writer emits: blocks with labels, attributes
// whose value is a string literal or a reference, comments. Anything outside that subset (an unclosed
// block, an unterminated string, an interpolation, a stray token) is an error, so a test that reads a
// file through it proves the file is well-formed.
#include <stdexcept>
#include <string>
#include <vector>

namespace dm::testing {

struct HclExpr {
  bool isString = false;
  std::string value;  // the decoded text of a string literal, or the reference as written
};

struct HclBlock {
  std::string type;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, HclExpr>> attributes;  // in file order; names unique
  std::vector<HclBlock> blocks;

  /// The attribute of that name; throws std::out_of_range when absent.
  const HclExpr& attr(const std::string& name) const;
};

/// The top-level blocks of `text`. Throws std::runtime_error "line N: ..." at the first fault.
std::vector<HclBlock> parseHcl(const std::string& text);

}  // namespace dm::testing
