/*
 * Copies error lines (level err or above, or text holding **Error**) to a stream, flushing each;
 * ErrorEchoScope adds that sink to the shared log sinks and removes it when destroyed.
 */
#include "error_echo.hpp"

#include <ostream>
#include <string_view>

#include "dm/logconf.hpp"

namespace dm::driver {

void ErrorEchoSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string_view text(msg.payload.data(), msg.payload.size());
  if (msg.level < spdlog::level::err && text.find("**Error**") == std::string_view::npos) return;
  stream_ << text << '\n';
  stream_.flush();
}

void ErrorEchoSink::flush_() { stream_.flush(); }

ErrorEchoScope::ErrorEchoScope(std::ostream& stream) : sink_(std::make_shared<ErrorEchoSink>(stream)) {
  // Trace, so the sink drops nothing by level itself; sink_it_ does the choosing.
  sink_->set_level(spdlog::level::trace);
  logconf::addSink(sink_);
}

ErrorEchoScope::~ErrorEchoScope() { logconf::removeSink(sink_); }

}  // namespace dm::driver
