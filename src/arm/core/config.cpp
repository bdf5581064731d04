#include "dm/arm/core/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "arm/core/input_shape.hpp"
#include "arm/core/scalar.hpp"
#include "arm/core/schema.hpp"
#include "dm/logconf.hpp"

namespace dm::arm::core::config {
namespace {

constexpr const char* LOGGER = "dm.arm.core.config";

/// Walks the YAML tree once, building the document and checking each value against its rule.
class Converter {
 public:
  Converter(std::string source, const Schema& schema) : source_(std::move(source)), schema_(schema) {}

  Document convertRoot(const YAML::Node& root) {
    if (!root.IsMap()) {
      const std::string what = root.IsNull() ? "an empty document" : "a " + nodeKindName(root);
      throw ConfigError(where(root.Mark()) + "the input must be a map of sections, got " + what);
    }
    return convert(root, root.Mark(), "", "", true);
  }

  std::vector<std::string> takeWarnings() { return std::move(warnings_); }

 private:
  // `schemaPath` addresses the rule ("" for the root); `checked` is false inside unknown or free-form values.
  Document convert(const YAML::Node& node, const YAML::Mark& keyMark, const std::string& schemaPath,
                   const std::string& shownPath, bool checked) {
    Document value;
    const YAML::Mark mark = node.IsNull() ? keyMark : node.Mark();
    if (node.IsNull()) {
      value = nullptr;
    } else if (node.IsScalar()) {
      try {
        value = typeScalar(node.Scalar(), node.Tag());
      } catch (const ScalarError& e) {
        throw ConfigError(where(mark) + label(shownPath) + e.what());
      }
    } else if (node.IsSequence()) {
      value = convertList(node, schemaPath, shownPath, checked);
    } else if (node.IsMap()) {
      value = convertMap(node, schemaPath, shownPath, checked);
    }
    if (checked && !schemaPath.empty()) {
      if (const KeyRule* rule = schema_.find(schemaPath)) checkKind(*rule, value, node, mark, shownPath);
    }
    return value;
  }

  Document convertList(const YAML::Node& node, const std::string& schemaPath, const std::string& shownPath,
                       bool checked) {
    Document list = Document::array();
    const std::string elementPath = schemaPath + "[]";
    const bool elementsChecked = checked && schema_.find(elementPath) != nullptr;
    std::size_t index = 0;
    for (const auto& element : node) {
      const std::string shown = shownPath + "[" + std::to_string(index++) + "]";
      list.push_back(convert(element, element.Mark(), elementPath, shown, elementsChecked));
    }
    if (elementsChecked) checkUnique(node, elementPath, shownPath);
    return list;
  }

  void checkUnique(const YAML::Node& list, const std::string& elementPath,
                   const std::string& shownPath) const {
    const auto found = schema_.children.find(elementPath);
    if (found == schema_.children.end()) return;
    for (const KeyRule* rule : found->second) {
      if (!rule->unique) continue;
      const std::string key = rule->path.substr(elementPath.size() + 1);
      std::set<std::string> seen;
      std::size_t index = 0;
      for (const auto& element : list) {
        const YAML::Node value = element[key];
        if (value.IsScalar() && !seen.insert(toLower(value.Scalar())).second) {
          throw ConfigError(where(value.Mark()) + shownPath + "[" + std::to_string(index) + "]." + key +
                            ": '" + shortened(value.Scalar()) + "' is listed twice");
        }
        ++index;
      }
    }
  }

  Document convertMap(const YAML::Node& node, const std::string& schemaPath, const std::string& shownPath,
                      bool checked) {
    const KeyRule* rule = schemaPath.empty() ? nullptr : schema_.find(schemaPath);
    const bool freeForm = rule != nullptr && (rule->open || (rule->kinds & kAny) == kAny);
    Document map = Document::object();
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node keyNode = it->first;  // a copy: the iterator hands out a temporary pair
      const YAML::Node valueNode = it->second;
      if (!keyNode.IsScalar()) {
        throw ConfigError(where(keyNode.Mark()) + label(shownPath) + "a key must be a plain name, got a " +
                          nodeKindName(keyNode));
      }
      const std::string key = keyNode.Scalar();
      const std::string shownKey = shortened(key);
      const std::string shown = shownPath.empty() ? shownKey : shownPath + "." + shownKey;
      if (!seen.insert(key).second) {
        throw ConfigError(where(keyNode.Mark()) + shown + ": duplicate key");
      }
      std::string childPath = join(schemaPath, key);
      bool childChecked = checked;
      if (checked && schema_.find(childPath) == nullptr) {
        const std::string anyKey = join(schemaPath, "*");
        if (schema_.find(anyKey) != nullptr) {
          childPath = anyKey;
        } else {
          childChecked = false;
          if (!freeForm) warn(where(keyNode.Mark()) + shown + ": unknown key, ignored");
        }
      }
      map[key] = convert(valueNode, keyNode.Mark(), childPath, shown, childChecked);
    }
    if (checked) fillAbsent(map, schemaPath, shownPath, node.Mark());
    return map;
  }

