#pragma once
// Resource Manager throttling as Azure applies it since 2024: token buckets per subscription and principal,
// separately for reads, writes and deletes, under a subscription-wide bucket per kind shared by every
// principal. Past either, requests are refused with 429 SubscriptionRequestsThrottled and Retry-After; each
// admitted reply reports what is left in x-ms-ratelimit-remaining-subscription-{reads,writes,deletes} (the
// principal's) and x-ms-ratelimit-remaining-subscription-global-{...} (the subscription's). Requests outside
// a subscription count against the tenant (x-ms-ratelimit-remaining-tenant-{...}).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/handler.hpp"

namespace dm::sim {

/// A token bucket: holds at most `size` tokens, gains `refillPerSecond`; a request takes one.
struct BucketLimit {
  double size = 0;
  double refillPerSecond = 0;
};

struct ThrottleOptions {
  bool enabled = false;
  /// Per subscription and principal; Azure Resource Manager's published defaults.
  BucketLimit reads{250, 25};
  BucketLimit writes{200, 10};
  BucketLimit deletes{200, 10};
  /// The subscription-wide buckets are this many times a principal's (Azure: 15).
  double subscriptionFactor = 15;
  /// Retry-After sent with a 429; nullopt: the whole seconds until a token is back (at least 1).
  std::optional<int> retryAfterSeconds;
};

/// Parses "SIZE/RATE" (e.g. "250/25"); throws std::invalid_argument for anything else or a value not above 0.
BucketLimit parseBucketLimit(const std::string& text);

class Throttle : public Handler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// Names the principal of an Authorization header, or nullopt when it names none (the request then passes
  /// on, to be refused by the handler's own token check, as Azure checks the token first).
  using PrincipalOf = std::function<std::optional<std::string>(const std::string& authorization)>;

  /// `principalOf` empty: every caller with a bearer token is one principal.
  Throttle(std::shared_ptr<Handler> inner, ThrottleOptions options, PrincipalOf principalOf = {},
           Clock clock = {});

  azure::HttpResponse handle(const azure::HttpRequest& request) override;

  /// Requests refused so far.
  std::size_t refused() const;

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated;
  };
  // The bucket under `key`, refilled up to now (full when new).
  Bucket& refilled(const std::string& key, const BucketLimit& limit,
                   std::chrono::steady_clock::time_point now);

  std::shared_ptr<Handler> inner_;
  ThrottleOptions options_;
  PrincipalOf principalOf_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::size_t refused_ = 0;
};

}  // namespace dm::sim
