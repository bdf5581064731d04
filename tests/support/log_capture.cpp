#include "support/log_capture.hpp"

#include "dm/logconf.hpp"

namespace dm::testing {

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string logger(msg.logger_name.begin(), msg.logger_name.end());
  for (const auto& name : ignored_) {
    if (name == logger) return;
  }
  std::string level;
  switch (msg.level) {
    case spdlog::level::debug: level = "debug"; break;
    case spdlog::level::info: level = "info"; break;
    case spdlog::level::warn: level = "warning"; break;
    case spdlog::level::err: level = "error"; break;
    default: level = "other"; break;
  }
  lines_.push_back(LogLine{level, logger, std::string(msg.payload.begin(), msg.payload.end())});
}

LogCapture::LogCapture(std::vector<std::string> ignoredLoggers)
    : sink_(std::make_shared<CaptureSink>(std::move(ignoredLoggers))) {
  sink_->set_level(spdlog::level::debug);
  dm::logconf::addSink(sink_);
}

LogCapture::~LogCapture() { dm::logconf::removeSink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) out.push_back(line.level + "|" + line.text);
  return out;
}

std::vector<std::string> LogCapture::texts(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) {
    if (level.empty() || line.level == level) out.push_back(line.text);
  }
  return out;
}

}  // namespace dm::testing
