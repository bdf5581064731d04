#include "sim/locks.hpp"
#include "sim/handler.hpp"

#include <algorithm>
#include <stdexcept>

namespace dm::sim {

namespace {

const std::string LOCK_SEGMENT = "/providers/microsoft.authorization/locks/";

}  // namespace

std::string SimLock::id() const { return scope + "/providers/Microsoft.Authorization/locks/" + name; }

Document SimLock::toJson() const {
  Document properties = {{"level", level}};
  if (notes) properties["notes"] = *notes;
  return Document{{"properties", properties}, {"id", id()}, {"type", "Microsoft.Authorization/locks"}, {"name", name}};
}

SimLock SimLock::fromJson(const Document& body) {
  const std::string id = get(body, "id").is_string() ? body["id"].get<std::string>() : "";
  const std::size_t at = toLower(id).rfind(LOCK_SEGMENT);
  if (at == std::string::npos || at == 0 || at + LOCK_SEGMENT.size() >= id.size()) {
    throw std::invalid_argument("a lock needs an id '<scope>/providers/Microsoft.Authorization/locks/<name>', got '" +
                                id + "'");
  }
  SimLock lock;
  lock.scope = id.substr(0, at);
  lock.name = id.substr(at + LOCK_SEGMENT.size());
  const Document& level = get(get(body, "properties"), "level");
  lock.level = level.is_string() ? level.get<std::string>() : "";
  if (lock.level != "CanNotDelete" && lock.level != "ReadOnly") {
    throw std::invalid_argument("lock '" + id + "' has level '" + lock.level + "'; use CanNotDelete or ReadOnly");
  }
  const Document& notes = get(get(body, "properties"), "notes");
  if (notes.is_string()) lock.notes = notes.get<std::string>();
  return lock;
}

bool isAtOrBelow(const std::string& id, const std::string& scope) {
  if (id.size() < scope.size()) return false;
  if (toLower(id.substr(0, scope.size())) != toLower(scope)) return false;
  return id.size() == scope.size() || id[scope.size()] == '/';
}

void SimLocks::put(SimLock lock) {
  for (auto& existing : locks_) {
    if (toLower(existing.scope) == toLower(lock.scope) && toLower(existing.name) == toLower(lock.name)) {
      existing = std::move(lock);
      return;
    }
  }
  locks_.push_back(std::move(lock));
}

bool SimLocks::remove(const std::string& scope, const std::string& name) {
  const auto it = std::find_if(locks_.begin(), locks_.end(), [&](const SimLock& lock) {
    return toLower(lock.scope) == toLower(scope) && toLower(lock.name) == toLower(name);
  });
  if (it == locks_.end()) return false;
  locks_.erase(it);
  return true;
}

std::vector<SimLock> SimLocks::applying(const std::string& resourceId) const {
  std::vector<SimLock> found;
  for (const auto& lock : locks_) {
    if (isAtOrBelow(resourceId, lock.scope)) found.push_back(lock);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const SimLock& a, const SimLock& b) { return a.scope.size() > b.scope.size(); });
  return found;
}

std::optional<azure::HttpResponse> SimLocks::refusal(const std::string& method, const std::string& resourceId) const {
  const bool deleting = method == "DELETE";
  const bool writing = method == "PUT" || method == "PATCH" || method == "POST";
  if (!deleting && !writing) return std::nullopt;
  // Locks themselves are managed through their own API, whatever they lock.
  if (toLower(resourceId).find(LOCK_SEGMENT) != std::string::npos) return std::nullopt;
  std::vector<std::string> lockedScopes;
  for (const auto& lock : applying(resourceId)) {
    if (deleting || lock.level == "ReadOnly") lockedScopes.push_back(lock.scope);
  }
  if (lockedScopes.empty()) return std::nullopt;
  std::string scopes;
  for (const auto& scope : lockedScopes) scopes += (scopes.empty() ? "'" : ",'") + scope + "'";
  return armError(409, "ScopeLocked",
                  "The scope '" + resourceId + "' cannot perform " + (deleting ? "delete" : "write") +
                      " operation because following scope(s) are locked: " + scopes +
                      ". Please remove the lock and try again.");
}

}  // namespace dm::sim
