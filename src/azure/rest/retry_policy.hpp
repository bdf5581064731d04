#pragma once
// When and how long to wait before sending a request again: small pure functions over an options struct,
// so the back-off sequence is testable without a clock or a sleep.
#include <chrono>
#include <functional>
#include <optional>

#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

struct DM_API RetryOptions {
  /// Retries after the first attempt; 0 sends each request once.
  int maxRetries = 3;
  /// The first back-off; each further retry doubles it, up to maxDelay.
  std::chrono::milliseconds baseDelay{1'000};
  std::chrono::milliseconds maxDelay{60'000};
  /// Back-off is scaled by a factor in [1 - jitter, 1 + jitter], drawn from the random source.
  double jitter = 0.2;
  /// A server asking for a longer wait than this is not retried: its reply is returned to the caller.
  std::chrono::milliseconds maxRetryAfter{300'000};
};

/// A write refused because another operation on the resource (or its VNet) runs: 409
/// AnotherOperationInProgress or 429 RetryableErrorDueToAnotherOperation. Not throttling.
DM_API bool isBusyRefusal(const HttpResponse& response);

/// A count in a header: digits, spaces around them allowed; nullopt when it is not one.
DM_API std::optional<long long> parseCount(const std::string& raw);

/// 408, 429, 500, 502, 503 and 504.
DM_API bool isRetryableStatus(int status);

/// The wait a reply asks for: "retry-after-ms", then "x-ms-retry-after-ms" (milliseconds), then "Retry-After"
/// (seconds, or an HTTP date measured from `now`; a date in the past is zero). nullopt when none is given
/// or the value cannot be read.
DM_API std::optional<std::chrono::milliseconds> retryAfter(const HttpResponse& response,
                                                           std::chrono::system_clock::time_point now);

/// Exponential back-off before retry number `retry` (1 for the first retry): baseDelay * 2^(retry-1), capped
/// at maxDelay, scaled by the jitter factor for `random` in [0, 1) (0.5 gives the exact value).
DM_API std::chrono::milliseconds backoff(const RetryOptions& options, int retry, double random);

/// The wait before retry number `retry` after `response` (nullopt: after a transport failure), or nullopt
/// when the request must not be sent again: not retryable, retries used up, or a wait beyond maxRetryAfter.
DM_API std::optional<std::chrono::milliseconds> retryDelay(const RetryOptions& options, int retry,
                                                           const HttpResponse* response, double random,
                                                           std::chrono::system_clock::time_point now);

}  // namespace dm::azure::rest
