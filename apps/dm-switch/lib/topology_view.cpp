/*
 * Computes the restore-check differences by walking two documents together. Differ::compare
 * recurses into objects member by member and into lists of objects whose elements keyOf matches.
 * Anything else is compared as a settled copy, and each difference adds one "~", "-" or "+" line
 * to the caller's vector. A Place carries the innermost element ID seen and the dotted path below
 * it, so each line is labelled from the nearest resource. Volatile members are skipped at every
 * depth, and differences in ID case and peering states that are both syncing are not reported.
 */
#include "topology_view.hpp"

#include <set>

namespace dm::driver {
namespace {

// Members Azure rewrites whenever a resource is written (or re-created): they tell nothing about what
// the resource is.
const std::set<std::string>& volatileMembers() {
  static const std::set<std::string> members = {"etag", "provisioningState", "resourceGuid", "systemData",
                                                "peeringSyncLevel"};
  return members;
}

bool syncingPeeringState(const std::string& key, const Document& a, const Document& b) {
  if (key != "peeringState" || !a.is_string() || !b.is_string()) return false;
  // Any pair of "Initiated" and "Connected" compares equal, e.g. Initiated before and Connected
  // after gives no line, while "Disconnected" on either side is compared normally.
  auto syncing = [](const Document& state) { return state == "Initiated" || state == "Connected"; };
  return syncing(a) && syncing(b);
}

// Resource IDs name the same resource whatever their case.
bool sameId(const std::string& key, const Document& a, const Document& b) {
  // Only members named "id" are compared this way, so ".../VirtualNetworks/v" and
  // ".../virtualnetworks/v" match.
  return key == "id" && a.is_string() && b.is_string() &&
         toLower(a.get<std::string>()) == toLower(b.get<std::string>());
}

// A copy without the volatile members, for showing an added or removed part.
Document settled(const Document& value) {
  // Strips volatile members at every depth, so a subnet shown in a "+" line leaves out its etag.
  if (value.is_object()) {
    Document out = Document::object();
    for (const auto& [key, member] : value.items()) {
      if (!volatileMembers().count(key)) out[key] = settled(member);
    }
    return out;
  }
  if (value.is_array()) {
    Document out = Document::array();
    for (const auto& member : value) out.push_back(settled(member));
    return out;
  }
  return value;
}

std::string show(const Document& value) {
  // Strings are shown bare, without JSON quotes, and everything else as compact JSON.
  if (value.is_string()) return value.get<std::string>();
  return settled(value).dump();
}

// Where a value sits: the innermost element with an ID, and the path below it.
struct Place {
  std::string anchor;
  std::string path;

  std::string label() const {
    if (anchor.empty()) return path;
    return path.empty() ? anchor : anchor + " " + path;
  }
  // The anchor is kept and only the path grows, e.g. path "properties" with key "routeTable" gives
  // "properties.routeTable".
  Place member(const std::string& key) const { return {anchor, path.empty() ? key : path + "." + key}; }
};

// How a list element is matched across the two states.
struct ElementKey {
  std::string match;  // compared
  std::string shown;  // in the lines
};

ElementKey keyOf(const Document& element, std::size_t index, const Place& list) {
  const Document& id = get(element, "id");
  if (id.is_string()) {
    const std::string text = id.get<std::string>();
    // An element below the anchor shows only its own part of the ID.
    const std::string prefix = list.anchor + "/";
    // The ID must be strictly longer than the prefix and must start with it regardless of case,
    // e.g. under anchor ".../virtualNetworks/v" the ID ".../virtualNetworks/v/subnets/web" shows
    // as "subnets/web".
    const bool below = !list.anchor.empty() && text.size() > prefix.size() &&
                       toLower(text.substr(0, prefix.size())) == toLower(prefix);
    // An ID outranks a name and a name outranks a position. The ID key is lowercased, but the name
    // key keeps its case.
    return {"id:" + toLower(text), below ? text.substr(prefix.size()) : text};
  }
  const Document& name = get(element, "name");
  if (name.is_string()) return {"name:" + name.get<std::string>(), name.get<std::string>()};
  // Elements with neither an ID nor a name match by index, "#0", "#1", so moving one counts as a
  // change.
  return {"#" + std::to_string(index), std::to_string(index)};
}

bool keyedList(const Document& list) {
  for (const auto& element : list) {
    if (!element.is_object()) return false;
  }
  // An empty list is never keyed, but compare needs only one side keyed, so going from [] to a
  // list of objects still gives one "+" line per element.
  return !list.empty();
}

class Differ {
 public:
  explicit Differ(std::vector<std::string>& lines) : lines_(lines) {}

