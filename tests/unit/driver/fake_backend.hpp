#pragma once
// A fake world for the driver: a "cloud" of named integer settings, steps that change some of them
// and undo the change from their records, and a crash hook that stops a step between two changes
// the way a killed process would.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app.hpp"
#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"

namespace dm::driver::testing {

/// Thrown by the crash hook; not a std::exception, so nothing in the driver catches it, like a kill.
struct Crash {};

struct FakeCloud {
  std::map<std::string, int> values;
  /// Changes left before the crash hook fires; negative: never.
  int changesBeforeCrash = -1;
  /// The hook fails the change with an error reply instead, as a refused request would.
  bool crashAsError = false;
  int writes = 0;

  void set(const std::string& key, int value) {
    if (changesBeforeCrash == 0) {
      if (crashAsError) throw std::runtime_error("(InternalServerError) fake failure on " + key);
      throw Crash{};
    }
    if (changesBeforeCrash > 0) --changesBeforeCrash;
    values[key] = value;
    ++writes;
  }
};

/// Sets each of `keys` to `value` one by one, recording the old values.
class FakeStep : public Step {
 public:
  FakeStep(FakeCloud& cloud, std::string name, std::vector<std::string> keys, int value, bool enabled = true)
      : cloud_(cloud), name_(std::move(name)), keys_(std::move(keys)), value_(value), enabled_(enabled) {}

  std::string name() const override { return name_; }
  std::string title() const override { return "fake " + name_; }
  bool enabled() const override { return enabled_; }
  bool alertsAreFailures() const override { return alertsFail; }
  bool undoWaitsForLaterSteps() const override { return waitsForLaterSteps; }
  void checkRecord(const Document& record) const override {
    if (!record.is_array()) throw std::runtime_error("is not a list");
    for (const auto& entry : record) {
      if (!entry.is_object() || !get(entry, "key").is_string() || !get(entry, "old").is_number_integer())
        throw std::runtime_error("holds an entry without a text \"key\" and a number \"old\"");
    }
  }
  Document prepare() override {
    ++prepared;
    Document record = Document::array();
    for (const auto& key : keys_) record.push_back({{"key", key}, {"old", cloud_.values[key]}});
    return record;
  }
  Document forward() override {
    ++forwards;
    if (onForward) onForward();
    if (!failWith.empty()) throw std::runtime_error(failWith);
    if (!refuseWith.empty()) throw UnchangedError(refuseWith);
    Document record = Document::array();
    for (const auto& key : keys_) {
      const int old = cloud_.values[key];
      if (old == value_) continue;
      cloud_.set(key, value_);
      record.push_back({{"key", key}, {"old", old}});
      if (logErrorAfterFirst) {
        logconf::getLogger("dm.arm.pivotlane")->error("  **Error** fake failure on " + key);
        logErrorAfterFirst = false;
      }
      if (logAlertAfterFirst) {
        logconf::getLogger("dm.arm.pivotlane")->warn("  **Alert** fake failure on " + key);
        logAlertAfterFirst = false;
      }
    }
    return record;
  }
  void inverse(const Document& record) override {
    ++inverses;
    lastInverseRecord = record;
    if (!failInverseWith.empty()) throw std::runtime_error(failInverseWith);
    for (const auto& entry : record) {
      const std::string key = entry["key"].get<std::string>();
      if (inverseFailsOn.erase(key)) {
        // As the operations do: the failed change is an **Error** line, and the undo goes on.
        logconf::getLogger("dm.arm.pivotlane")->error("  **Error** fake failure restoring " + key);
        continue;
      }
      if (inverseThrowsOn.erase(key)) throw std::runtime_error("(Conflict) fake failure restoring " + key);
      if (inverseFailsWithAlert.erase(key)) {
        // As the propagation and remote-gateway restores do: a failed change is only an **Alert** line.
        logconf::getLogger("dm.arm.pivotlane")->warn("  **Alert** fake failure restoring " + key);
        continue;
      }
      cloud_.set(key, entry["old"].get<int>());
    }
  }

