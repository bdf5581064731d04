#include "dm/logconf.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

#include "dm/core/redaction.hpp"

namespace dm::logconf {
namespace {

// Every line of every logger passes here before any sink (console, log files, a test's capture) sees it:
// the one place where secrets are taken out of the logs, whatever the line quotes.
class RedactingSinks : public spdlog::sinks::dist_sink_mt {
  using Base = spdlog::sinks::dist_sink_mt;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::string clean = redact(payload);
    if (clean == payload) {
      Base::sink_it_(msg);
      return;
    }
    spdlog::details::log_msg cleaned(msg);
    cleaned.payload = spdlog::string_view_t(clean.data(), clean.size());
    Base::sink_it_(cleaned);
  }
};

std::shared_ptr<spdlog::sinks::dist_sink_mt> sharedSinks() {
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<RedactingSinks>();
  return sinks;
}

std::mutex& loggerMutex() {
  static std::mutex mutex;
  return mutex;
}

spdlog::level::level_enum parseLevel(const Document& value, spdlog::level::level_enum fallback) {
  if (!value.is_string()) return fallback;
  const std::string text = toLower(value.get<std::string>());
  if (text == "debug") return spdlog::level::debug;
  if (text == "info") return spdlog::level::info;
  if (text == "warning" || text == "warn") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "off") return spdlog::level::off;
  return fallback;
}

Document defaultConfig() {
  return Document{
      {"console", {{"level", "INFO"}}},
      {"handlers",
       {{"logConsoleHandler", {{"filename", "dm.log"}, {"level", "INFO"}}},
        {"alertHandler", {{"filename", "dm.alert.log"}, {"level", "WARNING"}}}}},
  };
}

std::vector<spdlog::sink_ptr>& installedSinks() {
  static std::vector<spdlog::sink_ptr> sinks;
  return sinks;
}

}  // namespace

std::shared_ptr<spdlog::logger> getLogger(const std::string& name) {
  std::lock_guard<std::mutex> lock(loggerMutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sharedSinks());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void addSink(const spdlog::sink_ptr& sink) { sharedSinks()->add_sink(sink); }

void removeSink(const spdlog::sink_ptr& sink) { sharedSinks()->remove_sink(sink); }

void LogConf::reset() {
  for (auto& sink : installedSinks()) {
    sink->flush();
    removeSink(sink);
  }
  installedSinks().clear();
}

void LogConf::apply() {
  reset();
  const Document& handlers = get(logging_config, "handlers");
  const Document& consoleConfig = get(logging_config, "console");
  // A program whose standard output carries a document (a JSON report) sends its log lines to stderr.
  spdlog::sink_ptr console;
  if (get(consoleConfig, "stream") == "stderr") {
    console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  console->set_level(parseLevel(get(consoleConfig, "level"), spdlog::level::info));
  console->set_pattern("%v");
  std::vector<spdlog::sink_ptr> sinks{console};
  struct FileHandler {
    const char* name;
    spdlog::level::level_enum level;
  };
  for (const FileHandler handler : {FileHandler{"logConsoleHandler", spdlog::level::info},
                                    FileHandler{"alertHandler", spdlog::level::warn}}) {
    const Document& entry = get(handlers, handler.name);
    const Document& filename = get(entry, "filename");
    if (!filename.is_string() || filename.get<std::string>().empty()) continue;
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(filename.get<std::string>());
    file->set_level(parseLevel(get(entry, "level"), handler.level));
    file->set_pattern("%Y-%m-%d %H:%M:%S.%e %-7l %n: %v");
    sinks.push_back(file);
  }
  for (auto& sink : sinks) {
    addSink(sink);
    installedSinks().push_back(sink);
  }
}

LogConf& logconf() {
  static LogConf holder{defaultConfig()};
  return holder;
}

}  // namespace dm::logconf
