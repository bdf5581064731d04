#pragma once
// Typing of YAML scalars by the YAML 1.2 core schema.
#include <stdexcept>
#include <string>

#include "dm/core/document.hpp"

namespace dm::arm::core::config {

/// A scalar that its tag says is of a kind it is not (e.g. "!!int abc"), or an integer out of range.
class ScalarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The value of a scalar with its yaml-cpp tag: "?" (plain) is typed by the core schema, "!" (quoted or
/// block) stays text, "tag:yaml.org,2002:<kind>" forces that kind. Other tags throw ScalarError.
Document typeScalar(const std::string& text, const std::string& tag);

}  // namespace dm::arm::core::config
