#pragma once
// Bounds on the input's size and shape, checked before the YAML is built into a node graph.
//
// yaml-cpp builds the whole graph of a document at once and shares an aliased node between every alias
// that names it, so a small file can stand for an enormous or endless tree: an alias inside the node it
// names (`a: &x [*x]`) makes a node that contains itself, and nested aliases double the tree at every
// level. The checks below read the text once as a stream of parser events, which costs memory in
// proportion to the nesting only, and refuse such input before any graph is built.
#include <cstddef>
#include <string>

namespace dm::arm::core::config {

struct InputLimits {
  /// Bytes of the file. An input of a few thousand VNets stays well below it.
  std::size_t maxBytes = 8u << 20;
  /// Nodes of the document with every alias expanded (a map entry counts its key and its value).
  std::size_t maxNodes = 500000;
  /// Nested lists and maps, aliases expanded (the input's own structure needs fewer than 10).
  std::size_t maxDepth = 64;
};

/// Throws ConfigError ("<source>:<line>:<column>: <what>", the position where known) when `text` is
/// larger than the limits allow, holds bytes that are not UTF-8, holds more than one YAML document, has an
/// alias inside the node it names, an alias of an undefined anchor, or expands beyond the node or depth
/// limits; a YAML syntax error is reported the same way.
void checkInputShape(const std::string& text, const std::string& source, const InputLimits& limits = {});

}  // namespace dm::arm::core::config
