#pragma once
// Resource Manager throttling: a token bucket per kind of request (reads, writes, deletes); past the
// rate, requests are refused with 429, Retry-After and ARM's throttling error body.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/handler.hpp"

namespace dm::sim {

struct ThrottleOptions {
  /// Requests per second per kind; 0 turns throttling off.
  double ratePerSecond = 0;
  /// Bucket size (requests that may come at once); 0: one second's worth, at least 1.
  double burst = 0;
  /// Retry-After sent with a 429; nullopt: the whole seconds until a request would be admitted.
  std::optional<int> retryAfterSeconds;
};

class Throttle : public Handler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Throttle(std::shared_ptr<Handler> inner, ThrottleOptions options, Clock clock = {});

  /// Passes the request on while the bucket of its kind holds a token, adding
  /// x-ms-ratelimit-remaining-subscription-<kind> to the reply; answers 429 otherwise.
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

  /// Requests refused so far.
  std::size_t refused() const;

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated;
    bool started = false;
  };
  std::shared_ptr<Handler> inner_;
  ThrottleOptions options_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::size_t refused_ = 0;
};

}  // namespace dm::sim
