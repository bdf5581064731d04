#include "dm/core/document.hpp"

#include <algorithm>
#include <cctype>

namespace dm {

bool truthy(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null:
      return false;
    case Document::value_t::boolean:
      return value.get<bool>();
    case Document::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Document::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Document::value_t::number_float:
      return value.get<double>() != 0.0;
    case Document::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Document::value_t::array:
    case Document::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

namespace {

std::string quoted(const std::string& text) {
  // Single quotes as a list or map shows its text elements; a quote inside switches to double quotes.
  if (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) return '"' + text + '"';
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string render(const Document& value, bool nested) {
  switch (value.type()) {
    case Document::value_t::null:
      return "None";
    case Document::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Document::value_t::string:
      return nested ? quoted(value.get<std::string>()) : value.get<std::string>();
    case Document::value_t::number_float: {
      std::string text = value.dump();  // shortest round-trip form, keeps "2.0"
      return text;
    }
    case Document::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += render(element, true);
      }
      return out + "]";
    }
    case Document::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + render(element, true);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace

std::string toText(const Document& value) { return render(value, false); }

std::string toLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string toLowerText(const Document& value) { return toLower(toText(value)); }

std::string shortened(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return std::string(text);
  std::size_t cut = keep;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

const Document& at(const Document& doc, std::string_view key) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end()) return *it;
  }
  throw LookupError::missingKey(std::string(key));
}

Document& at(Document& doc, std::string_view key) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end()) return *it;
  }
  throw LookupError::missingKey(std::string(key));
}

const Document& at(const Document& doc, long index) {
  const long size = doc.is_array() ? static_cast<long>(doc.size()) : 0;
  const long position = index < 0 ? size + index : index;
  if (!doc.is_array() || position < 0 || position >= size) {
    throw LookupError::badIndex(index, static_cast<std::size_t>(size), "list");
  }
  return doc[static_cast<std::size_t>(position)];
}

const Document& get(const Document& doc, std::string_view key) {
  static const Document null;
  if (!doc.is_object()) return null;
  auto it = doc.find(key);
  return it == doc.end() ? null : *it;
}

bool has(const Document& doc, std::string_view key) { return doc.is_object() && doc.contains(key); }

std::vector<std::string> splitId(std::string_view id) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = id.find('/', start);
    pieces.emplace_back(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

std::string idPart(std::string_view id, long index) {
  auto pieces = splitId(id);
  const long size = static_cast<long>(pieces.size());
  const long position = index < 0 ? size + index : index;
  if (position < 0 || position >= size) {
    throw LookupError(std::to_string(index), "resource ID '" + std::string(id) + "' has no piece " +
                                                 std::to_string(index) + " (it has " + std::to_string(size) +
                                                 ")");
  }
  return pieces[static_cast<std::size_t>(position)];
}

}  // namespace dm
