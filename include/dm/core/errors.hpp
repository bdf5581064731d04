#pragma once
// Error types shared by every library of the project.
#include <stdexcept>
#include <string>

#include "dm/core/export.hpp"

namespace dm {

/// A key or index that is not there (a missing map key, a list index or resource-ID piece out of range).
/// what() names the missing key or index.
class DM_API LookupError : public std::runtime_error {
 public:
  explicit LookupError(const std::string& key, const std::string& message);
  /// "missing key 'k'"
  static LookupError missingKey(const std::string& key);
  /// "index i out of range for <what> of size n"
  static LookupError badIndex(long index, std::size_t size, const std::string& what);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

/// A failed Azure call: HTTP status (0 when no response came), ARM error code and message.
/// what() reads "(Code) Message".
class DM_API AzureError : public std::runtime_error {
 public:
  AzureError(int status, std::string code, std::string message, std::string requestId = {});
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& requestId() const noexcept { return requestId_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
  std::string requestId_;
};

/// A failed controller request; what() carries the controller's reason or the transport failure.
class DM_API ControllerError : public std::runtime_error {
 public:
  explicit ControllerError(const std::string& message, bool refused = false)
      : std::runtime_error(message), refused_(refused) {}
  /// True when the request certainly changed nothing: it was never sent, or the controller answered that
  /// it refused it ("return" false, or a 4xx status). False when no reply came or the reply leaves it open
  /// (a 5xx status, a body that cannot be read).
  bool refused() const noexcept { return refused_; }

 private:
  bool refused_;
};

/// Bad input: what() is one line naming the file, line, column and key where known.
class DM_API ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An operation whose implementation has not landed yet. Never returns a made-up result.
class DM_API NotImplementedError : public std::logic_error {
 public:
  explicit NotImplementedError(const std::string& operation)
      : std::logic_error(operation + " is not implemented yet") {}
};

/// "End the process with status N". Deliberately NOT a std::exception, so no guarded step swallows it;
/// the programs' main() turns it into the exit status.
struct ProcessExit {
  int status;
  /// What ended it, in one line for the program's standard error (empty: nothing more to say).
  std::string reason = {};
};

}  // namespace dm
