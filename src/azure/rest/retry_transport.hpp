#pragma once
// A transport decorator that sends a request again after throttling, transient server errors and
// connection failures.
#include <chrono>
#include <functional>
#include <memory>

#include "azure/rest/retry_policy.hpp"
#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

/// Seams for tests: the wait, the random source for jitter (values in [0, 1)) and the clock for HTTP dates.
struct DM_API RetryHooks {
  Sleeper sleep;
  std::function<double()> random;
  std::function<std::chrono::system_clock::time_point()> now;
  /// Real sleep, a seeded random engine, the system clock.
  static RetryHooks real();
};

/// Retries every method: ARM PUT and DELETE are idempotent, and our POSTs (token, query) are reads.
/// Returns the last reply (which may be an error status) or rethrows the last TransportError.
class DM_API RetryTransport : public HttpTransport {
 public:
  RetryTransport(std::shared_ptr<HttpTransport> inner, RetryOptions options = {}, RetryHooks hooks = RetryHooks::real());
  HttpResponse send(const HttpRequest& request) override;

 private:
  std::shared_ptr<HttpTransport> inner_;
  RetryOptions options_;
  RetryHooks hooks_;
};

}  // namespace dm::azure::rest
