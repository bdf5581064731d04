#pragma once
// Named loggers and the logging configuration of a run.
//
// Every logger handed out here writes to one shared set of sinks, so a test can capture all lines of
// all modules by adding one sink, and apply() can redirect the whole run to its log folder.
//
// Process-wide: the loggers, the shared sinks and the one LogConf. Logging from several threads is safe
// (spdlog's thread-safe sinks), and so are getLogger(), addSink() and removeSink(); apply() and reset()
// are meant for set-up and tear-down, while no other thread logs.
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::logconf {

inline constexpr const char* PIVOTLANE_LOGGER = "dm.arm.pivotlane";
inline constexpr const char* MORTARKIT_LOGGER = "dm.arm.mortarkit";
/// The REST transport's own lines: one per request and per retry.
inline constexpr const char* AZURE_LOGGER = "dm.azure";

/// The logger of that name, created on first use at level debug on the shared sinks. Never null.
DM_API std::shared_ptr<spdlog::logger> getLogger(const std::string& name);

/// Adds or removes a sink on the shared set (tests add a capturing sink; the driver adds progress).
DM_API void addSink(const spdlog::sink_ptr& sink);
DM_API void removeSink(const spdlog::sink_ptr& sink);

/// The process-wide logging configuration holder.
struct DM_API LogConf {
  /// {"handlers": {"logConsoleHandler": {"filename": ..., "level": "INFO"},
  ///               "alertHandler": {"filename": ..., "level": "WARNING"}}, "console": {"level": "INFO"}}
  /// "console" may also hold "stream": "stderr" (default: standard output). Levels: DEBUG, INFO,
  /// WARNING, ERROR, or OFF (nothing).
  Document logging_config;

  /// Installs the configuration: console output at the console level, the logConsoleHandler file with
  /// every line from info up, the alertHandler file with warning and error only. Replaces what an earlier
  /// apply() installed; sinks added with addSink() stay. Throws std::runtime_error when a file cannot be
  /// opened (its message names the file).
  void apply();

  /// Removes what apply() installed (files are flushed and closed).
  void reset();
};

/// The one holder of the process.
DM_API LogConf& logconf();

}  // namespace dm::logconf
