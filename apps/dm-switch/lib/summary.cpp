/*
 * Counts what a run did from the log lines written while a CountingScope is alive. The scope adds
 * a CountingSink to the shared sinks on construction and removes it on destruction. The caller
 * names the current step with setStep, and every line that reaches sink_it_ goes through countLine
 * under that step. failedSteps then formats the per-step failure counts for the summary.
 */
#include "summary.hpp"

#include "dm/logconf.hpp"

namespace dm::driver {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void countLine(Counters& counters, const std::string& step, bool alertsAreFailures, bool errorLevel,
               const std::string& text) {
  auto note = [&](const char* kind) { counters.lines.push_back({step, kind, text}); };
  // An error-level line is an error even without the marker, and a line carrying both markers
  // counts only as an error because alerts are checked in the else branch.
  if (errorLevel || text.find("**Error**") != std::string::npos) {
    ++counters.errors;
    // A line logged before any step is set adds to the totals but to no step's failures.
    if (!step.empty()) ++counters.failed[step];
    note("error");
  } else if (text.find("**Alert**") != std::string::npos) {
    ++counters.alerts;
    if (alertsAreFailures && !step.empty()) ++counters.failed[step];
    note("alert");
  }
  // This check is independent of the error and alert branch, so one line can be noted both as an
  // alert and as skipped.
  const bool skipped = text.find("-- skipped") != std::string::npos;
  if (step == "subnets") {
    if (skipped) {
      ++counters.subnetsSkipped;
      note("skipped");
    } else if (startsWith(text, "  switch ") || startsWith(text, "  associate ") ||
               startsWith(text, "  re-associate ")) {
      ++counters.subnetsSwitched;
      note("change");
    }
  } else if (skipped) {
    ++counters.otherSkipped;
    note("skipped");
  }
}

std::string failedSteps(const Counters& counters) {
  std::string text;
  for (const auto& [step, lines] : counters.failed) {
    // std::map walks its keys in sorted order, so steps are listed by name rather than by run
    // order, e.g. {"remote_gateways":1,"propagation":2} gives "propagation (2), remote_gateways
    // (1)".
    if (lines > 0) text += (text.empty() ? "" : ", ") + step + " (" + std::to_string(lines) + ")";
  }
  return text;
}

void CountingSink::setStep(const std::string& step, bool alertsAreFailures) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_ = step;
  alertsAreFailures_ = alertsAreFailures;
}

Counters CountingSink::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void CountingSink::sink_it_(const spdlog::details::log_msg& msg) {
  // base_sink holds its mutex while calling sink_it_, so reading step_ here and writing counters_
  // share the lock that setStep and counters() take.
  countLine(counters_, step_, alertsAreFailures_, msg.level >= spdlog::level::err,
            std::string(msg.payload.begin(), msg.payload.end()));
}

CountingScope::CountingScope() : sink_(std::make_shared<CountingSink>()) {
  // Lines below info level never reach countLine.
  sink_->set_level(spdlog::level::info);
  logconf::addSink(sink_);
}

CountingScope::~CountingScope() { logconf::removeSink(sink_); }

}  // namespace dm::driver
