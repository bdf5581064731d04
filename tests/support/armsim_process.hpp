#pragma once
// Runs the real dm-armsim program for a test: a topology written to a temporary folder, a free port
// chosen by the program, its own CA. The process ends with the test (SIGTERM, or when the test dies).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"

namespace dm::testing {

class ArmSimProcess {
 public:
  /// Starts dm-armsim on `topology` with `arguments` added, and waits until it listens.
  /// Throws std::runtime_error (with the program's output) when it does not start within 30 s.
  explicit ArmSimProcess(const Document& topology, std::vector<std::string> arguments = {});
  ~ArmSimProcess();
  ArmSimProcess(const ArmSimProcess&) = delete;
  ArmSimProcess& operator=(const ArmSimProcess&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return (dir_ / "certs" / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  /// GET/POST/DELETE on a test endpoint (/_sim/...), returning the parsed JSON reply.
  Document control(const std::string& method, const std::string& path, const Document& body = nullptr);
  /// The request log entries, oldest first.
  std::vector<Document> requests();
  /// The current state as a topology.
  Document state() { return control("GET", "/_sim/state"); }

  /// Sends SIGTERM and waits; returns the exit status (128 + signal when killed by one).
  int stop();
  /// What the program printed so far (stdout and stderr).
  std::string output() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::shared_ptr<azure::HttpTransport> control_;
};

}  // namespace dm::testing
