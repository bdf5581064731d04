#include "sim/throttle.hpp"

#include <algorithm>
#include <cmath>

#include "dm/core/document.hpp"

namespace dm::sim {
namespace {

std::string kindOf(const std::string& method) {
  if (method == "GET" || method == "HEAD") return "reads";
  if (method == "DELETE") return "deletes";
  return "writes";
}

}  // namespace

Throttle::Throttle(std::shared_ptr<Handler> inner, ThrottleOptions options, Clock clock)
    : inner_(std::move(inner)),
      options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (options_.burst <= 0) options_.burst = std::max(1.0, options_.ratePerSecond);
}

azure::HttpResponse Throttle::handle(const azure::HttpRequest& request) {
  if (options_.ratePerSecond <= 0) return inner_->handle(request);
  const std::string kind = kindOf(request.method);
  long remaining = 0;
  int wait = 0;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Bucket& bucket = buckets_[kind];
    const auto now = clock_();
    if (!bucket.started) {
      bucket = {options_.burst, now, true};
    } else {
      const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
      bucket.tokens = std::min(options_.burst, bucket.tokens + seconds * options_.ratePerSecond);
      bucket.updated = now;
    }
    if (bucket.tokens >= 1.0) {
      bucket.tokens -= 1.0;
      admitted = true;
      remaining = static_cast<long>(std::floor(bucket.tokens));
    } else {
      ++refused_;
      wait = options_.retryAfterSeconds.value_or(
          static_cast<int>(std::ceil((1.0 - bucket.tokens) / options_.ratePerSecond)));
    }
  }
  if (admitted) {
    azure::HttpResponse response = inner_->handle(request);
    response.setHeader("x-ms-ratelimit-remaining-subscription-" + kind, std::to_string(remaining));
    return response;
  }
  azure::HttpResponse response;
  response.status = 429;
  response.setHeader("Retry-After", std::to_string(wait));
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = Document{{"error",
                            {{"code", "SubscriptionRequestsThrottled"},
                             {"message", "Number of '" + kind +
                                             "' requests for the subscription exceeded the limit. Please try again "
                                             "after '" + std::to_string(wait) + "' seconds."}}}}
                      .dump();
  return response;
}

std::size_t Throttle::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

}  // namespace dm::sim
