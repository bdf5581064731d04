#include "azure/lro_pacing.hpp"

#include <algorithm>

namespace dm::azure {
namespace {

using Ms = LroPacing::Ms;

constexpr Ms ONE_MS{1};

// How close to the expected end a poll must be to count as "at the end": a share of the window's upper end.
Ms tolerance(const LroPacing::Window& window) {
  return std::max(ONE_MS, window.hi / LroPacing::TOLERANCE_DIVISOR);
}

}  // namespace

std::optional<LroPacing::Window> LroPacing::window(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = windows_.find(kind);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

void LroPacing::finished(const std::string& kind, std::optional<Ms> runningAt, Ms doneAt) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = windows_.find(kind);
  if (found == windows_.end()) {
    windows_[kind] = Window{runningAt.value_or(Ms{0}), doneAt};
    return;
  }
  Window& window = found->second;
  if (runningAt) {
    window = Window{*runningAt, doneAt};
  } else {
    // Done at the first poll: it may have ended well before. The window then reaches down twice as far
    // below that poll as it was wide, so a later operation probes lower, and a run of such hits finds
    // operations that got much shorter in a few steps.
    const Ms reach = 2 * std::max(window.hi - window.lo, tolerance(window));
    window = Window{doneAt - std::min(doneAt, reach), doneAt};
  }
  window.lo = std::min(window.lo, window.hi - std::min(window.hi, ONE_MS));
}

PollPlan::PollPlan(LroPacing& pacing, std::string kind, Ms cap)
    : pacing_(pacing), kind_(std::move(kind)), cap_(std::max(cap, ONE_MS)), known_(pacing.window(kind_)) {}

PollPlan::Ms PollPlan::nextPollAt(Ms now) const {
  Ms at;
  if (!known_) {
    // Nothing known of the kind: a short first poll, then each poll doubles the time waited.
    at = runningAt_ ? std::max(LroPacing::FIRST_POLL, *runningAt_ + std::clamp(*runningAt_, ONE_MS, cap_))
                    : LroPacing::FIRST_POLL;
  } else if (!runningAt_) {
    // Its end expected within the window: at the upper end when the window is narrow, else in the middle
    // (one poll more at most, and the window halves).
    const LroPacing::Window& window = *known_;
    at = window.hi - window.lo <= tolerance(window) ? window.hi : window.lo + (window.hi - window.lo) / 2;
  } else if (*runningAt_ < known_->hi) {
    at = known_->hi;
  } else {
    // Longer than the kind has taken so far: steps that double, from the tolerance up to the cap.
    at = *runningAt_ + step_;
  }
  if (runningAt_) at = std::max(at, *runningAt_ + ONE_MS);
  return std::min(std::max(at, now), now + cap_);
}

void PollPlan::running(Ms at) {
  runningAt_ = at;
  if (known_ && at >= known_->hi) step_ = step_ == Ms{0} ? tolerance(*known_) : std::min(step_ * 2, cap_);
}

void PollPlan::done(Ms at) { pacing_.finished(kind_, runningAt_, at); }

}  // namespace dm::azure
