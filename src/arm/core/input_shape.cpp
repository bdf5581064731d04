#include "arm/core/input_shape.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "dm/core/errors.hpp"

namespace dm::arm::core::config {
namespace {

std::string where(const std::string& source, std::size_t line, std::size_t column) {
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

std::string where(const std::string& source, const YAML::Mark& mark) {
  if (mark.is_null()) return source + ": ";
  return where(source, static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1);
}

/// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not a valid one (overlong forms,
/// surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceAt(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void checkUtf8(const std::string& text, const std::string& source) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceAt(text, i);
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[i]));
      throw ConfigError(where(source, line, column) + "the input is not UTF-8 text (byte " + hex +
                        "); save it as UTF-8");
    }
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += length;
  }
}

/// Counts the nodes and the depth of the documents as the parser reports them, as if every alias were
/// replaced by a copy of the node it names.
class ShapeCounter : public YAML::EventHandler {
 public:
  ShapeCounter(const std::string& source, const InputLimits& limits) : source_(source), limits_(limits) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) {
      throw ConfigError(where(source_, mark) +
                        "a second YAML document begins here; the input must be one document (no '---' "
                        "after the first)");
    }
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(mark, anchor);
    // Text the parser decoded can hold bytes that are not UTF-8 although the input's bytes were: input it
    // takes for UTF-16 (NUL bytes in the first characters) with a lone surrogate, say.
    for (std::size_t i = 0; i < value.size();) {
      const std::size_t length = utf8SequenceAt(value, i);
      if (length == 0) {
        throw ConfigError(where(source_, mark) + "this text decodes to bytes that are not UTF-8");
      }
      i += length;
    }
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    for (const Open& open : open_) {
      if (open.anchor == anchor) {
        throw ConfigError(where(source_, mark) +
                          "an alias inside the node its anchor names would repeat that node without end");
      }
    }
    const auto found = complete_.find(anchor);
    if (found == complete_.end()) {
      throw ConfigError(where(source_, mark) + "an alias names an anchor that is not defined before it");
    }
    add(mark, found->second.nodes, found->second.height);
    attach(found->second);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(mark, anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    start(mark, anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  struct Size {
    std::size_t nodes = 0;
    std::size_t height = 0;  // levels of lists and maps, this one included
  };
  struct Open {
    YAML::anchor_t anchor;
    Size size;
  };

  // Counts a node of `nodes` values and `height` levels where `mark` is, inside the open collections.
  void add(const YAML::Mark& mark, std::size_t nodes, std::size_t height) {
    total_ += nodes;
    if (total_ > limits_.maxNodes) {
      throw ConfigError(where(source_, mark) + "the input holds more than " +
                        std::to_string(limits_.maxNodes) +
                        " values (aliases counted as copies of what they name)");
    }
    if (open_.size() + height > limits_.maxDepth) {
      throw ConfigError(where(source_, mark) + "lists and maps nest deeper than " +
                        std::to_string(limits_.maxDepth) + " levels (aliases counted as copies)");
    }
  }

  // A complete node becomes part of the collection that holds it.
  void attach(const Size& size) {
    if (open_.empty()) return;
    Size& parent = open_.back().size;
    parent.nodes += size.nodes;
    parent.height = std::max(parent.height, size.height + 1);
  }

  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add(mark, 1, 0);
    if (anchor != YAML::NullAnchor) complete_[anchor] = Size{1, 0};
    attach(Size{1, 0});
  }

  void start(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add(mark, 1, 1);
    open_.push_back(Open{anchor, Size{1, 1}});
  }

  void end() {
    const Open closed = open_.back();
    open_.pop_back();
    if (closed.anchor != YAML::NullAnchor) complete_[closed.anchor] = closed.size;
    attach(closed.size);
  }

  const std::string& source_;
  const InputLimits& limits_;
  std::size_t documents_ = 0;
  std::size_t total_ = 0;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Size> complete_;
};

}  // namespace

void checkInputShape(const std::string& text, const std::string& source, const InputLimits& limits) {
  if (text.size() > limits.maxBytes) {
    throw ConfigError(source + ": the input is larger than " + std::to_string(limits.maxBytes) +
                      " bytes, the most an input document may have");
  }
  checkUtf8(text, source);
  std::istringstream in(text);
  ShapeCounter counter(source, limits);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(counter)) {
    }
  } catch (const YAML::Exception& e) {
    throw ConfigError(where(source, e.mark) + "invalid YAML: " + e.msg);
  }
}

}  // namespace dm::arm::core::config
