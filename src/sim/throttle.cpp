#include "sim/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dm/core/document.hpp"

namespace dm::sim {
namespace {

std::string kindOf(const std::string& method) {
  if (method == "GET" || method == "HEAD") return "reads";
  if (method == "DELETE") return "deletes";
  return "writes";
}

// "/subscriptions/{id}/..." -> id; empty for tenant-level paths.
std::string subscriptionOf(const std::string& url) {
  const auto pieces = splitId(azure::UrlParts::parse(url).path);
  if (pieces.size() >= 3 && toLower(pieces[1]) == "subscriptions") return toLower(pieces[2]);
  return {};
}

double positive(const std::string& text, const std::string& whole) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !(value > 0) || !std::isfinite(value)) {
    throw std::invalid_argument("'" + whole + "' is not SIZE/RATE with both above 0 (e.g. 250/25)");
  }
  return value;
}

}  // namespace

BucketLimit parseBucketLimit(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) positive("", text);
  return {positive(text.substr(0, slash), text), positive(text.substr(slash + 1), text)};
}

Throttle::Throttle(std::shared_ptr<Handler> inner, ThrottleOptions options, PrincipalOf principalOf,
                   Clock clock)
    : inner_(std::move(inner)),
      options_(options),
      principalOf_(std::move(principalOf)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (!principalOf_) {
    principalOf_ = [](const std::string& authorization) -> std::optional<std::string> {
      if (authorization.size() <= 7 || toLower(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
      return std::string("caller");
    };
  }
}

Throttle::Bucket& Throttle::refilled(const std::string& key, const BucketLimit& limit,
                                     std::chrono::steady_clock::time_point now) {
  auto [it, added] = buckets_.try_emplace(key, Bucket{limit.size, now});
  Bucket& bucket = it->second;
  if (!added) {
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(limit.size, bucket.tokens + seconds * limit.refillPerSecond);
    bucket.updated = now;
  }
  return bucket;
}

azure::HttpResponse Throttle::handle(const azure::HttpRequest& request) {
  if (!options_.enabled) return inner_->handle(request);
  const auto principal = principalOf_(request.header("Authorization").value_or(""));
  if (!principal) return inner_->handle(request);
  const std::string kind = kindOf(request.method);
  const BucketLimit own = kind == "reads"     ? options_.reads
                          : kind == "deletes" ? options_.deletes
                                              : options_.writes;
  const BucketLimit shared{own.size * options_.subscriptionFactor,
                           own.refillPerSecond * options_.subscriptionFactor};
  const std::string subscription = subscriptionOf(request.url);
  const std::string scope = subscription.empty() ? "tenant" : "subscription/" + subscription;

  std::optional<int> wait;
  long ownLeft = 0;
  long sharedLeft = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    Bucket& mine = refilled(scope + "/" + *principal + "/" + kind, own, now);
    Bucket& all = refilled(scope + "/" + kind, shared, now);
    if (mine.tokens >= 1.0 && all.tokens >= 1.0) {
      mine.tokens -= 1.0;
      all.tokens -= 1.0;
      ownLeft = static_cast<long>(std::floor(mine.tokens));
      sharedLeft = static_cast<long>(std::floor(all.tokens));
    } else {
      ++refused_;
      // Until both buckets hold a token again.
      const double seconds =
          std::max((1.0 - mine.tokens) / own.refillPerSecond, (1.0 - all.tokens) / shared.refillPerSecond);
      wait = options_.retryAfterSeconds.value_or(std::max(1, static_cast<int>(std::ceil(seconds))));
    }
  }
  if (!wait) {
    azure::HttpResponse response = inner_->handle(request);
    if (subscription.empty()) {
      response.setHeader("x-ms-ratelimit-remaining-tenant-" + kind, std::to_string(ownLeft));
    } else {
      response.setHeader("x-ms-ratelimit-remaining-subscription-" + kind, std::to_string(ownLeft));
      response.setHeader("x-ms-ratelimit-remaining-subscription-global-" + kind, std::to_string(sharedLeft));
    }
    return response;
  }
  const std::string what = subscription.empty() ? "the tenant" : "subscription '" + subscription + "'";
  azure::HttpResponse response =
      armError(429, subscription.empty() ? "TenantRequestsThrottled" : "SubscriptionRequestsThrottled",
               "Number of '" + kind + "' requests for " + what + " actor '" + *principal +
                   "' exceeded. Please try again after '" + std::to_string(*wait) +
                   "' seconds after additional tokens are available. Refer to https://aka.ms/arm-throttling");
  response.setHeader("Retry-After", std::to_string(*wait));
  stampAzureHeaders(request, response);
  return response;
}

std::size_t Throttle::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

}  // namespace dm::sim
