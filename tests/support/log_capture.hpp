#pragma once
// Captures every log line of every module while in scope, for exact comparisons in tests.
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace dm::testing {

struct LogLine {
  std::string level;  // "debug", "info", "warning", "error"
  std::string logger;
  std::string text;
  bool operator==(const LogLine& other) const {
    return level == other.level && text == other.text;
  }
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Lines of the loggers named in `ignored` are not kept.
  explicit CaptureSink(std::vector<std::string> ignored = {}) : ignored_(std::move(ignored)) {}
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> ignored_;
  std::vector<LogLine> lines_;
};

/// Adds a CaptureSink to the shared sinks for its lifetime.
class LogCapture {
 public:
  /// `ignoredLoggers`: loggers whose lines are left out, e.g. the REST transport's request lines that only
  /// one door writes.
  explicit LogCapture(std::vector<std::string> ignoredLoggers = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every line so far as "level|text".
  std::vector<std::string> lines() const;
  /// Only the texts, of lines at `level` or of all levels when empty.
  std::vector<std::string> texts(const std::string& level = "") const;
  std::vector<LogLine> entries() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace dm::testing
