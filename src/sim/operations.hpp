#pragma once
// The long-running operations the simulated network provider has accepted, and which of them still run.
//
// While an operation runs, Azure's network provider refuses another write to the same resource (409
// AnotherOperationInProgress) and serializes the writes of one VNet's subnets and the VNet itself (429
// RetryableErrorDueToAnotherOperation, retryable), and a GET of the resource says "Updating". Not
// thread-safe: the owner (ArmHandler) locks.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/cloud.hpp"

namespace dm::sim {

struct SimOperation {
  std::string id;
  std::string method;     // "PUT" or "DELETE"
  std::string resource;   // lower-case ID of the resource written
  std::string group;      // lower-case ID of the VNet whose writes this one is serialized with, or empty
  std::string statusUrl;  // the Azure-AsyncOperation link
  std::chrono::steady_clock::time_point started;
  int polls = 0;
  Document outcome;  // null: Succeeded; else {"status", "code", "message"} (OPERATION_OUTCOME_HEADER)
};

/// How long an operation runs: until it has been polled `polls` times and `delay` has passed.
struct OperationPace {
  int polls = 0;
  std::chrono::milliseconds delay{0};
};

class OperationBook {
 public:
  /// Records an accepted write of `ref` (`resourceId` as stored) and returns it.
  const SimOperation& start(std::string id, const std::string& method, const ResourceRef& ref,
                            const std::string& resourceId, std::string statusUrl,
                            std::chrono::steady_clock::time_point now, Document outcome = nullptr);
  /// The operation with this ID, or nullptr.
  SimOperation* find(const std::string& id);
  /// True once `operation` has run its course.
  static bool ended(const SimOperation& operation, const OperationPace& pace,
                    std::chrono::steady_clock::time_point now);

  /// A running operation a write of `ref` must wait for, with whether it is on the same resource (else on a
  /// resource the write depends on); nullopt when the write may go ahead.
  struct Blocker {
    const SimOperation* operation;
    bool sameResource;
  };
  std::optional<Blocker> blocking(const ResourceRef& ref, const std::string& resourceId,
                                  const OperationPace& pace, std::chrono::steady_clock::time_point now);
  /// True while a PUT of the resource with this ID runs.
  bool updating(const std::string& resourceId, const OperationPace& pace,
                std::chrono::steady_clock::time_point now);
  /// True while any operation runs.
  bool anyRunning(const OperationPace& pace, std::chrono::steady_clock::time_point now) {
    prune(pace, now);
    return !running_.empty();
  }

 private:
  // Forgets the ended operations of running_ (they stay in operations_, whose status may still be polled).
  void prune(const OperationPace& pace, std::chrono::steady_clock::time_point now);

  std::map<std::string, SimOperation> operations_;
  std::vector<std::string> running_;
};

/// The VNet whose writes a write of `ref` is serialized with (lower case), or empty: a subnet's VNet, or the
/// VNet itself.
std::string serializationGroup(const ResourceRef& ref);

}  // namespace dm::sim
