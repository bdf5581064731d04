#pragma once
// Azure Resource Manager's request limits as a budget: token buckets per subscription (and tenant) and
// principal, one each for reads, writes and deletes, whose remaining counts every reply reports
// (x-ms-ratelimit-remaining-subscription-{reads,writes,deletes}, the subscription-wide
// ...-subscription-global-... and the tenant's ...-tenant-...). While a bucket holds plenty, requests go at
// once; below `threshold` the requests of that kind to that subscription are spaced out, the more the
// emptier it is, so the bucket's refill keeps up and a run meets no 429. The counts are the server's,
// shared by every process of the principal: processes that all follow them slow down together.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

struct DM_API RateBudgetOptions {
  /// Below this many requests left in a bucket, requests of its kind are spaced out. Azure's buckets hold
  /// 200 writes or deletes and 250 reads per principal (and 15 times that per subscription).
  long threshold = 100;
  /// The spacing with the bucket empty; it shrinks in proportion to the count left, to 0 at `threshold`.
  /// 4 s lets up to 40 processes share a bucket refilled 10 per second before it runs dry.
  std::chrono::milliseconds emptySpacing{4000};
};

class DM_API RateBudgetTransport : public HttpTransport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateBudgetTransport(std::shared_ptr<HttpTransport> inner, RateBudgetOptions options = {},
                      Sleeper sleep = realSleeper(), Clock clock = {});
  HttpResponse send(const HttpRequest& request) override;

  /// The spacing of requests for a bucket with `remaining` requests left (0 at or above the threshold).
  static std::chrono::milliseconds spacing(const RateBudgetOptions& options, long remaining);

 private:
  struct Bucket {
    std::optional<long> remaining;                   // as last reported; none: never reported
    std::chrono::steady_clock::time_point lastSent;  // when the last request of this bucket went (or goes)
  };

  std::shared_ptr<HttpTransport> inner_;
  RateBudgetOptions options_;
  Sleeper sleep_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;  // "<host>/<subscription or tenant>/<reads|writes|deletes>"
};

}  // namespace dm::azure::rest
