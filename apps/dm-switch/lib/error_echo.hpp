#pragma once
// The **Error** lines of a run echoed to a stream (standard error), so that a script reading only stderr
// sees why a run ended with status 2 or 3. The console and the log files keep them as well.
#include <spdlog/sinks/base_sink.h>

#include <iosfwd>
#include <memory>
#include <mutex>

namespace dm::driver {

class ErrorEchoSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ErrorEchoSink(std::ostream& stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::ostream& stream_;
};

/// Installs an ErrorEchoSink on the shared log sinks for its lifetime.
class ErrorEchoScope {
 public:
  explicit ErrorEchoScope(std::ostream& stream);
  ~ErrorEchoScope();
  ErrorEchoScope(const ErrorEchoScope&) = delete;
  ErrorEchoScope& operator=(const ErrorEchoScope&) = delete;

 private:
  std::shared_ptr<ErrorEchoSink> sink_;
};

}  // namespace dm::driver
