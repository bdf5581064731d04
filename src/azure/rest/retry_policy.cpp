#include "azure/rest/retry_policy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <string>

#include "dm/core/document.hpp"

namespace dm::azure::rest {
namespace {

using std::chrono::milliseconds;

// "Sun, 06 Nov 1994 08:49:37 GMT" (the one date form HTTP servers must send).
std::optional<std::chrono::system_clock::time_point> parseHttpDate(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The clock counts nanoseconds in 64 bits (until 2262): a far year would overflow it.
  if (parts.tm_year < 70 || parts.tm_year > 300) return std::nullopt;
  const std::time_t seconds = timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

// A whole non-negative number, or nullopt (signs, fractions, spaces inside and overflow are refused).
std::optional<long long> parseCount(const std::string& raw) {
  const auto first = raw.find_first_not_of(" \t");
  const auto last = raw.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string text = raw.substr(first, last - first + 1);
  if (text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool isBusyRefusal(const HttpResponse& response) {
  if (response.status != 409 && response.status != 429) return false;
  const Document body = Document::parse(response.body, nullptr, false);
  if (!body.is_object()) return false;
  const Document& error = get(body, "error");
  const Document& code = get(error, "code");
  return code == "AnotherOperationInProgress" || code == "RetryableErrorDueToAnotherOperation";
}

bool isRetryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::optional<milliseconds> retryAfter(const HttpResponse& response,
                                       std::chrono::system_clock::time_point now) {
  for (const char* name : {"retry-after-ms", "x-ms-retry-after-ms"}) {
    if (auto value = response.header(name)) {
      if (auto count = parseCount(*value)) return milliseconds(*count);
    }
  }
  if (auto value = response.header("Retry-After")) {
    if (auto count = parseCount(*value))
      return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(*count));
    if (auto when = parseHttpDate(*value)) {
      return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*when - now));
    }
  }
  return std::nullopt;
}

milliseconds backoff(const RetryOptions& options, int retry, double random) {
  const int exponent = std::clamp(retry - 1, 0, 30);
  const double raw = static_cast<double>(options.baseDelay.count()) * std::pow(2.0, exponent);
  const double capped = std::min(raw, static_cast<double>(options.maxDelay.count()));
  const double factor = 1.0 + options.jitter * (2.0 * std::clamp(random, 0.0, 1.0) - 1.0);
  return milliseconds(static_cast<long long>(std::llround(std::max(0.0, capped * factor))));
}

std::optional<milliseconds> retryDelay(const RetryOptions& options, int retry, const HttpResponse* response,
                                       double random, std::chrono::system_clock::time_point now) {
  if (retry > options.maxRetries) return std::nullopt;
  if (response != nullptr) {
    if (!isRetryableStatus(response->status)) return std::nullopt;
    if (auto asked = retryAfter(*response, now)) {
      if (*asked > options.maxRetryAfter) return std::nullopt;
      return *asked;
    }
  }
  return backoff(options, retry, random);
}

}  // namespace dm::azure::rest
