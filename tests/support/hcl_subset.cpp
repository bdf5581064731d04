#include "support/hcl_subset.hpp"

#include <cctype>

namespace dm::testing {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  std::vector<HclBlock> body(bool nested) {
    HclBlock holder;
    parseItems(holder, nested);
    if (!nested && !holder.attributes.empty()) fail("attribute outside a block");
    return holder.blocks;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("line " + std::to_string(line_) + ": " + what);
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // Skips blanks and comments; stops at a newline when `stopAtNewline`.
  void skip(bool stopAtNewline) {
    while (!atEnd()) {
      char c = peek();
      if (c == '\n') {
        if (stopAtNewline) return;
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/')) {
        while (!atEnd() && peek() != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string::npos) fail("unterminated comment");
        for (std::size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  void endOfLine() {
    skip(true);
    if (atEnd()) return;
    if (peek() != '\n') fail(std::string("expected a new line, found '") + peek() + "'");
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }

  std::string identifier() {
    if (!identStart(peek())) fail(std::string("expected an identifier, found '") + peek() + "'");
    std::size_t start = pos_;
    while (!atEnd() && identChar(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string stringLiteral() {
    if (peek() != '"') fail("expected a string");
    ++pos_;
    std::string out;
    while (true) {
      if (atEnd() || peek() == '\n') fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (atEnd()) fail("unterminated escape");
        char e = text_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          default:
            fail(std::string("unknown escape \\") + e);
        }
      } else if ((c == '$' || c == '%') && peek() == c && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
        out += c;
        out += '{';
        pos_ += 2;
      } else if ((c == '$' || c == '%') && peek() == '{') {
        fail("template sequence in a string");
      } else {
        out += c;
      }
    }
  }

  std::string reference() {
    std::size_t start = pos_;
    identifier();
    while (!atEnd()) {
      if (peek() == '.') {
        ++pos_;
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
          while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        } else {
          identifier();
        }
      } else if (peek() == '[') {
        ++pos_;
        if (peek() == '"') {
          stringLiteral();
        } else if (std::isdigit(static_cast<unsigned char>(peek()))) {
          while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        } else {
          fail("expected an index");
        }
        if (peek() != ']') fail("expected ']'");
        ++pos_;
      } else {
        break;
      }
    }
    return text_.substr(start, pos_ - start);
  }

  void parseItems(HclBlock& into, bool nested) {
    while (true) {
      skip(false);
      if (atEnd()) {
        if (nested) fail("unclosed block");
        return;
      }
      if (peek() == '}') {
        if (!nested) fail("unexpected '}'");
        ++pos_;
        return;
      }
      std::string name = identifier();
      skip(true);
      if (peek() == '=') {
        ++pos_;
        skip(true);
        HclExpr expr;
        if (peek() == '"') {
          expr.isString = true;
          expr.value = stringLiteral();
        } else {
          expr.value = reference();
        }
        for (const auto& [existing, unused] : into.attributes) {
          if (existing == name) fail("attribute " + name + " set twice");
        }
        into.attributes.emplace_back(name, expr);
        endOfLine();
        continue;
      }
      HclBlock block;
      block.type = name;
      while (peek() != '{') {
        if (peek() == '"') {
          block.labels.push_back(stringLiteral());
        } else if (identStart(peek())) {
          block.labels.push_back(identifier());
        } else {
          fail("expected a label or '{'");
        }
        skip(true);
      }
      ++pos_;
      endOfLine();
      parseItems(block, true);
      endOfLine();
      into.blocks.push_back(std::move(block));
    }
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

const HclExpr& HclBlock::attr(const std::string& name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  throw std::out_of_range("no attribute " + name + " in block " + type);
}

std::vector<HclBlock> parseHcl(const std::string& text) { return Reader(text).body(false); }

}  // namespace dm::testing
