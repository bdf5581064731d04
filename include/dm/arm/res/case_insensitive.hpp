#pragma once
// Comparisons and a map for Azure names and resource IDs, which Azure treats without regard to case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dm/core/errors.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::res {

DM_API bool case_insensitive_equal(std::string_view a, std::string_view b);
DM_API bool case_insensitive_not_equal(std::string_view a, std::string_view b);
/// True when `text` begins with `prefix`, without regard to case.
DM_API bool case_insensitive_startswith(std::string_view text, std::string_view prefix);

inline bool ci_equal(std::string_view a, std::string_view b) { return case_insensitive_equal(a, b); }
inline bool ci_nequal(std::string_view a, std::string_view b) { return case_insensitive_not_equal(a, b); }
inline bool ci_startswith(std::string_view t, std::string_view p) { return case_insensitive_startswith(t, p); }

/// A map with text keys found without regard to case. Keeps insertion order; a key set again under
/// other capitals keeps its first position and spelling and takes the new value.
template <class V>
class CaseInsensitiveDict {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  /// Inserts or replaces.
  void set(const std::string& key, V value) {
    if (auto* existing = find(key)) {
      *existing = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }
  V* find(std::string_view key) {
    for (auto& entry : entries_) {
      if (case_insensitive_equal(entry.first, key)) return &entry.second;
    }
    return nullptr;
  }
  const V* find(std::string_view key) const { return const_cast<CaseInsensitiveDict*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Throws LookupError naming the key when absent.
  const V& at(std::string_view key) const {
    if (const V* value = find(key)) return *value;
    throw LookupError::missingKey(std::string(key));
  }
  V& at(std::string_view key) {
    if (V* value = find(key)) return *value;
    throw LookupError::missingKey(std::string(key));
  }
  /// Inserts a default value when absent, like operator[] of a map.
  V& operator[](const std::string& key) {
    if (V* value = find(key)) return *value;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  bool erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (case_insensitive_equal(it->first, key)) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
};

template <class V>
using CIDict = CaseInsensitiveDict<V>;

}  // namespace dm::arm::res