  int prepared = 0;
  int forwards = 0;
  int inverses = 0;
  Document lastInverseRecord;
  std::string failWith;
  /// forward() fails before changing anything (a refused request).
  std::string refuseWith;
  std::string failInverseWith;
  /// Keys whose restore throws once, after the keys before them were restored.
  std::set<std::string> inverseThrowsOn;
  /// Keys whose restore fails once with an **Error** line.
  std::set<std::string> inverseFailsOn;
  /// Keys whose restore fails once with an **Alert** line.
  std::set<std::string> inverseFailsWithAlert;
  bool alertsFail = false;
  bool waitsForLaterSteps = false;
  bool logErrorAfterFirst = false;
  /// forward() logs an **Alert** line after its first change (as a degraded item of the operations).
  bool logAlertAfterFirst = false;
  std::function<void()> onForward;

 private:
  FakeCloud& cloud_;
  std::string name_;
  std::vector<std::string> keys_;
  int value_;
  bool enabled_;
};

class FakeSession : public VnetSession {
 public:
  explicit FakeSession(std::string name) : name_(std::move(name)) {}
  Document facts() const override { return {{"name", name_}, {"subscription_id", "sub-1"}}; }
  std::vector<Step*> steps() override {
    std::vector<Step*> out;
    for (auto& step : steps_) out.push_back(step.get());
    return out;
  }
  FakeStep& add(std::unique_ptr<FakeStep> step) {
    steps_.push_back(std::move(step));
    return *steps_.back();
  }

 private:
  std::string name_;
  std::vector<std::unique_ptr<FakeStep>> steps_;
};

/// Three steps over a shared cloud, as a real VNet has them: a, b (two changes each), c (disabled).
inline std::unique_ptr<FakeSession> standardSession(FakeCloud& cloud, const std::string& vnet) {
  auto session = std::make_unique<FakeSession>(vnet);
  session->add(
      std::make_unique<FakeStep>(cloud, "a", std::vector<std::string>{vnet + ".a1", vnet + ".a2"}, 1));
  session->add(
      std::make_unique<FakeStep>(cloud, "b", std::vector<std::string>{vnet + ".b1", vnet + ".b2"}, 2));
  session->add(std::make_unique<FakeStep>(cloud, "c", std::vector<std::string>{vnet + ".c1"}, 3, false));
  return session;
}

class FakeBackend : public Backend {
 public:
  std::vector<VnetTarget> targets{{"sub-1", "spoke1"}};
  std::string stateDir;
  std::string loadError;       // load() throws ConfigError with it
  std::string preflightError;  // preflight() throws ConfigError with it
  std::string openError;       // open() throws with it
  FakeCloud cloud;
  int loads = 0;
  int opens = 0;
  /// Called on each opened session, to tune its steps.
  std::function<void(FakeSession&)> tune;

  std::vector<VnetTarget> load(const Options& options) override {
    ++loads;
    lastOptions = options;
    if (!loadError.empty()) throw ConfigError(loadError);
    std::vector<VnetTarget> selected;
    for (const auto& target : targets) {
      if (options.vnets.empty() ||
          std::find(options.vnets.begin(), options.vnets.end(), target.vnetName) != options.vnets.end()) {
        selected.push_back(target);
      }
    }
    return selected;
  }
  std::string defaultStateDir() const override { return stateDir; }
  std::string logFolder() const override { return stateDir + "/log"; }
  std::vector<Step*> knownSteps() override {
    if (!known_) known_ = standardSession(cloud, "known");
    return known_->steps();
  }
  void preflight(const std::vector<VnetPlan>& vnets, const Options&) override {
    preflighted.push_back(vnets);
    if (!preflightError.empty()) throw ConfigError(preflightError);
  }
  std::unique_ptr<VnetSession> open(const VnetTarget& target, const Options&) override {
    ++opens;
    if (!openError.empty()) throw std::runtime_error(openError);
    auto session = standardSession(cloud, target.vnetName);
    if (tune) tune(*session);
    return session;
  }
  Options lastOptions;
  /// The VNets handed to each preflight() call.
  std::vector<std::vector<VnetPlan>> preflighted;

 private:
  std::unique_ptr<FakeSession> known_;
};

}  // namespace dm::driver::testing