  /// Required keys must be there; defaults are added (and, for a defaulted section, its own defaults).
  void fillAbsent(Document& map, const std::string& schemaPath, const std::string& shownPath,
                  const YAML::Mark& mark) const {
    const auto found = schema_.children.find(schemaPath);
    if (found == schema_.children.end()) return;
    for (const KeyRule* child : found->second) {
      const std::string key = child->path.substr(schemaPath.empty() ? 0 : schemaPath.size() + 1);
      if (key == "*" || map.contains(key)) continue;
      if (child->presence == Presence::Required) {
        const std::string shown = shownPath.empty() ? key : shownPath + "." + key;
        throw ConfigError(where(mark) + shown + ": required key is missing");
      }
      if (child->presence == Presence::Default) {
        map[key] = child->defaultValue;
        if (map[key].is_object()) {
          fillAbsent(map[key], child->path, shownPath.empty() ? key : shownPath + "." + key, mark);
        }
      }
    }
  }

  void checkKind(const KeyRule& rule, const Document& value, const YAML::Node& node, const YAML::Mark& mark,
                 const std::string& shownPath) const {
    const Kind kind = kindOf(value);
    const bool listedText =
        kind != kText || rule.texts.empty() ||
        std::find(rule.texts.begin(), rule.texts.end(), value.get<std::string>()) != rule.texts.end();
    if ((rule.kinds & kind) && listedText) return;
    if (kind == kInt && (rule.kinds & kFloat)) return;  // an integer is a number
    throw ConfigError(where(mark) + label(shownPath) + "expected " + describeKinds(rule.kinds, rule.texts) +
                      ", got " + shownValue(node));
  }

  static std::string shownValue(const YAML::Node& node) {
    if (node.IsNull()) return "null";
    if (!node.IsScalar()) return "a " + nodeKindName(node);
    const bool quoted = node.Tag() == "!";
    return "'" + shortened(node.Scalar()) + "'" + (quoted ? " (quoted, so a text)" : "");
  }

  static std::string nodeKindName(const YAML::Node& node) {
    if (node.IsSequence()) return "list";
    if (node.IsMap()) return "map";
    return "value";
  }

  static std::string join(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
  }

  static std::string label(const std::string& shownPath) { return shownPath.empty() ? "" : shownPath + ": "; }

  std::string where(const YAML::Mark& mark) const {
    if (mark.is_null()) return source_ + ": ";
    return source_ + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": ";
  }

  void warn(const std::string& line) {
    logconf::getLogger(LOGGER)->warn(line);
    warnings_.push_back(line);
  }

  std::string source_;
  const Schema& schema_;
  std::vector<std::string> warnings_;
};

}  // namespace

Config load_from_string(const std::string& text, const std::string& source) {
  // Before any node graph is built: a few bytes of aliases can stand for an endless tree.
  checkInputShape(text, source);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    const std::string at = e.mark.is_null() ? source
                                            : source + ":" + std::to_string(e.mark.line + 1) + ":" +
                                                  std::to_string(e.mark.column + 1);
    throw ConfigError(at + ": invalid YAML: " + e.msg);
  }
  Converter converter(source, inputSchema());
  Document document = converter.convertRoot(root);
  return Config(source, std::move(document), converter.takeWarnings());
}

Config load_from_yaml(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path.string() + ": cannot open the input file");
  // One byte more than an input may have is enough to refuse a file that is too large, without reading
  // all of it.
  std::string text(InputLimits{}.maxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw ConfigError(path.string() + ": cannot read the input file");
  text.resize(static_cast<std::size_t>(in.gcount()));
  return load_from_string(text, path.string());
}

Document dump_to_dict(const Config& config) { return config.document(); }

Document buildVnetMap(const Document& account) {
  const Document& vnets = get(account, "vnets");
  if (vnets.is_object()) return vnets;
  Document map = Document::object();
  if (vnets.is_null()) return map;
  if (!vnets.is_array()) throw ConfigError("vnets: expected a list of VNet entries");
  for (const auto& entry : vnets) {
    const Document& name = at(entry, "vnet_name");
    const std::string text = name.is_string() ? name.get<std::string>() : toText(name);
    if (map.contains(text)) {
      throw ConfigError("vnets: VNet '" + text + "' is listed twice in the account of subscription " +
                        toText(get(account, "subscription_id")));
    }
    map[text] = entry;
  }
  return map;
}

}  // namespace dm::arm::core::config
