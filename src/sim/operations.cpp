#include "sim/operations.hpp"

#include "dm/arm/res/case_insensitive.hpp"

namespace dm::sim {

using arm::res::ci_equal;

std::string serializationGroup(const ResourceRef& ref) {
  if (!ci_equal(ref.provider + "/" + ref.type, "Microsoft.Network/virtualNetworks")) return {};
  if (ref.isChild() && !ci_equal(ref.childType, "subnets")) return {};
  return toLower(ref.topId());
}

const SimOperation& OperationBook::start(std::string id, const std::string& method, const ResourceRef& ref,
                                         const std::string& resourceId, std::string statusUrl,
                                         std::chrono::steady_clock::time_point now, Document outcome) {
  SimOperation operation{id,  method, toLower(resourceId), serializationGroup(ref), std::move(statusUrl),
                         now, 0,      std::move(outcome)};
  running_.push_back(id);
  return operations_[id] = std::move(operation);
}

SimOperation* OperationBook::find(const std::string& id) {
  auto it = operations_.find(id);
  return it == operations_.end() ? nullptr : &it->second;
}

bool OperationBook::ended(const SimOperation& operation, const OperationPace& pace,
                          std::chrono::steady_clock::time_point now) {
  return operation.polls >= pace.polls && now - operation.started >= pace.delay;
}

void OperationBook::prune(const OperationPace& pace, std::chrono::steady_clock::time_point now) {
  std::erase_if(running_, [&](const std::string& id) { return ended(operations_.at(id), pace, now); });
}

std::optional<OperationBook::Blocker> OperationBook::blocking(const ResourceRef& ref,
                                                              const std::string& resourceId,
                                                              const OperationPace& pace,
                                                              std::chrono::steady_clock::time_point now) {
  prune(pace, now);
  const std::string resource = toLower(resourceId);
  const std::string group = serializationGroup(ref);
  std::optional<Blocker> found;
  for (const auto& id : running_) {
    const SimOperation& operation = operations_.at(id);
    if (operation.resource == resource) return Blocker{&operation, true};
    if (!group.empty() && operation.group == group && !found) found = Blocker{&operation, false};
  }
  return found;
}

bool OperationBook::updating(const std::string& resourceId, const OperationPace& pace,
                             std::chrono::steady_clock::time_point now) {
  prune(pace, now);
  const std::string resource = toLower(resourceId);
  for (const auto& id : running_) {
    const SimOperation& operation = operations_.at(id);
    if (operation.method == "PUT" && operation.resource == resource) return true;
  }
  return false;
}

}  // namespace dm::sim
