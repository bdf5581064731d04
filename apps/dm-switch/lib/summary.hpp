#pragma once
// Counting what a VNet's run did, from the log lines the switching operations write, and the closing
// summary per VNet.
#include <spdlog/sinks/base_sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dm::driver {

/// A line that the report lists: an alert, an error, a skipped item or a subnet change.
struct NotableLine {
  std::string step;
  std::string kind;  // "alert", "error", "skipped", "change"
  std::string text;
};

struct Counters {
  int subnetsSwitched = 0;  // "switch", "associate", "re-associate" lines
  int subnetsSkipped = 0;   // "-- skipped" lines of the subnet step
  int otherSkipped = 0;     // "-- skipped" lines of other steps
  int alerts = 0;           // "**Alert**" lines
  int errors = 0;           // error-level or "**Error**" lines
  /// Lines telling of a failed item, per step: its error lines, and its alert lines when the step reports
  /// failures as alerts.
  std::map<std::string, int> failed;
  /// Records saved (or undone) per step name, e.g. {"propagation": 3}.
  std::map<std::string, std::size_t> records;
  /// The lines counted above, in order (a line both skipped and an alert is listed once per kind).
  std::vector<NotableLine> lines;
};

/// Counts lines into Counters while installed on the shared log sinks. The current step decides where a
/// "-- skipped" line is counted, and whether an alert line is a failure.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void setStep(const std::string& step, bool alertsAreFailures = false);
  Counters counters();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string step_;
  bool alertsAreFailures_ = false;
  Counters counters_;
};

/// Installs a CountingSink for its lifetime.
class CountingScope {
 public:
  CountingScope();
  ~CountingScope();
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;
  CountingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CountingSink> sink_;
};

/// Counts one line (exposed for the sink and for tests).
void countLine(Counters& counters, const std::string& step, bool alertsAreFailures, bool errorLevel,
               const std::string& text);

/// The failed lines of every step, e.g. "propagation (2), remote_gateways (1)"; empty when none.
std::string failedSteps(const Counters& counters);

}  // namespace dm::driver
