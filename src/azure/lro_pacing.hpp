#pragma once
// When to poll a long-running operation whose server gives no useful Retry-After (none, or 0). Writes of
// one kind (method and resource type) take about the same time, so each finished operation narrows the
// window in which the next one of its kind is expected to end, and the next one is polled there: once,
// near its end, or twice when the first poll probes the middle of a window still wide. Pure arithmetic
// over elapsed times, so the chosen waits can be tested without a clock.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "dm/core/export.hpp"

namespace dm::azure {

class DM_API LroPacing {
 public:
  using Ms = std::chrono::milliseconds;

  /// The first poll of a kind never seen; later polls of it double the time waited.
  static constexpr Ms FIRST_POLL{100};
  /// A window narrower than this share of its upper end is polled at that end (1 / 50: 2 %).
  static constexpr int TOLERANCE_DIVISOR = 50;

  /// Elapsed times since the write was accepted: some operation of the kind was still running at `lo`,
  /// and one had ended by `hi`.
  struct Window {
    Ms lo{0};
    Ms hi{0};
  };

  /// What this run has seen of `kind` (nullopt: nothing yet).
  std::optional<Window> window(const std::string& kind) const;
  /// An operation of `kind` ended and was seen so at `doneAt`, its last poll that found it running at
  /// `runningAt` (nullopt when its first poll found it done).
  void finished(const std::string& kind, std::optional<Ms> runningAt, Ms doneAt);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

/// The polls of one operation: where the next one goes, given what it and its kind have shown.
class DM_API PollPlan {
 public:
  using Ms = LroPacing::Ms;

  /// `cap`: the longest gap between two polls.
  PollPlan(LroPacing& pacing, std::string kind, Ms cap);

  /// Whether operations of the kind were seen before this one.
  bool kindKnown() const { return known_.has_value(); }
  /// The elapsed time (since the write was accepted) at which to poll next; `now` is the elapsed time now.
  Ms nextPollAt(Ms now) const;
  /// The poll sent at `at` found the operation still running.
  void running(Ms at);
  /// The poll sent at `at` found it ended: the kind learns from it.
  void done(Ms at);

 private:
  LroPacing& pacing_;
  std::string kind_;
  Ms cap_;
  std::optional<LroPacing::Window> known_;  // the kind's window when this operation started
  std::optional<Ms> runningAt_;             // the last poll that found it running
  Ms step_{0};                              // the gap after the last running poll, past the window
};

}  // namespace dm::azure