  void compare(const Place& place, const Document& a, const Document& b) {
    if (a.is_object() && b.is_object()) return compareObjects(place, a, b);
    if (a.is_array() && b.is_array() && (keyedList(a) || keyedList(b))) return compareLists(place, a, b);
    // Plain-value lists and mismatched kinds are compared whole after settling, so a changed list
    // of strings gives a single "~" line.
    if (settled(a) != settled(b)) lines_.push_back("~ " + place.label() + ": " + show(a) + " -> " + show(b));
  }

 private:
  void compareObjects(const Place& place, const Document& a, const Document& b) {
    for (const auto& [key, value] : a.items()) {
      if (volatileMembers().count(key)) continue;
      const Place inner = place.member(key);
      if (!b.contains(key)) {
        lines_.push_back("- " + inner.label() + ": " + show(value));
      } else if (!syncingPeeringState(key, value, b[key]) && !sameId(key, value, b[key])) {
        compare(inner, value, b[key]);
      }
    }
    for (const auto& [key, value] : b.items()) {
      if (!volatileMembers().count(key) && !a.contains(key))
        lines_.push_back("+ " + place.member(key).label() + ": " + show(value));
    }
  }

  void compareLists(const Place& place, const Document& a, const Document& b) {
    struct Entry {
      ElementKey key;
      const Document* value;
    };
    auto entries = [&](const Document& list) {
      std::vector<Entry> out;
      for (std::size_t i = 0; i < list.size(); ++i) out.push_back({keyOf(list[i], i, place), &list[i]});
      return out;
    };
    const std::vector<Entry> before = entries(a), after = entries(b);
    auto find = [](const std::vector<Entry>& list, const std::string& match) -> const Entry* {
      for (const auto& entry : list) {
        if (entry.key.match == match) return &entry;
      }
      return nullptr;
    };
    auto element = [&](const Entry& entry) {
      const Document& id = get(*entry.value, "id");
      // An element with its own ID becomes the new anchor with an empty path, and any other
      // element adds "[shown]" to the list's path.
      if (id.is_string()) return Place{id.get<std::string>(), ""};
      return Place{place.anchor, place.path + "[" + entry.key.shown + "]"};
    };
    // Added and removed elements are labelled from the list's place, not from their own ID.
    auto whole = [&](const Entry& entry) { return place.label() + "[" + entry.key.shown + "]"; };
    for (const auto& entry : before) {
      // The search is linear, and when keys repeat, each entry matches the first entry with that
      // key on the other side.
      const Entry* other = find(after, entry.key.match);
      if (!other) {
        lines_.push_back("- " + whole(entry) + ": " + show(*entry.value));
      } else {
        compare(element(entry), *entry.value, *other->value);
      }
    }
    for (const auto& entry : after) {
      if (!find(before, entry.key.match)) lines_.push_back("+ " + whole(entry) + ": " + show(*entry.value));
    }
  }

  std::vector<std::string>& lines_;
};

}  // namespace

std::vector<std::string> topologyDiff(const Document& before, const Document& after) {
  std::vector<std::string> lines;
  // An empty Place labels top-level members by path alone until an element with an ID is reached.
  Differ(lines).compare(Place{}, before, after);
  return lines;
}

}  // namespace dm::driver
