#pragma once
// Management locks of the simulated cloud: which scopes are locked, and what a lock forbids.
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"

namespace dm::sim {

/// One lock as Azure stores it: on a scope (a resource, group or subscription ID), with a level.
struct SimLock {
  std::string scope;  // canonical ID of the locked scope, in the case it was created with
  std::string name;
  std::string level;  // "CanNotDelete" or "ReadOnly"
  std::optional<std::string> notes;

  /// "<scope>/providers/Microsoft.Authorization/locks/<name>"
  std::string id() const;
  /// The lock's ARM body (id, type, name, properties.level and notes).
  Document toJson() const;
  /// From an ARM lock body whose id carries the scope. Throws std::invalid_argument when the id is not a lock ID
  /// or the level is not one Azure knows.
  static SimLock fromJson(const Document& body);
};

/// The locks of one cloud. Not thread-safe: the cloud guards it with its own lock.
class SimLocks {
 public:
  /// Adds or replaces (same scope and name, without regard to case) a lock.
  void put(SimLock lock);
  /// Removes the lock `name` placed directly on `scope`; false when there was none.
  bool remove(const std::string& scope, const std::string& name);
  /// Locks that apply to `resourceId`: those on it and on every scope above it, nearest first.
  std::vector<SimLock> applying(const std::string& resourceId) const;
  /// Every lock, in the order they were added.
  const std::vector<SimLock>& all() const { return locks_; }

  /// The 409 ScopeLocked reply Azure gives when `method` on `resourceId` is blocked by a lock (DELETE by
  /// any lock; PUT, PATCH and POST by a ReadOnly lock), or nullopt when the request may go ahead.
  std::optional<azure::HttpResponse> refusal(const std::string& method, const std::string& resourceId) const;

 private:
  std::vector<SimLock> locks_;
};

/// True when `id` equals `scope` or lies below it (compared without regard to case, at a "/" boundary).
bool isAtOrBelow(const std::string& id, const std::string& scope);

}  // namespace dm::sim
