#include "azure/rest/rate_budget_transport.hpp"

#include <algorithm>
#include <cctype>

#include "azure/rest/retry_policy.hpp"
#include "dm/core/document.hpp"
#include "dm/logconf.hpp"

namespace dm::azure::rest {
namespace {

const char* kindOf(const std::string& method) {
  if (method == "GET" || method == "HEAD") return "reads";
  if (method == "DELETE") return "deletes";
  return "writes";
}

// "<host>/subscriptions/<id>" for a subscription's requests, "<host>/tenant" for the others.
std::string scopeOf(const std::string& url) {
  const UrlParts parts = UrlParts::parse(url);
  const std::string path = toLower(parts.path);
  const std::string prefix = "/subscriptions/";
  std::string scope = toLower(parts.host) + "/tenant";
  if (path.rfind(prefix, 0) == 0) {
    const auto end = path.find('/', prefix.size());
    scope = toLower(parts.host) + "/subscription/" + path.substr(prefix.size(), end - prefix.size());
  }
  return scope;
}

std::optional<long> count(const HttpResponse& response, const std::string& name) {
  const auto value = response.header(name);
  const auto number = value ? parseCount(*value) : std::nullopt;
  if (!number || *number > 999'999'999) return std::nullopt;
  return static_cast<long>(*number);
}

// The fewest requests left of `kind` that the reply reports, over the principal's, the subscription's
// and the tenant's buckets.
std::optional<long> remainingOf(const HttpResponse& response, const std::string& kind) {
  std::optional<long> least;
  for (const std::string& name :
       {"x-ms-ratelimit-remaining-subscription-" + kind,
        "x-ms-ratelimit-remaining-subscription-global-" + kind, "x-ms-ratelimit-remaining-tenant-" + kind}) {
    const auto value = count(response, name);
    if (value && (!least || *value < *least)) least = value;
  }
  return least;
}

}  // namespace

RateBudgetTransport::RateBudgetTransport(std::shared_ptr<HttpTransport> inner, RateBudgetOptions options,
                                         Sleeper sleep, Clock clock)
    : inner_(std::move(inner)),
      options_(options),
      sleep_(sleep ? std::move(sleep) : realSleeper()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::chrono::milliseconds RateBudgetTransport::spacing(const RateBudgetOptions& options, long remaining) {
  if (options.threshold <= 0 || remaining >= options.threshold) return std::chrono::milliseconds(0);
  const long missing = options.threshold - std::max(0L, remaining);
  return std::chrono::milliseconds(options.emptySpacing.count() * missing / options.threshold);
}

HttpResponse RateBudgetTransport::send(const HttpRequest& request) {
  const std::string kind = kindOf(request.method);
  const std::string key = scopeOf(request.url) + "/" + kind;
  std::chrono::steady_clock::time_point due;
  std::optional<long> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Bucket& bucket = buckets_[key];
    const auto now = clock_();
    due = now;
    if (bucket.remaining) {
      due = std::max(now, bucket.lastSent + spacing(options_, *bucket.remaining));
      left = bucket.remaining;
    }
    // Taken now, so the next request of this bucket (another thread) is spaced from this one.
    bucket.lastSent = due;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock_());
  if (wait.count() > 0) {
    logconf::getLogger(logconf::AZURE_LOGGER)
        ->debug("rate budget: {} {} left for {}, {} waits {} ms", *left, kind, key.substr(0, key.rfind('/')),
                request.method, wait.count());
    sleep_(wait);
  }
  HttpResponse response = inner_->send(request);
  std::optional<long> reported = remainingOf(response, kind);
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket& bucket = buckets_[key];
  // Throttled without a count by a server that reports counts: the bucket is empty (its next reply says how
  // full it is again). A server that never reports any (a token endpoint, storage) is left to the retries.
  // A busy refusal (another operation on the resource) is no throttling.
  if (!reported && response.status == 429 && bucket.remaining && !isBusyRefusal(response)) reported = 0;
  if (reported) bucket.remaining = reported;
  return response;
}

}  // namespace dm::azure::rest
