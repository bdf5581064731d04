#pragma once
// The simulated cloud's hosts served over HTTPS on 127.0.0.1, for tests that must pass the same way on
// both doors: in-process, and through the production transport (libcurl, TLS, retries, request ids).
//
// Each stand-in server passes its requests to an InProcessTransport as the host it stands for, so routes
// a test installs there, and the requests it records, are the same on both doors.
#include <memory>
#include <string>
#include <vector>

#include "dm/azure/arm_context.hpp"
#include "sim/handler.hpp"
#include "sim/https_server.hpp"

namespace dm::testing {

/// True when DM_TEST_DOOR is "https"; false when it is unset, empty or "in-process".
/// Throws std::invalid_argument for any other value, so that a typo never tests the wrong door.
bool httpsDoorChosen();

class HttpsDoor {
 public:
  /// Starts one server per host in `hosts` on 127.0.0.1 ports chosen now, with a certificate authority
  /// made once per process. Throws std::runtime_error when a server cannot start.
  HttpsDoor(std::shared_ptr<sim::InProcessTransport> transport, const std::vector<std::string>& hosts);
  /// Stops the servers; waits for their connections to close (clients should be gone by then).
  ~HttpsDoor();
  HttpsDoor(const HttpsDoor&) = delete;
  HttpsDoor& operator=(const HttpsDoor&) = delete;

  /// "https://127.0.0.1:<port>" of the server standing in for `host`; throws std::out_of_range if none.
  std::string urlOf(const std::string& host) const;
  /// The CA file clients must trust.
  std::string caFile() const;
  /// Distinct TCP connections the servers have seen.
  std::size_t connectionCount() const;
  /// Every request the servers answered, server by server in the order of `hosts`, oldest first.
  std::vector<sim::ServedRequest> served() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<sim::HttpsServer>>> servers_;
};

}  // namespace dm::testing
